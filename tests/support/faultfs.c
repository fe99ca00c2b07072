// velmora-faultfs: a read-only FUSE mirror of a folder in which chosen files
// stop reading at a chosen offset, as a scratched disc does. The restore tests
// use it to meet real read errors through the kernel instead of mocks.
//
//   velmora-faultfs BACKING MOUNTPOINT [--fail RELPATH:OFFSET]... [--rate BYTES_PER_SECOND]
//                   [--bad START-END]... [--bad-delay MS] [--seek-ms MS] [--log FILE]
//                   [--trace FILE]
//
// A read of a failing file returns its data before OFFSET as usual; a read that
// spans OFFSET returns only the bytes before it, and a read at or beyond OFFSET
// fails with EIO. With --rate every read of file data takes as long as that
// many bytes a second allow, as a slow drive does. With --bad, a read of any
// file that touches bytes START to END-1 fails with EIO as a whole, as a
// drive's read command over a bad sector does, after --bad-delay milliseconds
// (the drive's time-out); --log appends "OFFSET SIZE" for each such read to
// FILE. With --seek-ms every read that does not start where the previous one
// ended costs that many milliseconds more, as a drive's jump does. --trace
// appends "OFFSET SIZE" for every read of file data to FILE, so that a test
// can tell the order in which a disc was read. Symbolic links show as links
// (never followed by the file system itself). Runs in the foreground on one thread until it is unmounted or
// gets SIGTERM, SIGINT or SIGHUP, and then unmounts itself.
//
// Exit status: 0 after an unmount or a signal, 1 when the mount fails, 2 on
// wrong usage (bad arguments, a missing backing folder or mount point).
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>
#include <fuse_lowlevel.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

enum { exitMountFailed = 1, exitUsage = 2 };

struct fault {
    char* path;   // relative to the backing folder, without "./", "//" or a leading "/"
    off_t offset; // first byte that cannot be read
};

// An open file: the backing file and where its reads start to fail (-1: never).
// Open files are listed, so that those still open when we stop are closed too.
struct handle {
    int fd;
    off_t failAt;
    struct handle* prev;
    struct handle* next;
};

static int backingFd = -1;
static struct fault* faults;
static size_t faultCount;
static struct handle* openHandles;
static uint64_t bytesPerSecond; // 0: reads as fast as the backing folder allows

// Byte ranges of every file that cannot be read, and what reading them costs.
struct badRange {
    off_t start, end;
};
static struct badRange* badRanges;
static size_t badCount;
static uint64_t badDelayMs;
static uint64_t seekMs;
static off_t nextOffset = -1; // where the previous read ended
static FILE* badLog;
static FILE* traceLog;

static const char* program = "velmora-faultfs";

static void usage(FILE* out) {
    fprintf(out,
            "usage: %s BACKING MOUNTPOINT [--fail RELPATH:OFFSET]... [--rate BYTES_PER_SECOND]\n"
            "       [--bad START-END]... [--bad-delay MS] [--seek-ms MS] [--log FILE] [--trace FILE]\n"
            "Mounts a read-only mirror of the folder BACKING on MOUNTPOINT. Reads of the file\n"
            "RELPATH (relative to BACKING) at or beyond byte OFFSET fail with EIO; a read that\n"
            "spans OFFSET returns the bytes before it. Runs until unmounted or stopped with\n"
            "SIGTERM or SIGINT, and then unmounts. --rate slows every read down to that many\n"
            "bytes a second. --bad makes every read that touches bytes START to END-1 of any\n"
            "file fail, after --bad-delay milliseconds, each logged to --log. --seek-ms charges\n"
            "that many milliseconds for every read that does not follow the one before.\n"
            "--trace logs every read of file data to FILE as OFFSET SIZE.\n",
            program);
}

__attribute__((format(printf, 1, 2))) static int usageError(const char* format, ...) {
    fprintf(stderr, "%s: ", program);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
    usage(stderr);
    return exitUsage;
}

// The path FUSE hands over ("/a/b", "/" for the root) relative to the backing folder.
static const char* relative(const char* path) {
    while (*path == '/')
        ++path;
    return *path ? path : ".";
}

