// Real mounts for tests that meet faults through the kernel instead of mocks: a
// small tmpfs that fills up (ENOSPC), and velmora-faultfs, a read-only mirror of
// a folder in which chosen files stop reading at a chosen offset with EIO, as a
// scratched disc does.
//
// Both need root (CAP_SYS_ADMIN), FaultFs also /dev/fuse. Where this machine does
// not allow the mount, ok() is false and error() says why, so a test skips:
//
//     TempDir dir;                       // declared first: it outlives the mounts
//     FaultFs disc(dir / "disc", dir / "mnt", {{"data/broken.dat", 65536}});
//     if (!disc.ok())
//         GTEST_SKIP() << disc.error();
//     copy from disc.path() / "data" / "broken.dat" ...  // EIO from byte 65536 on
//
// A fault of the build or of the test itself (velmora-faultfs missing, arguments
// it rejects, a mount that does not come up in time, a file system program that
// ends badly) also adds a test failure, so it never passes as a skip.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::test {

// A tmpfs of a given size. The destructor unmounts it, lazily when files on it
// are still open.
class TmpfsMount {
public:
    // Creates folder (and its parents) when missing and mounts a tmpfs of
    // sizeBytes on it (the kernel rounds the size up to whole pages).
    TmpfsMount(std::filesystem::path folder, std::uint64_t sizeBytes);
    ~TmpfsMount();
    TmpfsMount(const TmpfsMount&) = delete;
    TmpfsMount& operator=(const TmpfsMount&) = delete;

    bool ok() const { return error_.empty(); }
    // Why the mount is not there; empty when ok().
    std::string error() const { return error_; }
    const std::filesystem::path& path() const { return folder_; }
    std::filesystem::path operator/(const std::string& name) const { return folder_ / name; }
    // Unmounts now; later calls do nothing.
    void unmount();

private:
    std::filesystem::path folder_;
    std::string error_;
    bool mounted_ = false;
};

// One failing file of a FaultFs: reads of path (relative to the backing folder)
// at or beyond offset fail with EIO; a read that spans offset returns the bytes
// before it.
struct ReadFault {
    std::string path;
    std::uint64_t offset = 0;
};

// velmora-faultfs (from the program folder) mirroring backing read-only on
// mountPoint. Symbolic links show as links; the backing tree may change while it
// is mounted. The destructor stops the file system program, which unmounts, and
// reaps it; the program also stops when the thread that created this object ends.
class FaultFs {
public:
    // Creates mountPoint (and its parents) when missing, starts the program and
    // waits until the mount is up. mountPoint must not lie inside backing.
    // bytesPerSecond (0: no limit) slows every read of file data down, as a
    // slow drive does. options go to the program as they are (--bad START-END,
    // --bad-delay MS, --seek-ms MS, --log FILE, --trace FILE).
    FaultFs(std::filesystem::path backing, std::filesystem::path mountPoint,
            std::vector<ReadFault> faults = {}, std::uint64_t bytesPerSecond = 0,
            std::vector<std::string> options = {});
    ~FaultFs();
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    bool ok() const { return error_.empty(); }
    // Why the mount is not there; empty when ok().
    std::string error() const { return error_; }
    // The mount point (as a canonical path once it is mounted).
    const std::filesystem::path& path() const { return mountPoint_; }
    std::filesystem::path operator/(const std::string& name) const { return mountPoint_ / name; }
    // Stops the program and removes the mount now, even while files on it are
    // open (they then fail with ENOTCONN); later calls do nothing.
    void unmount();

private:
    std::string output() const;
    void stop(bool reportExit);

    std::filesystem::path mountPoint_;
    std::string error_;
    std::string device_; // "major:minor" of the mount, as /proc/self/mountinfo shows it
    pid_t pid_ = -1;
    int outputFd_ = -1; // the program's stdout and stderr
};

// The "major:minor" device of the topmost mount on folder whose file system type
// begins with typePrefix ("tmpfs", "fuse."), or "" when there is none. folder is
// compared as given, so pass a canonical path.
std::string mountedDevice(const std::filesystem::path& folder, const std::string& typePrefix = {});

} // namespace velmora::test
