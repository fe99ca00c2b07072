/*
 * Sets up real kernel mounts for tests: a size-limited tmpfs mounted directly, and velmora-faultfs
 * started as a forked child whose mount is found by polling /proc/self/mountinfo. Both keep a
 * failure reason in error_ instead of throwing. Reasons that come from the machine (no permission,
 * no tmpfs, no /dev/fuse, exit status 1) leave the test unfailed so it can skip, while all other
 * reasons also call ADD_FAILURE. FaultFs holds the child's pid, a memfd with its output and the
 * mount's device number. stop signals and reaps the child, then detaches any mount that still
 * shows that device.
 */
#include "support/mounts.h"

#include "platform/paths.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace velmora::test {
namespace {

// How long a mount may take to come up, and the program to stop. Generous: a
// loaded machine running sanitizer builds is slow, and waiting only ends early.
constexpr std::chrono::seconds startLimit{20};
constexpr std::chrono::seconds stopLimit{20};
// Both the start and the stop waits check mountinfo and the child at this interval.
constexpr std::chrono::milliseconds pollInterval{5};

const char* const faultFsType = "fuse.velmora-faultfs";

std::string errnoText(int err) {
    return std::string(std::strerror(err)) + " (errno " + std::to_string(err) + ")";
}

// A mount point as /proc/self/mountinfo writes it: blanks, tabs, newlines and
// backslashes as three octal digits after a backslash.
std::string unescapeMountField(const std::string& field) {
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // A backslash is decoded only when three octal digits follow it and the first is at most
        // 3, so the value fits in a byte. For example, \040 gives 0*64 + 4*8 + 0 = 32, a blank.
        // Any other backslash is copied as it is.
        if (field[i] == '\\' && i + 3 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '3' &&
            field[i + 2] >= '0' && field[i + 2] <= '7' && field[i + 3] >= '0' && field[i + 3] <= '7') {
            out += static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                     (field[i + 3] - '0'));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

// Creates folder when missing; returns its canonical path, or "" with error set.
std::filesystem::path prepareFolder(const std::filesystem::path& folder, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    std::filesystem::path canonical;
    if (!ec)
        canonical = std::filesystem::canonical(folder, ec);
    if (ec) {
        error = "cannot create the mount point " + folder.string() + ": " + ec.message();
        return {};
    }
    return canonical;
}

// Turns a waitpid status into text for error messages: the exit code, the signal's name, or the
// raw number.
std::string describeStatus(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

std::string mountedDevice(const std::filesystem::path& folder, const std::string& typePrefix) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::string device;
    while (std::getline(in, line)) {
        // ID PARENT MAJOR:MINOR ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - TYPE SOURCE SUPEROPTIONS
        std::istringstream fields(line);
        std::string id, parent, majorMinor, root, mountPoint, field;
        if (!(fields >> id >> parent >> majorMinor >> root >> mountPoint))
            continue;
        // Skips the optional fields up to the "-" separator, so the next word read is the file
        // system type.
        while (fields >> field && field != "-") {
        }
        std::string type;
        if (!(fields >> type))
            continue;
        // Only the mount point is unescaped, so folder must already be in plain form. The compare
        // with the prefix's length is a starts-with test, and an empty prefix matches every type.
        if (unescapeMountField(mountPoint) == folder.string() &&
            type.compare(0, typePrefix.size(), typePrefix) == 0)
            device = majorMinor; // a later line is mounted over an earlier one
    }
    return device;
}

TmpfsMount::TmpfsMount(std::filesystem::path folder, std::uint64_t sizeBytes) : folder_(std::move(folder)) {
    if (sizeBytes == 0) {
        // tmpfs takes size=0 as "no limit".
        error_ = "a tmpfs needs a size above 0 bytes";
        ADD_FAILURE() << error_;
        return;
    }
    const std::filesystem::path canonical = prepareFolder(folder_, error_);
    if (canonical.empty()) {
        ADD_FAILURE() << error_;
        return;
    }
    // path() and unmount then use the canonical folder.
    folder_ = canonical;
    // For example, sizeBytes 1048576 gives "size=1048576,mode=0755", where the mode applies to the
    // tmpfs's root folder.
    const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        // errno is saved before building the message, because the string operations may change it.
        const int err = errno;
        error_ = "cannot mount a tmpfs on " + folder_.string() + ": " + errnoText(err);
        // EPERM, EACCES and ENODEV mean this machine cannot mount here, so only error_ is set and
        // the test can skip. Every other errno also fails the test.
        if (err == EPERM || err == EACCES)
            error_ += "; mounting needs root with CAP_SYS_ADMIN, which this process does not have here";
        else if (err == ENODEV)
            error_ += "; this kernel has no tmpfs";
        else
            ADD_FAILURE() << error_;
        return;
    }
    mounted_ = true;
}

TmpfsMount::~TmpfsMount() {
    unmount();
}

void TmpfsMount::unmount() {
    if (!mounted_)
        return;
    // Cleared before the unmount, so a repeat call or the destructor does nothing, even when the
    // unmount fails.
    mounted_ = false;
    // EBUSY means files on the tmpfs are still open. MNT_DETACH then takes it out of the tree at
    // once, and the kernel frees it when the last file closes.
    if (::umount2(folder_.c_str(), 0) != 0 && errno == EBUSY)
        ::umount2(folder_.c_str(), MNT_DETACH);
}

FaultFs::FaultFs(std::filesystem::path backing, std::filesystem::path mountPoint,
                 std::vector<ReadFault> faults, std::uint64_t bytesPerSecond,
                 std::vector<std::string> options)
    : mountPoint_(std::move(mountPoint)) {
    const std::string program = (platform::programFolder() + QStringLiteral("velmora-faultfs")).toStdString();
    if (::access(program.c_str(), X_OK) != 0) {
        error_ = "the file system program " + program + " is missing: " + errnoText(errno);
        ADD_FAILURE() << error_;
        return;
    }
    // There is no ADD_FAILURE here: an unusable /dev/fuse is a limit of the machine, so the test
    // can skip.
    if (::access("/dev/fuse", R_OK | W_OK) != 0) {
        error_ = "FUSE mounts are not available here: /dev/fuse: " + errnoText(errno);
        return;
    }
    const std::filesystem::path canonical = prepareFolder(mountPoint_, error_);
    if (canonical.empty()) {
        ADD_FAILURE() << error_;
        return;
    }
    mountPoint_ = canonical;

    // The order is program, backing, mount point, one "--fail path:offset" pair per fault, then
    // "--rate", then the raw options. For example, {"a.dat", 65536} gives "--fail a.dat:65536".
    std::vector<std::string> args = {program, backing.string(), mountPoint_.string()};
    for (const ReadFault& fault : faults) {
        args.push_back("--fail");
        args.push_back(fault.path + ":" + std::to_string(fault.offset));
    }
    if (bytesPerSecond > 0) {
        args.push_back("--rate");
        args.push_back(std::to_string(bytesPerSecond));
    }
    args.insert(args.end(), options.begin(), options.end());
    // argv points into the strings of args, so args must stay unchanged until execv.
    std::vector<char*> argv;
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // A memory file instead of a pipe means the child never blocks on a full pipe, and output()
    // can reread everything from offset 0 at any time. MFD_CLOEXEC keeps the file out of the
    // program except through the dup2 calls below.
    outputFd_ = ::memfd_create("velmora-faultfs-output", MFD_CLOEXEC);
    const int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (outputFd_ < 0 || devNull < 0) {
        error_ = "cannot prepare the output of velmora-faultfs: " + errnoText(errno);
        ADD_FAILURE() << error_;
        if (devNull >= 0)
            ::close(devNull);
        return;
    }

    // The pid is taken before fork so the child can tell whether the parent died before
    // PR_SET_PDEATHSIG took effect.
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ == 0) {
        // Only async-signal-safe calls from here on. The program ends (and
        // unmounts) when the thread that started it goes away, so a crashing
        // test leaves no mount behind.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // If the parent already exited between fork and prctl, no death signal would ever come, so
        // the child gives up instead.
        if (::getppid() != parent)
            ::_exit(1);
        // The signal mask survives exec, so emptying it lets the SIGTERM from stop reach the
        // program.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::dup2(devNull, 0);
        ::dup2(outputFd_, 1);
        ::dup2(outputFd_, 2);
        ::close_range(3, ~0U, 0);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    // errno is saved at once, because the close below may change it.
    const int forkErr = errno;
    ::close(devNull);
    if (pid_ < 0) {
        error_ = "cannot start velmora-faultfs: " + errnoText(forkErr);
        ADD_FAILURE() << error_;
        return;
    }

    // Polls until mountinfo shows a fuse.velmora-faultfs mount on the canonical mount point, the
    // child exits, or startLimit passes.
    const auto deadline = std::chrono::steady_clock::now() + startLimit;
    for (;;) {
        device_ = mountedDevice(mountPoint_, faultFsType);
        if (!device_.empty())
            return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // The child is already reaped, so pid_ is cleared to keep stop and the destructor from
            // signalling that pid again.
            pid_ = -1;
            error_ = "velmora-faultfs did not mount " + mountPoint_.string() + " (" + describeStatus(status) +
                     "): " + output();
            // Status 1 is a mount the machine refused (no FUSE, not permitted);
            // anything else is a fault of the program or of its arguments.
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 1)
                ADD_FAILURE() << error_;
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            error_ = "velmora-faultfs did not mount " + mountPoint_.string() + " within " +
                     std::to_string(startLimit.count()) + " s: " + output();
            ADD_FAILURE() << error_;
            // stop(false) kills and reaps the child without a second report of its exit status,
            // since the time-out was already reported.
            stop(false);
            return;
        }
        std::this_thread::sleep_for(pollInterval);
    }
}

