/*
 * Builds the trouble-report dialog and drives one send. Send is enabled only while both fields
 * hold text. Clicking Send checks the address and the mail settings, then builds the mail on the
 * user-interface thread and hands the blocking send to jobs_. sendFinished then restores the
 * buttons and either closes the dialog or keeps it open with the error in the status bar. While a
 * send runs, both buttons are disabled, and Cancel, Escape and closing the window do nothing.
 */
#include "support/troubleUnit.h"

#include "app/korvoUnit.h"
#include "platform/paths.h"
#include "ui/actions.h"
#include "ui/dialogs.h"
#include "ui/retranslation.h"

#include <QComboBox>
#include <QDateTime>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QShowEvent>
#include <QStatusBar>

TfeebackForm* feebackForm = nullptr;

using velmora::ui::guarded;
using velmora::ui::MsgIcon;
using velmora::ui::showMessage;

TfeebackForm::TfeebackForm(QWidget* parent)
    : QDialog(parent,
              Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::MSWindowsFixedSizeDialogHint) {
    setObjectName(QStringLiteral("feebackForm"));
    setWindowTitle(QStringLiteral("Trouble feeback"));
    auto* layout = new QGridLayout(this);
    mailBoxLabel = new QLabel(QStringLiteral("郵件信箱: "));
    mailBox = new QLineEdit;
    mailBox->setObjectName(QStringLiteral("mailBox"));
    mailLabel = new QLabel(QStringLiteral("請輸入可以聯絡到您的正確電子郵件信箱"));
    mailLabel->setObjectName(QStringLiteral("mailLabel"));
    qMemoLabel = new QLabel(QStringLiteral("問題描述: "));
    qMemo = new QPlainTextEdit;
    // Tab moves on to the buttons, as in every other field; the description needs no tabs.
    qMemo->setTabChangesFocus(true);
    qMemo->setObjectName(QStringLiteral("qMemo"));
    qMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    sendBtn = new QPushButton(QStringLiteral("發送"));
    sendBtn->setObjectName(QStringLiteral("sendBtn"));
    // Send stays disabled until both fields hold text that is not blank.
    sendBtn->setEnabled(false);
    cancelBtn = new QPushButton(QStringLiteral("取消"));
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    status = new QStatusBar;
    status->setObjectName(QStringLiteral("status"));
    status->setSizeGripEnabled(false);
    statusText = new QLabel;
    status->addWidget(statusText, 1);
    layout->addWidget(mailBoxLabel, 0, 0);
    layout->addWidget(mailBox, 0, 1);
    layout->addWidget(mailLabel, 1, 1);
    layout->addWidget(qMemoLabel, 2, 0, Qt::AlignTop);
    layout->addWidget(qMemo, 2, 1);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(sendBtn);
    buttons->addWidget(cancelBtn);
    layout->addLayout(buttons, 3, 0, 1, 2);
    layout->addWidget(status, 4, 0, 1, 2);
    resize(520, 360);

    // Both fields call mailBoxChange, so the Send button follows a change to either one.
    connect(mailBox, &QLineEdit::textChanged, this, guarded([this] { mailBoxChange(); }));
    connect(qMemo, &QPlainTextEdit::textChanged, this, guarded([this] { mailBoxChange(); }));
    connect(sendBtn, &QPushButton::clicked, this, guarded([this] { sendBtnClick(); }));
    connect(cancelBtn, &QPushButton::clicked, this, guarded([this] { cancelBtnClick(); }));
}

void TfeebackForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window.
    // Only a show the program asks for clears the form.
    if (!event->spontaneous())
        FormShow();
}

void TfeebackForm::FormShow() {
    // Every opening starts blank.
    sendBtn->setEnabled(false);
    cancelBtn->setEnabled(true);
    statusText->clear();
    qMemo->clear();
    mailBox->clear();
}

void TfeebackForm::mailBoxChange() {
    // While a mail is being sent, Send stays disabled whatever is typed.
    if (sending())
        return;
    sendBtn->setEnabled(!qMemo->toPlainText().trimmed().isEmpty() && !mailBox->text().trimmed().isEmpty());
}

void TfeebackForm::sendBtnClick() {
    using namespace velmora::support;
    const QString address = mailBox->text();
    const QString to = korvoForm->eMail;
    // An incomplete address, missing mail settings, or a value that would break
    // into the mail's headers or commands: refused before any connection.
    if (!addressLooksComplete(address) || !readyToSend(eServer, address, to)) {
        showMessage(this, MsgIcon::Information, korvoForm->messages.message(232));
        return;
    }
    const QString sendingText = korvoForm->messages.message(231);
    QStringList devices;
    // Every entry of the main form's device list goes into the body, numbered from 0.
    for (int i = 0; i < korvoForm->deviceCombo->count(); ++i)
        devices.append(korvoForm->deviceCombo->itemText(i));
    MailMessage mail;
    mail.from = address;
    mail.to = to;
    mail.subject = troubleSubject;
    mail.date = QDateTime::currentDateTime();
    // The system facts are read here, on the user-interface thread, before the worker starts.
    mail.body = troubleBody(readSystemFacts(), devices, qMemo->toPlainText());
    const QStringList logs = troubleLogFiles(velmora::platform::robotLogFolder());
    const TransferLimits limits = korvoForm->supportServer.mail;

    // Both buttons are disabled before the job starts, so neither a second send nor Cancel can act
    // while it runs.
    sendBtn->setEnabled(false);
    cancelBtn->setEnabled(false);
    statusText->setText(sendingText);
    jobs_.start<TransferResult>(
        [server = eServer, mail, logs, limits](const std::atomic<bool>& abort) {
            return sendTroubleReport(server, mail, logs, limits, &abort);
        },
        [this](TransferResult result) { guarded([this, &result] { sendFinished(result); })(); });
}

void TfeebackForm::sendFinished(const velmora::support::TransferResult& result) {
    cancelBtn->setEnabled(true);
    // finish has removed the job by now, so sending() is false and Send follows the fields again.
    mailBoxChange();
    if (result.ok) {
        statusText->clear();
        showMessage(this, MsgIcon::Information, korvoForm->messages.message(233));
        done(QDialog::Accepted);
        return;
    }
    // The window stays open with everything typed, so the operator may try
    // again; the status bar tells why the send failed.
    statusText->setText(result.error);
    showMessage(this, MsgIcon::Information, korvoForm->messages.message(232));
}

void TfeebackForm::cancelBtnClick() {
    // Closing is refused while a mail is being sent; that send has no abort from this window.
    if (sending())
        return;
    done(QDialog::Rejected);
}

void TfeebackForm::retranslateUi(velmora::ui::Retranslation& lines) {
    // Only the title and these five controls take their texts from the table; the status texts are
    // fetched at send time.
    lines.windowTitle(182, this);
    lines.text(183, mailBoxLabel);
    lines.text(184, mailLabel);
    lines.text(185, qMemoLabel);
    lines.text(186, sendBtn);
    lines.text(127, cancelBtn);
}
