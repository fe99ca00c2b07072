// What the disc reader tells of a damaged disc, through extended attributes of
// the folder it serves: of a file, why it could not be read whole; of the
// disc's root, every damaged file so far with the byte ranges lost. And the
// damage map, the plain-text record of those ranges that a run keeps beside
// its report.
#pragma once

#include "platform/destination.h"
#include "platform/filehandle.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unordered_map>
#include <vector>

namespace velmora::platform {

struct DamagedFile {
    std::filesystem::path path; // from the disc's root, without a leading '/'
    // Byte ranges of the file that could not be read: first and last byte.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
};

// Why a file of a served disc could not be read whole ("2048 bytes in 1 range
// could not be read: 20480-22527"); empty when the reader told of nothing.
std::string damageOf(const std::filesystem::path& file);

// The disc served at root is read from an image file rather than a drive.
bool servedFromImage(const std::filesystem::path& root);
// The folder root is a disc served by the disc reader (from a drive or an image).
bool servedByReader(const std::filesystem::path& root);

// Why the image file the disc served at root is read from may have changed
// since the disc was opened (what was restored may mix two versions of it);
// empty when it has not, or when the disc is a drive.
std::string sourceChange(const std::filesystem::path& root);

// What the reader noted of the disc served at root as a whole, one line each
// (which side of the disc was read, and why not the one before it).
std::vector<std::string> discNotes(const std::filesystem::path& root);

// What a walk of the disc served at root would count: its folders (the root
// included), its entries (with "." and ".." of each folder below the root,
// without names ending in ".mdkb") and the bytes of those that are not
// folders. Nothing where the root does not say (a folder that is no served disc).
struct WalkTotals {
    std::int64_t folders = 0;
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
};
std::optional<WalkTotals> walkTotals(const std::filesystem::path& root);

// The image file a disc served at root is read from, opened by the copy so
// that the bytes of large files stored as they are move straight from it
// (in the kernel, where the file systems allow it). Unusable where the root
// is no served image, or the file at the reader's path is not the very one it
// reads.
class ServedImage {
public:
    explicit ServedImage(const std::filesystem::path& root);
    bool usable() const { return static_cast<bool>(fd_); }
    // Where the bytes of the files of the served folder open as folder lie in
    // the image, by inode; a file the reader gives no runs for (or none the
    // image could hold) is not among them.
    using FolderRuns = std::unordered_map<ino_t, ImageRuns>;
    FolderRuns runsOf(int folder) const;

private:
    FileHandle fd_;
    struct stat info_ {};
};

// Every damaged file the disc served at root has shown so far.
std::vector<DamagedFile> damagedFiles(const std::filesystem::path& root);

// Appends a disc's damaged files to the damage map at map: a comment line
// naming the disc's folder, then for each file a comment line with its path on
// the disc and one line per lost range, "position size -" in hexadecimal, as
// data rescue tools write their maps. False when the map could not be written.
bool appendDamageMap(const std::filesystem::path& map, const std::string& discFolder,
                     const std::vector<DamagedFile>& files);

} // namespace velmora::platform