// Rewrites a relative path as FUSE names it: no leading "/", no "." components, no
// empty components. Fails (returns 0) on "..", which would leave the mirror, and on
// a path that names the root itself.
static int normalize(char* path) {
    char* out = path;
    const char* in = path;
    while (*in) {
        while (*in == '/')
            ++in;
        const char* end = strchrnul(in, '/');
        const size_t length = (size_t)(end - in);
        if (length == 2 && in[0] == '.' && in[1] == '.')
            return 0;
        if (length > 0 && !(length == 1 && in[0] == '.')) {
            if (out != path)
                *out++ = '/';
            memmove(out, in, length);
            out += length;
        }
        in = end;
    }
    *out = '\0';
    return out != path;
}

// Parses "START-END".
static int addBadRange(const char* text) {
    char* end = NULL;
    errno = 0;
    const unsigned long long start = strtoull(text, &end, 10);
    if (errno != 0 || *end != '-')
        return usageError("--bad wants START-END, got \"%s\"", text);
    const unsigned long long stop = strtoull(end + 1, &end, 10);
    if (errno != 0 || *end != '\0' || stop <= start || stop > (unsigned long long)INT64_MAX)
        return usageError("--bad wants START-END with START < END, got \"%s\"", text);
    struct badRange* grown = realloc(badRanges, (badCount + 1) * sizeof *badRanges);
    if (!grown) {
        fprintf(stderr, "%s: out of memory\n", program);
        return exitMountFailed;
    }
    badRanges = grown;
    badRanges[badCount].start = (off_t)start;
    badRanges[badCount].end = (off_t)stop;
    ++badCount;
    return 0;
}

static void pauseMs(uint64_t ms) {
    struct timespec pause = {(time_t)(ms / 1000u), (long)(ms % 1000u) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Parses "RELPATH:OFFSET" (the last ':' separates them, so RELPATH may hold ':').
static int addFault(const char* text) {
    const char* colon = strrchr(text, ':');
    if (!colon)
        return usageError("--fail wants RELPATH:OFFSET, got \"%s\"", text);
    const char* number = colon + 1;
    if (*number < '0' || *number > '9')
        return usageError("the offset in \"%s\" is not a decimal number", text);
    errno = 0;
    char* end = NULL;
    const unsigned long long offset = strtoull(number, &end, 10);
    if (*end != '\0')
        return usageError("the offset in \"%s\" is not a decimal number", text);
    if (errno == ERANGE || offset > (unsigned long long)INT64_MAX)
        return usageError("the offset in \"%s\" is too large", text);
    char* path = strndup(text, (size_t)(colon - text));
    if (!path) {
        fprintf(stderr, "%s: out of memory\n", program);
        return exitMountFailed;
    }
    if (!normalize(path)) {
        free(path);
        return usageError("\"%s\" does not name a file inside the backing folder", text);
    }
    // The same file named twice fails from the earlier offset.
    for (size_t i = 0; i < faultCount; ++i) {
        if (strcmp(faults[i].path, path) == 0) {
            if ((off_t)offset < faults[i].offset)
                faults[i].offset = (off_t)offset;
            free(path);
            return 0;
        }
    }
    struct fault* grown = realloc(faults, (faultCount + 1) * sizeof *faults);
    if (!grown) {
        free(path);
        fprintf(stderr, "%s: out of memory\n", program);
        return exitMountFailed;
    }
    faults = grown;
    faults[faultCount].path = path;
    faults[faultCount].offset = (off_t)offset;
    ++faultCount;
    return 0;
}

static void freeFaults(void) {
    for (size_t i = 0; i < faultCount; ++i)
        free(faults[i].path);
    free(faults);
    faults = NULL;
    faultCount = 0;
    free(badRanges);
    badRanges = NULL;
    badCount = 0;
    if (badLog)
        fclose(badLog);
    badLog = NULL;
    if (traceLog)
        fclose(traceLog);
    traceLog = NULL;
}

static off_t failOffset(const char* relativePath) {
    for (size_t i = 0; i < faultCount; ++i) {
        if (strcmp(faults[i].path, relativePath) == 0)
            return faults[i].offset;
    }
    return -1;
}

static void* fsInit(struct fuse_conn_info* conn, struct fuse_config* config) {
    (void)conn;
    config->use_ino = 1;
    // Every read reaches us with the caller's own offset and size: no page cache
    // and no read-ahead that would turn a short read into a shorter file.
    config->direct_io = 1;
    config->kernel_cache = 0;
    // The backing tree may change under a running mount; never answer from stale
    // names or attributes.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    return NULL;
}

static int fsGetattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    int res;
    if (fi && fi->fh)
        res = fstat(((struct handle*)(uintptr_t)fi->fh)->fd, st);
    else
        res = fstatat(backingFd, relative(path), st, AT_SYMLINK_NOFOLLOW);
    return res == 0 ? 0 : -errno;
}

static int fsReadlink(const char* path, char* buffer, size_t size) {
    if (size == 0)
        return -EINVAL;
    const ssize_t length = readlinkat(backingFd, relative(path), buffer, size - 1);
    if (length < 0)
        return -errno;
    buffer[length] = '\0';
    return 0;
}

static int fsReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t offset,
                     struct fuse_file_info* fi, enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    const int fd = openat(backingFd, relative(path), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        const int err = errno;
        close(fd);
        return -err;
    }
    // Offset 0 for every entry: the FUSE library takes the whole listing at once.
    int res = 0;
    for (;;) {
        errno = 0;
        const struct dirent* entry = readdir(dir);
        if (!entry) {
            res = -errno;
            break;
        }
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = DTTOIF(entry->d_type);
        if (fill(buffer, entry->d_name, &st, 0, 0))
            break;
    }
    closedir(dir);
    return res;
}

