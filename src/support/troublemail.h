// The trouble report mail: its body lines, the robot library's log files it
// carries, the checks an address must pass, and the mail itself as it goes
// over the wire (RFC 5322 headers, MIME parts).
#pragma once

#include "support/systemfacts.h"
#include "support/transfer.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>
#include <QStringList>

namespace velmora::support {

inline const QString troubleSubject = QStringLiteral("Velmora Trouble Report");

// The body: the system facts, one line per source drive, an empty line, the
// description's heading, each followed by CR LF, then the description as typed
// (its line ends made CR LF).
QString troubleBody(const SystemFacts& facts, const QStringList& devices, const QString& description);

// Every "KQRobots*.log" file directly in the folder, in the order the folder
// lists them. A missing folder has none.
QStringList troubleLogFiles(const QString& logFolder);

// The operator's address passes when it holds "@" and also "." anywhere.
bool addressLooksComplete(const QString& address);
// A CR, LF, NUL or other control character, which no address, header value or
// mail command may carry.
bool hasControlCharacter(const QString& text);

struct MailAttachment {
    QString fileName;
    QByteArray data;
};

struct MailMessage {
    QString from;
    QString to;
    QString subject;
    QDateTime date;
    QString body;
    QList<MailAttachment> attachments;
};

// The whole mail with CR LF line ends: From, To, Subject, Date, Message-ID,
// MIME headers and the body. The body is "iso-8859-1" when every character
// fits and UTF-8 otherwise, quoted-printable either way. With attachments the
// mail is "multipart/mixed", the text part first and every file as a base64
// attachment; without, a single "text/plain" part. Header texts beyond ASCII
// are encoded words; an address's domain beyond ASCII is written in its ASCII
// (punycode) form.
QByteArray composeMail(const MailMessage& message);

// An address as the mail carries it: the domain in its ASCII form.
QString mailAddress(const QString& address);

// Quoted-printable text with CR LF as the line break, lines of at most 76 characters.
QByteArray quotedPrintable(const QByteArray& bytes);

// The SMTP server a report goes through, as the mail settings give it.
struct MailServer {
    QString host;
    QString user;
    QString password;
    QString caFile; // certificates trusted for STARTTLS besides the system's
};

// True when a report may go out: a server and a recipient are known, and no
// address or login value holds a control character (which would end up in a
// header or a mail command as written).
bool readyToSend(const MailServer& server, const QString& from, const QString& to);

// Reads the log files (on the calling thread), builds the mail and sends it. A
// log file that cannot be read fails the send: the operator is told, rather
// than a report going out without it.
TransferResult sendTroubleReport(const MailServer& server, MailMessage message, const QStringList& logFiles,
                                 const TransferLimits& limits, const std::atomic<bool>* abort = nullptr);

} // namespace velmora::support
