// The wait window: a text line and a busy indicator, shown modally while a
// robot movement or device work runs on its worker. Its tag receives the
// robot library's result. The operator cannot close it; the worker's end
// does, or Cancel where the wait may be given up.
#pragma once

#include "robot/robotworkers.h"

#include <QDialog>
#include <QWidget>
#include <atomic>
#include <cstdint>

class QLabel;
class QPushButton;
class QTimer;

namespace velmora::lang {
class MessageTable;
}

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
    // The texts of the disc line, from lines 320 to 322 where the table has
    // them with their placeholders; the built-in ones otherwise.
    void setLineTexts(const velmora::lang::MessageTable& table);
    // The disc line for a movement of disc number into drive; empty when no
    // disc moves (the short wait while the copy starts).
    void setDisc(velmora::robot::RobotWorker::Movement movement, int number, char drive);
    void clearDisc();
    // Cancel shown: it ends the wait (rejected) without waiting for the worker.
    void setCancellable(bool cancellable);

    QLabel* setLabel;
    // Which disc moves, and where: "Loading disc 4 into drive R".
    QLabel* discLabel;
    TcircularProgress* AdvCircularProgress1;
    QPushButton* cancelBtn;
    std::atomic<std::int32_t> tag{0};
    // Moves the busy indicator on every 100 ms while the window is shown.
    QTimer* busyTimer;

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void reject() override {}

private:
    QString loadFormat_ = QStringLiteral("Loading disc %1 into drive %2");
    QString unloadFormat_ = QStringLiteral("Taking disc %1 out of drive %2 to the output bin");
    QString rejectFormat_ = QStringLiteral("Taking disc %1 out of drive %2 to the reject bin");
};

extern TrobotSetForm* robotSetForm;
