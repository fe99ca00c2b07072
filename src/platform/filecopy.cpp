#include "platform/filecopy.h"

#include "platform/filehandle.h"
#include "platform/sha256.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::platform {

namespace {

bool isCancelled(const std::atomic<std::int32_t>* cancel) {
    return cancel && cancel->load(std::memory_order_relaxed) != 0;
}

// The progress routine as the data copy calls it after each chunk.
struct Progress {
    CopyProgressRoutine routine;
    void* context;
    std::int64_t total;

    // False when the routine asks to stop.
    bool report(std::int64_t transferred, CopyReason reason) {
        if (!routine)
            return true;
        switch (routine(total, transferred, reason, context)) {
        case CopyProgressResult::Continue:
            return true;
        case CopyProgressResult::Quiet:
            routine = nullptr;
            return true;
        case CopyProgressResult::Cancel:
        case CopyProgressResult::Stop:
            break;
        }
        return false;
    }
    static bool chunkDone(std::int64_t done, void* self) {
        auto* progress = static_cast<Progress*>(self);
        return progress->report(done, CopyReason::ChunkFinished);
    }
};

// What is at the destination's name before the copy: nothing (0), a file it
// may replace, or an errno value that stops the copy.
int checkDestination(int folder, const std::string& name, bool failIfExists, bool& exists) {
    struct stat existing {};
    exists = false;
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? 0 : errno;
    exists = true;
    if (failIfExists)
        return EEXIST;
    if (S_ISDIR(existing.st_mode))
        return EISDIR;
    // The mode bits are checked here because root could write to a read-only file anyway.
    if (!S_ISLNK(existing.st_mode) && (existing.st_mode & S_IWUSR) == 0)
        return EACCES;
    return 0;
}

// The folder of a path and the name in it, for the path-based calls.
struct Parent {
    FileHandle folder;
    std::string name;
    int error = 0;
};

Parent parentOf(const std::filesystem::path& path) {
    Parent parent;
    const std::filesystem::path folder = path.parent_path();
    parent.folder.reset(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    parent.error = parent.folder ? 0 : errno;
    parent.name = path.filename().string();
    return parent;
}

// The source of a copy, open (or, from a disc image, only its entry's information).
struct Source {
    FileHandle in;
    struct stat info {};
};

int openSource(int folder, const std::string& name, const ImageSource* image, Source& source) {
    // A file of a disc image whose bytes are taken from the image is not
    // opened through the reader: its entry tells what the copy needs.
    if (image) {
        source.info = image->info;
    } else {
        // O_NONBLOCK keeps a FIFO from blocking the open; it means nothing for a file.
        source.in.reset(::openat(folder, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!source.in)
            return errno;
        if (::fstat(source.in.get(), &source.info) != 0)
            return errno;
    }
    if (S_ISDIR(source.info.st_mode))
        return EISDIR;
    if (!S_ISREG(source.info.st_mode))
        return EINVAL;
    return 0;
}

// Copies the source into a new unnamed file of folder, whole, with its
// permission bits and times: everything of a copy but its name.
// Without fallBack, bytes the image cannot give fail the copy instead of
// being read through the reader.
int fill(Source& source, int sourceFolder, const std::string& sourceName, int folder, NewFile& out,
         Progress& progress, const std::atomic<std::int32_t>* cancel, unsigned flags,
         BackgroundSha256* digest, const ImageSource* image, bool fallBack = true) {
    const struct stat& info = source.info;
    if (const int err = out.create(folder))
        return err;
    if (!progress.report(0, CopyReason::StreamSwitch))
        return ECANCELED;
    if (info.st_size == 0 && !progress.report(0, CopyReason::ChunkFinished))
        return ECANCELED;
    DataCopy copy{.in = source.in.get(),
                  .inInfo = info,
                  .out = out.fd(),
                  .outOffset = 0,
                  .cancel = cancel,
                  .chunkDone = &Progress::chunkDone,
                  .context = &progress,
                  .writeBehind = (flags & CopyWriteBehind) != 0,
                  .boundUnwritten = false,
                  .consume = digest ? &BackgroundSha256::consume : nullptr,
                  .consumeContext = digest,
                  .dropSourceCache = (flags & CopyDropSourceCache) != 0,
                  .image = image ? image->runs : nullptr};
    int copied = copyData(copy);
    if (copied != 0 && copied != ECANCELED && image && fallBack) {
        // The image could not give the bytes: the served file gives them,
        // through the reader that reads around what is damaged.
        source.in.reset(
            ::openat(sourceFolder, sourceName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!source.in)
            return errno;
        if (::ftruncate(out.fd(), 0) != 0)
            return errno;
        if (digest)
            (void)digest->hex(); // what it was given is dropped
        copy.in = source.in.get();
        copy.image = nullptr;
        copied = copyData(copy);
    }
    if (copied != 0)
        return copied;

    // A source cut short inside a hole reads as holes up to the old size: only its
    // size tells. Any other change means the copy holds neither version. (A
    // disc image is looked at once the disc is read.)
    struct stat after {};
    const bool opened = static_cast<bool>(source.in);
    if (opened && ::fstat(source.in.get(), &after) != 0)
        return errno;
    if (opened && after.st_size < info.st_size)
        return EIO;
    if (opened && !unchangedSince(after, info))
        return SourceChanged;
    // Skipped holes at the end of the file are not written: the size makes them.
    // A source whose blocks cover its size has no holes to skip.
    if (static_cast<std::int64_t>(info.st_blocks) * 512 < info.st_size) {
        struct stat written {};
        if (::fstat(out.fd(), &written) != 0)
            return errno;
        if (written.st_size < info.st_size && ::ftruncate(out.fd(), info.st_size) != 0)
            return errno;
    }

    // Permission bits and times are carried over where the file system keeps them;
    // one that cannot (a FAT stick) still receives the data.
    (void)::fchmod(out.fd(),
                   (flags & CopyArchiveOnly) != 0 ? archiveMode(info.st_mode) : info.st_mode & 0777);
    const struct timespec times[2] = {info.st_atim, info.st_mtim};
    (void)::futimens(out.fd(), times);
    return 0;
}

// Gives a whole new file its name in its folder, replacing what is there
// unless failIfExists.
int placeFile(NewFile& out, const std::string& name, bool failIfExists, bool exists) {
    int err = out.place(name, exists);
    if (err == EEXIST && !failIfExists)
        err = out.place(name, true); // appeared meanwhile: this copy replaces it
    return err;
}

} // namespace

int copyFileAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
               const std::string& destinationName, CopyProgressRoutine routine, void* context,
               const std::atomic<std::int32_t>* cancel, unsigned flags, BackgroundSha256* digest,
               const ImageSource* image) {
    if (isCancelled(cancel))
        return ECANCELED;
    Source source;
    if (const int err = openSource(sourceFolder, sourceName, image, source))
        return err;
    const bool failIfExists = (flags & CopyFailIfExists) != 0;
    bool exists = false;
    if (const int err = checkDestination(destinationFolder, destinationName, failIfExists, exists))
        return err;
    NewFile out;
    Progress progress{routine, context, source.info.st_size};
    if (const int err = fill(source, sourceFolder, sourceName, destinationFolder, out, progress, cancel,
                             flags, digest, image))
        return err;
    return placeFile(out, destinationName, failIfExists, exists);
}

int prepareCopyAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
                  const std::atomic<std::int32_t>* cancel, unsigned flags, const ImageSource* image,
                  std::int64_t largest, PreparedCopy& prepared) {
    if (isCancelled(cancel))
        return ECANCELED;
    Source source;
    if (const int err = openSource(sourceFolder, sourceName, image, source))
        return err;
    if (source.info.st_nlink > 1 || source.info.st_size > largest)
        return NotTakenAhead;
    prepared.info = source.info;
    Progress progress{nullptr, nullptr, source.info.st_size};
    return fill(source, sourceFolder, sourceName, destinationFolder, prepared.file, progress, cancel, flags,
                nullptr, image, false);
}

int placeCopyAt(PreparedCopy& prepared, const std::string& destinationName, CopyProgressRoutine routine,
                void* context, const std::atomic<std::int32_t>* cancel, unsigned flags) {
    if (isCancelled(cancel))
        return ECANCELED;
    const bool failIfExists = (flags & CopyFailIfExists) != 0;
    bool exists = false;
    // The bytes are copied already: a name that is taken is told by the
    // placement itself, which never replaces without being asked to.
    if (!failIfExists) {
        if (const int err = checkDestination(prepared.file.folder(), destinationName, false, exists))
            return err;
    }
    if (const int err = placeFile(prepared.file, destinationName, failIfExists, exists))
        return err;
    // The bytes were copied before: the progress learns of them now, as one chunk.
    const std::int64_t size = prepared.info.st_size;
    Progress progress{routine, context, size};
    (void)progress.report(size, CopyReason::ChunkFinished);
    return 0;
}

bool copyFileEx(const std::filesystem::path& source, const std::filesystem::path& destination,
                CopyProgressRoutine progress, void* context, const std::atomic<std::int32_t>* cancel,
                unsigned flags, int* error) {
    // The source is opened by its path, as it is given: only the destination's
    // folder is needed open, for the new file and its name.
    const Parent to = parentOf(destination);
    int err = to.error;
    if (err == 0)
        err =
            copyFileAt(AT_FDCWD, source.string(), to.folder.get(), to.name, progress, context, cancel, flags);
    if (error)
        *error = err;
    return err == 0;
}

namespace {

// The target text of the symbolic link name in folder, of any length. Returns 0
// or an errno value; EINVAL when it is no symbolic link.
int readLinkText(int folder, const std::string& name, std::string& text) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return errno;
    if (!S_ISLNK(info.st_mode))
        return EINVAL;
    // st_size is the text's length on most file systems, 0 on some.
    std::size_t size = info.st_size > 0 ? static_cast<std::size_t>(info.st_size) + 1 : 256;
    for (;;) {
        text.resize(size);
        const ssize_t n = ::readlinkat(folder, name.c_str(), text.data(), size);
        if (n < 0)
            return errno;
        if (static_cast<std::size_t>(n) < size) {
            text.resize(static_cast<std::size_t>(n));
            return 0;
        }
        size *= 2; // the text may have been cut: read again with more room
    }
}

int placeLink(const std::string& text, int folder, const std::string& name, bool failIfExists) {
    if (::symlinkat(text.c_str(), folder, name.c_str()) == 0)
        return 0;
    if (errno != EEXIST || failIfExists)
        return errno;
    struct stat existing {};
    if (::fstatat(folder, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(existing.st_mode))
        return EISDIR;

    // The old entry is replaced in one step: the new link is made beside it under
    // a temporary name and renamed over it.
    std::string temporary;
    for (int attempt = 0;; ++attempt) {
        temporary = temporaryLinkName();
        if (::symlinkat(text.c_str(), folder, temporary.c_str()) == 0)
            break;
        if (errno != EEXIST || attempt == 100)
            return errno;
    }
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) {
        const int err = errno;
        ::unlinkat(folder, temporary.c_str(), 0);
        return err;
    }
    return 0;
}

} // namespace

