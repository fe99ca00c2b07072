/*
 * Runs the version check window: each programmatic show puts up the checking message and, after a
 * one-second single-shot timer, hands the download and comparison to the background jobs. The
 * answer's value picks the message line shown, and Different also reveals the download button.
 */
#include "support/versionUnit.h"

#include "app/korvoUnit.h"
#include "ui/actions.h"
#include "ui/retranslation.h"

#include <QDesktopServices>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShowEvent>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

TversionForm* versionForm = nullptr;

using velmora::ui::guarded;

TversionForm::TversionForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("versionForm"));
    setWindowTitle(QStringLiteral("版本檢查"));
    auto* layout = new QVBoxLayout(this);
    vLabel = new QLabel(QStringLiteral("版本檢查中....."));
    vLabel->setObjectName(QStringLiteral("vLabel"));
    vLabel->setMinimumWidth(320);
    vLabel->setWordWrap(true);
    closeBtn = new QPushButton(QStringLiteral("關閉"));
    closeBtn->setObjectName(QStringLiteral("closeBtn"));
    downloadNew = new QPushButton(QStringLiteral("下載新版"));
    downloadNew->setObjectName(QStringLiteral("downloadNew"));
    downloadNew->hide();
    // Single-shot, one second: the checking message is on screen before the request starts.
    checkV = new QTimer(this);
    checkV->setObjectName(QStringLiteral("checkV"));
    checkV->setInterval(1000);
    checkV->setSingleShot(true);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(downloadNew);
    buttons->addWidget(closeBtn);
    layout->addWidget(vLabel);
    layout->addLayout(buttons);
    connect(closeBtn, &QPushButton::clicked, this, guarded([this] { closeBtnClick(); }));
    connect(downloadNew, &QPushButton::clicked, this, guarded([this] { downloadNewClick(); }));
    connect(checkV, &QTimer::timeout, this, guarded([this] { checkVTimer(); }));
}

void TversionForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // Spontaneous show events come from the window system, such as restoring a minimized window,
    // and do not start a new check.
    if (!event->spontaneous())
        FormShow();
}

void TversionForm::FormShow() {
    // Every opening makes a fresh request; an earlier one's answer no longer counts.
    jobs_.cancel();
    downloadNew->hide();
    vLabel->setText(korvoForm->messages.message(307));
    checkV->start();
}

void TversionForm::checkVTimer() {
    using namespace velmora::support;
    checkV->stop();
    // The address, limits and running version are copied into the worker's lambda, so the request
    // reads no form state while it runs.
    const QString url = korvoForm->supportServer.versionUrl();
    const TransferLimits limits = korvoForm->supportServer.http;
    const QString running = QString::fromLatin1(TkorvoForm::version);
    // The completion is guarded too, so an error while showing the answer ends up in a message
    // box.
    jobs_.start<VersionAnswer>(
        [url, limits, running](const std::atomic<bool>& abort) {
            return compareVersion(httpGet(url, limits, &abort), running);
        },
        [this](VersionAnswer answer) { guarded([this, answer] { showAnswer(answer); })(); });
}

void TversionForm::showAnswer(velmora::support::VersionAnswer answer) {
    using velmora::support::VersionAnswer;
    if (answer == VersionAnswer::Blank)
        return; // the checking message stays
    // The answer's enum value is the message table line shown, so each answer needs a line of its
    // own number.
    vLabel->setText(korvoForm->messages.message(static_cast<int>(answer)));
    if (answer == VersionAnswer::Different)
        downloadNew->show();
}

void TversionForm::closeBtnClick() {
    // Stopping the timer first keeps a pending timeout from starting a request after the window
    // has closed.
    checkV->stop();
    jobs_.cancel();
    // done is called directly because reject itself leads here.
    done(QDialog::Rejected);
}

void TversionForm::downloadNewClick() {
    const QString page = korvoForm->supportServer.downloadPage;
    if (!page.isEmpty())
        QDesktopServices::openUrl(QUrl(page));
}

void TversionForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.windowTitle(304, this);
}

void TversionForm::retranslateNewerUi(velmora::ui::Retranslation& lines) {
    lines.text(318, closeBtn);
    lines.text(319, downloadNew);
}
