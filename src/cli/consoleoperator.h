// The restore run on a console: messages go to standard error, the progress
// of each disc is one line on a terminal (nothing when the output is not
// one), and the disc change prompt is answered by the command line's rules:
// restore up to a number of discs, waiting for each next one as the prompt
// does. On a robot drive the robot brings the discs; the prompt, which then
// means the robot has none, waits for a disc by hand only when asked to.
// Ctrl-C cancels the copy or the wait; a robot movement is let finish.
#pragma once

#include "drive/mediumquery.h"
#include "restore/runoperator.h"

#include <QElapsedTimer>
#include <QString>
#include <QStringList>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace velmora::drive {
class TFoxBurnerSDK;
}
namespace velmora::restore {
class ImageStack;
}

namespace velmora::cli {

// What the progress line of a disc shows.
struct ProgressFacts {
    int disc = 0;  // the disc's number in the run
    QString label; // its volume label
    std::int64_t bytes = 0, totalBytes = 0;
    std::int64_t entries = 0, totalEntries = 0;
    qint64 elapsedMs = 0; // since the disc's copy began
};

// The progress line: disc number, percentage of the bytes (of the entries for
// a disc without bytes; never above 100), time left, bytes done of the total,
// speed and the disc's label, within width columns so that it never wraps.
// A narrow line leaves fields out rather than cut one: under 60 columns the
// label, then the speed, then the byte totals, then the time left; only the
// label is ever shortened.
QString progressLine(const ProgressFacts& facts, int width);

class ConsoleOperator : public restore::RunOperator, public restore::CopyProgress {
public:
    // discLimit: the most discs to restore (0: no limit); the drive is watched
    // for the next disc until then. progress: the terminal the progress line
    // goes to (nullptr: none).
    ConsoleOperator(drive::TFoxBurnerSDK& fox, int deviceIndex, int discLimit, std::FILE* progress);
    ConsoleOperator(const ConsoleOperator&) = delete;
    ConsoleOperator& operator=(const ConsoleOperator&) = delete;
    // A robot brings the discs; waitByHand: when it has none, wait for a disc
    // put into the drive by hand (otherwise the run ends there).
    void setRobotRun(bool waitByHand) {
        robotRun_ = true;
        waitByHand_ = waitByHand;
    }
    // Each next disc is the next image of the stack, until none is left.
    // driveWords: the run's messages that say a drive has no readable disc,
    // which for an image are told as what they are.
    void setImages(restore::ImageStack& images, const QStringList& driveWords) {
        images_ = &images;
        driveWords_ = driveWords;
    }
    // Puts the next image into the drive and names it ("Image 2 of 3: PATH");
    // false when every image has had its turn.
    bool nextImage();
    // Names the image in the drive.
    void announceImage() const;
    // Discs whose copy started.
    int discs() const { return discs_; }

    // Set from a signal handler: the operator pressed Ctrl-C.
    static void interrupt();

    void showMessage(restore::MessageIcon icon, const QString& text) override;
    void showReport() override {}
    restore::CopyProgress& progress() override { return *this; }
    bool waitForCopy(std::atomic<std::int32_t>& cancelFlag) override;
    bool promptNextDisc() override;
    void showWait(const QString& text) override;
    void closeWait() override {}
    bool waitForRobot(const QString& text, robot::RobotWorker& worker) override;
    bool waitForDrive(const QString& text, const QString& drive, std::function<void()> work,
                      bool cancellable) override;

    void totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) override;
    void stepFiles() override;
    void setPercent(int) override {}
    void bytesCopied(std::int64_t bytes) override;
    void setStatus(const QString&) override {}
    void finished() override;

private:
    void printProgress(bool force);

    drive::TFoxBurnerSDK& fox_;
    int deviceIndex_;
    int discLimit_;
    std::FILE* progressOut_;
    int discs_ = 0;
    bool robotRun_ = false;
    restore::ImageStack* images_ = nullptr;
    QStringList driveWords_;
    bool waitByHand_ = false;

    // Device work on threads of their own (waited for before the engine goes).
    drive::DriveErrands errands_{nullptr};

    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    std::int64_t totalFiles_ = 0;
    std::int64_t totalSize_ = 0;
    std::int64_t entries_ = 0;
    std::int64_t bytes_ = 0;
    QString label_;
    QElapsedTimer started_;
    qint64 lastPrint_ = -1;
};

} // namespace velmora::cli
