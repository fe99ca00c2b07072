#include "platform/filecopy.h"

#include "platform/filehandle.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::platform {

namespace {

// Buffer of the read/write fallback; the fallback moves a chunk in several passes.
constexpr std::size_t fallbackBufferSize = 1024 * 1024;

bool isCancelled(const std::atomic<std::int32_t>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed) != 0;
}

// File systems that cannot copy between themselves in the kernel (or not at all)
// answer copy_file_range with one of these; the copy then goes on with read/write.
bool rangeCopyUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY;
}

// A source that ends before the size it had when it was opened.
constexpr int sourceEndedEarly = EIO;

// Copies count bytes at offset of in to the same offset of out with pread and
// pwrite. Returns 0 or an errno value.
int readWriteRange(int in, int out, off_t offset, std::size_t count, std::vector<char>& buffer) {
    if (buffer.empty())
        buffer.resize(fallbackBufferSize);
    while (count > 0) {
        const ssize_t got = ::pread(in, buffer.data(), std::min(count, buffer.size()), offset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return sourceEndedEarly;
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::pwrite(out, buffer.data() + written, static_cast<std::size_t>(got - written),
                                       offset + written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            written += n;
        }
        offset += got;
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// Copies count bytes at offset of in to the same offset of out, in the kernel where
// the file systems allow it. Returns 0 or an errno value.
int copyRange(int in, int out, off_t offset, std::size_t count, bool& useRangeCopy,
              std::vector<char>& buffer) {
    while (count > 0 && useRangeCopy) {
        loff_t inOffset = offset;
        loff_t outOffset = offset;
        const ssize_t n = ::copy_file_range(in, &inOffset, out, &outOffset, count, 0);
        if (n > 0) {
            offset += n;
            count -= static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            // Some file systems report nothing to copy for files that do have data;
            // pread tells a real end of file.
            useRangeCopy = false;
            break;
        }
        if (errno == EINTR)
            continue;
        if (!rangeCopyUnsupported(errno))
            return errno;
        useRangeCopy = false;
    }
    return count > 0 ? readWriteRange(in, out, offset, count, buffer) : 0;
}

// The data segments of a source of a given size, found with SEEK_DATA and SEEK_HOLE.
// A file system that cannot tell holes shows the whole file as one data segment.
class DataSegments {
public:
    // A file whose blocks cover its whole size has no holes: it is one segment,
    // found without asking the file system.
    DataSegments(int fd, const struct stat& info)
        : fd_(fd), size_(info.st_size), seekable_(static_cast<std::int64_t>(info.st_blocks) * 512 <
                                                  static_cast<std::int64_t>(info.st_size)) {}

    // Finds the first data segment that ends after offset: [start, end), start at or
    // after offset; start and end are size when only a hole follows. Returns 0 or an
    // errno value.
    int find(std::int64_t offset, std::int64_t& start, std::int64_t& end) const {
        start = offset;
        end = size_;
        if (!seekable_)
            return 0;
        const off_t data = ::lseek(fd_, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                // Nothing but a hole up to the end of the file. Had the file become
                // shorter than offset, the size check at the end tells.
                start = size_;
                return 0;
            }
            if (errno == EINVAL || errno == EOPNOTSUPP || errno == ENOSYS) {
                seekable_ = false;
                return 0;
            }
            return errno;
        }
        start = std::min<std::int64_t>(data, size_);
        const off_t hole = ::lseek(fd_, data, SEEK_HOLE);
        if (hole < 0 && errno != ENXIO)
            return errno;
        // ENXIO here means the file was cut at data meanwhile: copying up to size
        // then finds its end.
        if (hole >= 0)
            end = std::min<std::int64_t>(hole, size_);
        return 0;
    }

private:
    int fd_;
    std::int64_t size_;
    mutable bool seekable_;
};

// A name for the replacement file in the destination's folder, for mkostemp.
std::string temporaryPattern(const std::filesystem::path& destination) {
    return (destination.parent_path() / ".velmora-copy-XXXXXX").string();
}

class Copier {
public:
    Copier(CopyProgressRoutine progress, void* context, const std::atomic<std::int32_t>* cancel)
        : progress_(progress), context_(context), cancel_(cancel) {}

    ~Copier() {
        // Whatever we created and did not hand over on success goes again.
        out_.reset();
        if (!created_.empty())
            ::unlink(created_.c_str());
    }

    int run(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned flags);

private:
    // Calls the progress routine; false when it asks to stop.
    bool report(std::int64_t total, std::int64_t transferred, CopyReason reason) {
        if (!progress_)
            return true;
        switch (progress_(total, transferred, reason, context_)) {
        case CopyProgressResult::Continue:
            return true;
        case CopyProgressResult::Quiet:
            progress_ = nullptr;
            return true;
        case CopyProgressResult::Cancel:
        case CopyProgressResult::Stop:
            break;
        }
        return false;
    }

    int openDestination(const std::string& target, bool failIfExists);

    CopyProgressRoutine progress_;
    void* context_;
    const std::atomic<std::int32_t>* cancel_;
    FileHandle out_;
    std::string created_;   // the file we created: removed again unless the copy succeeds
    std::string replacing_; // the destination the temporary file replaces at the end
};

int Copier::openDestination(const std::string& target, bool failIfExists) {
    // A new file is written in place: it is ours from the start.
    out_.reset(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (out_) {
        created_ = target;
        return 0;
    }
    if (errno != EEXIST || failIfExists)
        return errno;

    // Replacing an existing entry: it must be a writable file. The mode bits are
    // checked here because root could write to a read-only file anyway.
    struct stat existing {};
    if (::stat(target.c_str(), &existing) != 0 && ::lstat(target.c_str(), &existing) != 0)
        return errno;
    if (S_ISDIR(existing.st_mode))
        return EISDIR;
    if (!S_ISLNK(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0)
        return EACCES;

    std::string pattern = temporaryPattern(target);
    out_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out_)
        return errno;
    created_ = pattern;
    replacing_ = target;
    return 0;
}

int Copier::run(const std::filesystem::path& source, const std::filesystem::path& destination,
                unsigned flags) {
    if (isCancelled(cancel_))
        return ECANCELED;

    // O_NONBLOCK keeps a FIFO from blocking the open; it means nothing for a file.
    FileHandle in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!in)
        return errno;
    struct stat info {};
    if (::fstat(in.get(), &info) != 0)
        return errno;
    if (S_ISDIR(info.st_mode))
        return EISDIR;
    if (!S_ISREG(info.st_mode))
        return EINVAL;

    if (const int err = openDestination(destination.string(), (flags & CopyFailIfExists) != 0))
        return err;

    const std::int64_t total = info.st_size;
    if (!report(total, 0, CopyReason::StreamSwitch))
        return ECANCELED;
    if (total == 0 && !report(0, 0, CopyReason::ChunkFinished))
        return ECANCELED;

    // The file is walked in chunks of copyChunkSize bytes; in each chunk only the
    // parts inside data segments are copied, the holes stay holes.
    const DataSegments segments(in.get(), info);
    std::int64_t segmentStart = 0;
    std::int64_t segmentEnd = 0; // the segment found last; none yet
    bool useRangeCopy = true;
    std::vector<char> buffer;
    std::int64_t written = 0; // where the data written last ends
    for (std::int64_t done = 0; done < total;) {
        if (isCancelled(cancel_))
            return ECANCELED;
        const std::int64_t chunkEnd = std::min(total, done + copyChunkSize);
        for (std::int64_t at = done; at < chunkEnd;) {
            if (at >= segmentEnd) {
                if (const int err = segments.find(at, segmentStart, segmentEnd))
                    return err;
            }
            if (segmentStart >= chunkEnd)
                break; // a hole up to the end of this chunk
            const std::int64_t from = std::max(at, segmentStart);
            const std::int64_t to = std::min(chunkEnd, segmentEnd);
            if (const int err = copyRange(in.get(), out_.get(), from, static_cast<std::size_t>(to - from),
                                          useRangeCopy, buffer))
                return err;
            at = to;
            written = to;
        }
        // With CopyWriteBehind a large file's chunk starts on its way to the disk
        // at once, so that writing overlaps copying and a flush at the end finds
        // little left.
        if ((flags & CopyWriteBehind) != 0 && total >= 2 * copyChunkSize)
            (void)::sync_file_range(out_.get(), done, chunkEnd - done, SYNC_FILE_RANGE_WRITE);
        done = chunkEnd;
        if (!report(total, done, CopyReason::ChunkFinished))
            return ECANCELED;
    }
    if (isCancelled(cancel_))
        return ECANCELED;

    // A source cut short inside a hole reads as holes up to the old size: only its
    // size tells.
    struct stat after {};
    if (::fstat(in.get(), &after) != 0)
        return errno;
    if (after.st_size < total)
        return sourceEndedEarly;
    // Skipped holes at the end of the file are not written: the size makes them.
    if (written < total && ::ftruncate(out_.get(), total) != 0)
        return errno;

    // Permission bits and times are carried over where the file system keeps them;
    // one that cannot (a FAT stick) still receives the data.
    (void)::fchmod(out_.get(), (flags & CopyArchiveOnly) != 0 ? 0644 : info.st_mode & 0777);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::futimens(out_.get(), times);

    if (const int err = out_.close())
        return err;
    if (!replacing_.empty() && ::rename(created_.c_str(), replacing_.c_str()) != 0)
        return errno;
    created_.clear();
    return 0;
}

} // namespace

bool copyFileEx(const std::filesystem::path& source, const std::filesystem::path& destination,
                CopyProgressRoutine progress, void* context, const std::atomic<std::int32_t>* cancel,
                unsigned flags, int* error) {
    int err = 0;
    {
        Copier copier(progress, context, cancel);
        err = copier.run(source, destination, flags);
    }
    if (error)
        *error = err;
    return err == 0;
}

namespace {

// The target text of the symbolic link at path, of any length. Returns 0 or an errno
// value; EINVAL when path is no symbolic link.
int readLinkText(const std::string& path, std::string& text) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return errno;
    if (!S_ISLNK(info.st_mode))
        return EINVAL;
    // st_size is the text's length on most file systems, 0 on some.
    std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256;
    for (;;) {
        text.resize(size);
        const ssize_t n = ::readlink(path.c_str(), text.data(), size);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < size) {
            text.resize(static_cast<std::size_t>(n));
            return 0;
        }
        size *= 2; // the text may have been cut: read again with more room
    }
}

