/*
 * Keeps the current language file's lines under one mutex and gives them out by number, escaping
 * any control characters they hold. load and setLines replace the whole table and clear the
 * told-damage flag, so each new table may report damage once. message is the checked path: a line
 * that is not text falls back to the built-in English message, and the damage hook is called
 * outside the lock. format only hands out a line that still has all its placeholders.
 */
#include "lang/messagetable.h"

#include "platform/displaytext.h"
#include "platform/failure.h"
#include "platform/textfile.h"

#include <QFile>

#include <QFileInfo>

namespace velmora::lang {

namespace {

// A line that says something: no control characters and nothing that was not UTF-8.
bool isText(const QString& line) {
    // Every code below 0x20 counts, tab included, so a line holding a tab is treated as no text.
    for (const QChar c : line) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f || c == QChar::ReplacementCharacter)
            return false;
    }
    return true;
}

} // namespace

std::optional<QString> builtInMessage(int n) {
    // The English language file as it was built into the program.
    static const QStringList builtIn = [] {
        QFile file(QStringLiteral(":/builtin/English.txt"));
        if (!file.open(QIODevice::ReadOnly))
            return QStringList{};
        return platform::splitLines(QString::fromUtf8(file.readAll()));
    }();
    if (n < 0 || n >= builtIn.size())
        return std::nullopt;
    return builtIn.at(n);
}

bool MessageTable::load(const QString& path, QString* error) {
    // The file is read before the lock is taken, so a failed read leaves the old lines and file
    // name as they were.
    const platform::TextLinesResult read = platform::readUtf8Lines(path);
    if (!read.ok) {
        if (error)
            *error = read.error;
        return false;
    }
    std::lock_guard lock(mutex_);
    lines_ = read.lines;
    fileName_ = path;
    damageTold_ = false;
    return true;
}

void MessageTable::setLines(const QStringList& lines) {
    std::lock_guard lock(mutex_);
    lines_ = lines;
    fileName_.clear();
    damageTold_ = false;
}

void MessageTable::setDamageHook(std::function<void(const QString&)> hook) {
    std::lock_guard lock(mutex_);
    damageHook_ = std::move(hook);
}

QStringList MessageTable::lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
}

qsizetype MessageTable::size() const {
    std::lock_guard lock(mutex_);
    return lines_.size();
}

QString MessageTable::fileName() const {
    std::lock_guard lock(mutex_);
    return fileName_;
}

std::optional<QString> MessageTable::line(int n) const {
    std::lock_guard lock(mutex_);
    if (n < 0 || n >= lines_.size())
        return std::nullopt;
    return platform::escapeControls(lines_.at(n));
}

std::optional<QString> MessageTable::format(int n, int placeholders) const {
    std::optional<QString> text = line(n);
    // With placeholders 2, line "Copy %1 to %2" passes and "Copy %1" gives nullopt; with
    // placeholders 0, the escaped line is returned as it is.
    for (int i = 1; text && i <= placeholders; ++i) {
        if (!text->contains(QLatin1Char('%') + QString::number(i)))
            return std::nullopt;
    }
    return text;
}

void MessageTable::takeFormat(int n, int placeholders, QString& target) const {
    if (std::optional<QString> text = format(n, placeholders))
        target = *text;
}

QString MessageTable::message(int n) const {
    std::optional<QString> english;
    std::function<void(const QString&)> tell;
    QString damage;
    {
        std::lock_guard lock(mutex_);
        // No escaping is needed here, since isText has already ruled out control characters.
        if (n >= 0 && n < lines_.size() && isText(lines_.at(n)))
            return lines_.at(n);
        english = builtInMessage(n);
        // A line that is not text and has no built-in counterpart is still shown, escaped, rather
        // than raising a Failure.
        if (!english && n >= 0 && n < lines_.size())
            return platform::escapeControls(lines_.at(n));
        // damageTold_ is set under the lock, so two threads cannot both report damage for the same
        // table.
        if (english && !damageTold_ && damageHook_) {
            damageTold_ = true;
            tell = damageHook_;
            const QString name = fileName_.isEmpty() ? QStringLiteral("(none was read)") : fileName_;
            damage = QStringLiteral("The language file %1 is damaged: message %2 is %3; the built-in English "
                                    "messages are shown where it fails.")
                         .arg(platform::escapeControls(name))
                         .arg(n)
                         .arg(n < lines_.size() ? QStringLiteral("not text") : QStringLiteral("missing"));
        }
    }
    // Outside the lock: the hook may show a window that asks for messages.
    if (tell)
        tell(damage);
    if (english)
        return *english;
    // This sits after the locked block because fileName() takes the same non-recursive mutex
    // again.
    const QString file = fileName();
    throw Failure(file.isEmpty() ? QStringLiteral("Message %1 is missing: no language file is loaded.").arg(n)
                                 : QStringLiteral("Message %1 is missing from the language file %2.")
                                       .arg(n)
                                       .arg(QFileInfo(file).fileName()));
}

} // namespace velmora::lang
