/*
 * Builds and sends the trouble-report mail. troubleBody writes the facts, the device list and the
 * description as CRLF text. composeMail turns a MailMessage into a MIME mail with an encoded
 * subject, a quoted-printable text part and base64 log attachments. sendTroubleReport reads the
 * logs, composes the mail and passes it to smtpSend. readyToSend keeps control characters out of
 * the values that reach headers and SMTP commands. mailAddress gives a non-ASCII domain its ACE
 * form for both the envelope and the headers.
 */
#include "support/troublemail.h"

#include "platform/textfile.h"

#include <QDir>
#include <QFileInfo>
#include <QLocale>
#include <QUrl>
#include <QUuid>

namespace velmora::support {

QString troubleBody(const SystemFacts& facts, const QStringList& devices, const QString& description) {
    const QString crlf = QStringLiteral("\r\n");
    QString body;
    body += QStringLiteral("OS : ") + facts.osName + crlf;
    body += QStringLiteral("CPU : ") + facts.cpuName + crlf;
    // The figure is in KiB, as SystemFacts holds it.
    body += QStringLiteral("RAM :") + QString::number(facts.totalMemoryKiB) + crlf;
    body += QStringLiteral("Memory Loaded :") + QString::number(facts.memoryLoadPercent) +
            QStringLiteral(" %") + crlf;
    for (qsizetype i = 0; i < devices.size(); ++i)
        body += QStringLiteral("Device") + QString::number(i) + QStringLiteral(" : ") + devices.at(i) + crlf;
    body += crlf;
    body += QStringLiteral("********************Discription***********************") + crlf;
    QString text = description;
    // CR LF pairs are replaced first; otherwise each pair would turn into two line ends.
    // "a\r\nb\rc\n" becomes "a\nb\nc\n", then "a\r\nb\r\nc\r\n".
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(u'\r', u'\n');
    text.replace(u'\n', crlf);
    // No line end is added after the description; composeMail deals with a body that lacks one.
    body += text;
    return body;
}

QStringList troubleLogFiles(const QString& logFolder) {
    const QDir folder(logFolder);
    // QDir with an empty path means the current directory, so an empty folder name is refused
    // before the listing.
    if (logFolder.isEmpty() || !folder.exists())
        return {};
    QStringList files;
    for (const QString& name :
         folder.entryList({QStringLiteral("KQRobots*.log")}, QDir::Files | QDir::Hidden, QDir::Unsorted))
        files.append(folder.filePath(name));
    return files;
}

bool addressLooksComplete(const QString& address) {
    // Only the presence of the two characters is checked: "a@b" fails, and "a.b@c" passes.
    return address.contains(u'@') && address.contains(u'.');
}

bool hasControlCharacter(const QString& text) {
    for (const QChar c : text) {
        // Tab is below 0x20, so it is refused too. The Unicode line and paragraph separators are
        // refused as well.
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
            c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            return true;
    }
    return false;
}

namespace {

// A log file larger than this is not attached whole; the send fails instead.
constexpr qint64 maxAttachment = 64 * 1024 * 1024;

bool isAscii(const QString& text) {
    for (const QChar c : text) {
        // Anything above 0x7e counts as beyond ASCII here, DEL included; controls below 0x20 pass
        // this test.
        if (c.unicode() > 0x7e)
            return false;
    }
    return true;
}

bool fitsLatin1(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() > 0xff)
            return false;
    }
    return true;
}

// An encoded word (RFC 2047) for header text beyond ASCII, split so that no
// word exceeds 75 characters and no character is cut.
QByteArray headerText(const QString& text) {
    if (isAscii(text))
        return text.toLatin1();
    QByteArray out;
    QString chunk;
    auto flush = [&] {
        if (chunk.isEmpty())
            return;
        // Each encoded word after the first goes on a folded continuation line that begins with a
        // space.
        if (!out.isEmpty())
            out += "\r\n ";
        out += "=?UTF-8?B?" + chunk.toUtf8().toBase64() + "?=";
        chunk.clear();
    };
    for (qsizetype i = 0; i < text.size(); ++i) {
        QString next = text.at(i);
        // A surrogate pair is kept together, so no character is split between two encoded words.
        if (text.at(i).isHighSurrogate() && i + 1 < text.size())
            next += text.at(++i);
        // 45 bytes of UTF-8 make 60 base64 characters; with "=?UTF-8?B?" and "?=", 72.
        if ((chunk + next).toUtf8().size() > 45)
            flush();
        chunk += next;
    }
    flush();
    return out;
}

