/*
 * Reads and writes an emulated drive's state file and builds the paths of that file and of
 * registry entries. loadState starts from the default DriveState and applies each known key, so
 * missing keys keep their defaults, and unknown keys and lines without '=' are skipped. saveState
 * writes every field to a temporary file named after the process, then renames it over NODE.state.
 * File access goes directly through open, read, write, close, rename and unlink.
 */
#include "drivestate.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace velmora::drivesim {

namespace {

// Raw system calls only: the library runs this inside other programs' open()
// and ioctl(), where the C++ streams could call back into them.
bool readWhole(const std::string& path, std::string& text) {
    // O_CLOEXEC keeps the descriptor from leaking into a program the host process execs.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    ssize_t n = 0;
    text.clear();
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, std::size_t(n));
    ::close(fd);
    // read returns 0 only at end of file; a negative result means an error, so the partly filled
    // text is reported as a failure.
    return n == 0;
}

std::int64_t number(const std::string& value) {
    // Text that is not a number gives 0 with no error reported, while "-1" gives -1.
    return std::strtoll(value.c_str(), nullptr, 10);
}

} // namespace

std::string statePath(const std::string& node) {
    // For node /tmp/d/sr0 this gives /tmp/d/sr0.state.
    return node + ".state";
}

std::string registryEntry(const std::string& folder, unsigned major, unsigned minor) {
    // Folder /tmp/d/.drivesim with device 7, 3 gives /tmp/d/.drivesim/7-3.
    return folder + "/" + std::to_string(major) + "-" + std::to_string(minor);
}

std::int64_t nowMs() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    // Wall-clock time, so timestamps written by one process compare with another's; tv_sec 2 and
    // tv_nsec 500000000 give 2500.
    return std::int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1'000'000;
}

bool loadState(const std::string& node, DriveState& s) {
    std::string text;
    if (!readWhole(statePath(node), text))
        return false;
    s = DriveState{};
    std::size_t at = 0;
    while (at < text.size()) {
        // A last line without a newline ends at the text's end; at then passes the size and the
        // loop stops.
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        // Splits at the first '=', so a value may itself hold '='.
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "loop")
            s.loop = value;
        else if (key == "image")
            s.image = value;
        else if (key == "profile")
            s.profile = value;
        else if (key == "trayOpen")
            s.trayOpen = value == "1";
        else if (key == "locked")
            s.locked = value == "1";
        else if (key == "unplugged")
            s.unplugged = value == "1";
        else if (key == "denied")
            s.denied = value == "1";
        else if (key == "loadedAtMs")
            s.loadedAtMs = number(value);
        else if (key == "settlingMs")
            s.settlingMs = number(value);
        else if (key == "becomingReadyMs")
            s.becomingReadyMs = number(value);
        else if (key == "attention")
            s.attention = value == "1";
        else if (key == "changes")
            s.changes = number(value);
        else if (key == "mediumErrorFirst")
            s.mediumErrorFirst = number(value);
        else if (key == "mediumErrorLast")
            s.mediumErrorLast = number(value);
        else if (key == "mediumErrorDelayMs")
            s.mediumErrorDelayMs = number(value);
        else if (key == "ejectsWhileHeld")
            s.ejectsWhileHeld = number(value);
    }
    return true;
}

bool saveState(const std::string& node, const DriveState& s) {
    const auto flag = [](bool b) { return b ? "1" : "0"; };
    std::string text = "loop=" + s.loop + "\nimage=" + s.image + "\nprofile=" + s.profile +
                       "\ntrayOpen=" + flag(s.trayOpen) + "\nlocked=" + flag(s.locked) +
                       "\nunplugged=" + flag(s.unplugged) + "\ndenied=" + flag(s.denied) +
                       "\nloadedAtMs=" + std::to_string(s.loadedAtMs) +
                       "\nsettlingMs=" + std::to_string(s.settlingMs) +
                       "\nbecomingReadyMs=" + std::to_string(s.becomingReadyMs) +
                       "\nattention=" + flag(s.attention) + "\nchanges=" + std::to_string(s.changes) +
                       "\nmediumErrorFirst=" + std::to_string(s.mediumErrorFirst) +
                       "\nmediumErrorLast=" + std::to_string(s.mediumErrorLast) +
                       "\nmediumErrorDelayMs=" + std::to_string(s.mediumErrorDelayMs) +
                       "\nejectsWhileHeld=" + std::to_string(s.ejectsWhileHeld) + "\n";
    // Whole or not at all: a reader in another process never sees half a state.
    const std::string path = statePath(node);
    const std::string temporary = path + ".new." + std::to_string(::getpid());
    // O_TRUNC clears whatever an earlier failed save by the same process left in the temporary
    // file.
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    // A single write must take the whole text; a short write counts as failure.
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    // The temporary file sits beside the state file, so rename replaces it in one step; on any
    // failure the temporary file is removed and the old state stays.
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

} // namespace velmora::drivesim
