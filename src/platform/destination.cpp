#include "platform/destination.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <random>
#include <sys/file.h>
#include <unistd.h>
#include <vector>

namespace velmora::platform {

namespace fs = std::filesystem;

namespace {

// Temporaries: a file being written, a link about to replace an entry, and the
// names older versions of the program wrote files and joins under.
constexpr std::string_view filePrefix = ".velmora-part-";
constexpr std::string_view linkPrefix = ".velmora-link-";
constexpr std::string_view olderPrefixes[] = {".velmora-copy-", ".velmora-join-"};
constexpr std::size_t randomLength = 6;
// A temporary link lives for one rename; one older than this was left behind.
constexpr time_t staleLinkSeconds = 60;
// A file being written is 0600 until it is whole; the restored file never is
// (it has plain permissions), so a file of a temporary's name but another mode
// is the operator's own and stays.
constexpr mode_t temporaryMode = 0600;

std::string randomName(std::string_view prefix) {
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::uniform_int_distribution<std::size_t> pick(0, sizeof letters - 2);
    std::string name(prefix);
    for (std::size_t i = 0; i < randomLength; ++i)
        name += letters[pick(random)];
    return name;
}

bool hasTemporaryForm(std::string_view name, std::string_view prefix) {
    if (name.size() != prefix.size() + randomLength || name.substr(0, prefix.size()) != prefix)
        return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; });
}

// A file that may stand for a file being written: created under a temporary
// name with O_EXCL, locked at once, and only then given its mode.
int createTemporary(int folderFd, std::string& name) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        name = randomName(filePrefix);
        const int fd =
            ::openat(folderFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return -1;
        }
        // The lock tells a cleaner this file's writer lives; the mode that makes
        // it look like a temporary comes only once the lock is held. A file
        // system without locks or modes (a FAT stick, some network shares)
        // still takes the file: its temporary is then never taken for a stale
        // one, and so never removed by a cleaner.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            (void)::fchmod(fd, temporaryMode);
        return fd;
    }
    errno = EEXIST;
    return -1;
}

// Links the unnamed file fd into the folder under name. EEXIST when the name is taken.
int linkUnnamed(int fd, int folderFd, const std::string& name) {
    if (::linkat(fd, "", folderFd, name.c_str(), AT_EMPTY_PATH) == 0)
        return 0;
    if (errno != ENOENT && errno != EPERM)
        return errno;
    // Without the capability AT_EMPTY_PATH asks for, the file's /proc entry serves.
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return 0;
    return errno;
}

} // namespace

