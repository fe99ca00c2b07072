// The real failing components the restore tests build on: a FaultFs mount must
// fail exactly where it is told to and mirror everything else faithfully, a
// small tmpfs must fill up, and both must leave no mount behind.
#include "support/mounts.h"

#include "platform/filecopy.h"
#include "platform/paths.h"
#include "support/tempdir.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

// Handed to posix_spawn in runFaultFs, so velmora-faultfs gets this process's environment,
// including the sanitizer options that testmain points at this run's reports folder.
extern char** environ;

namespace velmora::test {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;

// Bytes that differ from position to position, so that a misplaced chunk shows.
std::string pattern(std::size_t size, unsigned seed) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7919 + i / 4096 + seed) & 0xff);
    return text;
}

struct ReadOutcome {
    std::string data;
    int error = 0; // errno of the read that failed; 0 when the file ended
};

// Reads a file from its start with read() calls of chunk bytes until it ends or
// a read fails.
ReadOutcome readUntilError(const fs::path& file, std::size_t chunk) {
    ReadOutcome outcome;
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    // A failed open leaves data empty and records its errno, just as a read failing at the first
    // byte would.
    if (fd < 0) {
        outcome.error = errno;
        return outcome;
    }
    std::string buffer(chunk, '\0');
    for (;;) {
        // Short reads are appended as they come. So after a fault, data holds exactly the bytes
        // delivered before it, which the tests compare with a prefix of the backing file.
        const ssize_t got = ::read(fd, buffer.data(), buffer.size());
        if (got < 0) {
            outcome.error = errno;
            break;
        }
        if (got == 0)
            break;
        outcome.data.append(buffer.data(), static_cast<std::size_t>(got));
    }
    ::close(fd);
    return outcome;
}

// pread of up to size bytes: the bytes read, or the errno of a failed read.
struct PreadOutcome {
    std::string data;
    int error = 0;
};
// One pread with no retry, so a short read shows as shorter data. The string is cut to what was
// read, and is left empty when the call fails.
PreadOutcome preadAt(int fd, std::size_t size, off_t offset) {
    PreadOutcome outcome;
    outcome.data.resize(size);
    const ssize_t got = ::pread(fd, outcome.data.data(), size, offset);
    if (got < 0)
        outcome.error = errno;
    outcome.data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return outcome;
}

// Only the direct entries, not recursive. directory_iterator without an error_code throws when the
// folder is missing, so a vanished folder fails the test loudly.
std::set<std::string> names(const fs::path& folder) {
    std::set<std::string> result;
    for (const auto& entry : fs::directory_iterator(folder))
        result.insert(entry.path().filename().string());
    return result;
}

// weakly_canonical lets the check run on a folder whose own path is not fully resolvable, and
// matches the resolved form that mountedDevice looks up.
bool isMountPoint(const fs::path& folder) {
    return !mountedDevice(fs::weakly_canonical(folder)).empty();
}

// A scratched disc: one file fails in its middle (past the size of one FUSE
// request), one at its first byte, one whose name holds a colon; the rest is sound.
class FaultFsTest : public ::testing::Test {
protected:
    // The size leaves about 100000 sound bytes after the fault, so reads past it can be tested
    // too.
    static constexpr std::size_t brokenSize = 300000;
    // 200001 is not a multiple of 4096, so none of the chunk sizes used below lands exactly on the
    // fault.
    static constexpr std::size_t brokenFault = 200001;

    void SetUp() override {
        // The backing is filled before FaultFs starts. The faults lie at 200001 bytes, at byte 0
        // (nothing readable) and at byte 3 (leaving "abc").
        writeFile(backing() / "data" / "broken.dat", broken);
        writeFile(backing() / "data" / "dead.bin", pattern(5000, 2));
        writeFile(backing() / "data" / "sound.bin", sound);
        writeFile(backing() / "notes" / "at 10:30.txt", "abcdef");
        writeFile(backing() / "empty.txt", "");
        // Both links are relative. "gone" points nowhere, to check that a dangling link is still
        // mirrored as a link.
        fs::create_symlink("data/sound.bin", backing() / "latest");
        fs::create_symlink("missing/file", backing() / "gone");
        fs::permissions(backing() / "data" / "dead.bin", fs::perms(0444));
        disc = std::make_unique<FaultFs>(backing(), dir / "mnt",
                                         std::vector<ReadFault>{{"data/broken.dat", brokenFault},
                                                                {"data/dead.bin", 0},
                                                                {"notes/at 10:30.txt", 3}});
        // Without a usable FUSE the mount fails, and every test of the fixture is skipped rather
        // than failed.
        if (!disc->ok())
            GTEST_SKIP() << disc->error();
    }

