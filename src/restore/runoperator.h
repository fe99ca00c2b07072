// How the restore run reaches the operator and the robot. The run is plain
// code; the windows implement these interfaces with modal dialogs, the
// command-line restore with its console, and tests with a script.
#pragma once

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>

namespace velmora::robot {
class RobotWorker;
}

namespace velmora::restore {

enum class MessageIcon { Error, Information };
struct RunOutcome;

// The progress surface of one disc's copy: the progress window's two bars and
// its status line. The copy worker calls it on its own thread.
class CopyProgress {
public:
    virtual ~CopyProgress() = default;
    // The counting pass is done: the entries bar runs from 0 to totalFiles;
    // the disc holds totalSize bytes.
    virtual void totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) = 0;
    // One entry handled: the entries bar moves on by one. Returns only when
    // the step is shown, so the bar never runs behind the copy.
    virtual void stepFiles() = 0;
    // Percentage of the file being copied.
    virtual void setPercent(int percent) = 0;
    // Bytes of the disc copied so far, after every chunk of a file.
    virtual void bytesCopied(std::int64_t bytes) { (void)bytes; }
    // The copy of this entry (its path on the disc) begins.
    virtual void fileStarted(const QString& path) { (void)path; }
    // Before the worker starts, on the run's thread: which disc of the run this is.
    virtual void discStarted(int number, const QString& label) {
        (void)number;
        (void)label;
    }
    // The status line.
    virtual void setStatus(const QString& text) = 0;
    // The worker is done: the progress window closes.
    virtual void finished() = 0;
    // Called on the run's thread while it waits for the worker to end, so
    // that calls the worker waits for are carried out meanwhile.
    virtual void pump() {}
};

class RunOperator {
public:
    virtual ~RunOperator() = default;
    // A message box with one OK button.
    virtual void showMessage(MessageIcon icon, const QString& text) = 0;
    // The run report, shown modally.
    virtual void showReport() = 0;

    // The progress surface the next copy reports to.
    virtual CopyProgress& progress() = 0;
    // Shows the progress window (bars at 0) until the worker reports finished()
    // or the operator presses Cancel, which sets cancelFlag to 1. Returns true
    // when the operator cancelled.
    virtual bool waitForCopy(std::atomic<std::int32_t>& cancelFlag) = 0;

    // The disc change prompt: true when a disc is ready (go on), false to stop.
    virtual bool promptNextDisc() = 0;
    // The operator asked, during the copy, that the run end after this disc:
    // a robot then takes the disc away and loads no other.
    virtual bool stopAfterThisDisc() const { return false; }

    // The wait window with this text, shown without waiting, and closed again.
    virtual void showWait(const QString& text) = 0;
    virtual void closeWait() = 0;

    // The wait window with this text, shown modally while a robot movement
    // runs: starts the worker and returns once the worker's library call has
    // returned. Returns false when the wait was ended by the program closing
    // rather than by the worker; the call has returned then as well.
    virtual bool waitForRobot(const QString& text, robot::RobotWorker& worker) = 0;

    // The wait window with this text and the drive's entry while work, device
    // work that may take a minute (a drive spinning a disc up), runs off this
    // thread. Returns false when the operator cancelled the wait (where it is
    // cancellable) or the program is closing: work then runs to its end on
    // its own, so it must own what it writes. Here: work runs at once, on
    // this thread.
    virtual bool waitForDrive(const QString& text, const QString& drive, std::function<void()> work,
                              bool cancellable) {
        (void)text;
        (void)drive;
        (void)cancellable;
        work();
        return true;
    }

    // A robot movement failed; the message with this text follows.
    virtual void robotFailed(const QString& text) { (void)text; }
    // The run has ended as outcome says; the report, when the run shows it, follows.
    virtual void runEnded(const RunOutcome& outcome) { (void)outcome; }
};

// The robot's part in a run, for a source drive served by a disc robot. Each
// step moves discs with the robot library and tells the operator of failures
// itself; the run shows the report when a step ends the run WithReport.
class RobotSteps {
public:
    virtual ~RobotSteps() = default;
    enum class Result { Go, Retry, End, EndWithReport };
    // At Start, when the robot drive holds no readable disc: load one. Go when
    // a disc was loaded, Retry to query the drive again.
    virtual Result loadAtStart() = 0;
    // A disc without index file in index mode goes to the reject bin. Each
    // reject returns false when the disc could not be taken away.
    virtual bool rejectNoIndex() = 0;
    // A cancelled disc goes to the reject bin.
    virtual bool rejectCancelled() = 0;
    // A disc the destination could not take goes to the reject bin.
    virtual bool rejectUnrestored() = 0;
    // A disc that was not fully restored goes to the reject bin and the next
    // one is loaded. Go when a new disc is in the drive.
    virtual Result rejectAndNext() = 0;
    // After a disc restored completely: unload it and load the next one. Go
    // when a new disc is in the drive.
    virtual Result goNext() = 0;
    // A step ended the run on a failure of the robot (rather than on an
    // input stack that ran out, or the operator's choice).
    virtual bool failed() const = 0;
    // The program was told to stop during a movement: nothing more moves.
    virtual bool interrupted() const = 0;
    // The disc of the last step (goNext, rejectAndNext) left the drive.
    virtual bool discLeft() const = 0;
    // The last disc of a run goes to the output bin, and no other is loaded.
    // False when that failed (reported).
    virtual bool unloadLast() = 0;
};

} // namespace velmora::restore
