/*
 * Turns the ends of discs and runs into short English phrases and writes them as one compact JSON
 * object per line. discOutcome and runReason map the restore engine's enums and counters to words.
 * JsonResults::open picks a file or standard output. disc and run each build an object and pass it
 * to write, which emits it whole with a newline and flushes it. Nothing is written while no file
 * is open.
 */
#include "cli/jsonresults.h"

#include "platform/displaytext.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <cstdio>

namespace velmora::cli {

namespace {

// A local time with its offset from UTC: 2026-12-12T22:05:00+01:00.
QString isoTime(const QDateTime& time) {
    // Converting to a fixed offset equal to the local one keeps the same instant and wall time,
    // and makes the ISO string carry that offset.
    return time.toOffsetFromUtc(time.offsetFromUtc()).toString(Qt::ISODate);
}

} // namespace

QString discOutcome(restore::DiscEnd end) {
    using restore::DiscEnd;
    switch (end) {
    case DiscEnd::Restored:
        return QStringLiteral("restored");
    case DiscEnd::NotFullyRestored:
        return QStringLiteral("not fully restored");
    case DiscEnd::DestinationFailed:
        return QStringLiteral("destination unusable");
    case DiscEnd::Cancelled:
        return QStringLiteral("cancelled");
    case DiscEnd::WorkerFailed:
        return QStringLiteral("failed");
    case DiscEnd::NoMedia:
        return QStringLiteral("no medium");
    case DiscEnd::FolderMissing:
        return QStringLiteral("folder missing");
    case DiscEnd::NoIndexFile:
        return QStringLiteral("rejected");
    case DiscEnd::FolderNotCreated:
        return QStringLiteral("folder not created");
    }
    // Reached only for a value outside the enumerators above.
    return QStringLiteral("failed");
}

QString runReason(const restore::RunOutcome& outcome) {
    using restore::RunEnd;
    // A run that ended on its own or was stopped by the operator is described by its counted
    // faults below; every other end has a fixed phrase.
    switch (outcome.end) {
    case RunEnd::OperatorStopped:
    case RunEnd::RobotEnded:
        break;
    case RunEnd::RobotFailed:
        return QStringLiteral("a robot movement failed");
    case RunEnd::NoMedia:
        return QStringLiteral("no disc in the drive, or no medium information");
    case RunEnd::FolderMissing:
        return QStringLiteral("a destination folder is missing");
    case RunEnd::NoIndexFile:
        return QStringLiteral("the disc has no index database");
    case RunEnd::FolderNotCreated:
        return QStringLiteral("the disc's folder could not be created");
    case RunEnd::Cancelled:
        return QStringLiteral("the copy was cancelled");
    case RunEnd::WorkerFailed:
        return QStringLiteral("the copy failed");
    case RunEnd::DestinationFailed:
        return QStringLiteral("the destination cannot take more discs");
    case RunEnd::DriveBusy:
        return QStringLiteral("the drive is in use by another run");
    case RunEnd::Interrupted:
        return QStringLiteral("stopped during a robot movement");
    }
    // Faults are listed in this order and joined with commas: 2 discs not fully restored and 1
    // split file not joined give "2 disc(s) not fully restored, 1 split file(s) not joined".
    QStringList faults;
    if (outcome.discsNotRestored > 0)
        faults.append(QStringLiteral("%1 disc(s) not fully restored").arg(outcome.discsNotRestored));
    if (outcome.failedJoins > 0)
        faults.append(QStringLiteral("%1 split file(s) not joined").arg(outcome.failedJoins));
    if (outcome.indexesUnreadable > 0)
        faults.append(QStringLiteral("%1 index database(s) unreadable, files restored to their disc paths")
                          .arg(outcome.indexesUnreadable));
    if (outcome.flushFailed)
        faults.append(QStringLiteral("the destination could not be flushed"));
    // Failed entries are told only when no other fault is: no other faults and 4 failed files give
    // "4 entries not restored".
    if (faults.isEmpty() && outcome.failedFiles > 0)
        faults.append(QStringLiteral("%1 entries not restored").arg(outcome.failedFiles));
    if (!faults.isEmpty())
        return faults.join(QStringLiteral(", "));
    // With no fault at all, the count of restored discs decides between the last two phrases.
    if (outcome.discsRestored == 0)
        return QStringLiteral("no disc restored");
    return QStringLiteral("every disc restored");
}

bool JsonResults::open(const QString& target, QString* error) {
    toStandardOutput_ = target == QLatin1String("-");
    // Standard output is opened unbuffered so that each line reaches it as written; a named file
    // is truncated, and the comma operator sets its name before opening it.
    const bool ok = target == QLatin1String("-")
                        ? file_.open(stdout, QIODevice::WriteOnly | QIODevice::Unbuffered)
                        : (file_.setFileName(target), file_.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // error may be null, and then only the false result tells of the failure.
    if (!ok && error)
        *error = QStringLiteral("%1: %2").arg(target, file_.errorString());
    return ok;
}

void JsonResults::write(const QJsonObject& object) {
    if (!file_.isOpen())
        return;
    // Text already printed with stdio to standard output is flushed first, so that it cannot
    // appear after a JSON line written behind it.
    if (file_.handle() == fileno(stdout))
        std::fflush(stdout);
    // Compact output keeps the object on one line, and the newline ends it as JSON Lines asks.
    file_.write(QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n');
    file_.flush();
}

void JsonResults::disc(const restore::DiscRecord& record, const QString& source, const QString& reason) {
    QJsonArray failures;
    // Each failure is a pair of a path and a reason, kept in the record's order.
    for (const auto& [path, why] : record.failures)
        failures.append(QJsonObject{{QStringLiteral("path"), path}, {QStringLiteral("reason"), why}});
    QJsonObject object{
        {QStringLiteral("type"), QStringLiteral("disc")},
        {QStringLiteral("number"), record.number},
        {QStringLiteral("source"), platform::escapeControls(source)},
        {QStringLiteral("drive"), record.drive},
        {QStringLiteral("label"), record.label},
        {QStringLiteral("folder"), record.folder},
        {QStringLiteral("outcome"), discOutcome(record.end)},
        {QStringLiteral("disc"), record.place},
        {QStringLiteral("entries"), static_cast<qint64>(record.entries)},
        {QStringLiteral("failedEntries"), static_cast<qint64>(record.failedEntries)},
        {QStringLiteral("bytes"), static_cast<qint64>(record.bytes)},
        {QStringLiteral("failed"), failures},
        {QStringLiteral("joined"), QJsonArray::fromStringList(record.joined)},
        {QStringLiteral("joinFailed"), QJsonArray::fromStringList(record.joinFailed)},
        {QStringLiteral("indexUnreadable"), record.indexUnreadable},
        {QStringLiteral("manifest"), record.manifest},
        {QStringLiteral("verification"), record.verification},
        {QStringLiteral("start"), isoTime(record.started)},
        {QStringLiteral("end"), isoTime(record.ended)},
    };
    // The reason field appears only when a reason is given. Only source and reason pass through
    // escapeControls; the other strings go in as they come.
    if (!reason.isEmpty())
        object.insert(QStringLiteral("reason"), platform::escapeControls(reason));
    write(object);
}

void JsonResults::run(const QString& drive, const restore::RunOutcome& outcome, int exitStatus,
                      const QStringList& splitsIncomplete, const QString& reportFile,
                      const QDateTime& started, const QDateTime& ended) {
    // There is no separate reason field here: why comes from runReason for every run.
    write(QJsonObject{
        {QStringLiteral("type"), QStringLiteral("run")},
        {QStringLiteral("drive"), drive},
        {QStringLiteral("exitStatus"), exitStatus},
        {QStringLiteral("why"), runReason(outcome)},
        {QStringLiteral("discsRestored"), outcome.discsRestored},
        {QStringLiteral("discsNotRestored"), outcome.discsNotRestored},
        {QStringLiteral("failedEntries"), static_cast<qint64>(outcome.failedFiles)},
        {QStringLiteral("disc"), outcome.discPlace},
        {QStringLiteral("splitsIncomplete"), QJsonArray::fromStringList(splitsIncomplete)},
        {QStringLiteral("report"), reportFile},
        {QStringLiteral("start"), isoTime(started)},
        {QStringLiteral("end"), isoTime(ended)},
    });
}

} // namespace velmora::cli
