// The copy progress window: entries handled, percentage of the current file,
// and Cancel. It is shown modally while the copy worker runs; only Cancel and
// the worker end it. Its tag is 1 after Cancel.
#pragma once

#include <QDialog>
#include <atomic>
#include <cstdint>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::ui {
class Retranslation;
}

class TcopyForm : public QDialog {
    Q_OBJECT
public:
    explicit TcopyForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);

    QLabel* copyLabel;
    QProgressBar* fBar;
    QProgressBar* kBar;
    QPushButton* cancelBtn;
    std::atomic<int> tag{0};
    // The run's cancel flag, which Cancel sets for the worker's copies.
    std::atomic<std::int32_t>* cancelFlag = nullptr;

    void cancelBtnClick();

protected:
    void showEvent(QShowEvent* event) override;
    // Escape and the window frame do not end the wait; the copy goes on.
    void reject() override {}
};

extern TcopyForm* copyForm;
