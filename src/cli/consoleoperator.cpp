#include "cli/consoleoperator.h"

#include "drive/foxburner.h"
#include "robot/robotworkers.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

namespace velmora::cli {

namespace {

volatile std::sig_atomic_t interrupted = 0;

bool wasInterrupted() {
    return interrupted != 0;
}

// How often the progress line changes at most.
constexpr qint64 printIntervalMs = 250;

} // namespace

ConsoleOperator::ConsoleOperator(drive::TFoxBurnerSDK& fox, int deviceIndex, int discLimit, bool showProgress)
    : fox_(fox), deviceIndex_(deviceIndex), discLimit_(discLimit), showProgress_(showProgress) {}

void ConsoleOperator::interrupt() {
    interrupted = 1;
}

void ConsoleOperator::showMessage(restore::MessageIcon icon, const QString& text) {
    std::fprintf(stderr, "%s%s\n", icon == restore::MessageIcon::Error ? "error: " : "",
                 text.toLocal8Bit().constData());
}

void ConsoleOperator::showWait(const QString&) {
    // Just before each disc's copy starts.
    std::lock_guard lock(mutex_);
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
        if (drive::getMediaInfo(fox_, deviceIndex_) > 0)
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
    if (showProgress_)
        std::fputc('\n', stdout);
    std::fflush(stdout);
    finished_ = true;
    changed_.notify_all();
}

void ConsoleOperator::printProgress(bool force) {
    if (!showProgress_)
        return;
    const qint64 elapsed = started_.elapsed();
    if (!force && lastPrint_ >= 0 && elapsed - lastPrint_ < printIntervalMs)
        return;
    lastPrint_ = elapsed;
    const int percent = totalSize_ > 0
                            ? static_cast<int>(bytes_ * 100 / totalSize_)
                            : (totalFiles_ > 0 ? static_cast<int>(entries_ * 100 / totalFiles_) : 100);
    const double megabytesPerSecond =
        elapsed > 0 ? static_cast<double>(bytes_) / 1048576.0 / (static_cast<double>(elapsed) / 1000.0) : 0;
    std::fprintf(stdout, "\rDisc %d: %3d%%  %lld/%lld entries  %.1f MB/s\x1b[K", discs_, percent,
                 static_cast<long long>(entries_), static_cast<long long>(totalFiles_), megabytesPerSecond);
    std::fflush(stdout);
}

} // namespace velmora::cli