int copyLinkAt(int sourceFolder, const std::string& sourceName, int destinationFolder,
               const std::string& destinationName, unsigned flags) {
    std::string text;
    if (const int err = readLinkText(sourceFolder, sourceName, text))
        return err;
    return placeLink(text, destinationFolder, destinationName, (flags & CopyFailIfExists) != 0);
}

bool copyLink(const std::filesystem::path& source, const std::filesystem::path& destination, unsigned flags,
              int* error) {
    const Parent from = parentOf(source);
    const Parent to = parentOf(destination);
    int err = from.error ? from.error : to.error;
    if (err == 0)
        err = copyLinkAt(from.folder.get(), from.name, to.folder.get(), to.name, flags);
    if (error)
        *error = err;
    return err == 0;
}

mode_t processUmask() {
    // Read where the kernel shows it: umask() itself would change it for a
    // moment under the other threads' feet.
    static const mode_t mask = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line))
            if (line.starts_with("Umask:"))
                return mode_t(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
        return mode_t(022);
    }();
    return mask;
}

mode_t archiveMode(mode_t sourceMode) {
    // The read-only attribute cleared: the owner may write (and enter a folder).
    const mode_t owner = S_ISDIR(sourceMode) ? S_IRWXU : S_IRUSR | S_IWUSR;
    return ((sourceMode & 0777) | owner) & ~processUmask();
}

bool setArchiveOnlyAt(int folder, const std::string& name, mode_t sourceMode) {
    struct stat info {};
    if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    // A link has no mode of its own; chmod would change its target's.
    if (S_ISLNK(info.st_mode))
        return true;
    const mode_t mode = sourceMode != 0         ? archiveMode((sourceMode & 0777) | (info.st_mode & S_IFMT))
                        : S_ISDIR(info.st_mode) ? 0755
                                                : 0644;
    if (::fchmodat(folder, name.c_str(), mode, AT_SYMLINK_NOFOLLOW) == 0)
        return true;
    // EOPNOTSUPP: the entry has become a link since, or (without /proc) this system
    // cannot change a mode without following links. Look again.
    if (errno != EOPNOTSUPP || ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISLNK(info.st_mode))
        return true;
    return ::fchmodat(folder, name.c_str(), mode, 0) == 0;
}

bool setArchiveOnly(const std::filesystem::path& path) {
    const Parent parent = parentOf(path);
    return parent.error == 0 && setArchiveOnlyAt(parent.folder.get(), parent.name);
}

} // namespace velmora::platform
