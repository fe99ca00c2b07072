// The restore run: what Start does. It restores one disc after another from
// the selected source drive until a disc fails, the operator declines to go
// on, or the robot has no more discs. For every disc it reads the volume
// label, identifies the medium, checks the destination folders, works out and
// creates the disc's folder, lets the copy worker count and copy the disc,
// writes the disc's block of the run report and saves the report file, and
// then gets the next disc from the robot or the operator.
//
// The run is one synchronous operation on the user-interface thread; it waits
// for the copy worker and the operator through a RunOperator.
#pragma once

#include "restore/runoperator.h"

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace velmora::drive {
class TFoxBurnerSDK;
}
namespace velmora::lang {
class MessageTable;
}
namespace velmora::report {
class ReportList;
}

namespace velmora::restore {

class SplitRegistry;

// The options of one Start, as the main window holds them.
struct RunOptions {
    int deviceIndex = -1;         // position in the source drive list (drive engine device + 2)
    QString deviceEntry;          // its text; the first character is the drive letter
    int mode = 1;                 // 1 one folder, 2 a folder per disc kind, 3 by the disc's index
    std::array<QString, 5> paths; // path1 ... path5 as they stand in the edits
    bool discCheck = true;        // one subfolder per disc (not in mode 3)
    int naming = 1;               // 1 volume label, 2 label and date-time, 3 prefix and serial
    QString fWord = QStringLiteral("Disc");
    QString fNumber = QStringLiteral("00001");
    int policy = 0;        // collision policy: 0 rename, 1 overwrite, 2 keep
    bool autoLoad = false; // automatic disc change by the robot
    int robotFlag = 0;     // 1 when the drive is served by the robot
    char robotDrive = 0;
    bool manifest = false; // a checksum manifest per disc
    bool verify = false;   // every restored file read back and compared before the disc counts
    // Damaged files are restored with zeros for what could not be read, named
    // in the report and the damage map; the disc still does not count as restored.
    bool salvage = false;
};

// Counters that outlive a run: the serial number is set again at every Start,
// the two disc counts only ever grow while the program runs.
struct RunCounters {
    std::int32_t serialNumber = 0;
    std::int32_t processedDiscs = 0;
    std::int32_t successDiscs = 0;
};

// How a run ended.
enum class RunEnd {
    OperatorStopped,   // the operator declined the next disc
    RobotEnded,        // the robot has no next disc, and the operator gave none by hand
    RobotFailed,       // a movement of the robot failed
    NoMedia,           // no medium could be identified
    FolderMissing,     // a destination folder does not exist
    NoIndexFile,       // index mode, and the disc has no index database
    FolderNotCreated,  // the disc's folder could not be created
    Cancelled,         // the operator cancelled the copy
    WorkerFailed,      // the copy worker ended on an unexpected error
    DestinationFailed, // the destination cannot take discs: full, read-only or gone
    DriveBusy,         // another run holds the drive
    Interrupted,       // the program was told to stop during a robot movement
};

// How one disc ended.
enum class DiscEnd {
    Restored,          // every entry, every join and the final flush succeeded
    NotFullyRestored,  // copied, but an entry, a join or the flush failed
    DestinationFailed, // the destination cannot take the disc
    Cancelled,         // the operator cancelled the copy
    WorkerFailed,      // the copy worker ended on an unexpected error
    NoMedia,           // no medium, or no readable root
    FolderMissing,     // a destination folder does not exist
    NoIndexFile,       // index mode, and the disc has no index database
    FolderNotCreated,  // the disc's folder could not be created
};

struct RunOutcome {
    RunEnd end = RunEnd::OperatorStopped;
    int discsRestored = 0;        // discs restored completely in this run
    int discsNotRestored = 0;     // discs whose copy began but did not restore them fully
    std::int64_t failedFiles = 0; // entries that could not be restored, all discs
    std::int64_t failedJoins = 0; // split sets whose join failed, all discs
    int indexesUnreadable = 0;    // index mode: discs whose index could not be read (restored as they are)
    bool flushFailed = false;     // a destination could not be flushed to stable storage
    QString discPlace;            // where the last disc is now ("drive", "tray", "output bin", "reject bin")
    // Every disc of the run was restored completely, with every file.
    bool clean() const {
        return (end == RunEnd::OperatorStopped || end == RunEnd::RobotEnded) && failedFiles == 0 &&
               failedJoins == 0 && discsNotRestored == 0 && indexesUnreadable == 0 && !flushFailed;
    }
};

// What became of one disc, for machine-readable results.
struct DiscRecord {
    int number = 0; // the disc's number in the run, from 1
    QString drive;  // the source drive's entry
    QString label;  // the volume label as read
    QString folder; // the disc's destination folder; empty when none was made
    DiscEnd end = DiscEnd::Restored;
    QString place;                  // where the disc went: "output bin", "reject bin", "tray" or "drive"
    std::int64_t entries = 0;       // entries counted on the disc
    std::int64_t failedEntries = 0; // of which not restored
    std::int64_t bytes = 0;         // bytes of the files restored
    std::vector<std::pair<QString, QString>> failures; // path and reason of each entry not restored
    QStringList joined;                                // split files joined
    QStringList joinFailed;                            // split files whose join failed
    bool indexUnreadable = false;
    QString manifest;     // the disc's checksum manifest; empty without one
    QString verification; // "passed", "failed", or "off"
    QDateTime started;
    QDateTime ended;
};

// What the run works with; all of it belongs to the program, not to the run.
struct RunServices {
    drive::TFoxBurnerSDK& fox;
    report::ReportList& report;
    lang::MessageTable& messages;
    RunCounters& counters;
    SplitRegistry& splits;
    QString reportFile;               // report.txt in the per-user data folder
    std::function<QDateTime()> clock; // the local time; the system clock when empty
    int closeDelayMs = 1000;          // the copy window's pause before it closes
    // Where the runs keep a lock file per drive, so that one run at a time uses
    // a drive; no lock is taken when empty.
    QString lockFolder;
    // Called after each disc that was processed, once the disc has gone where it goes.
    std::function<void(const DiscRecord&)> discEnded;
    // Where the discs' checksum manifests go ("manifests" in the per-user data folder).
    QString manifestFolder;
};

class RestoreRun {
public:
    RestoreRun(RunServices services, RunOptions options, RunOperator& ui, RobotSteps& robot);

