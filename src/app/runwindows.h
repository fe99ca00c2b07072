// The restore run as the operator sees it: message boxes, the report viewer,
// the copy progress window, the disc change prompt and the wait window. The
// copy worker's progress calls arrive on its own thread and are carried out
// on the user-interface thread.
#pragma once

#include "restore/runoperator.h"
#include "restore/workerchannel.h"
#include "ui/notifier.h"

#include <atomic>
#include <chrono>
#include <cstdint>

class TkorvoForm;

namespace velmora::restore {
class ImageStack;
}

namespace velmora::app {

class RunWindows : public restore::RunOperator, public restore::CopyProgress {
public:
    explicit RunWindows(TkorvoForm& mainForm) : mainForm_(mainForm) {}
    // A run of image files: each next disc is the stack's next image, without
    // the disc prompt.
    void setImages(restore::ImageStack& images) { images_ = &images; }

    void showMessage(restore::MessageIcon icon, const QString& text) override;
    void showReport() override;
    restore::CopyProgress& progress() override { return *this; }
    bool waitForCopy(std::atomic<std::int32_t>& cancelFlag) override;
    bool promptNextDisc() override;
    bool stopAfterThisDisc() const override;
    void showWait(const QString& text) override;
    void closeWait() override;
    bool waitForRobot(const QString& text, robot::RobotWorker& worker) override;
    bool waitForDrive(const QString& text, const QString& drive, std::function<void()> work,
                      bool cancellable) override;
    void robotFailed(const QString& text) override;
    void runEnded(const restore::RunOutcome& outcome) override;

    void totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) override;
    void stepFiles() override;
    void setPercent(int percent) override;
    void setStatus(const QString& text) override;
    void bytesCopied(std::int64_t bytes) override;
    void fileStarted(const QString& path) override;
    void discStarted(int number, const QString& label) override;
    void finished() override;
    void pump() override { channel_.drain(); }

private:
    // Line of the message table with its placeholders, or the built-in text.
    QString text(int line, int placeholders, const char* builtIn) const;
    // A desktop notification whose summary is the given line.
    void notify(int summaryLine, const char* summary, const QString& body,
                ui::DesktopNotifier::Urgency urgency);

    // Whether the window should hear of bytes or files again (each side keeps
    // its own time). A disc of many small files would otherwise wake the
    // window, or redraw its lines, for each one.
    static bool due(std::chrono::steady_clock::time_point& last);
    // On the user-interface thread: the byte line, speed, time left and the
    // title from the worker's count of bytes as it is now, so that they agree
    // with the bars the same call moves.
    void showBytes();

    TkorvoForm& mainForm_;
    restore::ImageStack* images_ = nullptr;
    // Touched by the worker only.
    std::chrono::steady_clock::time_point bytesShown_{}, fileShown_{};
    // Touched by the user-interface thread only.
    std::chrono::steady_clock::time_point linesShown_{};
    // The disc's bytes copied so far: written by the worker, shown by the window.
    std::atomic<std::int64_t> bytes_{0};
    restore::WorkerChannel channel_; // the worker's calls, carried out on the user-interface thread
};

} // namespace velmora::app
