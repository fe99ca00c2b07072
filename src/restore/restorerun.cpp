#include "restore/restorerun.h"

#include "drive/foxburner.h"
#include "lang/messagetable.h"
#include "platform/destination.h"
#include "platform/discdamage.h"
#include "platform/displaytext.h"
#include "platform/failure.h"
#include "platform/processlock.h"
#include "report/reportlist.h"
#include "restore/bytestodisplay.h"
#include "restore/copyworker.h"
#include "restore/discindex.h"
#include "restore/splitfiles.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::restore {

namespace fs = std::filesystem;

namespace {

fs::path toPath(const QString& text) {
    return fs::path(text.toStdString());
}

QString toText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

bool isFolder(const QString& path) {
    return !path.isEmpty() && QFileInfo(path).isDir();
}

// A name the file system takes as one folder of the destination: no
// separator, no NUL, not "." or "..", not empty.
bool isSingleFolderName(const QString& name) {
    return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") &&
           !name.contains(u'/') && !name.contains(QChar(u'\0'));
}

// The first character that is no letter of a locale's date or time format: its separator.
QString separatorOf(const QString& format, const QString& fallback) {
    for (const QChar c : format) {
        if (!c.isLetter() && c != u'\'' && !c.isSpace())
            return QString(c);
    }
    return fallback;
}

} // namespace

QString discName(const QString& volumeLabel) {
    QString name = volumeLabel;
    for (const QChar c : {u'/', u'\\', u'|', u'?', u'*', u'!'})
        name.replace(c, u'_');
    const bool blank = std::all_of(name.begin(), name.end(),
                                   [](QChar c) { return c == u' ' || c.category() == QChar::Other_Control; });
    return blank ? QStringLiteral("Unnamed") : name;
}

QString subfolderName(int naming, const QString& volumeLabel, const QDateTime& now, const QString& fWord,
                      const QString& fNumber, std::int32_t serialNumber) {
    switch (naming) {
    case 2:
        return discName(volumeLabel) + now.toString(QStringLiteral("yyyyMMddHHmm"));
    case 3: {
        const QString digits = QString::number(serialNumber);
        const QString sign = serialNumber < 0 ? QStringLiteral("-") : QString();
        const QString magnitude = serialNumber < 0 ? digits.mid(1) : digits;
        return fWord + QStringLiteral("-") + sign +
               magnitude.rightJustified(fNumber.size() - sign.size(), u'0');
    }
    default:
        return discName(volumeLabel);
    }
}

QString reportTimeStamp(const QDateTime& time) {
    const QLocale locale;
    const QString date = separatorOf(locale.dateFormat(QLocale::ShortFormat), QStringLiteral("/"));
    const QString clock = separatorOf(locale.timeFormat(QLocale::ShortFormat), QStringLiteral(":"));
    return time.toString(QStringLiteral("yyyy'%1'MM'%1'dd HH'%2'mm'%2'ss").arg(date, clock));
}

int discKindFolder(int mediumValue) {
    if (mediumValue > 7920)
        return 3;
    if ((mediumValue >= 801 && mediumValue <= 7920) || mediumValue == -5)
        return 2;
    return 1;
}

std::vector<int> modeFolders(int mode) {
    if (mode == 2)
        return {1, 2, 3};
    if (mode == 3)
        return {4};
    return {0};
}

void Pause(std::uint32_t delayMs, const std::function<std::uint32_t()>& tick) {
    const auto ticks = [&tick]() -> std::uint32_t {
        if (tick)
            return tick();
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    };
    const std::uint32_t start = ticks();
    for (;;) {
        QCoreApplication::processEvents();
        // Unsigned subtraction: right across a wrap of the counter.
        if (static_cast<std::uint32_t>(ticks() - start) >= delayMs)
            return;
        if (!tick)
            QThread::msleep(1);
    }
}

RestoreRun::RestoreRun(RunServices services, RunOptions options, RunOperator& ui, RobotSteps& robot)
    : services_(std::move(services)), options_(std::move(options)), ui_(ui), robot_(robot) {
    if (!services_.clock)
        services_.clock = [] { return QDateTime::currentDateTime(); };
}

QString RestoreRun::message(int number) const {
    return services_.messages.message(number);
}

QString RestoreRun::timeStamp() const {
    return reportTimeStamp(services_.clock());
}

