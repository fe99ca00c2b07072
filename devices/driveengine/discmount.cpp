#include "driveengine/discmount.h"

#include "driveengine/drivelocks.h"

#include "bay/bay.h"
#include "driveengine_api.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace velmora::fox {

namespace {

// How long the reader may take to read a disc's file system before the disc
// counts as unreadable: a full BD of small files from a slow drive takes a while.
constexpr std::chrono::seconds readyWait{180};

struct Mount {
    std::string key;
    std::filesystem::path folder;
    pid_t pid = -1;
    int control = -1; // our end of the pipe whose closing ends the helper
    std::string label;
};

// The discs served, by drive letter, under mutex (held only to look or
// change). The work of one drive (a helper's start, up to minutes, or its
// stop) holds that drive's own lock, so that no drive waits on another.
std::mutex mutex;
std::map<char, Mount> mounts;
DriveLocks driveLocks;

// Takes the drive's mount out of the list, to be stopped.
std::optional<Mount> takeMount(char letter) {
    std::lock_guard guard(mutex);
    const auto it = mounts.find(letter);
    if (it == mounts.end())
        return std::nullopt;
    Mount m = it->second;
    mounts.erase(it);
    return m;
}

std::filesystem::path helperProgram() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&serveDisc), &info) && info.dli_fname)
        return std::filesystem::path(info.dli_fname).parent_path() / "velmora-discreader";
    return "velmora-discreader";
}

// Unmounts a folder even when the helper serving it is gone ("lazy").
void detach(const std::filesystem::path& folder) {
    if (geteuid() == 0) {
        umount2(folder.c_str(), MNT_DETACH);
    } else {
        pid_t pid = -1;
        const char* argv[] = {"fusermount3", "-u", "-z", "-q", folder.c_str(), nullptr};
        if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
            waitpid(pid, nullptr, 0);
    }
    ::rmdir(folder.c_str());
}

bool alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
}

// Ends a helper: it unmounts when its control pipe closes; one that does not
// end in time is killed and its folder detached.
void stop(Mount& m) {
    if (m.control >= 0)
        ::close(m.control);
    m.control = -1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (alive(m.pid) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (alive(m.pid)) {
        kill(m.pid, SIGKILL);
        waitpid(m.pid, nullptr, 0);
    }
    detach(m.folder);
}

// Reads the helper's first line; empty when it ended or did not answer in time.
std::string firstLine(int fd, pid_t pid) {
    std::string line;
    const auto until = std::chrono::steady_clock::now() + readyWait;
    while (line.find('\n') == std::string::npos) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            return "error\tthe disc's file system could not be read in " + std::to_string(readyWait.count()) +
                   " s\n";
        }
        pollfd p{fd, POLLIN, 0};
        const int n = poll(&p, 1, int(std::min<long long>(left.count(), 1000)));
        if (n < 0 && errno != EINTR)
            break;
        if (n <= 0)
            continue;
        char buffer[512];
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        line.append(buffer, size_t(got));
    }
    return line.substr(0, line.find('\n'));
}

std::string signalText(int status) {
    if (WIFSIGNALED(status))
        return std::string("the disc reader ended on signal ") + std::to_string(WTERMSIG(status)) + " (" +
               strsignal(WTERMSIG(status)) + ")";
    return "the disc reader ended with status " + std::to_string(WEXITSTATUS(status));
}