static int fsOpen(const char* path, struct fuse_file_info* fi) {
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    const char* name = relative(path);
    // O_NONBLOCK: a FIFO put in place after the lookup must not stall the only thread.
    const int fd = openat(backingFd, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    struct stat st;
    int err = 0;
    if (fstat(fd, &st) != 0)
        err = errno;
    else if (!S_ISREG(st.st_mode))
        err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    else if (fcntl(fd, F_SETFL, 0) != 0)
        err = errno;
    if (err) {
        close(fd);
        return -err;
    }
    struct handle* h = malloc(sizeof *h);
    if (!h) {
        close(fd);
        return -ENOMEM;
    }
    h->fd = fd;
    h->failAt = failOffset(name);
    h->prev = NULL;
    h->next = openHandles;
    if (openHandles)
        openHandles->prev = h;
    openHandles = h;
    fi->fh = (uint64_t)(uintptr_t)h;
    return 0;
}

static int fsRead(const char* path, char* buffer, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    const struct handle* h = (const struct handle*)(uintptr_t)fi->fh;
    if (offset < 0)
        return -EINVAL;
    if (size > INT_MAX)
        size = INT_MAX;
    if (traceLog) {
        fprintf(traceLog, "%lld %zu\n", (long long)offset, size);
        fflush(traceLog);
    }
    if (seekMs > 0 && offset != nextOffset)
        pauseMs(seekMs);
    nextOffset = offset + (off_t)size;
    for (size_t i = 0; i < badCount; ++i) {
        if (offset < badRanges[i].end && offset + (off_t)size > badRanges[i].start) {
            if (badLog) {
                fprintf(badLog, "%lld %zu\n", (long long)offset, size);
                fflush(badLog);
            }
            pauseMs(badDelayMs);
            return -EIO;
        }
    }
    if (h->failAt >= 0) {
        if (offset >= h->failAt)
            return -EIO;
        if ((uint64_t)(h->failAt - offset) < size)
            size = (size_t)(h->failAt - offset);
    }
    if (bytesPerSecond > 0 && size > 0) {
        const uint64_t nanoseconds = (uint64_t)size * 1000000000u / bytesPerSecond;
        struct timespec pause = {(time_t)(nanoseconds / 1000000000u), (long)(nanoseconds % 1000000000u)};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
        }
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t got = pread(h->fd, buffer + done, size - done, offset + (off_t)done);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            if (done == 0)
                return -errno;
            break;
        }
        if (got == 0)
            break;
        done += (size_t)got;
    }
    return (int)done;
}

static void closeHandle(struct handle* h) {
    if (h->prev)
        h->prev->next = h->next;
    else
        openHandles = h->next;
    if (h->next)
        h->next->prev = h->prev;
    close(h->fd);
    free(h);
}

static int fsRelease(const char* path, struct fuse_file_info* fi) {
    (void)path;
    struct handle* h = (struct handle*)(uintptr_t)fi->fh;
    if (h) {
        closeHandle(h);
        fi->fh = 0;
    }
    return 0;
}

