#include "app/runwindows.h"

#include "app/korvoUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "restore/imagestack.h"
#include "robot/robotSetUnit.h"
#include "robot/robotworkers.h"
#include "ui/dialogs.h"

#include <QComboBox>
#include <QEventLoop>
#include <QLabel>
#include <QProgressBar>
#include <QTimer>
#include <algorithm>
#include <climits>

namespace velmora::app {

void RunWindows::showMessage(restore::MessageIcon icon, const QString& text) {
    ui::showMessage(&mainForm_,
                    icon == restore::MessageIcon::Error ? ui::MsgIcon::Error : ui::MsgIcon::Information,
                    text);
}

void RunWindows::showReport() {
    mainForm_.openReportClick();
}

bool RunWindows::waitForCopy(std::atomic<std::int32_t>& cancelFlag) {
    copyForm->cancelFlag = &cancelFlag;
    copyForm->setRobotRun(mainForm_.robotFlag() == 1);
    copyForm->exec();
    copyForm->cancelFlag = nullptr;
    return copyForm->tag == 1;
}

bool RunWindows::stopAfterThisDisc() const {
    return copyForm->stopAfterDisc;
}

bool RunWindows::promptNextDisc() {
    if (images_)
        return images_->next();
    notify(325, "Insert the next disc",
           text(326, 1, "Drive %1 is waiting for the next disc.")
               .arg(mainForm_.deviceCombo->currentText().left(1)),
           ui::DesktopNotifier::Urgency::Normal);
    goOnForm->exec();
    return goOnForm->tag == 1;
}

void RunWindows::showWait(const QString& text) {
    robotSetForm->setLabel->setText(text);
    robotSetForm->clearDisc();
    robotSetForm->show();
}

void RunWindows::closeWait() {
    robotSetForm->hide();
}

bool RunWindows::waitForRobot(const QString& text, robot::RobotWorker& worker) {
    robotSetForm->setLabel->setText(text);
    // A load brings the run's next disc; the other movements take away the one
    // whose header the report has last.
    const int inDrive = mainForm_.counters.processedDiscs;
    const bool load = worker.movement() == robot::RobotWorker::Movement::Load;
    robotSetForm->setDisc(worker.movement(), load ? inDrive + 1 : inDrive, mainForm_.robotDrive);
    robotSetForm->tag = 0;
    // The worker's end is carried out on this thread, by the modal wait's own
    // event loop: it finds the window shown even when the call returned before
    // the window was drawn. It is false after the wait when the program's
    // closing ended the wait instead.
    bool ended = false;
    worker.begin([this, &ended, &worker] {
        channel_.post([&ended, &worker] {
            ended = true;
            robotSetForm->tag = worker.code();
            if (robotSetForm->isVisible())
                robotSetForm->done(QDialog::Accepted);
        });
    });
    robotSetForm->exec();
    const bool byWorker = ended;
    // The program may be closing: the library call still returns before anything else happens.
    worker.wait();
    channel_.drain();
    return byWorker;
}

bool RunWindows::waitForDrive(const QString& text, const QString& drive, std::function<void()> work,
                              bool cancellable) {
    // The work's end closes this wait only: after a Cancel it may come while
    // a later wait is shown.
    struct Wait {
        bool waiting = true;
        bool ended = false;
        QEventLoop* brief = nullptr;
    };
    auto wait = std::make_shared<Wait>();
    mainForm_.driveErrands.run(std::move(work), [wait] {
        wait->ended = true;
        if (!wait->waiting)
            return;
        if (wait->brief)
            wait->brief->quit();
        else if (robotSetForm->isVisible())
            robotSetForm->done(QDialog::Accepted);
    });
    // Most device work takes a moment: the window shows only for longer work,
    // so that it does not flash before every disc.
    {
        QEventLoop brief;
        wait->brief = &brief;
        QTimer::singleShot(300, &brief, &QEventLoop::quit);
        brief.exec(QEventLoop::ExcludeUserInputEvents);
        wait->brief = nullptr;
    }
    if (!wait->ended) {
        robotSetForm->setLabel->setText(text);
        robotSetForm->discLabel->setText(drive);
        robotSetForm->discLabel->setVisible(!drive.isEmpty());
        robotSetForm->setCancellable(cancellable);
        robotSetForm->exec();
        // A wait the program's closing ended leaves the window shown: it
        // would refuse to close and so keep the program from ending.
        robotSetForm->hide();
        robotSetForm->setCancellable(false);
    }
    wait->waiting = false;
    return wait->ended;
}

void RunWindows::robotFailed(const QString& text) {
    notify(327, "The disc robot stopped", text, ui::DesktopNotifier::Urgency::Critical);
}

void RunWindows::runEnded(const restore::RunOutcome& outcome) {
    notify(323, "The restore run has ended",
           text(324, 2, "%1 discs restored, %2 not restored.")
               .arg(outcome.discsRestored)
               .arg(outcome.discsNotRestored),
           outcome.clean() ? ui::DesktopNotifier::Urgency::Normal : ui::DesktopNotifier::Urgency::Critical);
}

QString RunWindows::text(int line, int placeholders, const char* builtIn) const {
    return mainForm_.messages.format(line, placeholders).value_or(QString::fromUtf8(builtIn));
}

void RunWindows::notify(int summaryLine, const char* summary, const QString& body,
                        ui::DesktopNotifier::Urgency urgency) {
    mainForm_.notifier.notify(&mainForm_, text(summaryLine, 0, summary), body, urgency);
}

// The calls below come from the copy worker.

void RunWindows::discStarted(int number, const QString& label) {
    bytes_.store(0);
    copyForm->setDisc(number, label);
}

void RunWindows::showBytes() {
    copyForm->setBytesDone(bytes_.load());
}

void RunWindows::totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) {
    const int maximum = static_cast<int>(std::clamp<std::int64_t>(totalFiles, 0, INT_MAX));
    channel_.post([maximum, totalSize] {
        copyForm->fBar->setMaximum(maximum);
        copyForm->setTotalBytes(totalSize);
    });
}

bool RunWindows::due(std::chrono::steady_clock::time_point& last) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last < std::chrono::milliseconds(100))
        return false;
    last = now;
    return true;
}

void RunWindows::bytesCopied(std::int64_t bytes) {
    bytes_.store(bytes);
    if (due(bytesShown_))
        channel_.post([this] {
            linesShown_ = std::chrono::steady_clock::now();
            showBytes();
        });
}

void RunWindows::fileStarted(const QString& path) {
    if (due(fileShown_))
        channel_.post([path] { copyForm->setFile(path); });
}

void RunWindows::stepFiles() {
    // The worker waits until the step is shown. The lines below the bars move
    // with it: at the disc's last entry always, before it now and then.
    channel_.postAndWait([this] {
        mainForm_.updatefBar();
        if (copyForm->fBar->value() >= copyForm->fBar->maximum() || due(linesShown_))
            showBytes();
    });
}

void RunWindows::setPercent(int percent) {
    channel_.post([percent] { copyForm->kBar->setValue(percent); });
}

void RunWindows::setStatus(const QString& text) {
    channel_.post([text] { copyForm->copyLabel->setText(text); });
}

void RunWindows::finished() {
    // The window ends on the disc's last count, whatever was skipped before it.
    channel_.post([this] { showBytes(); });
    bytesShown_ = fileShown_ = {};
    // Closing a window that Cancel closed already changes nothing.
    channel_.post([] {
        if (copyForm->isVisible())
            copyForm->done(QDialog::Accepted);
    });
}

} // namespace velmora::app