Served start(char letter, const std::string& source, const std::string& key) {
    Served result;
    const std::filesystem::path base = mountsFolder();
    std::error_code ec;
    std::filesystem::create_directories(base, ec);
    ::chmod(base.c_str(), 0700);
    struct stat st {};
    if (::stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
        result.code = FOX_ERR_NOT_READY;
        result.reason = "no private folder to read discs in: " + base.string();
        return result;
    }
    Mount m;
    m.key = key;
    m.folder = base / (std::to_string(getpid()) + "-" + letter);
    detach(m.folder); // left by an earlier helper of ours
    if (::mkdir(m.folder.c_str(), 0700) != 0 && errno != EEXIST) {
        result.code = FOX_ERR_NOT_READY;
        result.reason = m.folder.string() + ": " + std::strerror(errno);
        return result;
    }
    int control[2], status[2];
    if (pipe2(control, O_CLOEXEC) != 0)
        return {FOX_ERR_NOT_READY, {}, {}, std::strerror(errno)};
    if (pipe2(status, O_CLOEXEC) != 0) {
        ::close(control[0]);
        ::close(control[1]);
        return {FOX_ERR_NOT_READY, {}, {}, std::strerror(errno)};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, status[1], 1);
    posix_spawn_file_actions_adddup2(&actions, control[0], 3);
    const std::string program = helperProgram().string();
    const std::string flag = salvageFlag().string();
    const char* argv[] = {program.c_str(), "--watch-fd",     "3",    "--salvage-flag", flag.c_str(),
                          source.c_str(),  m.folder.c_str(), nullptr};
    // The helper has a process group of its own: Ctrl-C on the terminal, or a
    // stop sent to the program's process group, reaches the program, which ends
    // the helper itself once the copy has let go of the disc. Ended with the
    // program, the helper would cut the file being copied off mid-read.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    const int spawned =
        posix_spawn(&m.pid, program.c_str(), &actions, &attributes, const_cast<char**>(argv), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(control[0]);
    ::close(status[1]);
    m.control = control[1];
    if (spawned != 0) {
        ::close(status[0]);
        ::close(m.control);
        ::rmdir(m.folder.c_str());
        return {FOX_ERR_NOT_READY, {}, {}, program + ": " + std::strerror(spawned)};
    }
    const std::string line = firstLine(status[0], m.pid);
    ::close(status[0]);
    if (!line.starts_with("ready\t")) {
        ::close(m.control);
        m.control = -1;
        int code = 0;
        waitpid(m.pid, &code, 0);
        detach(m.folder);
        result.code = FOX_ERR_NOT_READY;
        result.reason = line.starts_with("error\t") ? line.substr(6) : signalText(code);
        return result;
    }
    const std::string rest = line.substr(6);
    m.label = rest.substr(0, rest.find('\t'));
    result.code = FOX_OK;
    result.root = m.folder.string();
    result.label = m.label;
    std::lock_guard guard(mutex);
    mounts[letter] = m;
    return result;
}

} // namespace

std::filesystem::path mountsFolder() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    if (runtime && *runtime && std::filesystem::is_directory(runtime, ec))
        return std::filesystem::path(runtime) / "velmora";
    return bay::defaultDataFolder() / "discs-read";
}

Served serveDisc(char letter, const std::string& source, const std::string& key) {
    std::lock_guard drive(driveLocks.of(letter));
    {
        std::lock_guard guard(mutex);
        const auto it = mounts.find(letter);
        if (it != mounts.end() && it->second.key == key && alive(it->second.pid))
            return {FOX_OK, it->second.folder.string(), it->second.label, {}};
    }
    // Another disc, or the helper ended (a crash, or someone unmounted it).
    if (std::optional<Mount> old = takeMount(letter))
        stop(*old);
    return start(letter, source, key);
}

void stopServing(char letter) {
    std::lock_guard drive(driveLocks.of(letter));
    if (std::optional<Mount> m = takeMount(letter))
        stop(*m);
}

void stopServingAll() {
    for (char letter : driveLocks.letters())
        stopServing(letter);
}

void removeStaleMounts() {
    std::lock_guard guard(mutex);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(mountsFolder(), ec)) {
        const std::string name = entry.path().filename().string();
        const auto dash = name.find('-');
        if (dash == std::string::npos)
            continue;
        const long pid = std::strtol(name.substr(0, dash).c_str(), nullptr, 10);
        if (pid <= 0 || pid == getpid() || kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        if (entry.is_regular_file(ec))
            ::unlink(entry.path().c_str()); // its salvage flag
        else
            detach(entry.path());
    }
}

std::filesystem::path salvageFlag() {
    return mountsFolder() / (std::to_string(getpid()) + "-salvage");
}

void setSalvage(bool on) {
    const std::filesystem::path flag = salvageFlag();
    if (!on) {
        ::unlink(flag.c_str());
        return;
    }
    std::error_code ec;
    std::filesystem::create_directories(flag.parent_path(), ec);
    const int fd = ::open(flag.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);
}

} // namespace velmora::fox