    fs::path backing() const { return dir / "disc"; }

    const std::string broken = pattern(brokenSize, 1);
    const std::string sound = pattern(300000, 3);
    TempDir dir; // outlives the mount
    // Declared after dir, so it is destroyed first: the mount ends before TempDir removes the tree
    // beneath it.
    std::unique_ptr<FaultFs> disc;
};

TEST_F(FaultFsTest, ScratchedFileReadsUpToTheFaultThenFailsWithEio) {
    // 4 KiB stays below one FUSE request, and 1 MiB spans the fault in a single read. Each must
    // still stop at exactly 200001 bytes.
    for (const std::size_t chunk : {4 * KiB, 64 * KiB, 1 * MiB}) {
        SCOPED_TRACE("reads of " + std::to_string(chunk) + " bytes");
        const ReadOutcome outcome = readUntilError(disc->path() / "data" / "broken.dat", chunk);
        EXPECT_EQ(outcome.error, EIO);
        // Compared with == so that a mismatch prints only the size read, not two strings of some
        // 200000 bytes.
        EXPECT_TRUE(outcome.data == broken.substr(0, brokenFault))
            << "read " << outcome.data.size() << " bytes";
    }

    const int fd = ::open((disc->path() / "data" / "broken.dat").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // One read spanning the fault returns the bytes before it.
    PreadOutcome spanning = preadAt(fd, 100, brokenFault - 10);
    EXPECT_EQ(spanning.error, 0);
    EXPECT_EQ(spanning.data, broken.substr(brokenFault - 10, 10));
    spanning = preadAt(fd, 1 * MiB, 0);
    EXPECT_EQ(spanning.error, 0);
    EXPECT_TRUE(spanning.data == broken.substr(0, brokenFault))
        << "read " << spanning.data.size() << " bytes";
    // Reads at or beyond it fail, the size stays what the disc says, and the
    // sound part still reads afterwards.
    EXPECT_EQ(preadAt(fd, 1, brokenFault).error, EIO);
    EXPECT_EQ(preadAt(fd, 4096, brokenSize - 4096).error, EIO);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_EQ(st.st_size, static_cast<off_t>(brokenSize));
    // Offset 8192 lies before the fault, so earlier failures must not spoil the descriptor for
    // later reads.
    EXPECT_EQ(preadAt(fd, 4096, 8192).data, broken.substr(8192, 4096));
    ::close(fd);

    EXPECT_EQ(readUntilError(disc->path() / "data" / "dead.bin", 64 * KiB).error, EIO);
    // A second open of its own: the fault at byte 0 leaves nothing at all to read.
    EXPECT_EQ(readUntilError(disc->path() / "data" / "dead.bin", 64 * KiB).data, "");
    const ReadOutcome colon = readUntilError(disc->path() / "notes" / "at 10:30.txt", 64 * KiB);
    EXPECT_EQ(colon.error, EIO);
    // The name holds a colon, yet its fault at byte 3 still applies.
    EXPECT_EQ(colon.data, "abc");
}

TEST_F(FaultFsTest, SoundFilesAndFoldersMirrorTheBacking) {
    for (const std::size_t chunk : {4 * KiB, 1 * MiB}) {
        const ReadOutcome outcome = readUntilError(disc->path() / "data" / "sound.bin", chunk);
        EXPECT_EQ(outcome.error, 0);
        EXPECT_TRUE(outcome.data == sound) << "read " << outcome.data.size() << " bytes";
    }
    // An empty file ends at once with error 0, not EIO.
    const ReadOutcome empty = readUntilError(disc->path() / "empty.txt", 4 * KiB);
    EXPECT_EQ(empty.error, 0);
    EXPECT_EQ(empty.data, "");

    // The top-level comparison includes both links and the empty file.
    EXPECT_EQ(names(disc->path()), names(backing()));
    EXPECT_EQ(names(disc->path() / "data"), (std::set<std::string>{"broken.dat", "dead.bin", "sound.bin"}));
    EXPECT_TRUE(fs::is_directory(disc->path() / "notes"));
    EXPECT_EQ(fs::file_size(disc->path() / "data" / "sound.bin"), sound.size());
    EXPECT_EQ(fs::status(disc->path() / "data" / "dead.bin").permissions(), fs::perms(0444));

    // Changes to the backing while mounted show at once.
    EXPECT_FALSE(fs::exists(disc->path() / "data" / "late.txt"));
    writeFile(backing() / "data" / "late.txt", "late");
    EXPECT_EQ(readFile(disc->path() / "data" / "late.txt"), "late");
    writeFile(backing() / "data" / "late.txt", "later");
    EXPECT_EQ(fs::file_size(disc->path() / "data" / "late.txt"), 5u);
    EXPECT_EQ(readFile(disc->path() / "data" / "late.txt"), "later");
}

TEST_F(FaultFsTest, LinksShowAsLinks) {
    EXPECT_TRUE(fs::is_symlink(disc->path() / "latest"));
    // The link text is kept as written, not resolved against the mount.
    EXPECT_EQ(fs::read_symlink(disc->path() / "latest"), fs::path("data/sound.bin"));
    EXPECT_TRUE(fs::is_symlink(disc->path() / "gone"));
    EXPECT_EQ(fs::read_symlink(disc->path() / "gone"), fs::path("missing/file"));
    // Followed by the reader, a link reads its target.
    EXPECT_TRUE(readUntilError(disc->path() / "latest", 64 * KiB).data == sound);
}

TEST_F(FaultFsTest, IsReadOnly) {
    // errno is cleared first so that a value left over from an earlier call cannot satisfy the
    // check.
    errno = 0;
    EXPECT_LT(::open((disc->path() / "data" / "sound.bin").c_str(), O_WRONLY | O_CLOEXEC), 0);
    EXPECT_EQ(errno, EROFS);
    errno = 0;
    EXPECT_LT(::open((disc->path() / "new.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644), 0);
    EXPECT_EQ(errno, EROFS);
    // Only the failure itself is checked here, not its errno.
    EXPECT_EQ(::mkdir((disc->path() / "folder").c_str(), 0755), -1);
    EXPECT_EQ(::unlink((disc->path() / "empty.txt").c_str()), -1);
    // The backing must come through untouched by the refused writes.
    EXPECT_EQ(readFile(backing() / "data" / "sound.bin"), sound);
    EXPECT_TRUE(fs::exists(backing() / "empty.txt"));
}

TEST_F(FaultFsTest, CopyOfAScratchedFileFailsWithEioAndLeavesNothing) {
    // A real 4 MiB tmpfs as the target, so that any file the copy leaves behind would show in the
    // listing.
    TmpfsMount target(dir / "target", 4 * MiB);
    if (!target.ok())
        GTEST_SKIP() << target.error();
    int error = 0;
    EXPECT_FALSE(platform::copyFileEx(disc->path() / "data" / "broken.dat", target / "broken.dat", nullptr,
                                      nullptr, nullptr, platform::CopyNone, &error));
    EXPECT_EQ(error, EIO);
    // An empty listing: the failed copy left neither a partial file nor a temporary one.
    EXPECT_EQ(names(target.path()), std::set<std::string>{});
    // The same error variable is reused; strerror is streamed only when the copy fails.
    EXPECT_TRUE(platform::copyFileEx(disc->path() / "data" / "sound.bin", target / "sound.bin", nullptr,
                                     nullptr, nullptr, platform::CopyNone, &error))
        << std::strerror(error);
    EXPECT_TRUE(readFile(target / "sound.bin") == sound);
}

TEST_F(FaultFsTest, UnmountEndsTheMountEvenWithAFileOpen) {
    // Kept before unmounting, since the checks afterwards need the path once the mount is gone.
    const fs::path mountPoint = disc->path();
    const int fd = ::open((mountPoint / "data" / "sound.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    EXPECT_TRUE(isMountPoint(mountPoint));
    disc->unmount(); // reports a failure itself when the program does not end cleanly
    EXPECT_FALSE(isMountPoint(mountPoint));
    // Once unmounted, the listing shows the empty folder underneath.
    EXPECT_EQ(names(mountPoint), std::set<std::string>{});
    char byte = 0;
    // The descriptor opened through the ended mount no longer reads.
    EXPECT_LT(::read(fd, &byte, 1), 0);
    ::close(fd);
    disc->unmount(); // a second call does nothing
}

TEST(FaultFsHelperTest, MissingBackingFolderFailsTheTest) {
    TempDir dir;
    ::testing::TestPartResultArray failures;
    bool ok = true;
    std::string error;
    {
        ::testing::ScopedFakeTestPartResultReporter reporter(
            ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
        FaultFs missing(dir / "no-such-disc", dir / "mnt");
        ok = missing.ok();
        error = missing.error();
    }
    // Checked before the skip: without /dev/fuse, FaultFs must still report that it is not ok.
    EXPECT_FALSE(ok);
    if (::access("/dev/fuse", R_OK | W_OK) != 0)
        GTEST_SKIP() << "no /dev/fuse here, so the program is never started";
    EXPECT_NE(error.find("no-such-disc"), std::string::npos) << error;
    // Exactly one reported failure, and it names the missing folder.
    ASSERT_EQ(failures.size(), 1);
    EXPECT_NE(std::string(failures.GetTestPartResult(0).message()).find("no-such-disc"), std::string::npos)
        << failures.GetTestPartResult(0).message();
    EXPECT_FALSE(isMountPoint(dir / "mnt"));
}

struct ProgramRun {
    int status = -1; // exit status, -1 when it did not end normally
    std::string output;
};

// Runs velmora-faultfs with these arguments; one that mounts after all is
// stopped, unmounted and reported.
ProgramRun runFaultFs(const std::vector<std::string>& args, const fs::path& scratch) {
    const std::string program = (platform::programFolder() + QStringLiteral("velmora-faultfs")).toStdString();
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    // argv points into the strings of all, which must stay alive until posix_spawn returns. The
    // list ends with the null that execve expects.
    std::vector<char*> argv;
    for (std::string& arg : all)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string output = (scratch / "output.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output goes to output.txt, truncated on each run, and standard error is duplicated
    // onto it, so run.output holds both streams.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    ProgramRun run;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number itself rather than setting errno.
    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << program << ": " << std::strerror(spawned);
        return run;
    }
    int status = 0;
    bool ended = false;
    // Polls up to 2000 times at 10 ms, about 20 seconds. A rejected usage exits quickly, while one
    // that mounted would keep running.
    for (int i = 0; i < 2000 && !ended; ++i) {
        ended = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!ended)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ended) {
        ADD_FAILURE() << "velmora-faultfs kept running (it mounted something)";
        ::kill(pid, SIGTERM);
        ::waitpid(pid, &status, 0);
    }
    // A program ended by a signal, including the SIGTERM above, reports -1.
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.output = readFile(output);
    return run;
}

TEST(FaultFsProgramTest, RejectsWrongUsageWithStatusTwo) {
    TempDir dir;
    const std::string backing = (dir / "disc").string();
    const std::string mnt = (dir / "mnt").string();
    fs::create_directories(backing);
    fs::create_directories(mnt);
    fs::create_directories(dir / "disc" / "inner");
    // The wrong usages: missing and extra arguments; --fail specs with no offset, a negative or
    // suffixed one, or one that overflows (9223372036854775808 is one past the largest signed
    // 64-bit value); empty paths or paths leaving the backing; an unknown option; missing folders;
    // a plain file as the backing; a mount point inside the backing; and the same folder twice.
    const std::vector<std::vector<std::string>> wrong = {
        {},
        {backing},
        {backing, mnt, "extra"},
        {backing, mnt, "--fail"},
        {backing, mnt, "--fail", "data.bin"},
        {backing, mnt, "--fail", "data.bin:"},
        {backing, mnt, "--fail", "data.bin:-1"},
        {backing, mnt, "--fail", "data.bin:12k"},
        {backing, mnt, "--fail", "data.bin:99999999999999999999"},
        {backing, mnt, "--fail", "data.bin:9223372036854775808"},
        {backing, mnt, "--fail", ":5"},
        {backing, mnt, "--fail", "./:5"},
        {backing, mnt, "--fail", "../outside.bin:5"},
        {backing, mnt, "--fail", "a/../../b:5"},
        {backing, mnt, "--bogus"},
        {"", mnt},
        {(dir / "no-such-disc").string(), mnt},
        {backing, (dir / "no-such-mnt").string()},
        {(dir / "output.txt").string(), mnt},
        {backing, (dir / "disc" / "inner").string()},
        {backing, backing},
    };
    // The file exists beforehand, so the usage that names it as the backing meets a plain file.
    writeFile(dir / "output.txt", "");
    for (const auto& args : wrong) {
        std::string line;
        for (const auto& arg : args)
            line += " [" + arg + "]";
        SCOPED_TRACE("arguments:" + line);
        const ProgramRun run = runFaultFs(args, dir.path());
        EXPECT_EQ(run.status, 2) << run.output;
        // Every rejection prints a message prefixed with the program's name.
        EXPECT_NE(run.output.find("velmora-faultfs: "), std::string::npos) << run.output;
    }
    // None of the rejected runs may leave a mount behind.
    EXPECT_FALSE(isMountPoint(dir / "mnt"));
    EXPECT_FALSE(isMountPoint(dir / "disc" / "inner"));
    EXPECT_FALSE(isMountPoint(dir / "disc"));

    const ProgramRun help = runFaultFs({"--help"}, dir.path());
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.output.find("usage: velmora-faultfs BACKING MOUNTPOINT"), std::string::npos)
        << help.output;
}

TEST(TmpfsMountTest, OneMebibyteFillsUpWithEnospc) {
    TempDir dir;
    const fs::path folder = dir / "small";
    {
        // A 1 MiB tmpfs, so writing must run out of space well before the 4 MiB loop bound stops
        // it.
        TmpfsMount small(folder, 1 * MiB);
        if (!small.ok())
            GTEST_SKIP() << small.error();
        EXPECT_TRUE(isMountPoint(folder));
        const int fd = ::open((small / "fill.bin").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        const std::string chunk = pattern(64 * KiB, 4);
        std::size_t written = 0;
        int error = 0;
        while (written < 4 * MiB) {
            const ssize_t n = ::write(fd, chunk.data(), chunk.size());
            if (n < 0) {
                error = errno;
                break;
            }
            written += static_cast<std::size_t>(n);
        }
        ::close(fd);
        EXPECT_EQ(error, ENOSPC);
        // At most the size of the mount. The lower bound allows the last 64 KiB chunk to fail or
        // be cut short.
        EXPECT_LE(written, 1 * MiB);
        EXPECT_GE(written, 1 * MiB - 64 * KiB);
        // A file left open does not keep the mount.
        const int held = ::open((small / "fill.bin").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(held, 0);
        small.unmount();
        EXPECT_FALSE(isMountPoint(folder));
        ::close(held);
    }
    // After the scope, the folder still exists (otherwise names would throw) and is empty: the
    // file lived only on the tmpfs.
    EXPECT_EQ(names(folder), std::set<std::string>{});
}

TEST(TmpfsMountTest, DestructorUnmounts) {
    TempDir dir;
    {
        // a/b does not exist beforehand and is created for the mount.
        TmpfsMount mount(dir / "a" / "b", 64 * KiB);
        if (!mount.ok())
            GTEST_SKIP() << mount.error();
        writeFile(mount / "file.txt", "x");
        EXPECT_TRUE(isMountPoint(dir / "a" / "b"));
    }
    EXPECT_FALSE(isMountPoint(dir / "a" / "b"));
    // The file written through the mount goes with it.
    EXPECT_FALSE(fs::exists(dir / "a" / "b" / "file.txt"));
}

} // namespace
} // namespace velmora::test
