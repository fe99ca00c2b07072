// Disc index restore: a disc made for index restore carries in its root a
// database whose name ends in ".mdkb", with a table fileTable that names every
// file (Filename) and the full path it was backed up from (SourcePath, such as
// C:\Users\Anna\plan.xls). Each file then goes back under the destination root
// into the drive letter and former folders of that path (C/Users/Anna).
#pragma once

#include <QHashFunctions> // std::hash<QString>
#include <QString>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <unordered_map>
#include <vector>

namespace velmora::restore {

// The file name (without folder) of the disc's index database: among the plain
// files in the disc's root whose name ends exactly in ".mdkb" (with case), the
// last one the folder scan reports. Symbolic links and folders are never taken,
// subfolders are not searched. Empty when there is none.
QString locateIndexFile(const std::filesystem::path& discRoot);

class DiscIndex {
public:
    // Reads fileTable of the database once; the file is only read, never
    // written. False, with the reason in *error, when the file cannot be opened
    // or read, is not a Jet 4 (or Jet 3) database, is damaged, or lacks fileTable
    // or one of its text columns Filename and SourcePath; the index is then
    // empty. The table is parsed by the program velmora-indexreader of the
    // program folder, in a process of its own, so that a damaged file cannot
    // bring this one down.
    bool connectIndex(const std::filesystem::path& database, QString* error = nullptr);
    // The folder an entry of this name belongs in, relative to the destination
    // root: the SourcePath of the first row with this Filename (compared without
    // regard to case), cut after its last "\", "/" or ":", without the character
    // after the drive letter, split at "\" and "/" (C:\Users\Anna\plan.xls gives
    // C/Users/Anna; an empty path gives the empty path, the root itself). Nothing
    // when no row names the entry, and nothing for a path that would leave the
    // destination root (a ".." segment) or holds a NUL. Never absolute. Only
    // reads the index, so lookups may run on another thread once it is loaded.
    std::optional<std::filesystem::path> lookupSourcePath(const QString& name) const;
    qsizetype size() const { return static_cast<qsizetype>(rows_.size()); }
    void clear() {
        rows_.clear();
        folders_.clear();
    }

private:
    // Case-folded Filename -> the folder of the SourcePath of its first row, as
    // an index into folders_, which holds each folder once, worked out at load
    // time (many files share a folder); nothing where that path is refused.
    std::unordered_map<QString, std::uint32_t> rows_;
    std::vector<std::optional<std::filesystem::path>> folders_;
};

} // namespace velmora::restore
