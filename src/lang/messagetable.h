// The message table: the lines of the current language file, numbered from 0.
// Message N is line N, read at the moment it is shown. The table is replaced
// as a whole when a language is loaded; the copy worker may read it meanwhile,
// so reads and replacement take a lock.
//
// A language file is edited by people and may be damaged (cut short, NUL or
// bytes that are no UTF-8, unreadable): a message it lacks, or holds no text
// for, is the program's built-in English one, so that what the message says
// (a destination folder that is missing, say) still reaches the operator; the
// damage is told once, apart, through the damage hook. Control characters of a
// language file never reach a terminal, a window or the report unescaped.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <mutex>
#include <optional>

namespace velmora::lang {

// A complete language file has lines 0 to 310.
inline constexpr int completeLineCount = 311;

class MessageTable {
public:
    // Reads a language file (UTF-8, with or without byte-order mark) and, when
    // it can be read, replaces the table with its lines. False with error when
    // the file cannot be read; the table then keeps its lines.
    bool load(const QString& path, QString* error = nullptr);
    void setLines(const QStringList& lines);
    QStringList lines() const;
    qsizetype size() const;
    QString fileName() const;

    // Line n, if the table has it (its control characters escaped).
    std::optional<QString> line(int n) const;
    // Line n, if the table has it with each of the placeholders %1 to
    // %placeholders: a text of an earlier or a damaged file is not used.
    std::optional<QString> format(int n, int placeholders) const;
    // Puts line n into target when format(n, placeholders) has it.
    void takeFormat(int n, int placeholders, QString& target) const;
    // Message n: line n, or the built-in English message where the table lacks
    // the line or it holds no text (control characters, bytes that were no
    // UTF-8); the first such message calls the damage hook. A message that is
    // not built in either raises a Failure that names the line and the file,
    // ending the action that asked for it.
    QString message(int n) const;
    // Called once for each loaded table, with a sentence that names the file
    // and the line, on the first message the table could not give.
    void setDamageHook(std::function<void(const QString&)> hook);

private:
    mutable std::mutex mutex_;
    QStringList lines_;
    QString fileName_;
    std::function<void(const QString&)> damageHook_;
    mutable bool damageTold_ = false;
};

// Message n of the built-in English messages, if there is one.
std::optional<QString> builtInMessage(int n);

} // namespace velmora::lang