// A file name parameter: plain when it is simple ASCII, else RFC 2231 form.
QByteArray fileNameParameter(const char* name, const QString& fileName) {
    // A quote or backslash would need escaping inside the quoted form, so either one also forces
    // the percent-encoded form. "Kø.log" gives filename*=UTF-8''K%C3%B8.log.
    bool plain = isAscii(fileName);
    for (const QChar c : fileName) {
        if (c == u'"' || c == u'\\')
            plain = false;
    }
    if (plain)
        return QByteArray(name) + "=\"" + fileName.toLatin1() + "\"";
    return QByteArray(name) + "*=UTF-8''" + QUrl::toPercentEncoding(fileName);
}

QByteArray base64Lines(const QByteArray& data) {
    const QByteArray encoded = data.toBase64();
    QByteArray out;
    // Lines of 76 base64 characters, the last one shorter; empty data gives no lines.
    for (qsizetype at = 0; at < encoded.size(); at += 76)
        out += encoded.mid(at, 76) + "\r\n";
    return out;
}

// The text part's headers and its quoted-printable body, without a line end after it.
QByteArray textPart(const QString& body, const QByteArray& lineEnd) {
    const bool latin1 = fitsLatin1(body);
    // Latin-1 is used when every character fits in it, and UTF-8 otherwise; the charset names
    // whichever is sent.
    const QByteArray bytes = latin1 ? body.toLatin1() : body.toUtf8();
    return "Content-Type: text/plain; charset=" + QByteArray(latin1 ? "iso-8859-1" : "utf-8") + lineEnd +
           "Content-Transfer-Encoding: quoted-printable" + lineEnd + lineEnd + quotedPrintable(bytes);
}

// "Sat, 12 Dec 2026 09:13:08 +0100": English names, the offset from UTC in digits.
QByteArray mailDate(const QDateTime& date) {
    // The offset in minutes: +05:30 gives 330, written as "+0530", and -90 gives "-0130".
    const int offset = date.offsetFromUtc() / 60;
    const int size = offset < 0 ? -offset : offset;
    // The C locale gives English day and month names whatever the user's locale.
    return QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss ")).toLatin1() +
           (offset < 0 ? '-' : '+') + QByteArray::number(size / 60).rightJustified(2, '0') +
           QByteArray::number(size % 60).rightJustified(2, '0');
}

} // namespace

QString mailAddress(const QString& address) {
    // Only the part after the last "@" is treated as the domain; an address without "@" is
    // returned unchanged.
    const qsizetype at = address.lastIndexOf(u'@');
    if (at < 0)
        return address;
    const QString domain = address.mid(at + 1);
    if (isAscii(domain))
        return address;
    // An empty result means the conversion failed, and the address is then kept as given.
    const QByteArray ace = QUrl::toAce(domain);
    return ace.isEmpty() ? address : address.left(at + 1) + QString::fromLatin1(ace);
}

QByteArray quotedPrintable(const QByteArray& bytes) {
    static const char hex[] = "0123456789ABCDEF";
    QByteArray out;
    qsizetype lineLength = 0;
    auto put = [&](const QByteArray& piece) {
        // A soft line break keeps every line within 76 characters, "=" included.
        if (lineLength + piece.size() > 75) {
            out += "=\r\n";
            lineLength = 0;
        }
        out += piece;
        lineLength += piece.size();
    };
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        const auto c = static_cast<unsigned char>(bytes.at(i));
        // Only a CR LF pair passes as a hard line break; a lone CR or LF is encoded as =0D or =0A.
        if (c == '\r' && i + 1 < bytes.size() && bytes.at(i + 1) == '\n') {
            out += "\r\n";
            lineLength = 0;
            ++i;
            continue;
        }
        // A space or tab just before a line end, or at the very end, is encoded because trailing
        // blanks may be stripped in transport.
        const bool atLineEnd = i + 1 == bytes.size() || bytes.at(i + 1) == '\r';
        const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !atLineEnd);
        // A dot alone at the start of a line is encoded too, which keeps it clear of SMTP's end mark.
        if (literal && !(c == '.' && lineLength == 0))
            put(QByteArray(1, static_cast<char>(c)));
        else
            put(QByteArray(1, '=') + hex[c >> 4] + hex[c & 15]);
    }
    return out;
}

