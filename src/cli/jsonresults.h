// The machine-readable results of velmora-restore: one JSON object per line
// (JSON Lines), one for every disc as it ends and one for the run at its end.
// Scripts read these instead of the run report. Each line is written whole
// and flushed at once, so a reader that follows the file sees every disc as
// soon as it has ended.
#pragma once

#include "restore/restorerun.h"

#include <QDateTime>
#include <QFile>
#include <QString>
#include <QStringList>

namespace velmora::cli {

// The outcome of a disc as the results name it.
QString discOutcome(restore::DiscEnd end);

// Why a run ended as it did, in a few words ("every disc restored").
QString runReason(const restore::RunOutcome& outcome);

class JsonResults {
public:
    // "-" writes to standard output. False with error when the file cannot be created.
    bool open(const QString& target, QString* error);
    bool isOpen() const { return file_.isOpen(); }
    bool onStandardOutput() const { return toStandardOutput_; }

    // source: the drive ("E:") or the image file the disc came from; reason:
    // why a disc that was not read could not be (empty otherwise).
    void disc(const restore::DiscRecord& record, const QString& source, const QString& reason);
    void run(const QString& drive, const restore::RunOutcome& outcome, int exitStatus,
             const QStringList& splitsIncomplete, const QString& reportFile, const QDateTime& started,
             const QDateTime& ended);

private:
    void write(const class QJsonObject& object);

    QFile file_;
    bool toStandardOutput_ = false;
};

} // namespace velmora::cli
