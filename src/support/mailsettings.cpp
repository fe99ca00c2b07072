/*
 * Turns the support server's answers into values. The mail settings file becomes four trimmed
 * fields, and the version file becomes one of four answers. Trimming removes blanks, control
 * characters and byte-order marks from the two ends only, never from inside a value.
 */
#include "support/mailsettings.h"

#include "platform/textfile.h"

namespace velmora::support {

namespace {
bool blankOrControl(QChar c) {
    // Code points up to 0x20 cover the space and the C0 controls; U+FEFF is the byte-order mark a
    // UTF-8 text may begin with.
    return c.unicode() <= 0x20 || c.unicode() == 0x7f || c.category() == QChar::Other_Control ||
           c == QChar(0xfeff);
}
} // namespace

QString trimmedValue(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && blankOrControl(text.at(begin)))
        ++begin;
    while (end > begin && blankOrControl(text.at(end - 1)))
        --end;
    return text.mid(begin, end - begin);
}

std::optional<MailSettings> parseMailSettings(const QByteArray& body) {
    const QStringList lines = platform::splitLines(QString::fromUtf8(body));
    // A body of three lines or fewer gives no settings at all rather than a partial set.
    if (lines.size() < 4)
        return std::nullopt;
    return MailSettings{trimmedValue(lines.at(0)), trimmedValue(lines.at(1)), trimmedValue(lines.at(2)),
                        trimmedValue(lines.at(3))};
}

VersionAnswer compareVersion(const TransferResult& fetched, const QString& runningVersion) {
    if (!fetched.ok)
        return VersionAnswer::Failed;
    const QString published = QString::fromUtf8(fetched.body);
    // Only the blank test trims, so a body of "1.2\n" compared with a running "1.2" gives
    // Different, not Same.
    if (trimmedValue(published).isEmpty())
        return VersionAnswer::Blank;
    return published == runningVersion ? VersionAnswer::Same : VersionAnswer::Different;
}

} // namespace velmora::support
