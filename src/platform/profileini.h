// A Windows-style profile (ini) file: sections of key=value lines, keys kept in
// file order, written in the locale's character set with CR LF line ends.
#pragma once

#include "platform/textfile.h"

#include <QList>
#include <QString>
#include <QStringList>
#include <memory>

namespace velmora::platform {

// The file is read line by line, so that damage stays where it is:
// - A line holding bytes that are not text in the file's character set (or a NUL)
//   is skipped on its own; the other lines still count. A section header whose
//   name can be read still opens its section even when bytes after its "]" are
//   damaged; the keys under a header whose name cannot be read belong to no
//   section anyone can ask for.
// - Keys are matched without regard to case, as are section names. A key given
//   twice keeps its first place and its last value. Lines starting with ";" or "#"
//   are comments; lines without "=" and blank lines are ignored. Blanks around keys
//   and values do not count.
// - save() writes back only the sections changed since the load, each at the place
//   of its first appearance (later repeats of it are dropped) or, when new, at the
//   end. Everything else in the file stays byte for byte as it was: other sections,
//   comments, damaged lines, and the comments and blank lines that follow the last
//   key of a changed section (they introduce what comes next).
class ProfileIni {
public:
    // Settings files are a few hundred bytes; a file larger than any text file the
    // program reads counts as unreadable.
    static constexpr qint64 maxFileSize = defaultTextFileLimit;

    explicit ProfileIni(const QString& fileName);
    ~ProfileIni();
    ProfileIni(const ProfileIni&) = delete;
    ProfileIni& operator=(const ProfileIni&) = delete;

    const QString& fileName() const { return fileName_; }

    // Reads the file. A missing file is an empty profile (true). A file that cannot be
    // read or is larger than maxFileSize leaves the profile empty and returns false;
    // damaged lines in a readable file do not (see unreadableLines()).
    bool load();
    // Line numbers (from 1) of the lines the last load() skipped as not being text.
    const QList<int>& unreadableLines() const;

    // The key names of a section in file order (keys set since in the order set).
    QStringList keys(const QString& section) const;
    QString value(const QString& section, const QString& key, const QString& def = {}) const;
    // Removes a whole section with all its keys.
    void eraseSection(const QString& section);
    // Sets a value, adding the section and key when missing. Line breaks in a value
    // cannot be stored in a line-based file and are written as spaces.
    void setValue(const QString& section, const QString& key, const QString& value);

    // Writes the changed sections into the file as last loaded: "[section]" headers
    // and key=value lines with CR LF line ends, in the file's character set (the
    // locale's without a byte-order mark for a new file). The old file is replaced
    // through a temporary file, so a failed save leaves it as it was. A file whose
    // last load failed is never replaced: that would lose what could not be read.
    bool save();

    // The reason of the last failed load() or save().
    QString errorString() const { return error_; }

private:
    struct Store;
    QString fileName_;
    std::unique_ptr<Store> store_;
    QString error_;
    QString loadError_; // why the last load failed; empty when it did not
};

} // namespace velmora::platform
