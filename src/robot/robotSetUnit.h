// The robot wait window: a text line and a busy indicator, shown modally while
// a robot movement runs on its worker. Its tag receives the library's result.
// The operator cannot close it; the worker's end does.
#pragma once

#include <QDialog>
#include <QWidget>
#include <atomic>
#include <cstdint>

class QLabel;
class QTimer;

// A ring of dots, one of them lit; advance() lights the next.
class TcircularProgress : public QWidget {
    Q_OBJECT
public:
    explicit TcircularProgress(QWidget* parent = nullptr);
    static constexpr int dots = 12;
    int position() const { return position_; }
    void advance();
    QSize sizeHint() const override { return {32, 32}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int position_ = 0;
};

class TrobotSetForm : public QDialog {
    Q_OBJECT
public:
    explicit TrobotSetForm(QWidget* parent = nullptr);

    QLabel* setLabel;
    TcircularProgress* AdvCircularProgress1;
    std::atomic<std::int32_t> tag{0};
    // Moves the busy indicator on every 100 ms while the window is shown.
    QTimer* busyTimer;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void reject() override {}
};

extern TrobotSetForm* robotSetForm;