    // The whole run. A fNumber that is not a number raises a Failure before
    // anything happens; a report file that cannot be written raises one too.
    RunOutcome startBtnClick();

    // The destination folder of the current (last) disc.
    const std::filesystem::path& destPath() const { return destPath_; }

private:
    struct DiscResult;
    // What a look at the drive found: its disc's label and medium value, the
    // disc's root and whether it reads, and the engine's reason when not.
    struct DiscLook {
        QString label;
        int medium = -1;
        std::filesystem::path root;
        bool rootReadable = false;
        QString reason;
    };
    // Looks at the drive on a worker, under the wait window; nothing when the
    // operator gave up the wait.
    std::optional<DiscLook> lookAtDrive();
    bool disc(RunOutcome& outcome, bool& showReport);
    DiscEnd restoreDisc(DiscResult& result);
    bool finishDisc(const DiscResult& result, RunOutcome& outcome, bool& showReport);
    DiscRecord record(const DiscResult& result, const QString& place) const;
    QString message(int number) const;
    QString timeStamp() const;
    void eject();

    RunServices services_;
    RunOptions options_;
    RunOperator& ui_;
    RobotSteps& robot_;
    std::filesystem::path destPath_;
    QString dbName_;
    bool ejectFailureReported_ = false;
    std::atomic<std::int32_t> cancelFlag_{0};
};

// The disc name of a volume label: "/", "\", "|", "?", "*" and "!" become
// "_"; a label that is empty or only spaces and control characters gives
// "Unnamed".
QString discName(const QString& volumeLabel);

// The per-disc subfolder name of the naming option (1, 2 or 3).
QString subfolderName(int naming, const QString& volumeLabel, const QDateTime& now, const QString& fWord,
                      const QString& fNumber, std::int32_t serialNumber);

// A report time stamp, "yyyy/mm/dd HH:mm:ss" with the locale's date and time separators.
QString reportTimeStamp(const QDateTime& time);

// The folder of mode 2 for a medium value: BD above 7920, DVD from 801 to
// 7920 or -5, CD otherwise. Returns the index into RunOptions::paths (1, 2 or 3).
int discKindFolder(int mediumValue);

// The folders a destination mode needs, as indexes into RunOptions::paths:
// path1 for one folder, path2 to path4 by disc kind, path5 by the disc's index.
std::vector<int> modeFolders(int mode);

// Waits at least delayMs milliseconds while the calling thread's events are
// processed. tick is a 32-bit millisecond counter (the system's by default);
// a wrap of the counter during the pause is handled.
void Pause(std::uint32_t delayMs, const std::function<std::uint32_t()>& tick = {});

} // namespace velmora::restore