void RestoreRun::eject() {
    // The eject lets go of the disc first (the reader stops, a system mount is
    // given back): it runs on a worker, under the wait window.
    auto why = std::make_shared<QString>();
    drive::TFoxBurnerSDK& fox = services_.fox;
    const int device = options_.deviceIndex + 2;
    const bool ended = ui_.waitForDrive(
        QStringLiteral("Opening the tray…"), options_.deviceEntry,
        [why, &fox, device] { *why = fox.ejectDevice(device); }, false);
    // A tray that does not open (a disc the desktop holds mounted) is said once
    // a run, so that the operator is not left before a closed drive unawares.
    // (A wait the program's closing ended leaves the eject to its worker.)
    if (ended && !why->isEmpty() && !ejectFailureReported_) {
        ejectFailureReported_ = true;
        services_.report.append(QStringLiteral("Eject failed: ") + platform::escapeControls(*why));
    }
}

namespace {

// What becomes of a disc once it has ended.
enum class DiscMove {
    Stays,           // left in the drive
    RejectedNoIndex, // robot: reject bin ("Reject Drive"); by hand: the tray opens
    Rejected,        // robot: reject bin ("Reject Drive"); by hand: the tray opens
    CancelledOut,    // robot: reject bin ("Unload Drive"); by hand: the tray opens
    Next,            // robot: output bin and the next load; by hand: the tray opens for the next disc
    RejectedNext, // robot: reject bin and the next load; by hand: told, then the tray opens for the next disc
};

// Each way a disc can end, what happens to the disc and the run.
struct DiscRule {
    DiscEnd end;
    DiscMove move;
    RunEnd runEnd;    // how the run ends when it ends with this disc
    bool showReport;  // the report is shown when the run ends here
    bool writeReport; // report.txt is written after the disc
};

constexpr DiscRule discRules[] = {
    {DiscEnd::Restored, DiscMove::Next, RunEnd::OperatorStopped, true, true},
    {DiscEnd::NotFullyRestored, DiscMove::RejectedNext, RunEnd::OperatorStopped, true, true},
    {DiscEnd::DestinationFailed, DiscMove::Rejected, RunEnd::DestinationFailed, true, true},
    {DiscEnd::Cancelled, DiscMove::CancelledOut, RunEnd::Cancelled, true, false},
    {DiscEnd::WorkerFailed, DiscMove::CancelledOut, RunEnd::WorkerFailed, true, false},
    {DiscEnd::NoMedia, DiscMove::Stays, RunEnd::NoMedia, true, false},
    {DiscEnd::FolderMissing, DiscMove::Stays, RunEnd::FolderMissing, false, false},
    {DiscEnd::NoIndexFile, DiscMove::RejectedNoIndex, RunEnd::NoIndexFile, true, false},
    {DiscEnd::FolderNotCreated, DiscMove::Stays, RunEnd::FolderNotCreated, false, false},
};

const DiscRule& ruleOf(DiscEnd end) {
    for (const DiscRule& rule : discRules) {
        if (rule.end == end)
            return rule;
    }
    throw Failure(QStringLiteral("no rule for a disc end"));
}

QString reasonText(int error) {
    return QString::fromStdString(platform::failureText(error));
}

} // namespace

// What the restore of one disc left for its end.
struct RestoreRun::DiscResult {
    DiscEnd end = DiscEnd::Restored;
    QString label;
    CopyTotals totals;
    int flushError = 0;
    fs::path folder; // the disc's folder
    bool indexUnreadable = false;
    QStringList joined, joinFailed;
    QDateTime started;
};

