// The trouble report window: the operator's address and a problem description,
// mailed to support with the system facts, the drive list and the robot
// library's logs. The mail goes out on a worker thread; the window stays
// responsive meanwhile and keeps its contents when the send fails.
#pragma once

#include "support/backgroundjobs.h"
#include "support/troublemail.h"

#include <QDialog>

class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QStatusBar;

namespace velmora::ui {
class Retranslation;
}

class TfeebackForm : public QDialog {
    Q_OBJECT
public:
    explicit TfeebackForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);

    QLabel* mailBoxLabel;
    QLineEdit* mailBox;
    QLabel* mailLabel;
    QLabel* qMemoLabel;
    QPlainTextEdit* qMemo;
    QPushButton* sendBtn;
    QPushButton* cancelBtn;
    QStatusBar* status;
    QLabel* statusText; // the status bar's one panel
    // The SMTP server, login and password from the mail settings.
    velmora::support::MailServer eServer;

    void mailBoxChange();
    void sendBtnClick();
    void cancelBtnClick();
    // A mail is on its way.
    bool sending() const { return jobs_.running(); }

protected:
    void showEvent(QShowEvent* event) override;
    // Escape and the window manager's close request do what Cancel does
    // (nothing while a mail is on its way).
    void reject() override { cancelBtnClick(); }

private:
    void FormShow();
    void sendFinished(const velmora::support::TransferResult& result);
    velmora::support::BackgroundJobs jobs_;
};

extern TfeebackForm* feebackForm;
