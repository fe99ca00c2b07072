// Reading the disc's index database. The file is read into memory here and its
// header checked before anything parses it, so that an empty or garbage file is
// refused at once. The table is then read by libmdb (mdbtools) in a process of
// its own, velmora-indexreader from the program folder, which gets the bytes on
// its standard input: libmdb follows the page pointers of a file without
// checking them, and a single bad byte on a disc can crash it. In that process
// a crash costs no more than an "unreadable" answer, libmdb's messages stay out
// of our output, and the database library never opens, locks or writes the file.
#include "restore/discindex.h"

#include "platform/paths.h"
#include "restore/indexreaderprotocol.h"
#include "restore/indexrows.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

extern char** environ;

namespace velmora::restore {

namespace fs = std::filesystem;

namespace {

using namespace indexreader;

constexpr char indexSuffix[] = ".mdkb";

// Jet files are at most 2 GB.
constexpr off_t largestDatabase = off_t{1} << 31;

// The reader has sent nothing for this long: it is going round in the file.
constexpr int readerSilenceMs = 60'000;

QString text(const fs::path& path) {
    return QString::fromStdString(path.string());
}

QString systemError(int error) {
    return QString::fromLocal8Bit(std::strerror(error));
}

struct Fd {
    int fd = -1;
    explicit Fd(int fd) : fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

bool writeAll(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The whole file, read with plain read(2).
bool readWhole(const fs::path& database, std::vector<char>& bytes, QString& reason) {
    // Non-blocking, so that a FIFO put in its place cannot hold us up.
    const Fd file(::open(database.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat status {};
    if (file.fd < 0 || ::fstat(file.fd, &status) != 0) {
        reason = QStringLiteral("cannot open %1: %2").arg(text(database), systemError(errno));
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        reason = QStringLiteral("%1 is not a plain file").arg(text(database));
        return false;
    }
    if (status.st_size == 0) {
        reason = QStringLiteral("%1 is empty, not a database").arg(text(database));
        return false;
    }
    if (status.st_size > largestDatabase) {
        reason = QStringLiteral("%1 is larger than an Access database can be").arg(text(database));
        return false;
    }
    try {
        bytes.resize(static_cast<std::size_t>(status.st_size));
    } catch (const std::bad_alloc&) {
        reason = QStringLiteral("%1 is too large to be read into memory").arg(text(database));
        return false;
    }
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::read(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            reason = QStringLiteral("cannot read %1: %2")
                         .arg(text(database), n < 0 ? systemError(errno)
                                                    : QStringLiteral("it became shorter while it was read"));
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The header of page 0: a Jet 3 (Access 97) or Jet 4 (Access 2000-2003)
// database, of whole pages, up to the system catalog at least.
bool checkHeader(const fs::path& database, const std::vector<char>& bytes, QString& reason) {
    static constexpr char magic[] = "\x00\x01\x00\x00Standard Jet DB";
    static constexpr char aceMagic[] = "\x00\x01\x00\x00Standard ACE DB";
    constexpr std::size_t magicSize = sizeof magic; // with the NUL that ends the name
    constexpr std::size_t versionOffset = 0x14;
    constexpr unsigned char jet3 = 0, jet4 = 1;
    constexpr std::size_t catalogPage = 2;
    if (bytes.size() > versionOffset && std::memcmp(bytes.data(), aceMagic, magicSize) == 0) {
        reason = QStringLiteral("%1 is an Access 2007 or later database, not a Jet 4 (Access 2000) database")
                     .arg(text(database));
        return false;
    }
    if (bytes.size() <= versionOffset || std::memcmp(bytes.data(), magic, magicSize) != 0) {
        reason = QStringLiteral("%1 is not an Access database").arg(text(database));
        return false;
    }
    const auto version = static_cast<unsigned char>(bytes[versionOffset]);
    if (version != jet3 && version != jet4) {
        reason = QStringLiteral("%1 is an Access database of an unknown version (%2)")
                     .arg(text(database))
                     .arg(version);
        return false;
    }
    const std::size_t pageSize = version == jet3 ? 2048 : 4096;
    if (bytes.size() % pageSize != 0 || bytes.size() < (catalogPage + 1) * pageSize) {
        reason = QStringLiteral("%1 is cut short or damaged: it does not hold whole database pages")
                     .arg(text(database));
        return false;
    }
    return true;
}

// The descriptor moved to 3 or above, where the reader's standard descriptors
// can be set from it: dup2 onto itself would keep close-on-exec.
int aboveStandard(int fd) {
    if (fd < 0 || fd > STDERR_FILENO)
        return fd;
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    ::close(fd);
    return moved;
}

// Runs the reader on the bytes and collects all it writes, and how it ended.
// False, with the reason, when it cannot be started or does not come to an end.
bool runReader(const std::vector<char>& bytes, std::string& output, int& status, QString& reason) {
    const fs::path program = fs::path(platform::programFolder().toStdString()) / programName;
    if (::access(program.c_str(), X_OK) != 0) {
        reason = QStringLiteral("the index reader %1 is missing").arg(text(program));
        return false;
    }
    // The bytes reach its standard input from memory of their own.
    Fd input(aboveStandard(::memfd_create("velmora-index", MFD_CLOEXEC)));
    int pipeFds[2] = {-1, -1};
    const bool piped = ::pipe2(pipeFds, O_CLOEXEC) == 0;
    Fd fromReader(pipeFds[0]), toUs(aboveStandard(pipeFds[1]));
    if (input.fd < 0 || !piped || toUs.fd < 0 || !writeAll(input.fd, bytes.data(), bytes.size()) ||
        ::lseek(input.fd, 0, SEEK_SET) != 0) {
        reason = QStringLiteral("cannot start the index reader: %1").arg(systemError(errno));
        return false;
    }

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_adddup2(&actions, input.fd, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, toUs.fd, STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Signals as a new process has them: none blocked, SIGPIPE ends it.
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    // A process group of its own: Ctrl-C meant for the run does not end the reader mid-answer.
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    std::string name = programName;
    char* argv[] = {name.data(), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    toUs.reset();
    input.reset();
    if (spawned != 0) {
        reason =
            QStringLiteral("cannot start the index reader %1: %2").arg(text(program), systemError(spawned));
        return false;
    }

    bool stuck = false;
    for (;;) {
        pollfd ready{fromReader.fd, POLLIN, 0};
        const int polled = ::poll(&ready, 1, readerSilenceMs);
        if (polled < 0 && errno == EINTR)
            continue;
        if (polled <= 0) {
            stuck = true;
            break;
        }
        char block[1 << 16];
        const ssize_t n = ::read(fromReader.fd, block, sizeof block);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        output.append(block, static_cast<std::size_t>(n));
    }
    fromReader.reset();
    if (stuck)
        ::kill(pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stuck) {
        reason = QStringLiteral("the database is damaged: reading it does not come to an end");
        return false;
    }
    return true;
}

bool readRows(const fs::path& database, const std::vector<char>& bytes, RawRows& raw, QString& reason) {
    std::string output;
    int status = 0;
    if (runReader(bytes, output, status, reason) && parseReaderOutput(output, status, raw, reason))
        return true;
    reason = QStringLiteral("%1: %2").arg(text(database), reason);
    return false;
}

} // namespace

QString locateIndexFile(const fs::path& discRoot) {
    std::string found;
    std::error_code ec;
    for (fs::directory_iterator it(discRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!name.ends_with(indexSuffix))
            continue;
        // lstat: a symbolic link is not followed, whatever it points at.
        struct stat status {};
        if (::lstat(it->path().c_str(), &status) == 0 && S_ISREG(status.st_mode))
            found = name;
    }
    return QString::fromStdString(found);
}

bool DiscIndex::connectIndex(const fs::path& database, QString* error) {
    clear();
    QString reason;
    RawRows raw;
    {
        std::vector<char> bytes;
        if (!readWhole(database, bytes, reason) || !checkHeader(database, bytes, reason) ||
            !readRows(database, bytes, raw, reason)) {
            if (error)
                *error = reason;
            return false;
        }
    }

    // folders_[0] answers nothing; every other folder is worked out once.
    folders_.push_back(std::nullopt);
    std::unordered_map<std::string_view, std::uint32_t> folderIndex;
    rows_.reserve(raw.rows.size());
    for (const RawRows::Row& row : raw.rows) {
        const std::string_view name = raw.text(row.nameStart, row.nameLength);
        QString key = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())).toCaseFolded();
        if (key.isEmpty())
            continue; // a NULL or empty Filename names nothing
        const auto [entry, added] = rows_.try_emplace(std::move(key), 0);
        if (!added)
            continue; // the first row of a name counts
        if (!row.pathCut) {
            const std::string_view folder = folderPart(raw.text(row.pathStart, row.pathLength));
            const auto [known, isNew] =
                folderIndex.try_emplace(folder, static_cast<std::uint32_t>(folders_.size()));
            if (isNew)
                folders_.push_back(relativeFolder(folder));
            entry->second = known->second;
        }
    }
    if (error)
        error->clear();
    return true;
}

std::optional<fs::path> DiscIndex::lookupSourcePath(const QString& name) const {
    const auto it = rows_.find(name.toCaseFolded());
    if (it == rows_.end())
        return std::nullopt;
    return folders_[it->second];
}

} // namespace velmora::restore
