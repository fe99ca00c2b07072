#include "restore/restorerun.h"

#include "drive/foxburner.h"
#include "lang/messagetable.h"
#include "platform/failure.h"
#include "report/reportlist.h"
#include "restore/bytestodisplay.h"
#include "restore/copyworker.h"
#include "restore/discindex.h"
#include "restore/splitfiles.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLocale>
#include <QThread>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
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

// Flushes the file system holding folder to stable storage.
bool flushFileSystem(const fs::path& folder, int* error) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *error = errno;
        return false;
    }
    const bool ok = ::syncfs(fd) == 0;
    *error = ok ? 0 : errno;
    ::close(fd);
    return ok;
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
    services_.fox.EjectDevice(options_.deviceIndex + 2);
}

RunOutcome RestoreRun::startBtnClick() {
    bool numeric = false;
    const int serial = options_.fNumber.toInt(&numeric, 10);
    if (!numeric)
        throw Failure(QStringLiteral("'%1' is not a valid integer value").arg(options_.fNumber));
    services_.counters.serialNumber = serial;

    RunOutcome outcome;
    bool showReport = false;
    bool discReady = true;
    for (;;) {
        const int v = drive::getMediaInfo(services_.fox, options_.deviceIndex);
        if (!options_.autoLoad || (v != -1 && v != -2))
            break;
        const RobotSteps::Result loaded = robot_.loadAtStart();
        if (loaded == RobotSteps::Result::Retry)
            continue;
        if (loaded == RobotSteps::Result::Go) {
            Pause(1000);
            break;
        }
        outcome.end = robot_.failed() ? RunEnd::RobotFailed : RunEnd::RobotEnded;
        showReport = loaded == RobotSteps::Result::EndWithReport;
        discReady = false;
        break;
    }
    if (discReady) {
        while (disc(outcome, showReport)) {
        }
    }
    services_.splits.reportIncomplete(services_.report);
    if (showReport)
        ui_.showReport();
    return outcome;
}

