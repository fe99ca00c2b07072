// Disc index restore: a disc made for index restore carries in its root a
// database whose name ends in ".mdkb", with a table fileTable that names every
// file (Filename) and the full path it was backed up from (SourcePath, such as
// C:\Users\Anna\plan.xls). Each file then goes back under the destination root
// into the drive letter and former folders of that path (C/Users/Anna).
#pragma once

#include <QHash>
#include <QString>
#include <filesystem>
#include <optional>

namespace velmora::restore {

// The file name (without folder) of the disc's index database: among the plain
// files in the disc's root whose name ends exactly in ".mdkb" (with case), the
// last one the folder scan reports. Empty when there is none.
QString locateIndexFile(const std::filesystem::path& discRoot);

class DiscIndex {
public:
    // Reads fileTable of the database once, opened read-only. False, with the
    // reason in *error, when the file cannot be opened or read or lacks
    // fileTable or one of its columns Filename and SourcePath; the index is
    // then empty.
    bool connectIndex(const std::filesystem::path& database, QString* error = nullptr);
    // The folder an entry of this name belongs in, relative to the destination
    // root: the SourcePath of the first row with this Filename, cut after its
    // last "\", "/" or ":", without the character after the drive letter, split
    // at "\" and "/" (C:\Users\Anna\plan.xls gives C/Users/Anna). Nothing when
    // no row names the entry, and nothing for a path that would leave the
    // destination root (a ".." segment).
    std::optional<std::filesystem::path> lookupSourcePath(const QString& name) const;
    qsizetype size() const { return rows_.size(); }
    void clear() { rows_.clear(); }

private:
    QHash<QString, QString> rows_; // case-folded Filename -> SourcePath of its first row
};

} // namespace velmora::restore
