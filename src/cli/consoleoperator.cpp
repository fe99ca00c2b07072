#include "cli/consoleoperator.h"

#include "drive/foxburner.h"
#include "platform/displaytext.h"
#include "restore/bytestodisplay.h"
#include "restore/imagestack.h"
#include "robot/robotworkers.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace velmora::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

bool wasInterrupted() {
    return interrupted != 0;
}

// How often the progress line changes at most.
constexpr qint64 printIntervalMs = 250;

} // namespace

ConsoleOperator::ConsoleOperator(drive::TFoxBurnerSDK& fox, int deviceIndex, int discLimit,
                                 std::FILE* progress)
    : fox_(fox), deviceIndex_(deviceIndex), discLimit_(discLimit), progressOut_(progress) {}

bool ConsoleOperator::waitForDrive(const QString& text, const QString& drive, std::function<void()> work,
                                   bool cancellable) {
    (void)text;
    (void)drive;
    // A drive may take a minute to answer (a disc spinning up): Ctrl-C ends a
    // wait that may be given up at once; the work then runs to its end on its
    // own, and the program waits for it before it ends.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    errands_.run(
        [work = std::move(work), ended] {
            work();
            ended->store(true);
        },
        {});
    while (!ended->load()) {
        if (cancellable && wasInterrupted())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void ConsoleOperator::interrupt() {
    interrupted = 1;
}

void ConsoleOperator::showMessage(restore::MessageIcon icon, const QString& text) {
    if (images_ && driveWords_.contains(text)) {
        // An image has no drive to be ready: say what is wrong with the file,
        // or that the disc could not be served at all (no FUSE).
        const QString image = platform::escapeControls(images_->current());
        QString reason = platform::escapeControls(fox_.notReadyReason());
        if (reason.startsWith(image + QStringLiteral(": ")))
            reason.remove(0, image.size() + 2);
        if (reason.contains(QLatin1String("cannot be served")))
            std::fprintf(stderr, "error: cannot serve the disc of %s: %s\n", image.toLocal8Bit().constData(),
                         reason.toLocal8Bit().constData());
        else if (reason.contains(image)) // it says itself which file (one that is missing, say)
            std::fprintf(stderr, "error: %s\n", reason.toLocal8Bit().constData());
        else
            std::fprintf(stderr, "error: %s is not a disc image this program can read: %s\n",
                         image.toLocal8Bit().constData(),
                         (reason.isEmpty() ? QStringLiteral("no readable file system") : reason)
                             .toLocal8Bit()
                             .constData());
        return;
    }
    std::fprintf(stderr, "%s%s\n", icon == restore::MessageIcon::Error ? "error: " : "",
                 platform::escapeControls(text).toLocal8Bit().constData());
}

bool ConsoleOperator::nextImage() {
    if (!images_ || !images_->next())
        return false;
    announceImage();
    return true;
}

void ConsoleOperator::announceImage() const {
    if (images_)
        std::fprintf(stderr, "Image %d of %d: %s\n", images_->number(), images_->count(),
                     platform::escapeControls(images_->current()).toLocal8Bit().constData());
}

void ConsoleOperator::showWait(const QString&) {
    // Just before each disc's copy starts.
    const QString device = fox_.deviceName(deviceIndex_ + 2);
    const QString label = device.isEmpty() ? QString() : fox_.volumeLabel(device.at(0));
    std::lock_guard lock(mutex_);
    label_ = label;
    ++discs_;
    finished_ = false;
    totalFiles_ = totalSize_ = entries_ = bytes_ = 0;
    lastPrint_ = -1;
    started_.start();
}

bool ConsoleOperator::waitForCopy(std::atomic<std::int32_t>& cancelFlag) {
    using namespace std::chrono_literals;
    std::unique_lock lock(mutex_);
    while (!changed_.wait_for(lock, 100ms, [this] { return finished_; })) {
        if (wasInterrupted()) {
            cancelFlag.store(1);
            return true;
        }
    }
    return false;
}

bool ConsoleOperator::promptNextDisc() {
    using namespace std::chrono_literals;
    if (images_)
        return !wasInterrupted() && nextImage();
    if (robotRun_ ? !waitByHand_ : discLimit_ > 0 && discs_ >= discLimit_)
        return false;
    std::fprintf(stderr, "Insert the next disc (Ctrl-C stops).\n");
    // The drive is asked once a second, as the prompt window does.
    for (;;) {
        for (int i = 0; i < 10; ++i) {
            if (wasInterrupted())
                return false;
            std::this_thread::sleep_for(100ms);
        }
        // Any readable disc goes on: a CD or DVD typed as such (-4, -5) and a
        // disc of size 0 as well as one whose size is known.
        if (const int v = drive::getMediaInfo(fox_, deviceIndex_); v != -1 && v != -2)
            return true;
    }
}

bool ConsoleOperator::waitForRobot(const QString& text, robot::RobotWorker& worker) {
    std::fprintf(stderr, "%s\n", text.toLocal8Bit().constData());
    // The library call cannot be broken off: Ctrl-C meanwhile ends the run once it returns.
    worker.begin({});
    worker.wait();
    return !wasInterrupted();
}

void ConsoleOperator::totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) {
    std::lock_guard lock(mutex_);
    totalFiles_ = totalFiles;
    totalSize_ = totalSize;
    printProgress(true);
}