RunOutcome RestoreRun::startBtnClick() {
    bool numeric = false;
    const int serial = options_.fNumber.toInt(&numeric, 10);
    if (!numeric)
        throw Failure(QStringLiteral("'%1' is not a valid integer value").arg(options_.fNumber));
    services_.counters.serialNumber = serial;
    // The reader fails a damaged file, or hands it out with zeros where the operator asked for that.
    services_.fox.setBlankBadSectors(options_.salvage);

    RunOutcome outcome;
    // One run at a time uses a drive; the lock goes with the run.
    platform::ProcessLock driveLock;
    const QString letter = options_.deviceEntry.left(1);
    if (!services_.lockFolder.isEmpty()) {
        QString holder;
        if (!driveLock.tryLock(services_.lockFolder + QStringLiteral("/drive-") + letter +
                                   QStringLiteral(".lock"),
                               &holder)) {
            ui_.showMessage(
                MessageIcon::Error,
                QStringLiteral("Drive %1 is in use by another restore run: %2").arg(letter, holder));
            outcome.end = RunEnd::DriveBusy;
            return outcome;
        }
    }

    bool showReport = false;
    bool discReady = true;
    while (options_.autoLoad) {
        const std::optional<DiscLook> look = lookAtDrive();
        if (!look) {
            // The operator gave up the wait: the disc stays where it is.
            outcome.end = RunEnd::Cancelled;
            outcome.discPlace = QStringLiteral("drive");
            discReady = false;
            break;
        }
        if (look->medium != -1 && look->medium != -2)
            break;
        const RobotSteps::Result loaded = robot_.loadAtStart();
        if (loaded == RobotSteps::Result::Retry)
            continue;
        // The load itself waited for the disc to become ready.
        if (loaded == RobotSteps::Result::Go)
            break;
        outcome.end = robot_.interrupted() ? RunEnd::Interrupted
                      : robot_.failed()    ? RunEnd::RobotFailed
                                           : RunEnd::RobotEnded;
        showReport = loaded == RobotSteps::Result::EndWithReport;
        discReady = false;
        break;
    }
    if (discReady) {
        while (disc(outcome, showReport)) {
        }
    }
    if (outcome.end == RunEnd::Interrupted) {
        // Told to stop while the robot moved a disc: the report says so, and where the disc is.
        services_.report.append(
            QStringLiteral("Error: Run stopped during a robot movement; the disc stays in drive ") +
            QChar::fromLatin1(options_.robotDrive));
        outcome.discPlace = QStringLiteral("drive");
        QString error;
        services_.report.writeFile(services_.reportFile, &error);
    }
    services_.splits.reportIncomplete(services_.report);
    ui_.runEnded(outcome);
    if (showReport)
        ui_.showReport();
    return outcome;
}

bool RestoreRun::disc(RunOutcome& outcome, bool& showReport) {
    DiscResult result;
    result.end = restoreDisc(result);
    return finishDisc(result, outcome, showReport);
}

std::optional<RestoreRun::DiscLook> RestoreRun::lookAtDrive() {
    const QChar letter = options_.deviceEntry.isEmpty() ? QChar() : options_.deviceEntry.at(0);
    // The look runs on a worker and may outlive a wait the operator gave up.
    auto look = std::make_shared<DiscLook>();
    const drive::TFoxBurnerSDK& fox = services_.fox;
    const int device = options_.deviceIndex + 2;
    const bool done = ui_.waitForDrive(
        QStringLiteral("Reading the disc's file system…"), options_.deviceEntry,
        [look, &fox, letter, device] {
            look->label = fox.volumeLabel(letter);
            look->medium = fox.mediumOf(device);
            look->root = toPath(fox.driveRoot(letter));
            look->rootReadable = !look->root.empty() && isFolder(toText(look->root));
            if (look->medium == -1 || look->medium == -2 || !look->rootReadable)
                look->reason = fox.notReadyReason();
        },
        true);
    if (!done)
        return std::nullopt;
    return *look;
}

