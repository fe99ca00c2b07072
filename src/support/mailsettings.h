// The trouble-report mail settings the support web server publishes, and the
// published version: what the program makes of the answers.
#pragma once

#include "support/transfer.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace velmora::support {

// Blanks and control characters at both ends removed.
QString trimmedValue(const QString& text);

struct MailSettings {
    QString host;     // SMTP server (host or host:port)
    QString user;     // login name
    QString eMail;    // support address, the mail's only recipient
    QString password; // login password
};

// Lines 1 to 4 of the mail settings file, each trimmed; later lines are
// ignored. None when the body has fewer than four lines.
std::optional<MailSettings> parseMailSettings(const QByteArray& body);

// The outcome of a version check, and the message that tells it.
enum class VersionAnswer {
    Blank = 307,     // an empty or blank answer: the window keeps "checking"
    Failed = 308,    // the version file could not be fetched
    Different = 309, // the published version is another one
    Same = 310,      // the published version is this one
};

// The published version is the whole body, compared character for character
// with the running version, without trimming.
VersionAnswer compareVersion(const TransferResult& fetched, const QString& runningVersion);

} // namespace velmora::support