void ConsoleOperator::stepFiles() {
    std::lock_guard lock(mutex_);
    ++entries_;
    printProgress(false);
}

void ConsoleOperator::bytesCopied(std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    bytes_ = bytes;
    printProgress(false);
}

void ConsoleOperator::finished() {
    std::lock_guard lock(mutex_);
    printProgress(true);
    if (progressOut_) {
        std::fputc('\n', progressOut_);
        std::fflush(progressOut_);
    }
    finished_ = true;
    changed_.notify_all();
}

void ConsoleOperator::printProgress(bool force) {
    if (!progressOut_)
        return;
    const qint64 elapsed = started_.elapsed();
    if (!force && lastPrint_ >= 0 && elapsed - lastPrint_ < printIntervalMs)
        return;
    lastPrint_ = elapsed;
    struct winsize size {};
    const int width =
        ::ioctl(fileno(progressOut_), TIOCGWINSZ, &size) == 0 && size.ws_col > 0 ? size.ws_col : 80;
    const ProgressFacts facts{discs_, label_, bytes_, totalSize_, entries_, totalFiles_, elapsed};
    // The line is rewritten in place; what an earlier, longer line left is cleared.
    std::fprintf(progressOut_, "\r%s\x1b[K", progressLine(facts, width).toLocal8Bit().constData());
    std::fflush(progressOut_);
}

namespace {

// Columns a character takes on a terminal: East Asian wide characters two.
int columns(char32_t c) {
    const bool wide = (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
                      (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
                      (c >= 0xfe30 && c <= 0xfe4f) || (c >= 0xff00 && c <= 0xff60) ||
                      (c >= 0xffe0 && c <= 0xffe6) || (c >= 0x20000 && c <= 0x3fffd);
    return wide ? 2 : 1;
}

// The main part of a byte count's display text: "1.50 KB".
} // namespace

QString progressLine(const ProgressFacts& facts, int width) {
    const std::int64_t percent =
        facts.totalBytes > 0 ? facts.bytes * 100 / facts.totalBytes
                             : (facts.totalEntries > 0 ? facts.entries * 100 / facts.totalEntries : 100);
    const double seconds = static_cast<double>(facts.elapsedMs) / 1000.0;
    const double speed = seconds > 0 ? static_cast<double>(facts.bytes) / seconds : 0;
    // Unknown until some bytes have moved; nothing is left once all have.
    QString left = QStringLiteral("--:--");
    if (facts.bytes >= facts.totalBytes)
        left = restore::durationToDisplay(0);
    else if (speed > 0)
        left = restore::durationToDisplay(
            static_cast<std::int64_t>(static_cast<double>(facts.totalBytes - facts.bytes) / speed));
    const QString head =
        QStringLiteral("Disc %1: %2%").arg(facts.disc).arg(std::clamp<std::int64_t>(percent, 0, 100));
    const QString timeLeft = QStringLiteral(", %1 left").arg(left);
    const QString totals =
        QStringLiteral(", %1 of %2")
            .arg(restore::shortBytesToDisplay(facts.bytes), restore::shortBytesToDisplay(facts.totalBytes));
    const QString rate =
        QStringLiteral(", %1/s").arg(restore::shortBytesToDisplay(static_cast<std::int64_t>(speed)));
    const QString label = platform::escapeControls(facts.label);
    // One column stays free: a line that fills the last column wraps on some terminals.
    const int room = width - 1;
    const auto fits = [room](const QString& text) {
        int used = 0;
        for (const char32_t c : text.toUcs4())
            used += columns(c);
        return used <= room;
    };
    // The fields in the order they are left out when the line is too narrow.
    const QString numbers[] = {head + timeLeft + totals + rate, head + timeLeft + totals, head + timeLeft,
                               head};
    if (width >= 60 && !label.isEmpty() && fits(numbers[0] + QStringLiteral(", ") + label.left(1))) {
        // The label is the one text that may be shortened.
        QString line = numbers[0] + QStringLiteral(", ");
        for (const char32_t c : label.toUcs4()) {
            const QString next = line + QString::fromUcs4(&c, 1);
            if (!fits(next))
                break;
            line = next;
        }
        return line;
    }
    for (const QString& line : numbers) {
        if (fits(line))
            return line;
    }
    return {};
}

} // namespace velmora::cli