DiscEnd RestoreRun::restoreDisc(DiscResult& result) {
    report::ReportList& report = services_.report;
    RunCounters& counters = services_.counters;
    const QChar letter = options_.deviceEntry.isEmpty() ? QChar() : options_.deviceEntry.at(0);
    const std::optional<DiscLook> look = lookAtDrive();
    const QString label = look ? look->label : QString();
    result.label = label;
    result.started = services_.clock();

    report.append(QString(45, u'*'));
    report.append(QStringLiteral("Start Time: ") + timeStamp());
    report.append(QStringLiteral("Devive: ") + options_.deviceEntry);
    ++counters.processedDiscs;
    report.append(QStringLiteral("Processed Discs: ") + QString::number(counters.processedDiscs));
    report.append(QStringLiteral("Volume Label: ") + label);
    dbName_.clear();

    // The operator gave up waiting for the drive: the disc goes out as a cancelled one.
    if (!look)
        return DiscEnd::Cancelled;
    const int v = look->medium;
    // A drive that is ready but whose disc has no readable root (not mounted
    // yet, say) has no medium information either: there is nothing to copy.
    const fs::path& sourceRoot = look->root;
    if (v == -1 || v == -2 || !look->rootReadable) {
        ui_.showMessage(MessageIcon::Error, message(v == -1 ? 77 : 78));
        report.append(QStringLiteral("Error: No media information"));
        // The drive engine's reason, when it has one (a disc whose file system
        // cannot be read, an image file that is gone).
        if (!look->reason.isEmpty())
            report.append(QStringLiteral("Error: ") + platform::escapeControls(look->reason));
        return DiscEnd::NoMedia;
    }

    // The destination folders of the mode must all exist, whatever the disc's kind.
    const auto& paths = options_.paths;
    for (const int i : modeFolders(options_.mode)) {
        if (!isFolder(paths.at(static_cast<std::size_t>(i)))) {
            ui_.showMessage(MessageIcon::Error, message(132));
            return DiscEnd::FolderMissing;
        }
    }
    if (options_.mode == 3) {
        dbName_ = locateIndexFile(sourceRoot);
        if (dbName_.isEmpty()) {
            report.append(QStringLiteral("Error: No Index File"));
            return DiscEnd::NoIndexFile;
        }
    }

    const int folder = options_.mode == 2 ? discKindFolder(v) : options_.mode == 3 ? 4 : 0;
    platform::DestinationFolder destination;
    if (destination.open(toPath(paths.at(static_cast<std::size_t>(folder)))) != 0) {
        ui_.showMessage(MessageIcon::Error, message(132));
        return DiscEnd::FolderMissing;
    }
    if (options_.discCheck && options_.mode != 3) {
        const QString name = subfolderName(options_.naming, label, services_.clock(), options_.fWord,
                                           options_.fNumber, counters.serialNumber);
        // The folder is claimed by creating it: two runs never share one.
        if (!isSingleFolderName(name) ||
            destination.claim(name.toStdString(), options_.policy == RenameNew) != 0) {
            ui_.showMessage(MessageIcon::Error, message(133));
            return DiscEnd::FolderNotCreated;
        }
    }
    destPath_ = destination.path();
    result.folder = destPath_;

    DiscIndex index;
    if (options_.mode == 3) {
        QString error;
        if (!index.connectIndex(sourceRoot / toPath(dbName_), &error)) {
            report.append(QStringLiteral("Error: Index File unreadable: ") + dbName_);
            result.indexUnreadable = true;
        }
    }

    cancelFlag_.store(0);
    ui_.progress().discStarted(counters.processedDiscs, label);
    ui_.showWait(QStringLiteral("Files Counting..."));
    CopyJob job;
    job.sourceRoot = sourceRoot;
    if (platform::servedByReader(sourceRoot))
        job.sourceName = QString(letter) + u':';
    job.destination = &destination;
    job.policy = options_.policy;
    job.indexMode = options_.mode == 3;
    job.dbName = dbName_;
    if (job.indexMode)
        job.lookupSourcePath = [&index](const QString& name) { return index.lookupSourcePath(name); };
    SplitRegistry& splits = services_.splits;
    const int policy = options_.policy;
    RunOperator& ui = ui_;
    const lang::MessageTable& messages = services_.messages;
    std::atomic<std::int32_t>& cancelFlag = cancelFlag_;
    // Joins are told of on the worker; the run reads the lists once the worker has ended.
    const auto joinEnded = [&result](const fs::path& target, int check) {
        (check == static_cast<int>(SplitCheck::Joined) ? result.joined : result.joinFailed)
            .append(platform::displayPath(target));
    };
    job.checkSplitPart = [&splits, &report, &ui, &messages, &cancelFlag, policy,
                          joinEnded](const fs::path& destination, const PartFile& file) {
        // The status line tells of the join; a language without the line leaves it as it is.
        const SplitContext context{report, policy,
                                   [&ui, &messages] {
                                       if (const std::optional<QString> text = messages.line(190))
                                           ui.progress().setStatus(*text);
                                   },
                                   &cancelFlag, joinEnded};
        return splits.checkSplitPart(destination, file, context);
    };
    job.cancelFlag = &cancelFlag_;
    job.report = &report;
    job.progress = &ui_.progress();
    job.closeDelayMs = services_.closeDelayMs;
    job.manifest = options_.manifest;
    job.verify = options_.verify;
    job.salvage = options_.salvage;
    if (!services_.reportFile.isEmpty())
        job.damageMap =
            toPath(QFileInfo(services_.reportFile).dir().filePath(QStringLiteral("damage-map.txt")));
    job.manifestFolder = toPath(services_.manifestFolder);
    // A setting for tests: the copy of one step at a time, to compare with.
    job.oneAtATime = qEnvironmentVariableIsSet("VELMORA_COPY_ONE_AT_A_TIME");

    TfileScan worker(std::move(job));
    worker.start();
    ui_.closeWait();
    bool cancelled = ui_.waitForCopy(cancelFlag_);
    if (!worker.done()) {
        // The wait ended without the worker (the program is closing): stop it.
        cancelFlag_.store(1);
        cancelled = true;
    }
    worker.join();
    result.totals = worker.totals();

    if (cancelled)
        return DiscEnd::Cancelled;
    if (!result.totals.error.isEmpty())
        return DiscEnd::WorkerFailed;
    // The worker flushed the disc's files to stable storage (and read them back when asked to).
    result.flushError = result.totals.flushError;
    if (result.totals.destinationError != 0)
        return DiscEnd::DestinationFailed;
    if (result.totals.failedFiles > 0 || result.totals.failedJoins > 0 || result.totals.damagedFiles > 0 ||
        result.flushError != 0 || !result.totals.sourceChanged.isEmpty() || result.totals.sourceGone != 0)
        return DiscEnd::NotFullyRestored;
    return DiscEnd::Restored;
}