QByteArray composeMail(const MailMessage& message) {
    const QByteArray crlf = "\r\n";
    const QString from = mailAddress(message.from);
    const QString to = mailAddress(message.to);
    const qsizetype at = from.lastIndexOf(u'@');
    // The Message-ID uses the sender's domain when it is non-empty ASCII; after mailAddress, an
    // ACE domain qualifies. Otherwise it uses the reserved .invalid name.
    const QString idDomain = at >= 0 && isAscii(from.mid(at + 1)) && !from.mid(at + 1).isEmpty()
                                 ? from.mid(at + 1)
                                 : QStringLiteral("velmora.invalid");
    const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    QByteArray mail;
    // The local part may still hold non-ASCII characters; they are written as raw UTF-8.
    mail += "From: " + from.toUtf8() + crlf;
    mail += "To: " + to.toUtf8() + crlf;
    mail += "Subject: " + headerText(message.subject) + crlf;
    mail += "Date: " + mailDate(message.date) + crlf;
    mail += "Message-ID: <" + id.toLatin1() + "@" + idDomain.toLatin1() + ">" + crlf;
    mail += "MIME-Version: 1.0" + crlf;
    if (message.attachments.isEmpty()) {
        // The mail's last line end belongs to the body; a soft line break keeps the
        // description exactly as typed when it does not end with a line of its own.
        mail += textPart(message.body, crlf);
        // A body without a final CR LF gets a soft break, "=" then CR LF, so the mail ends on a
        // line end without adding one to the text.
        return mail.endsWith(crlf) ? mail : mail + "=" + crlf;
    }

    // "=_" cannot occur in quoted-printable or base64 output, so the boundary cannot clash with
    // any part's content.
    const QByteArray boundary = "=_velmora_" + QUuid::createUuid().toString(QUuid::Id128).toLatin1();
    mail += "Content-Type: multipart/mixed;" + crlf + " boundary=\"" + boundary + "\"" + crlf + crlf;
    // The line end before each boundary line belongs to the boundary.
    mail += "--" + boundary + crlf + textPart(message.body, crlf) + crlf;
    for (const MailAttachment& file : message.attachments) {
        mail += "--" + boundary + crlf;
        mail += "Content-Type: application/octet-stream;" + crlf + " " +
                fileNameParameter("name", file.fileName) + crlf;
        mail += "Content-Disposition: attachment;" + crlf + " " +
                fileNameParameter("filename", file.fileName) + crlf;
        mail += "Content-Transfer-Encoding: base64" + crlf + crlf;
        // base64Lines ends each line with CR LF, so the next boundary line starts on a line of its
        // own; an empty file adds no lines.
        mail += base64Lines(file.data);
    }
    mail += "--" + boundary + "--" + crlf;
    return mail;
}

bool readyToSend(const MailServer& server, const QString& from, const QString& to) {
    if (server.host.isEmpty() || to.isEmpty() || from.isEmpty())
        return false;
    // The host goes into the URL, the user and password into the login, and the addresses into
    // MAIL FROM and RCPT TO, so a line break in any of them is refused.
    for (const QString* value : {&server.host, &server.user, &server.password, &from, &to}) {
        if (hasControlCharacter(*value))
            return false;
    }
    return true;
}

TransferResult sendTroubleReport(const MailServer& server, MailMessage message, const QStringList& logFiles,
                                 const TransferLimits& limits, const std::atomic<bool>* abort) {
    // Runs on the worker thread. The first log that cannot be read ends the whole send with that
    // error, before any connection is made.
    for (const QString& file : logFiles) {
        MailAttachment attachment{QFileInfo(file).fileName(), {}};
        QString error;
        if (!platform::readFileBytes(file, &attachment.data, &error, maxAttachment)) {
            TransferResult failed;
            failed.error = error;
            return failed;
        }
        message.attachments.append(std::move(attachment));
    }
    SmtpJob job;
    job.host = server.host;
    job.user = server.user;
    job.password = server.password;
    job.caFile = server.caFile;
    // The envelope addresses use the same ACE form as the From and To headers.
    job.from = mailAddress(message.from);
    job.to = mailAddress(message.to);
    job.message = composeMail(message);
    return smtpSend(job, limits, abort);
}

} // namespace velmora::support