// A name for a new link in the destination's folder that is not taken yet, with
// six random characters, as mkostemp makes them for files.
std::string temporaryLinkName(const std::filesystem::path& destination) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name = ".velmora-link-";
    for (int i = 0; i < 6; ++i)
        name += letters[pick(random)];
    return (destination.parent_path() / name).string();
}

int placeLink(const std::string& text, const std::filesystem::path& destination, bool failIfExists) {
    if (::symlink(text.c_str(), destination.c_str()) == 0)
        return 0;
    if (errno != EEXIST || failIfExists)
        return errno;
    struct stat existing {};
    if (::lstat(destination.c_str(), &existing) == 0 && S_ISDIR(existing.st_mode))
        return EISDIR;

    // The old entry is replaced in one step: the new link is made beside it and
    // renamed over it.
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryLinkName(destination);
        if (::symlink(text.c_str(), temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 100)
            return errno;
    }
    if (::rename(temporary.c_str(), destination.c_str()) != 0) {
        const int err = errno;
        ::unlink(temporary.c_str());
        return err;
    }
    return 0;
}

} // namespace

bool copyLink(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned flags,
              int* error) {
    std::string text;
    int err = readLinkText(source.string(), text);
    if (err == 0)
        err = placeLink(text, destination, (flags & CopyFailIfExists) != 0);
    if (error)
        *error = err;
    return err == 0;
}

bool setArchiveOnly(const std::filesystem::path& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0)
        return false;
    // A link has no mode of its own; chmod would change its target's.
    if (S_ISLNK(info.st_mode))
        return true;
    const mode_t mode = S_ISDIR(info.st_mode) ? 0755 : 0644;
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // EOPNOTSUPP: the entry has become a link since, or (without /proc) this system
    // cannot change a mode without following links. Look again.
    if (errno != EOPNOTSUPP || ::lstat(path.c_str(), &info) != 0)
        return false;
    if (S_ISLNK(info.st_mode))
        return true;
    return ::chmod(path.c_str(), mode) == 0;
}

} // namespace velmora::platform
