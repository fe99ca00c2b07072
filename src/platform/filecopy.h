// The file copy of the restore worker: a copy with a progress routine and a
// cancel flag that never leaves a half-written destination behind.
#pragma once

#include "platform/destination.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace velmora::platform {

class BackgroundSha256;

// Why the progress routine is called: once before the data moves (StreamSwitch),
// then after every chunk (ChunkFinished).
enum class CopyReason { StreamSwitch, ChunkFinished };

// What the progress routine answers. Cancel and Stop both abort the copy and
// remove the partial destination; Quiet lets the copy go on without further calls.
enum class CopyProgressResult { Continue, Cancel, Stop, Quiet };

using CopyProgressRoutine = CopyProgressResult (*)(std::int64_t totalBytes, std::int64_t transferred,
                                                   CopyReason reason, void* context);

enum CopyFlags : unsigned {
    CopyNone = 0,
    CopyFailIfExists = 1,
    CopyArchiveOnly = 2,
    CopyWriteBehind = 4,
    CopyDropSourceCache = 8
};

// Copies the regular file source (symbolic links followed) to destination.
// - progress (may be null) is called once with StreamSwitch, then after each chunk
//   (copyChunkSize bytes) with the total and the bytes transferred so far; a
//   zero-byte file gets one ChunkFinished call with 0 of 0.
// - Holes of a sparse source stay holes: only its data segments (found with
//   SEEK_DATA and SEEK_HOLE) are copied, and the destination is then given the
//   source's size. The chunks and their progress calls still cover the whole
//   file, so "transferred" counts the holes passed as well.
// - cancel (may be null): a non-zero value aborts the copy; it is read before the
//   copy and between chunks.
// - The destination appears under its name only when it is whole (see
//   destination.h): a copy that fails, is cancelled or is killed leaves nothing
//   under the name.
// - CopyFailIfExists: the copy fails with EEXIST when destination exists (also
//   when it appears while the copy runs). Without it an existing destination is
//   replaced, unless it is read-only (no owner write bit, EACCES) or a folder
//   (EISDIR); the new version is on stable storage before the old one goes, and
//   a failed or cancelled overwrite leaves the old file as it was.
// - The source's permission bits (0777) and modification time are carried over;
//   with CopyArchiveOnly the read-only attribute is cleared: archiveMode() of
//   the source's (0444 becomes 0644, 0755 stays 0755; set-id bits are dropped).
// - CopyWriteBehind: a file of two chunks or more is sent on to the disk chunk by
//   chunk while it is copied (for a caller that flushes everything at the end).
// - CopyDropSourceCache: the cache of a source of a chunk or more is let go
//   behind the copy (a source read once, such as a disc image served by the
//   disc reader).
// - The copy succeeds only when it moved as many bytes as the source held when it
//   was opened and the source is as it was then. A source that ends early
//   (truncated while it is copied, a read that ends before its size) fails with
//   EIO, as an unreadable source does; one whose size or modification time
//   changed otherwise fails with SourceChanged (destination.h).
// - On any failure the copy returns false and *error (if given) receives an errno
//   value: ECANCELED when cancelled, EISDIR for a folder source.
bool copyFileEx(const std::filesystem::path& source, const std::filesystem::path& destination,
                CopyProgressRoutine progress, void* context, const std::atomic<std::int32_t>* cancel,
                unsigned flags, int* error = nullptr);

// Recreates the symbolic link source (never followed: its target text is copied
// as it is, even when it points nowhere) as the same link at destination.
// - CopyFailIfExists: fails with EEXIST when any entry exists at destination.
//   Without it an existing entry that is not a folder is replaced atomically (the
//   new link is made under a temporary name in the same folder, then renamed over
//   it); an existing folder fails with EISDIR.
// - A source that is not a symbolic link fails with EINVAL.
// Returns false on failure with *error (if given) set to an errno value.
bool copyLink(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned flags,
              int* error = nullptr);

// The same two copies between entries of open folders: sourceName in
// sourceFolder to destinationName in destinationFolder. Nothing on the way is
// looked up by path, so a link in the destination is never written through.
// Return 0 or an errno value.
// digest (may be null) is given every byte of the source as it is copied.
// image (may be null): the source is a file of a disc image served by the
// disc reader, with what its entry tells (info, from fstatat) and where its
// bytes lie in the image (runs). The bytes then come from the image and the
// source is not opened; should that fail (a bad sector of the image, say),
// they come from the source itself after all.
struct ImageSource {
    struct stat info {};
    const ImageRuns* runs = nullptr;
};
int copyFileAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
               const std::string& destinationName, CopyProgressRoutine progress, void* context,
               const std::atomic<std::int32_t>* cancel, unsigned flags, BackgroundSha256* digest = nullptr,
               const ImageSource* image = nullptr);
// A copy in two steps, for a walk that copies files ahead of naming them.
// prepareCopyAt does all of copyFileAt (without progress calls) up to the
// name: the bytes, permission bits and times go into a new unnamed file of
// destinationFolder, which vanishes unless it is placed. placeCopyAt then
// gives it destinationName in that folder as copyFileAt would have (flags and
// errors as there, the destination looked at only now), and tells the
// progress routine of its bytes as one chunk. A placement that fails
// (EEXIST, say) leaves the copy to be placed under another name. The
// destination folder's handle must stay open until the copy is placed or dropped.
// A file of a disc image whose bytes the image cannot give is not read through
// the reader here: the copy fails, and the caller copies it with copyFileAt.
struct PreparedCopy {
    NewFile file;
    struct stat info {}; // the source as it was copied
};
// A file of more than largest bytes, or with other names (hard links), is
// left alone: NotTakenAhead.
inline constexpr int NotTakenAhead = -1;
int prepareCopyAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
                  const std::atomic<std::int32_t>* cancel, unsigned flags, const ImageSource* image,
                  std::int64_t largest, PreparedCopy& prepared);
int placeCopyAt(PreparedCopy& prepared, const std::string& destinationName, CopyProgressRoutine progress,
                void* context, const std::atomic<std::int32_t>* cancel, unsigned flags);
int copyLinkAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
               const std::string& destinationName, unsigned flags);

// The mode of a restored entry whose source has sourceMode: its permission
// bits with the owner's read and write added (and enter, for a folder), under
// the process umask.
mode_t archiveMode(mode_t sourceMode);
mode_t processUmask();

// Resets an entry to "archive alone": 0644 for a file, 0755 for a folder, or,
// given the mode of the entry it was restored from, archiveMode() of that. A
// symbolic link is never followed: it has no mode of its own, so nothing is
// changed and the call succeeds (its target, which may lie anywhere, keeps its mode).
// Returns false when the entry does not exist or cannot be changed.
bool setArchiveOnly(const std::filesystem::path& path);
bool setArchiveOnlyAt(int folder, const std::string& name, mode_t sourceMode = 0);

} // namespace velmora::platform