std::string failureText(int error) {
    if (error == SourceChanged)
        return "changed while it was copied";
    if (error == NotRestorable)
        return "not a file, folder or link";
    if (error == VerificationFailed)
        return "verification failed";
    char buffer[256];
    std::string text = ::strerror_r(error, buffer, sizeof buffer);
    if (!text.empty())
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string temporaryLinkName() {
    return randomName(linkPrefix);
}

bool isTemporaryName(std::string_view name) {
    if (hasTemporaryForm(name, filePrefix) || hasTemporaryForm(name, linkPrefix))
        return true;
    return std::any_of(std::begin(olderPrefixes), std::end(olderPrefixes),
                       [name](std::string_view prefix) { return hasTemporaryForm(name, prefix); });
}

int removeStaleTemporaries(int folderFd) {
    const int listFd = ::openat(folderFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listFd < 0)
        return 0;
    DIR* dir = ::fdopendir(listFd);
    if (!dir) {
        ::close(listFd);
        return 0;
    }
    std::vector<std::string> candidates;
    while (const dirent* d = ::readdir(dir)) {
        if (isTemporaryName(d->d_name))
            candidates.emplace_back(d->d_name);
    }
    ::closedir(dir);

    int removed = 0;
    const time_t now = ::time(nullptr);
    for (const std::string& name : candidates) {
        struct stat info {};
        if (::fstatat(folderFd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 || info.st_uid != ::geteuid())
            continue;
        if (S_ISLNK(info.st_mode)) {
            if (name.starts_with(linkPrefix) && now - info.st_mtim.tv_sec > staleLinkSeconds &&
                ::unlinkat(folderFd, name.c_str(), 0) == 0)
                ++removed;
            continue;
        }
        if (!S_ISREG(info.st_mode) || (info.st_mode & 07777) != temporaryMode)
            continue;
        const FileHandle file(
            ::openat(folderFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        struct stat opened {};
        // A writer that still lives holds its lock; the one that was killed does not.
        if (!file || ::flock(file.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(file.get(), &opened) != 0 ||
            opened.st_ino != info.st_ino || opened.st_dev != info.st_dev)
            continue;
        if (::unlinkat(folderFd, name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

std::string freeCopyName(int folderFd, const std::string& name) {
    for (unsigned long n = 1;; ++n) {
        std::string candidate = "Copy" + std::to_string(n) + "_" + name;
        struct stat info {};
        if (::fstatat(folderFd, candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            return candidate;
        if (errno == ENAMETOOLONG)
            return candidate; // writing under it fails and says why
    }
}

NewFile::~NewFile() {
    file_.reset();
    if (!temporary_.empty())
        ::unlinkat(folderFd_, temporary_.c_str(), 0);
}

int NewFile::create(int folderFd, bool unnamed) {
    folderFd_ = folderFd;
    // An unnamed file: nothing of it can be seen, and nothing stays when the
    // program is killed.
    if (unnamed) {
        file_.reset(::openat(folderFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (file_)
            return 0;
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            return errno;
    }
    // A file system without unnamed files: a temporary name.
    file_.reset(createTemporary(folderFd, temporary_));
    if (!file_) {
        temporary_.clear();
        return errno;
    }
    return 0;
}

int NewFile::place(const std::string& name, bool replace) {
    if (!replace) {
        if (temporary_.empty())
            return linkUnnamed(file_.get(), folderFd_, name);
        if (::renameat2(folderFd_, temporary_.c_str(), folderFd_, name.c_str(), RENAME_NOREPLACE) == 0) {
            temporary_.clear();
            return 0;
        }
        if (errno != EINVAL && errno != ENOSYS)
            return errno;
        // No rename without replace on this file system: a hard link keeps the
        // name that appeared meanwhile; the temporary name goes with this object.
        return ::linkat(folderFd_, temporary_.c_str(), folderFd_, name.c_str(), 0) == 0 ? 0 : errno;
    }

    // The new version is on the disk before the old one goes.
    if (::fsync(file_.get()) != 0)
        return errno;
    struct stat existing {};
    if (::fstatat(folderFd_, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode))
        return EISDIR;
    if (temporary_.empty()) {
        for (int attempt = 0;; ++attempt) {
            const std::string candidate = randomName(filePrefix);
            const int err = linkUnnamed(file_.get(), folderFd_, candidate);
            if (err == 0) {
                temporary_ = candidate;
                break;
            }
            if (err != EEXIST || attempt == 100)
                return err;
        }
    }
    if (::renameat(folderFd_, temporary_.c_str(), folderFd_, name.c_str()) != 0)
        return errno;
    temporary_.clear();
    return ::fsync(folderFd_) == 0 ? 0 : errno;
}

namespace {

// Buffer of the read/write fallback; it moves a chunk in several passes.
constexpr std::size_t fallbackBufferSize = 1024 * 1024;
// Write-behind: the writes of up to this many bytes may be under way at once.
constexpr std::int64_t writeBehindWindow = 16 * copyChunkSize;
// A source read once lets its cache go in steps of this many bytes.
constexpr std::int64_t dropStep = 8 * copyChunkSize;

// File systems that cannot copy between themselves in the kernel (or not at all)
// answer copy_file_range with one of these; the copy then goes on with read/write.
bool rangeCopyUnsupported(int err) {
    return err == EXDEV || err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == EBADF ||
           err == ETXTBSY;
}

// Where the bytes that pass through memory go as well.
struct Consumer {
    void (*consume)(const char* data, std::size_t size, void* context) = nullptr;
    void* context = nullptr;
    void operator()(const char* data, std::size_t size) const {
        if (consume)
            consume(data, size, context);
    }
    // A hole passed: as many zeros.
    void zeros(std::int64_t count) const {
        static const char zero[64 * 1024] = {};
        for (; consume && count > 0; count -= static_cast<std::int64_t>(sizeof zero))
            consume(zero, static_cast<std::size_t>(std::min<std::int64_t>(count, sizeof zero)), context);
    }
};

// The read/write fallback's buffer: one per copying thread, kept for its life.
// A buffer made for every file would cost more than copying a small file: a
// fresh megabyte is mapped, cleared and unmapped each time.
char* fallbackBuffer() {
    thread_local const std::unique_ptr<char[]> buffer(new char[fallbackBufferSize]);
    return buffer.get();
}

// Copies count bytes at inOffset of in to outOffset of out with pread and pwrite.
// Returns 0 or an errno value; EIO when the source ends first.
int readWriteRange(int in, off_t inOffset, int out, off_t outOffset, std::size_t count,
                   const Consumer& consumer) {
    char* const buffer = fallbackBuffer();
    while (count > 0) {
        const ssize_t got = ::pread(in, buffer, std::min(count, fallbackBufferSize), inOffset);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (got == 0)
            return EIO;
        consumer(buffer, static_cast<std::size_t>(got));
        for (ssize_t written = 0; written < got;) {
            const ssize_t n =
                ::pwrite(out, buffer + written, static_cast<std::size_t>(got - written), outOffset + written);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                return errno;
            }
            written += n;
        }
        inOffset += got;
        outOffset += got;
        count -= static_cast<std::size_t>(got);
    }
    return 0;
}

// A pipe of the copying thread for splice, kept for its life, made anew
// after a failure leaves bytes in it.
struct SplicePipe {
    FileHandle readEnd, writeEnd;
    // False where no pipe can be had.
    bool open() {
        if (readEnd)
            return true;
        int fd[2];
        if (::pipe2(fd, O_CLOEXEC) != 0)
            return false;
        readEnd.reset(fd[0]);
        writeEnd.reset(fd[1]);
        // A larger pipe moves a chunk in fewer calls; the default serves too.
        ::fcntl(fd[0], F_SETPIPE_SZ, int(fallbackBufferSize));
        return true;
    }
    void close() {
        readEnd.reset();
        writeEnd.reset();
    }
};

// Copies count bytes through a pipe in the kernel (splice), so that they never
// pass through this process: the way from a disc served through FUSE, which
// cannot copy_file_range to another file system. The offsets and count move
// on by what was written. Returns 0 or an errno value, EIO when the source
// ends first; an error rangeCopyUnsupported names where either side cannot
// splice, and the caller goes on another way from where this one stopped.
int spliceRange(int in, off_t& inOffset, int out, off_t& outOffset, std::size_t& count) {
    thread_local SplicePipe pipe;
    if (!pipe.open())
        return ENOSYS;
    while (count > 0) {
        loff_t from = inOffset;
        const ssize_t got = ::splice(in, &from, pipe.writeEnd.get(), nullptr,
                                     std::min(count, fallbackBufferSize), SPLICE_F_MOVE);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? EIO : errno;
        for (ssize_t moved = 0; moved < got;) {
            loff_t to = outOffset;
            const ssize_t n = ::splice(pipe.readEnd.get(), nullptr, out, &to,
                                       static_cast<std::size_t>(got - moved), SPLICE_F_MOVE);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                const int err = n == 0 ? EIO : errno;
                pipe.close(); // the bytes read but not written go with it
                return err;
            }
            moved += n;
            inOffset += n;
            outOffset += n;
            count -= static_cast<std::size_t>(n);
        }
    }
    return 0;
}

// Copies count bytes, in the kernel where the file systems allow it.
int copyRange(int in, off_t inOffset, int out, off_t outOffset, std::size_t count, bool& useRangeCopy,
              const Consumer& consumer) {
    while (count > 0 && useRangeCopy) {
        loff_t from = inOffset;
        loff_t to = outOffset;
        const ssize_t n = ::copy_file_range(in, &from, out, &to, count, 0);
        if (n > 0) {
            inOffset += n;
            outOffset += n;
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
    // Bytes the consumer must see pass through memory.
    if (count > 0 && !consumer.consume) {
        const int err = spliceRange(in, inOffset, out, outOffset, count);
        if (!rangeCopyUnsupported(err))
            return err;
    }
    return count > 0 ? readWriteRange(in, inOffset, out, outOffset, count, consumer) : 0;
}

// Copies count bytes from offset from of a file whose bytes lie in the runs
// of image, as copyRange does. EIO where the runs end first.
int copyImageRange(const ImageRuns& image, std::int64_t from, int out, off_t outOffset, std::size_t count,
                   bool& useRangeCopy, const Consumer& consumer) {
    std::int64_t runStart = 0; // the file offset of the run
    for (const auto& [offset, bytes] : image.runs) {
        if (count == 0)
            return 0;
        if (from < runStart + bytes) {
            const std::int64_t inside = from - runStart;
            const std::size_t take = std::size_t(std::min<std::int64_t>(std::int64_t(count), bytes - inside));
            if (const int err =
                    copyRange(image.fd, offset + inside, out, outOffset, take, useRangeCopy, consumer))
                return err;
            from += std::int64_t(take);
            outOffset += off_t(take);
            count -= take;
        }
        runStart += bytes;
    }
    return count == 0 ? 0 : EIO;
}

// The data segments of a source, found with SEEK_DATA and SEEK_HOLE. A file
// whose blocks cover its size has no holes and is one segment without asking;
// a file system that cannot tell holes shows the whole file as one segment.
class DataSegments {
public:
    // fd -1: a file of no holes that is not read through a descriptor.
    DataSegments(int fd, const struct stat& info)
        : fd_(fd), size_(info.st_size), seekable_(fd >= 0 && static_cast<std::int64_t>(info.st_blocks) * 512 <
                                                                 static_cast<std::int64_t>(info.st_size)) {}

    // The first data segment that ends after offset: [start, end), start at or
    // after offset; start and end are size when only a hole follows. 0 or errno.
    int find(std::int64_t offset, std::int64_t& start, std::int64_t& end) {
        start = offset;
        end = size_;
        if (!seekable_)
            return 0;
        const off_t data = ::lseek(fd_, offset, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) {
                // Nothing but a hole up to the end (or the file was cut, which the
                // caller's size check tells).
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
        if (hole >= 0)
            end = std::min<std::int64_t>(hole, size_);
        return 0;
    }

private:
    int fd_;
    std::int64_t size_;
    bool seekable_;
};

bool isCancelled(const std::atomic<std::int32_t>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed) != 0;
}

} // namespace

int copyData(const DataCopy& copy) {
    const std::int64_t total = copy.inInfo.st_size;
    const bool writeBehind = copy.writeBehind && total >= 2 * copyChunkSize;
    DataSegments segments(copy.in, copy.inInfo);
    std::int64_t segmentStart = 0;
    std::int64_t segmentEnd = 0; // the segment found last; none yet
    const Consumer consumer{copy.consume, copy.consumeContext};
    // Bytes the consumer must see cannot move within the kernel.
    bool useRangeCopy = copy.consume == nullptr;
    std::int64_t writeWaited = copy.outOffset; // the bytes before this are written
    std::int64_t dropped = 0;                  // the source's cache before this is let go
    // A large file is read from start to end: the kernel reads further ahead
    // (twice as far on a disc served through FUSE, which reads ahead little).
    if (total >= copyChunkSize && !copy.image)
        ::posix_fadvise(copy.in, 0, 0, POSIX_FADV_SEQUENTIAL);
    // A source from which the kernel could not copy to this destination before
    // (a disc served through FUSE, say) is not asked again for every file.
    thread_local dev_t noRangeCopyFrom = 0;
    const dev_t sourceDevice = copy.image ? copy.image->device : copy.inInfo.st_dev;
    if (useRangeCopy && noRangeCopyFrom != 0 && sourceDevice == noRangeCopyFrom)
        useRangeCopy = false;
    const bool triedRangeCopy = useRangeCopy;
    for (std::int64_t done = 0; done < total;) {
        if (isCancelled(copy.cancel))
            return ECANCELED;
        const std::int64_t chunkEnd = std::min(total, done + copyChunkSize);
        for (std::int64_t at = done; at < chunkEnd;) {
            if (at >= segmentEnd) {
                if (const int err = segments.find(at, segmentStart, segmentEnd))
                    return err;
            }
            if (segmentStart >= chunkEnd) {
                consumer.zeros(chunkEnd - at);
                break; // a hole up to the end of this chunk
            }
            const std::int64_t from = std::max(at, segmentStart);
            const std::int64_t to = std::min(chunkEnd, segmentEnd);
            consumer.zeros(from - at);
            const std::size_t count = static_cast<std::size_t>(to - from);
            if (const int err = copy.image
                                    ? copyImageRange(*copy.image, from, copy.out, copy.outOffset + from,
                                                     count, useRangeCopy, consumer)
                                    : copyRange(copy.in, from, copy.out, copy.outOffset + from, count,
                                                useRangeCopy, consumer))
                return err;
            at = to;
        }
        if (writeBehind) {
            const std::int64_t chunkOut = copy.outOffset + done;
            // A failed write-back fails the copy: once told here, a later flush
            // would not tell it again.
            if (::sync_file_range(copy.out, chunkOut, chunkEnd - done, SYNC_FILE_RANGE_WRITE) != 0)
                return errno;
            const std::int64_t waitUpTo = copy.outOffset + chunkEnd - writeBehindWindow;
            if (copy.boundUnwritten && waitUpTo > writeWaited) {
                if (::sync_file_range(copy.out, writeWaited, waitUpTo - writeWaited,
                                      SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                          SYNC_FILE_RANGE_WAIT_AFTER) != 0)
                    return errno;
                writeWaited = waitUpTo;
            }
        }
        // A disc image served by the reader is held in the kernel's cache
        // twice (the image file's and the served files'): the served files'
        // is let go a chunk behind the copy (the kernel's read-ahead marks
        // lie near it), so that the reads ahead take the same memory again
        // rather than filling more. Each letting go may wait on the caches
        // of every processor: seldom, then.
        if (copy.dropSourceCache && !copy.image && chunkEnd - copyChunkSize - dropped >= dropStep) {
            ::posix_fadvise(copy.in, dropped, chunkEnd - copyChunkSize - dropped, POSIX_FADV_DONTNEED);
            dropped = chunkEnd - copyChunkSize;
        }
        done = chunkEnd;
        if (copy.chunkDone && !copy.chunkDone(done, copy.context))
            return ECANCELED;
    }
    // The rest goes at the end; a small file's few pages are left to the
    // kernel rather than cost a call for every file of a disc of thousands.
    if (copy.dropSourceCache && !copy.image && total >= copyChunkSize)
        ::posix_fadvise(copy.in, dropped, 0, POSIX_FADV_DONTNEED);
    if (triedRangeCopy && !useRangeCopy)
        noRangeCopyFrom = sourceDevice;
    return isCancelled(copy.cancel) ? ECANCELED : 0;
}

bool unchangedSince(const struct stat& now, const struct stat& then) {
    return now.st_size == then.st_size && now.st_mtim.tv_sec == then.st_mtim.tv_sec &&
           now.st_mtim.tv_nsec == then.st_mtim.tv_nsec;
}

bool unchangedSince(int fd, const struct stat& then) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && unchangedSince(now, then);
}

int DestinationFolder::open(const fs::path& base) {
    basePath_ = base;
    claimed_.clear();
    cleaned_.clear();
    base_.reset(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return base_ ? 0 : errno;
}

int DestinationFolder::claim(const std::string& name, bool renameTaken) {
    for (unsigned long n = 0;; ++n) {
        const std::string candidate = n == 0 ? name : name + "(" + std::to_string(n) + ")";
        if (::mkdirat(base_.get(), candidate.c_str(), 0755) == 0) {
            claimed_ = candidate;
            return 0;
        }
        if (errno != EEXIST)
            return errno;
        if (renameTaken)
            continue;
        struct stat info {};
        if (::fstatat(base_.get(), candidate.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        if (!S_ISDIR(info.st_mode))
            return ENOTDIR;
        claimed_ = candidate;
        return 0;
    }
}

fs::path DestinationFolder::path() const {
    return claimed_.empty() ? basePath_ : basePath_ / claimed_;
}

namespace {

// Opens the real folder name in parent, creating it when missing. 0 or errno.
int openChild(int parent, const std::string& name, FileHandle& child) {
    constexpr int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    child.reset(::openat(parent, name.c_str(), flags));
    if (child)
        return 0;
    if (errno != ENOENT)
        return errno == ELOOP ? ENOTDIR : errno; // a link in the way is no folder of ours
    if (::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    child.reset(::openat(parent, name.c_str(), flags));
    return child ? 0 : (errno == ELOOP ? ENOTDIR : errno);
}

} // namespace

int DestinationFolder::openFolder(const fs::path& relative, FileHandle& folder) {
    FileHandle current;
    if (claimed_.empty()) {
        current.reset(::openat(base_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!current)
            return errno;
    } else if (const int err = openChild(base_.get(), claimed_, current)) {
        return err;
    }
    for (const fs::path& segment : relative) {
        const std::string& name = segment.native();
        if (name.empty() || name == "." || name == "/")
            continue;
        if (name == "..")
            return EINVAL; // never above the disc's folder
        FileHandle child;
        if (const int err = openChild(current.get(), name, child))
            return err;
        current.reset(child.release());
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0)
        return errno;
    if (cleaned_.emplace(info.st_dev, info.st_ino).second)
        removeStaleTemporaries(current.get());
    folder.reset(current.release());
    return 0;
}

int DestinationFolder::flush() const {
    return ::syncfs(base_.get()) == 0 ? 0 : errno;
}

} // namespace velmora::platform