static int fsStatfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(backingFd, st) == 0 ? 0 : -errno;
}

static const struct fuse_operations operations = {
    .getattr = fsGetattr,
    .readlink = fsReadlink,
    .open = fsOpen,
    .read = fsRead,
    .statfs = fsStatfs,
    .release = fsRelease,
    .readdir = fsReaddir,
    .init = fsInit,
};

// The signal that asked us to stop (0 while none did).
static volatile sig_atomic_t stopSignal = 0;

static void onStopSignal(int sig) {
    stopSignal = sig;
}

// The signals that stop us are taken by our handler even when our parent left
// them blocked or ignored, and are then kept blocked: the loop lets them in only
// while it waits for the kernel (ppoll), so that none is lost between the check
// and the wait. *waiting receives the mask to wait with.
static void takeStopSignals(sigset_t* waiting) {
    sigset_t set;
    sigemptyset(&set);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = onStopSignal; // no SA_RESTART: the wait ends at once
    sigemptyset(&action.sa_mask);
    const int stops[] = {SIGTERM, SIGINT, SIGHUP};
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i) {
        sigaction(stops[i], &action, NULL);
        sigaddset(&set, stops[i]);
    }
    sigprocmask(SIG_BLOCK, &set, waiting);
    for (size_t i = 0; i < sizeof stops / sizeof stops[0]; ++i)
        sigdelset(waiting, stops[i]);
}

// How long the kernel's queue must stay empty after a stop signal before we
// unmount.
enum { drainQuietMs = 20 };

// Serves the kernel's requests until the folder is unmounted (0) or a stop
// signal came (0), or the connection failed (exitMountFailed).
//
// A stop does not end the session at once: the kernel sends the release of a
// file or folder closed just before the signal on its own, after close()
// returned, and the FUSE library frees its handle of a folder only when that
// release is served (a folder still open when the session ends stays
// allocated). So requests already queued are served first, until the queue
// stays empty for drainQuietMs; only then does the caller unmount.
static int serveUntilStopped(struct fuse_session* session) {
    sigset_t waiting;
    takeStopSignals(&waiting);
    const int fd = fuse_session_fd(session);
    // A request can be withdrawn between poll and read (an interrupted one):
    // the read must then return rather than wait with the signals blocked.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    struct fuse_buf buffer;
    memset(&buffer, 0, sizeof buffer);
    int status = 0;
    while (!fuse_session_exited(session)) {
        struct pollfd ready = {.fd = fd, .events = POLLIN, .revents = 0};
        struct timespec quiet = {.tv_sec = 0, .tv_nsec = drainQuietMs * 1000000L};
        const int n = ppoll(&ready, 1, stopSignal ? &quiet : NULL, &waiting);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            status = exitMountFailed;
            break;
        }
        if (n == 0)
            break; // stopping, and nothing more is queued
        const int got = fuse_session_receive_buf(session, &buffer);
        if (got == -EINTR || got == -EAGAIN)
            continue;
        if (got < 0)
            status = exitMountFailed;
        if (got <= 0)
            break; // 0: unmounted by someone else
        fuse_session_process_buf(session, &buffer);
    }
    free(buffer.mem);
    return status;
}