bool RestoreRun::finishDisc(const DiscResult& result, RunOutcome& outcome, bool& showReport) {
    report::ReportList& report = services_.report;
    RunCounters& counters = services_.counters;
    const CopyTotals& totals = result.totals;
    const DiscRule& rule = ruleOf(result.end);
    const bool copied = result.end == DiscEnd::Restored || result.end == DiscEnd::NotFullyRestored ||
                        result.end == DiscEnd::DestinationFailed;
    outcome.failedFiles += totals.failedFiles;
    outcome.failedJoins += totals.failedJoins;
    if (result.indexUnreadable)
        ++outcome.indexesUnreadable;

    // The disc's closing lines.
    switch (result.end) {
    case DiscEnd::Cancelled:
        report.append(QStringLiteral("Error: User Canceled."));
        break;
    case DiscEnd::WorkerFailed:
        report.append(QStringLiteral("Error: ") + totals.error);
        break;
    default:
        break;
    }
    if (copied) {
        if (result.flushError != 0) {
            report.append(QStringLiteral("Error: Flush failed: %1 (%2)")
                              .arg(platform::displayPath(result.folder), reasonText(result.flushError)));
            outcome.flushFailed = true;
        }
        // The serial number moves on past every folder a disc was written to.
        if (options_.naming == 3)
            ++counters.serialNumber;
        if (result.end == DiscEnd::Restored) {
            ++counters.successDiscs;
            ++outcome.discsRestored;
            report.append(QStringLiteral("Success Discs: ") + QString::number(counters.successDiscs));
        } else {
            ++outcome.discsNotRestored;
        }
        report.append(QStringLiteral("Total Folders: ") + QString::number(totals.totalFolders));
        report.append(QStringLiteral("Total Files: ") + QString::number(totals.totalFiles));
        report.append(QStringLiteral("Total size: ") + BytesToDisplay(totals.totalSize));
        if (totals.failedFiles > 0)
            report.append(QStringLiteral("Failed Files: ") + QString::number(totals.failedFiles));
        if (totals.failedJoins > 0)
            report.append(QStringLiteral("Failed Joins: ") + QString::number(totals.failedJoins));
        if (totals.damagedFiles > 0)
            report.append(QStringLiteral("Damaged Files: ") + QString::number(totals.damagedFiles));
        if (!totals.manifest.isEmpty())
            report.append(QStringLiteral("Manifest: ") + totals.manifest);
        else if (totals.manifestError != 0)
            report.append(
                QStringLiteral("Error: Manifest not written (%1)").arg(reasonText(totals.manifestError)));
        if (result.end == DiscEnd::NotFullyRestored)
            report.append(QStringLiteral("Error: Disc not fully restored"));
        if (result.end == DiscEnd::DestinationFailed)
            report.append(
                QStringLiteral("Error: Destination unusable: %1 (%2)")
                    .arg(platform::displayPath(result.folder), reasonText(totals.destinationError)));
        report.append(QStringLiteral("End Time: ") + timeStamp());
    } else if (result.end == DiscEnd::Cancelled || result.end == DiscEnd::WorkerFailed) {
        // Its copy began: a disc stopped part way is a disc not restored.
        ++outcome.discsNotRestored;
    }
    if (rule.writeReport) {
        QString error;
        if (!report.writeFile(services_.reportFile, &error))
            throw Failure(QStringLiteral("The run report could not be written to %1: %2")
                              .arg(services_.reportFile, error));
    }
    if (result.end == DiscEnd::DestinationFailed)
        ui_.showMessage(MessageIcon::Error,
                        QStringLiteral("The destination folder %1 cannot take the disc: %2. The run ends.")
                            .arg(platform::displayPath(result.folder), reasonText(totals.destinationError)));

    // The disc goes where its end sends it; the record of it follows once it is there.
    const bool robotDrive = options_.robotFlag == 1;
    const auto toRejectBin = [&](bool moved) {
        outcome.discPlace = moved ? QStringLiteral("reject bin") : QStringLiteral("drive");
    };
    const auto toTray = [&] {
        eject();
        outcome.discPlace = QStringLiteral("tray");
    };
    // After a robot step that should have taken the disc to its bin.
    const auto leftTheDrive = [&](bool left) {
        outcome.discPlace = !left                         ? QStringLiteral("drive")
                            : rule.move == DiscMove::Next ? QStringLiteral("output bin")
                                                          : QStringLiteral("reject bin");
    };
    bool goOn = false;
    switch (rule.move) {
    case DiscMove::Stays:
        outcome.discPlace = QStringLiteral("drive");
        break;
    case DiscMove::RejectedNoIndex:
        robotDrive ? toRejectBin(robot_.rejectNoIndex()) : toTray();
        break;
    case DiscMove::Rejected:
        robotDrive ? toRejectBin(robot_.rejectUnrestored()) : toTray();
        break;
    case DiscMove::CancelledOut:
        robotDrive ? toRejectBin(robot_.rejectCancelled()) : toTray();
        break;
    case DiscMove::Next:
    case DiscMove::RejectedNext:
        if (robotDrive && ui_.stopAfterThisDisc()) {
            // The operator ends the run here: the disc leaves the drive, no other comes.
            const bool left = rule.move == DiscMove::Next ? robot_.unloadLast() : robot_.rejectUnrestored();
            leftTheDrive(left);
            outcome.end = left ? RunEnd::OperatorStopped : RunEnd::RobotFailed;
            showReport = true;
            break;
        }
        if (robotDrive) {
            const RobotSteps::Result next =
                rule.move == DiscMove::Next ? robot_.goNext() : robot_.rejectAndNext();
            leftTheDrive(robot_.discLeft());
            goOn = next == RobotSteps::Result::Go;
            if (!goOn) {
                outcome.end = robot_.interrupted() ? RunEnd::Interrupted
                              : robot_.failed()    ? RunEnd::RobotFailed
                                                   : RunEnd::RobotEnded;
                showReport = next == RobotSteps::Result::EndWithReport;
            }
            break;
        }
        // The operator learns of a disc that was not fully restored before the next one is asked for.
        if (rule.move == DiscMove::RejectedNext)
            ui_.showMessage(
                MessageIcon::Error,
                QStringLiteral("The disc \"%1\" was not fully restored to %2 (see the report).")
                    .arg(platform::escapeControls(result.label), platform::displayPath(result.folder)));
        toTray();
        if (services_.discEnded)
            services_.discEnded(record(result, outcome.discPlace));
        if (ui_.promptNextDisc())
            return true;
        outcome.end = rule.runEnd;
        showReport = rule.showReport;
        return false;
    }
    if (services_.discEnded)
        services_.discEnded(record(result, outcome.discPlace));
    if (goOn)
        return true;
    if (rule.move != DiscMove::Next && rule.move != DiscMove::RejectedNext) {
        outcome.end = rule.runEnd;
        showReport = rule.showReport;
    }
    return false;
}

DiscRecord RestoreRun::record(const DiscResult& result, const QString& place) const {
    DiscRecord r;
    r.number = services_.counters.processedDiscs;
    r.drive = options_.deviceEntry;
    r.label = result.label;
    r.folder = result.folder.empty() ? QString() : platform::displayPath(result.folder);
    r.end = result.end;
    r.place = place;
    r.entries = result.totals.totalFiles;
    r.failedEntries = result.totals.failedFiles;
    r.bytes = result.totals.bytesCopied;
    for (const CopyTotals::Failure& failure : result.totals.failures)
        r.failures.emplace_back(failure.path, failure.reason);
    r.joined = result.joined;
    r.joinFailed = result.joinFailed;
    r.indexUnreadable = result.indexUnreadable;
    r.manifest = result.totals.manifest;
    r.verification = !result.totals.verified            ? QStringLiteral("off")
                     : result.totals.verifyFailures > 0 ? QStringLiteral("failed")
                                                        : QStringLiteral("passed");
    r.started = result.started;
    r.ended = services_.clock();
    return r;
}

} // namespace velmora::restore
