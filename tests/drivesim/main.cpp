// velmora-drivesim: an emulated optical drive for tests. The drive is a block
// device node for a read-only loop device over the disc's image; the preload
// library printed by "create" answers the drive's ioctls and MMC commands in
// the programs that open it. Needs root (mknod, loop devices).
//
//   velmora-drivesim create NODE      makes an empty drive; prints the environment that sees it
//   velmora-drivesim insert NODE IMAGE [--profile NAME] [--becoming-ready SECONDS]
//                                     [--settling MS] [--no-attention]
//   velmora-drivesim eject NODE       the drive's button (refused while a program locks the door)
//   velmora-drivesim unplug NODE | plug NODE
//   velmora-drivesim deny NODE | allow NODE   opens fail with EACCES, or no longer
//   velmora-drivesim bad NODE FIRST-LAST [--delay MS]   sectors that answer a medium error
//   velmora-drivesim state NODE       prints the drive's state
//   velmora-drivesim destroy NODE
#include "drivestate.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using velmora::drivesim::DriveState;

namespace {

int fail(const std::string& message) {
    std::fprintf(stderr, "velmora-drivesim: %s\n", message.c_str());
    return 1;
}

// Runs a shell command; its first line of output, or "" when it failed.
std::string firstLine(const std::string& command) {
    std::string out;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char line[512];
        if (std::fgets(line, sizeof line, p))
            out = line;
        if (pclose(p) != 0)
            out.clear();
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

std::string shellQuoted(const std::string& s) {
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

fs::path registryFolder(const fs::path& node) {
    return node.parent_path() / ".drivesim";
}

// Points node at the block device device, and the registry at node.
bool pointNodeAt(const fs::path& node, const std::string& device) {
    struct stat st {};
    if (::stat(device.c_str(), &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    struct stat old {};
    if (::stat(node.c_str(), &old) == 0 && S_ISBLK(old.st_mode)) {
        ::unlink(
            velmora::drivesim::registryEntry(registryFolder(node), ::major(old.st_rdev), ::minor(old.st_rdev))
                .c_str());
        ::unlink(node.c_str());
    }
    if (::mknod(node.c_str(), S_IFBLK | 0660, st.st_rdev) != 0)
        return false;
    const std::string entry =
        velmora::drivesim::registryEntry(registryFolder(node), ::major(st.st_rdev), ::minor(st.st_rdev));
    FILE* f = std::fopen(entry.c_str(), "w");
    if (!f)
        return false;
    std::fprintf(f, "%s\n", node.c_str());
    return std::fclose(f) == 0;
}

void detach(DriveState& s) {
    if (!s.loop.empty())
        std::system(("losetup -d " + shellQuoted(s.loop) + " 2>/dev/null").c_str());
    s.loop.clear();
}

// Whether any process holds the block device node open (a reader of the disc).
bool heldOpen(const fs::path& node) {
    struct stat drive {};
    if (::stat(node.c_str(), &drive) != 0)
        return false;
    std::error_code ec;
    for (const auto& process : fs::directory_iterator("/proc", ec)) {
        std::error_code inner;
        for (const auto& fd : fs::directory_iterator(process.path() / "fd", inner)) {
            struct stat st {};
            if (::stat(fd.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && st.st_rdev == drive.st_rdev)
                return true;
        }
    }
    return false;
}

fs::path programFolder() {
    std::error_code ec;
    return fs::read_symlink("/proc/self/exe", ec).parent_path();
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() < 2) {
        std::fprintf(stderr,
                     "usage: velmora-drivesim create|insert|eject|unplug|plug|deny|allow|bad|state|destroy "
                     "NODE ...\n");
        return 64;
    }
    const std::string command = args[0];
    const fs::path node = fs::absolute(args[1]);
    DriveState s;

    if (command == "create") {
        std::error_code ec;
        fs::create_directories(registryFolder(node), ec);
        // An empty drive's node stands for a loop device with nothing on it.
        const std::string loop = firstLine("losetup --find");
        if (loop.empty())
            return fail("no loop device can be made here");
        if (!pointNodeAt(node, loop))
            return fail("cannot make the device node " + node.string() + ": " + std::strerror(errno));
        if (!velmora::drivesim::saveState(node, s))
            return fail("cannot write " + velmora::drivesim::statePath(node));
        std::printf("LD_PRELOAD=%s\nVELMORA_DRIVESIM_DIR=%s\n",
                    (programFolder() / "libvelmora_drivesim.so").c_str(), registryFolder(node).c_str());
        return 0;
    }
    if (!velmora::drivesim::loadState(node, s))
        return fail(node.string() + " is no emulated drive");

    if (command == "insert" && args.size() >= 3) {
        const std::string image = fs::absolute(args[2]).string();
        DriveState next = s;
        next.becomingReadyMs = 0;
        next.settlingMs = 0;
        next.attention = true;
        for (std::size_t i = 3; i < args.size(); ++i) {
            if (args[i] == "--profile" && i + 1 < args.size())
                next.profile = args[++i];
            else if (args[i] == "--becoming-ready" && i + 1 < args.size())
                next.becomingReadyMs = std::int64_t(std::atof(args[++i].c_str()) * 1000);
            else if (args[i] == "--settling" && i + 1 < args.size())
                next.settlingMs = std::atoll(args[++i].c_str());
            else if (args[i] == "--no-attention")
                next.attention = false;
            else
                return fail("unknown option " + args[i]);
        }
        detach(next);
        const std::string loop =
            firstLine("losetup --find --show --read-only --direct-io=on " + shellQuoted(image));
        if (loop.empty())
            return fail("cannot attach " + image + " to a loop device");
        if (!pointNodeAt(node, loop)) {
            std::system(("losetup -d " + shellQuoted(loop)).c_str());
            return fail("cannot point " + node.string() + " at " + loop);
        }
        next.loop = loop;
        next.image = image;
        next.trayOpen = false;
        next.becomingReadyMs += next.settlingMs;
        next.loadedAtMs = velmora::drivesim::nowMs();
        ++next.changes;
        s = next;
    } else if (command == "eject") {
        if (s.locked)
            return fail("the drive's door is locked by a program");
        if (heldOpen(node))
            ++s.ejectsWhileHeld;
        detach(s);
        s.trayOpen = true;
        s.image.clear();
        s.attention = false;
        ++s.changes;
    } else if (command == "unplug" || command == "plug") {
        s.unplugged = command == "unplug";
    } else if (command == "deny" || command == "allow") {
        s.denied = command == "deny";
    } else if (command == "bad" && args.size() >= 3) {
        long long first = 0, last = 0;
        if (std::sscanf(args[2].c_str(), "%lld-%lld", &first, &last) != 2 || first > last)
            return fail("a range FIRST-LAST of sectors is wanted");
        s.mediumErrorFirst = first;
        s.mediumErrorLast = last;
        if (args.size() >= 5 && args[3] == "--delay")
            s.mediumErrorDelayMs = std::atoll(args[4].c_str());
    } else if (command == "state") {
        std::printf(
            "image=%s\nprofile=%s\ntray=%s\nlocked=%d\nunplugged=%d\nchanges=%lld\nejectsWhileHeld=%lld\n",
            s.image.c_str(), s.profile.c_str(), s.trayOpen ? "open" : "closed", s.locked, s.unplugged,
            (long long)s.changes, (long long)s.ejectsWhileHeld);
        return 0;
    } else if (command == "destroy") {
        detach(s);
        struct stat st {};
        if (::stat(node.c_str(), &st) == 0 && S_ISBLK(st.st_mode))
            ::unlink(velmora::drivesim::registryEntry(registryFolder(node), ::major(st.st_rdev),
                                                      ::minor(st.st_rdev))
                         .c_str());
        ::unlink(node.c_str());
        ::unlink(velmora::drivesim::statePath(node).c_str());
        return 0;
    } else {
        return fail("unknown command " + command);
    }
    return velmora::drivesim::saveState(node, s) ? 0 : fail("cannot write the drive's state");
}
