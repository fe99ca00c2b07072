// Writing to the destination: the one place that creates folders and files
// below the operator's chosen folder.
//
// - The chosen folder is opened once (a link there is the operator's own
//   choice and is followed); everything below it is reached through open
//   folder handles (openat, mkdirat, O_NOFOLLOW), never through a link, so the
//   rule is the same for every caller and paths of any depth work.
// - A new file is written unnamed (or, where the file system cannot do that,
//   under a recognisable temporary name held by a lock) and gets its name only
//   once it is whole. A new version that replaces an old one is on stable
//   storage before the old one goes.
// - Temporaries a killed run left in a folder are removed by the next writer
//   that opens the folder; those of a live writer are left alone.
// - The disc's folder is claimed atomically: mkdirat itself, the next "(n)"
//   name when it is taken.
#pragma once

#include "platform/filehandle.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace velmora::platform {

// Errors of our own beside errno values; failureText() names each.
enum CopyFailure : int {
    SourceChanged = 0x10001,      // the source changed (size or time) while it was copied
    NotRestorable = 0x10002,      // a device, socket or pipe: no data that could be restored
    VerificationFailed = 0x10003, // the restored file does not read back as it was copied
};

// The reason of a failure as a report line gives it: "no space left on device".
std::string failureText(int error);

// A name this program gives a file (or link) that is not whole yet.
bool isTemporaryName(std::string_view name);

// A new random name for a link that is about to replace an entry.
std::string temporaryLinkName();

// Removes the temporaries no live writer holds from a folder. Returns how many.
int removeStaleTemporaries(int folderFd);

// "Copy" + n + "_" + name for the smallest n from 1 up under which nothing
// exists in the folder.
std::string freeCopyName(int folderFd, const std::string& name);

// A file that is being written into a folder and appears under its name only
// when place() is called.
class NewFile {
public:
    NewFile() = default;
    // A file that was never placed goes again.
    ~NewFile();
    NewFile(const NewFile&) = delete;
    NewFile& operator=(const NewFile&) = delete;

    // Starts the file in the folder (the handle must stay open until place()):
    // unnamed where the file system allows it (unless told not to), else under
    // a temporary name. Returns 0 or an errno value.
    int create(int folderFd, bool unnamed = true);
    int fd() const { return file_.get(); }
    // The folder it was started in.
    int folder() const { return folderFd_; }

    // Gives the whole file its name. Without replace the name must be free
    // (EEXIST otherwise, whatever appeared there meanwhile). With replace an
    // existing entry that is no folder is replaced: the file is on stable
    // storage first, and the folder after. Returns 0 or an errno value.
    int place(const std::string& name, bool replace);

private:
    int folderFd_ = -1;
    FileHandle file_;
    std::string temporary_; // the temporary name, when the file has one
};

// Progress of a data copy: called after each chunk with the bytes of the
// source done so far; false stops the copy (ECANCELED).
using ChunkDone = bool (*)(std::int64_t done, void* context);

// Bytes moved between two progress calls and cancel checks.
inline constexpr std::int64_t copyChunkSize = 4 * 1024 * 1024;

// Where a file's bytes lie in another file (a disc image it is served
// from): runs of (offset, bytes) in the file's order.
struct ImageRuns {
    int fd = -1;
    dev_t device = 0; // of fd
    std::vector<std::pair<std::int64_t, std::int64_t>> runs;
};

struct DataCopy {
    int in = -1;
    struct stat inInfo {}; // of in, taken when it was opened
    int out = -1;
    std::int64_t outOffset = 0; // where the data goes in out
    const std::atomic<std::int32_t>* cancel = nullptr;
    ChunkDone chunkDone = nullptr;
    void* context = nullptr;
    // Each chunk of a source of two chunks or more starts on its way to the
    // disk at once, so that writing overlaps copying and a flush at the end
    // finds little left.
    bool writeBehind = false;
    // With writeBehind: the copy also waits for what lies more than a window
    // behind, so that little unwritten data piles up in memory (a long join).
    bool boundUnwritten = false;
    // Given every byte of the source in order as it passes (holes as zeros):
    // the data then moves through memory instead of within the kernel.
    void (*consume)(const char* data, std::size_t size, void* context) = nullptr;
    void* consumeContext = nullptr;
    // The source is read once (a disc image served by the disc reader): the
    // cache of a source of a chunk or more is let go behind the copy, a step
    // at a time.
    bool dropSourceCache = false;
    // The bytes are taken from where these runs say rather than from in
    // (which may then be -1; inInfo still tells the size).
    const ImageRuns* image = nullptr;
};

// Copies the whole of in (as inInfo gives its size) into out: in the kernel
// where the file systems allow it, holes kept as holes, the cancel flag read
// before each chunk. A source that ends early fails with EIO. Returns 0 or an
// errno value. out is not extended over holes at its end; the caller sets its
// size.
int copyData(const DataCopy& copy);

// True when the file behind fd still has the size and modification time of then.
bool unchangedSince(int fd, const struct stat& then);
// True when now (a later look at the same file) has the size and modification time of then.
bool unchangedSince(const struct stat& now, const struct stat& then);

// The destination of one disc: the operator's folder and the disc's folder
// below it.
class DestinationFolder {
public:
    // Opens the operator's folder (a link there is followed). 0 or errno.
    int open(const std::filesystem::path& base);
    // Claims the disc's folder name below the operator's folder: a new folder;
    // when the name is taken and renameTaken, name(1), name(2) ... up to the
    // first free one; otherwise an existing folder (never a link) is used.
    // 0 or errno.
    int claim(const std::string& name, bool renameTaken);

    // The disc's folder as a path, for messages and report lines.
    std::filesystem::path path() const;
    const std::filesystem::path& base() const { return basePath_; }

    // Opens the folder relative below the disc's folder, creating what is
    // missing; each level must be a real folder. A disc's folder removed
    // meanwhile is made again. The first time a folder is opened its stale
    // temporaries are removed. 0 or errno.
    int openFolder(const std::filesystem::path& relative, FileHandle& folder);

    // Flushes the destination's file system to stable storage. 0 or errno.
    int flush() const;

private:
    FileHandle base_;
    std::filesystem::path basePath_;
    std::string claimed_; // the disc's folder below base; empty: base itself
    std::set<std::pair<dev_t, ino_t>> cleaned_;
};

} // namespace velmora::platform