bool RestoreRun::disc(RunOutcome& outcome, bool& showReport) {
    report::ReportList& report = services_.report;
    RunCounters& counters = services_.counters;
    const QChar letter = options_.deviceEntry.isEmpty() ? QChar() : options_.deviceEntry.at(0);
    const QString label = services_.fox.volumeLabel(letter);

    report.append(QString(45, u'*'));
    report.append(QStringLiteral("Start Time: ") + timeStamp());
    report.append(QStringLiteral("Devive: ") + options_.deviceEntry);
    ++counters.processedDiscs;
    report.append(QStringLiteral("Processed Discs: ") + QString::number(counters.processedDiscs));
    report.append(QStringLiteral("Volume Label: ") + label);
    dbName_.clear();

    const int v = drive::getMediaInfo(services_.fox, options_.deviceIndex);
    if (v == -1 || v == -2) {
        ui_.showMessage(MessageIcon::Error, message(v == -1 ? 77 : 78));
        report.append(QStringLiteral("Error: No media information"));
        outcome.end = RunEnd::NoMedia;
        showReport = true;
        return false;
    }

    // The destination folders of the mode must all exist, whatever the disc's kind.
    const auto& paths = options_.paths;
    const std::vector<int> needed = options_.mode == 2   ? std::vector<int>{1, 2, 3}
                                    : options_.mode == 3 ? std::vector<int>{4}
                                                         : std::vector<int>{0};
    for (const int i : needed) {
        if (!isFolder(paths.at(static_cast<std::size_t>(i)))) {
            ui_.showMessage(MessageIcon::Error, message(132));
            outcome.end = RunEnd::FolderMissing;
            return false;
        }
    }
    const fs::path sourceRoot = toPath(services_.fox.driveRoot(letter));
    if (options_.mode == 3) {
        dbName_ = locateIndexFile(sourceRoot);
        if (dbName_.isEmpty()) {
            report.append(QStringLiteral("Error: No Index File"));
            if (options_.robotFlag == 1)
                robot_.rejectNoIndex();
            else
                eject();
            outcome.end = RunEnd::NoIndexFile;
            showReport = true;
            return false;
        }
    }

    const int folder = options_.mode == 2 ? discKindFolder(v) : options_.mode == 3 ? 4 : 0;
    destPath_ = toPath(paths.at(static_cast<std::size_t>(folder)));

    if (options_.discCheck && options_.mode != 3) {
        const QString name = subfolderName(options_.naming, label, services_.clock(), options_.fWord,
                                           options_.fNumber, counters.serialNumber);
        bool created = false;
        if (isSingleFolderName(name)) {
            const fs::path base = destPath_ / toPath(name);
            fs::path candidate = base;
            if (options_.policy == RenameNew) {
                for (int n = 1; isFolder(toText(candidate)); ++n)
                    candidate = toPath(toText(base) + QStringLiteral("(%1)").arg(n));
            }
            created = isFolder(toText(candidate)) || ::mkdir(candidate.c_str(), 0755) == 0;
            destPath_ = candidate;
        }
        if (!created) {
            ui_.showMessage(MessageIcon::Error, message(133));
            outcome.end = RunEnd::FolderNotCreated;
            return false;
        }
    }

    DiscIndex index;
    if (options_.mode == 3) {
        QString error;
        if (!index.connectIndex(sourceRoot / toPath(dbName_), &error))
            report.append(QStringLiteral("Error: Index File unreadable: ") + dbName_);
    }

    cancelFlag_.store(0);
    ui_.showWait(QStringLiteral("Files Counting..."));
    CopyJob job;
    job.sourceRoot = sourceRoot;
    job.destPath = destPath_;
    job.policy = options_.policy;
    job.indexMode = options_.mode == 3;
    job.dbName = dbName_;
    if (job.indexMode)
        job.lookupSourcePath = [&index](const QString& name) { return index.lookupSourcePath(name); };
    SplitRegistry& splits = services_.splits;
    const int policy = options_.policy;
    RunOperator& ui = ui_;
    const lang::MessageTable& messages = services_.messages;
    job.checkSplitPart = [&splits, &report, &ui, &messages, policy](const fs::path& destination) {
        // The status line tells of the join; a language without the line leaves it as it is.
        const SplitContext context{report, policy, [&ui, &messages] {
                                       if (const std::optional<QString> text = messages.line(190))
                                           ui.progress().setStatus(*text);
                                   }};
        splits.checkSplitPart(destination, context);
    };
    job.cancelFlag = &cancelFlag_;
    job.report = &report;
    job.progress = &ui_.progress();
    job.closeDelayMs = services_.closeDelayMs;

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
    const CopyTotals& totals = worker.totals();
    outcome.failedFiles += totals.failedFiles;

    if (cancelled || !totals.error.isEmpty()) {
        report.append(cancelled ? QStringLiteral("Error: User Canceled.")
                                : QStringLiteral("Error: ") + totals.error);
        if (options_.robotFlag == 1)
            robot_.rejectCancelled();
        else
            eject();
        outcome.end = cancelled ? RunEnd::Cancelled : RunEnd::WorkerFailed;
        showReport = true;
        return false;
    }

    // The disc's files reach stable storage before the report says it is restored.
    int flushError = 0;
    if (!flushFileSystem(destPath_, &flushError)) {
        report.append(QStringLiteral("Error: Flush failed: %1 (%2)")
                          .arg(toText(destPath_), QString::fromLocal8Bit(std::strerror(flushError))));
        outcome.flushFailed = true;
    }
    if (options_.naming == 3)
        ++counters.serialNumber;
    ++counters.successDiscs;
    report.append(QStringLiteral("Success Discs: ") + QString::number(counters.successDiscs));
    report.append(QStringLiteral("Total Folders: ") + QString::number(totals.totalFolders));
    report.append(QStringLiteral("Total Files: ") + QString::number(totals.totalFiles));
    report.append(QStringLiteral("Total size: ") + BytesToDisplay(totals.totalSize));
    if (totals.failedFiles > 0)
        report.append(QStringLiteral("Failed Files: ") + QString::number(totals.failedFiles));
    report.append(QStringLiteral("End Time: ") + timeStamp());
    ++outcome.discsRestored;

    QString error;
    if (!report.writeFile(services_.reportFile, &error))
        throw Failure(
            QStringLiteral("The run report could not be written to %1: %2").arg(services_.reportFile, error));

    if (options_.robotFlag == 1) {
        const RobotSteps::Result next = robot_.goNext();
        if (next == RobotSteps::Result::Go)
            return true;
        outcome.end = robot_.failed() ? RunEnd::RobotFailed : RunEnd::RobotEnded;
        showReport = next == RobotSteps::Result::EndWithReport;
        return false;
    }
    eject();
    if (ui_.promptNextDisc())
        return true;
    outcome.end = RunEnd::OperatorStopped;
    showReport = true;
    return false;
}

} // namespace velmora::restore