static int run(const char* backing, const char* mountPoint) {
    char* backingPath = realpath(backing, NULL);
    if (!backingPath) {
        fprintf(stderr, "%s: backing folder %s: %s\n", program, backing, strerror(errno));
        return exitUsage;
    }
    char* mountPath = realpath(mountPoint, NULL);
    if (!mountPath) {
        fprintf(stderr, "%s: mount point %s: %s\n", program, mountPoint, strerror(errno));
        free(backingPath);
        return exitUsage;
    }
    int status = exitUsage;
    struct stat st;
    const size_t backingLength = strlen(backingPath);
    if (stat(mountPath, &st) != 0 || !S_ISDIR(st.st_mode)) {
        fprintf(stderr, "%s: mount point %s is not a folder\n", program, mountPoint);
    } else if (strncmp(mountPath, backingPath, backingLength) == 0 &&
               (mountPath[backingLength] == '\0' || mountPath[backingLength] == '/' ||
                strcmp(backingPath, "/") == 0)) {
        // Our own lookups in the backing folder would walk into the mount and wait
        // for the one thread that is busy answering them.
        fprintf(stderr, "%s: the mount point %s lies inside the backing folder %s\n", program, mountPoint,
                backing);
    } else if ((backingFd = open(backingPath, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) < 0) {
        fprintf(stderr, "%s: backing folder %s: %s\n", program, backing, strerror(errno));
    } else {
        status = exitMountFailed;
        char* arguments[] = {
            (char*)program,
            "-o",
            "ro,default_permissions,fsname=velmora-faultfs,subtype=velmora-faultfs",
            NULL,
        };
        struct fuse_args args = FUSE_ARGS_INIT(3, arguments);
        struct fuse* fuse = fuse_new(&args, &operations, sizeof operations, NULL);
        if (fuse) {
            if (fuse_mount(fuse, mountPath) == 0) {
                status = serveUntilStopped(fuse_get_session(fuse));
                fuse_unmount(fuse);
            }
            fuse_destroy(fuse);
            // Files still open when the mount went away get no release.
            while (openHandles)
                closeHandle(openHandles);
        }
        fuse_opt_free_args(&args);
        close(backingFd);
        backingFd = -1;
    }
    free(mountPath);
    free(backingPath);
    return status;
}

int main(int argc, char** argv) {
    const char* positional[2] = {NULL, NULL};
    int positionalCount = 0;
    int status = 0;
    for (int i = 1; i < argc && status == 0; ++i) {
        const char* arg = argv[i];
        if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
            usage(stdout);
            freeFaults();
            return 0;
        }
        if (strcmp(arg, "--fail") == 0) {
            if (i + 1 >= argc)
                status = usageError("%s wants RELPATH:OFFSET", arg);
            else
                status = addFault(argv[++i]);
        } else if (strncmp(arg, "--fail=", 7) == 0) {
            status = addFault(arg + 7);
        } else if (strcmp(arg, "--bad") == 0) {
            status = i + 1 < argc ? addBadRange(argv[++i]) : usageError("%s wants START-END", arg);
        } else if (strcmp(arg, "--bad-delay") == 0 || strcmp(arg, "--seek-ms") == 0) {
            char* end = NULL;
            errno = 0;
            const uint64_t ms = i + 1 < argc ? strtoull(argv[++i], &end, 10) : 0;
            if (!end || errno != 0 || *end != '\0')
                status = usageError("%s wants a number of milliseconds", arg);
            else if (arg[2] == 'b')
                badDelayMs = ms;
            else
                seekMs = ms;
        } else if (strcmp(arg, "--log") == 0) {
            badLog = i + 1 < argc ? fopen(argv[++i], "a") : NULL;
            if (!badLog)
                status = usageError("%s wants a file it can write", arg);
        } else if (strcmp(arg, "--trace") == 0) {
            traceLog = i + 1 < argc ? fopen(argv[++i], "a") : NULL;
            if (!traceLog)
                status = usageError("%s wants a file it can write", arg);
        } else if (strcmp(arg, "--rate") == 0) {
            char* end = NULL;
            errno = 0;
            bytesPerSecond = i + 1 < argc ? strtoull(argv[++i], &end, 10) : 0;
            if (bytesPerSecond == 0 || errno != 0 || *end != '\0')
                status = usageError("%s wants a number of bytes a second from 1 up", arg);
        } else if (strcmp(arg, "--") == 0) {
            for (++i; i < argc && status == 0; ++i) {
                if (positionalCount == 2)
                    status = usageError("unexpected argument \"%s\"", argv[i]);
                else
                    positional[positionalCount++] = argv[i];
            }
        } else if (arg[0] == '-' && arg[1] != '\0') {
            status = usageError("unknown option \"%s\"", arg);
        } else if (positionalCount == 2) {
            status = usageError("unexpected argument \"%s\"", arg);
        } else {
            positional[positionalCount++] = arg;
        }
    }
    if (status == 0 && positionalCount < 2)
        status = usageError("%s", positionalCount == 0 ? "BACKING and MOUNTPOINT are missing"
                                                       : "MOUNTPOINT is missing");
    if (status == 0 && (positional[0][0] == '\0' || positional[1][0] == '\0'))
        status = usageError("%s", "BACKING and MOUNTPOINT must not be empty");
    if (status == 0)
        status = run(positional[0], positional[1]);
    freeFaults();
    return status;
}