FaultFs::~FaultFs() {
    unmount();
    // The descriptor is closed only after unmount, because stop reads output() for its messages.
    if (outputFd_ >= 0)
        ::close(outputFd_);
}

void FaultFs::unmount() {
    stop(true);
}

void FaultFs::stop(bool reportExit) {
    if (pid_ > 0) {
        // The program unmounts on SIGTERM, also while files on the mount are open.
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool reaped = false;
        const auto deadline = std::chrono::steady_clock::now() + stopLimit;
        // Polls with WNOHANG for up to stopLimit. SIGKILL follows only when the program has not
        // ended by then.
        while (!reaped && std::chrono::steady_clock::now() <= deadline) {
            reaped = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!reaped)
                std::this_thread::sleep_for(pollInterval);
        }
        if (!reaped) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            ADD_FAILURE() << "velmora-faultfs on " << mountPoint_.string()
                          << " did not end on SIGTERM within " << stopLimit.count() << " s: " << output();
        } else if (reportExit && !(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
            ADD_FAILURE() << "velmora-faultfs on " << mountPoint_.string() << " ended with "
                          << describeStatus(status) << ": " << output();
        }
        pid_ = -1;
    }
    // A program that was killed leaves its mount behind, cut off.
    if (!device_.empty() && mountedDevice(mountPoint_, faultFsType) == device_)
        ::umount2(mountPoint_.c_str(), MNT_DETACH);
    // Together with pid_ being -1, this makes a later call do nothing.
    device_.clear();
}

std::string FaultFs::output() const {
    if (outputFd_ < 0)
        return {};
    // pread at offset 0 reads at most the first 64 KiB without moving the shared file offset, so
    // every call sees the output from its start.
    std::string text(64 * 1024, '\0');
    const ssize_t got = ::pread(outputFd_, text.data(), text.size(), 0);
    text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text.empty() ? std::string("(no output)") : text;
}

} // namespace velmora::test
