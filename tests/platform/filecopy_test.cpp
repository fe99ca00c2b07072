/*
 * Runs the file copy layer against real files in a temporary folder, checking results, error
 * numbers and the progress calls a copy makes. A Recorder, passed as the context, logs every
 * progress call and can answer Quiet, Cancel or Stop, or set the shared cancel flag, after the
 * first chunk. Through these the tests drive cancellation, overwriting, permissions and time,
 * copies from a second file system at /dev/shm, sources cut short mid-copy, sparse files and
 * dropping the source's page cache. copyLink and setArchiveOnly are tested on links, folders and
 * existing destinations. Tests that need /dev/shm on another device, holes, or a file system other
 * than tmpfs skip themselves where these are missing.
 */
#include "platform/filecopy.h"
#include "platform/filehandle.h"
#include "platform/sha256.h"
#include "support/tempdir.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <thread>
#include <tuple>
#include <unistd.h>
#include <vector>

namespace velmora::platform {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Bytes that differ from position to position, so that a misplaced chunk shows.
std::string pattern(std::size_t size) {
    // Each byte is (i * 7919 + i / 4096) & 0xff. Byte 0 is 0 and byte 1 is 0xEF, while byte 4096
    // is 1 rather than 0, because the second term shifts every 4096-byte block. A chunk written at
    // the wrong offset therefore fails the comparison.
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        text[i] = static_cast<char>((i * 7919 + i / 4096) & 0xff);
    return text;
}

struct Call {
    std::int64_t total;
    std::int64_t transferred;
    CopyReason reason;
};

// A progress routine that records its calls and, on request, cancels.
struct Recorder {
    std::vector<Call> calls;
    std::atomic<std::int32_t>* setFlagAfterFirstChunk = nullptr;
    CopyProgressResult answerAfterFirstChunk = CopyProgressResult::Continue;

    static CopyProgressResult routine(std::int64_t total, std::int64_t transferred, CopyReason reason,
                                      void* context) {
        // The copy passes back the context pointer it was given, which the tests always set to a
        // Recorder when they use this routine.
        auto* self = static_cast<Recorder*>(context);
        self->calls.push_back({total, transferred, reason});
        // StreamSwitch calls always continue. Only ChunkFinished calls set the flag and give the
        // chosen answer, so the first time either takes effect is after the first chunk.
        if (reason != CopyReason::ChunkFinished)
            return CopyProgressResult::Continue;
        // Stores 1 into the flag that the copy polls, as another thread would, while the answer
        // itself stays Continue.
        if (self->setFlagAfterFirstChunk)
            self->setFlagAfterFirstChunk->store(1);
        return self->answerAfterFirstChunk;
    }
    std::size_t chunkCalls() const {
        std::size_t n = 0;
        for (const Call& call : calls)
            n += call.reason == CopyReason::ChunkFinished;
        return n;
    }
};

// The names are sorted, so the comparisons do not depend on directory order. A left-over temporary
// file would show up as an extra name.
std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask 07777 keeps the permission bits with set-id and sticky and drops the file type, so a
// regular file with mode 0644 gives 0644.
unsigned modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A folder on /dev/shm when that is another file system than the temporary folder's,
// so that a copy from it cannot be done in the kernel and takes pread and pwrite.
class OtherFileSystemFolder {
public:
    explicit OtherFileSystemFolder(const fs::path& here) {
        struct stat mine {
        }, shm{};
        // The folder is made only when /dev/shm is on a different device from here. Otherwise
        // path_ stays empty and the tests that need it skip.
        if (::stat(here.c_str(), &mine) != 0 || ::stat("/dev/shm", &shm) != 0 || mine.st_dev == shm.st_dev)
            return;
        std::string name = "/dev/shm/velmora-copy-test-XXXXXX";
        // mkdtemp replaces the XXXXXX in place and creates the folder. On failure path_ stays
        // empty, just as when there is no second file system.
        if (::mkdtemp(name.data()))
            path_ = name;
    }
    ~OtherFileSystemFolder() {
        // The error_code overload keeps remove_all from throwing out of the destructor.
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    // Copying is deleted, so only one object ever removes the folder.
    OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
    OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
    // Empty when there is no such file system here.
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Writes data at offset of file, which keeps its holes elsewhere.
void writeAt(const fs::path& file, std::int64_t offset, const std::string& data) {
    // There is no O_TRUNC, so bytes outside the written range stay. Writing past the end leaves a
    // hole before the data.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, data.data(), data.size(), offset), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

std::string readAt(const fs::path& file, std::int64_t offset, std::size_t size) {
    std::string data(size, '\0');
    const int fd = ::open(file.c_str(), O_RDONLY);
    EXPECT_GE(fd, 0);
    // pread may return fewer bytes at the end of the file, and the result is cut to what was read.
    // On an error it comes back empty.
    const ssize_t got = ::pread(fd, data.data(), size, offset);
    ::close(fd);
    data.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return data;
}

std::int64_t bytesOnDisk(const fs::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    // st_blocks counts 512-byte units of space actually allocated, so a 3 GiB file made mostly of
    // holes shows only a few megabytes.
    return static_cast<std::int64_t>(info.st_blocks) * 512;
}

// Each test gets a new temporary folder, Recorder, cancel flag at 0 and error at 0, and copy()
// wires all of them into copyFileEx.
class FileCopyTest : public ::testing::Test {
protected:
    TempDir dir;
    fs::path source = dir / "source.bin";
    fs::path target = dir / "target.bin";
    Recorder recorder;
    std::atomic<std::int32_t> cancel{0};
    int error = 0;

    bool copy(unsigned flags = CopyNone) {
        return copyFileEx(source, target, &Recorder::routine, &recorder, &cancel, flags, &error);
    }
};

TEST_F(FileCopyTest, CopiesInChunksWithProgressEndingAtTheTotal) {
    // The size is two chunks, half a chunk and 1 byte, so three chunk calls are expected: a full
    // chunk, a full chunk, then half a chunk and 1 byte.
    const std::string data = pattern(2 * copyChunkSize + copyChunkSize / 2 + 1);
    writeFile(source, data);

    ASSERT_TRUE(copy());
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readFile(target), data);

    const auto total = static_cast<std::int64_t>(data.size());
    ASSERT_GE(recorder.calls.size(), 2u);
    // The first call is a StreamSwitch at 0 bytes, before any data. Every later call must be a
    // chunk with the same total, rising by at most one chunk.
    EXPECT_EQ(recorder.calls.front().reason, CopyReason::StreamSwitch);
    EXPECT_EQ(recorder.calls.front().transferred, 0);
    std::int64_t last = 0;
    for (std::size_t i = 1; i < recorder.calls.size(); ++i) {
        const Call& call = recorder.calls[i];
        EXPECT_EQ(call.reason, CopyReason::ChunkFinished);
        EXPECT_EQ(call.total, total);
        EXPECT_GT(call.transferred, last);
        EXPECT_LE(call.transferred - last, copyChunkSize);
        last = call.transferred;
    }
    EXPECT_EQ(last, total);
    EXPECT_EQ(recorder.chunkCalls(), 3u);
}

TEST_F(FileCopyTest, ZeroByteFileReportsNoneOfNothing) {
    writeFile(source, "");
    ASSERT_TRUE(copy());
    EXPECT_TRUE(fs::is_regular_file(target));
    EXPECT_EQ(fs::file_size(target), 0u);
    // Even an empty file gets one StreamSwitch and one ChunkFinished call, at 0 of 0.
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[0].reason, CopyReason::StreamSwitch);
    EXPECT_EQ(recorder.calls[1].reason, CopyReason::ChunkFinished);
    EXPECT_EQ(recorder.calls[1].total, 0);
    EXPECT_EQ(recorder.calls[1].transferred, 0);
}

TEST_F(FileCopyTest, WorksWithoutProgressRoutineAndCancelFlag) {
    writeFile(source, "plain");
    // All three pointers may be null, and the error pointer is left out, so a plain copy needs
    // nothing but the two paths.
    ASSERT_TRUE(copyFileEx(source, target, nullptr, nullptr, nullptr, CopyNone));
    EXPECT_EQ(readFile(target), "plain");
}

TEST_F(FileCopyTest, QuietAnswerStopsTheCallsButNotTheCopy) {
    const std::string data = pattern(3 * copyChunkSize);
    writeFile(source, data);
    recorder.answerAfterFirstChunk = CopyProgressResult::Quiet;
    ASSERT_TRUE(copy());
    // After Quiet, no more calls come: the StreamSwitch and the first chunk make two. The rest of
    // the three chunks is still copied.
    EXPECT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(readFile(target), data);
}

// Every way of cancelling, on a new destination and on an existing one: the copy
// fails with ECANCELED, a new destination is gone, an existing one is untouched.
struct CancelCase {
    // Used in the test's name.
    const char* name;
    // The cancel flag is already 1 before the copy starts.
    bool flagBefore;
    // The routine sets the cancel flag on the first chunk and answers Continue.
    bool flagFromRoutine;
    // What the routine returns for every chunk.
    CopyProgressResult answer;
};

class CopyCancelTest : public FileCopyTest,
                       public ::testing::WithParamInterface<std::tuple<CancelCase, bool>> {};

TEST_P(CopyCancelTest, LeavesNoPartialFile) {
    const auto& [how, overwrite] = GetParam();
    writeFile(source, pattern(3 * copyChunkSize));
    if (overwrite)
        writeFile(target, "old content");
    // With the flag set beforehand, the copy stops before any progress call, not even the
    // StreamSwitch.
    cancel = how.flagBefore ? 1 : 0;
    if (how.flagFromRoutine)
        recorder.setFlagAfterFirstChunk = &cancel;
    recorder.answerAfterFirstChunk = how.answer;

    // Each way of cancelling gives ECANCELED, whether it comes from the flag or from a Cancel or
    // Stop answer.
    EXPECT_FALSE(copy());
    EXPECT_EQ(error, ECANCELED);
    if (how.flagBefore)
        EXPECT_TRUE(recorder.calls.empty());
    else
        EXPECT_EQ(recorder.chunkCalls(), 1u);
    // An old destination keeps its content, and no temporary name is left next to it. A new
    // destination is removed entirely.
    if (overwrite) {
        EXPECT_EQ(readFile(target), "old content");
        EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"source.bin", "target.bin"}));
    } else {
        EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"source.bin"});
    }
}

// Four ways times new or existing destination make eight cases, named like
// "FlagMidFile_Overwrite".
INSTANTIATE_TEST_SUITE_P(
    Ways, CopyCancelTest,
    ::testing::Combine(::testing::Values(CancelCase{"FlagBefore", true, false, CopyProgressResult::Continue},
                                         CancelCase{"FlagMidFile", false, true, CopyProgressResult::Continue},
                                         CancelCase{"RoutineCancels", false, false,
                                                    CopyProgressResult::Cancel},
                                         CancelCase{"RoutineStops", false, false, CopyProgressResult::Stop}),
                       ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "_Overwrite" : "_New");
    });

TEST_F(FileCopyTest, CancelFlagSetByAnotherThreadStopsTheCopy) {
    writeFile(source, pattern(3 * copyChunkSize));
    // The flag and a pointer to the shared cancel flag reach the routine through its context
    // pointer.
    struct Context {
        std::atomic<bool> firstChunk{false};
        std::atomic<std::int32_t>* cancel;
    } context{{}, &cancel};
    // Waits until the routine has seen the first chunk, then cancels from its own thread.
    std::thread canceller([&] {
        while (!context.firstChunk.load())
            std::this_thread::yield();
        cancel.store(1);
    });
    // A capture-less lambda converts to a plain function pointer for copyFileEx. It holds the copy
    // inside the first chunk call until the other thread's cancel is visible, so the copy must
    // notice a flag set from outside.
    const auto routine = [](std::int64_t, std::int64_t, CopyReason reason, void* data) {
        auto* ctx = static_cast<Context*>(data);
        if (reason == CopyReason::ChunkFinished) {
            ctx->firstChunk.store(true);
            while (ctx->cancel->load() == 0)
                std::this_thread::yield();
        }
        return CopyProgressResult::Continue;
    };
    EXPECT_FALSE(copyFileEx(source, target, routine, &context, &cancel, CopyNone, &error));
    canceller.join();
    EXPECT_EQ(error, ECANCELED);
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(FileCopyTest, FailIfExistsKeepsTheExistingFile) {
    writeFile(source, "new");
    writeFile(target, "old");
    // With CopyFailIfExists, an existing destination gives EEXIST and its old content stays.
    EXPECT_FALSE(copy(CopyFailIfExists));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(readFile(target), "old");

    // Without the flag, the same destination is replaced, and only the two names remain, so no
    // temporary file is left behind.
    ASSERT_TRUE(copy(CopyNone));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"source.bin", "target.bin"}));
}

TEST_F(FileCopyTest, ReadOnlyDestinationIsNotOverwritten) {
    writeFile(source, "new");
    writeFile(target, "old");
    fs::permissions(target, fs::perms(0444));
    // A destination without write permission gives EACCES, even though new content arrives by a
    // rename. Its content and mode 0444 stay as they were.
    EXPECT_FALSE(copy(CopyNone));
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(readFile(target), "old");
    EXPECT_EQ(modeOf(target), 0444u);
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{"source.bin", "target.bin"}));
}

TEST_F(FileCopyTest, OverwriteReplacesAHardLinkedNameOnly) {
    // The new content arrives by a rename, so another name of the old file keeps it.
    writeFile(source, "new");
    writeFile(target, "old");
    // The hard link shares the old file's inode, so an in-place write would change both names.
    fs::create_hard_link(target, dir / "other-name");
    ASSERT_TRUE(copy(CopyNone));
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(readFile(dir / "other-name"), "old");
}

TEST_F(FileCopyTest, CarriesPermissionsAndModificationTimeOver) {
    writeFile(source, "data");
    fs::permissions(source, fs::perms(0640));
    // times[0] is the access time and times[1] the modification time: 1234567890 seconds and 500
    // nanoseconds. The nanoseconds show the time is carried at full precision.
    const struct timespec times[2] = {{1000000000, 0}, {1234567890, 500}};
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), times, 0), 0);

    ASSERT_TRUE(copy());
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(info.st_mtim.tv_sec, 1234567890);
    EXPECT_EQ(info.st_mtim.tv_nsec, 500);

    // A read-only source gives a read-only copy, which the archive reset makes writable.
    fs::permissions(source, fs::perms(0444));
    fs::path second = dir / "second.bin";
    // A 0444 source gives a 0444 copy under CopyNone. setArchiveOnly then turns it into 0644.
    ASSERT_TRUE(copyFileEx(source, second, nullptr, nullptr, nullptr, CopyNone));
    EXPECT_EQ(modeOf(second), 0444u);
    ASSERT_TRUE(setArchiveOnly(second));
    EXPECT_EQ(modeOf(second), 0644u);
}

// A restored file keeps its source's permissions with the read-only attribute
// cleared (the owner's write bit added), under the umask; a restored folder
// likewise, the owner also let in. Set-id bits are never carried over.
TEST_F(FileCopyTest, ArchiveCopiesKeepTheSourcesPermissionsWithTheOwnersWriteBit) {
    // For example, source 0444 gives file 0644, with the owner's write bit added, and folder 0744,
    // with the owner's search bit too. 04755 loses its set-uid bit and gives 0755. 0000 gives 0600
    // and 0700.
    struct Case {
        mode_t source, file, folder;
    } cases[] = {{0755, 0755, 0755}, {0444, 0644, 0744},  {0600, 0600, 0700}, {0400, 0600, 0700},
                 {0777, 0777, 0777}, {04755, 0755, 0755}, {0555, 0755, 0755}, {0000, 0600, 0700}};
    // umask() sets a mask and returns the old one, so setting the same value again reads the
    // current mask without changing it.
    const mode_t mask = processUmask();
    EXPECT_EQ(mask, mode_t(::umask(mask))) << "the umask as the kernel shows it";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.source));
        writeFile(source, "data");
        ASSERT_EQ(::chmod(source.c_str(), c.source), 0);
        fs::remove(target);
        ASSERT_TRUE(copyFileEx(source, target, nullptr, nullptr, nullptr, CopyArchiveOnly));
        // The expected mode is masked with the process umask: 0777 under a mask of 022 gives 0755.
        EXPECT_EQ(modeOf(target), c.file & ~mask);
        fs::remove(source);
        fs::create_directory(dir / "folder");
        // setArchiveOnlyAt gets the source's mode with S_IFDIR set, marking it as a folder. The
        // existing folder's own mode is not used.
        EXPECT_TRUE(setArchiveOnlyAt(AT_FDCWD, (dir / "folder").string(), S_IFDIR | c.source));
        EXPECT_EQ(modeOf(dir / "folder"), c.folder & ~mask);
        fs::remove(dir / "folder");
    }
}

TEST_F(FileCopyTest, CopiesAcrossFileSystems) {
    struct stat here {
    }, shm{};
    if (::stat(dir.path().c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        GTEST_SKIP() << "no second file system at /dev/shm";
    std::string name = "/dev/shm/velmora-copy-test-XXXXXX";
    // mkstemp creates the file with a unique name, and writeFile then fills it on the other file
    // system.
    const int fd = ::mkstemp(name.data());
    ASSERT_GE(fd, 0);
    ::close(fd);
    const std::string data = pattern(copyChunkSize + 12345);
    writeFile(name, data);

    // A source of one chunk plus 12345 bytes gives two chunk calls. The source is removed before
    // the asserts, so a failing copy leaves nothing in /dev/shm.
    const bool copied = copyFileEx(name, target, &Recorder::routine, &recorder, &cancel, CopyNone, &error);
    std::filesystem::remove(name);
    ASSERT_TRUE(copied) << "errno " << error;
    EXPECT_EQ(readFile(target), data);
    EXPECT_EQ(recorder.chunkCalls(), 2u);
    EXPECT_EQ(recorder.calls.back().transferred, static_cast<std::int64_t>(data.size()));
}

// Pages of file held in the kernel's cache.
std::size_t cachedPages(const fs::path& file) {
    // The file is mapped and mincore fills one byte per page, whose lowest bit marks a page held
    // in memory. The descriptor can be closed once the mapping exists.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    const std::size_t size = static_cast<std::size_t>(fs::file_size(file));
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(map, MAP_FAILED);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages, so a size of one page plus one byte needs two entries.
    std::vector<unsigned char> resident((size + page - 1) / page);
    EXPECT_EQ(::mincore(map, size, resident.data()), 0);
    ::munmap(map, size);
    return static_cast<std::size_t>(
        std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

TEST_F(FileCopyTest, ASourceReadOnceLetsItsCacheGo) {
    struct statfs where {};
    ASSERT_EQ(::statfs(dir.path().c_str(), &where), 0);
    // On tmpfs the file lives only in the page cache, so there is nothing it could let go.
    if (where.f_type == TMPFS_MAGIC)
        GTEST_SKIP() << "a file in memory has no cache to let go";
    const std::string data = pattern(3 * copyChunkSize + 12345);
    writeFile(source, data);
    // Written out, so that its cache can go; then read, so that it is cached.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::fsync(fd);
    ::close(fd);
    ASSERT_EQ(readFile(source), data);
    const std::size_t pages = cachedPages(source);
    ASSERT_GT(pages, 0u);

    ASSERT_TRUE(copy(CopyDropSourceCache)) << "errno " << error;
    EXPECT_EQ(readFile(target), data);
    // At most one in sixteen of the cached pages may remain, so 800 pages before allows 50 after.
    EXPECT_LE(cachedPages(source), pages / 16) << "of " << pages << " cached pages before";
}

TEST_F(FileCopyTest, FolderSourceFailsAndWritesNothing) {
    fs::create_directory(dir / "folder");
    writeFile(dir / "folder" / "inside.txt", "x");
    // A folder as source gives EISDIR before any progress call, and no destination is created.
    EXPECT_FALSE(
        copyFileEx(dir / "folder", target, &Recorder::routine, &recorder, &cancel, CopyNone, &error));
    EXPECT_EQ(error, EISDIR);
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(recorder.calls.empty());
}

TEST_F(FileCopyTest, SymbolicLinksAreFollowedAndDanglingOnesFailCleanly) {
    writeFile(source, "through the link");
    fs::create_symlink(source, dir / "link");
    // The link is followed: the copy is a regular file with the target's content, not a link.
    ASSERT_TRUE(copyFileEx(dir / "link", target, nullptr, nullptr, nullptr, CopyNone));
    EXPECT_EQ(readFile(target), "through the link");
    EXPECT_FALSE(fs::is_symlink(target));

    fs::create_symlink(dir / "nowhere", dir / "dangling");
    // A dangling link gives ENOENT, and nothing is created under the destination name.
    EXPECT_FALSE(copyFileEx(dir / "dangling", dir / "out", nullptr, nullptr, nullptr, CopyNone, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

TEST_F(FileCopyTest, DestinationProblemsAreReported) {
    writeFile(source, "data");
    // A missing destination folder.
    EXPECT_FALSE(copyFileEx(source, dir / "missing" / "x", nullptr, nullptr, nullptr, CopyNone, &error));
    EXPECT_EQ(error, ENOENT);
    // A folder in the destination's place stays a folder, with its content.
    fs::create_directory(target);
    writeFile(target / "keep.txt", "keep");
    // A folder at the destination gives EISDIR, or EEXIST with CopyFailIfExists. Either way the
    // folder and its content stay.
    EXPECT_FALSE(copy(CopyNone));
    EXPECT_EQ(error, EISDIR);
    EXPECT_FALSE(copy(CopyFailIfExists));
    EXPECT_EQ(error, EEXIST);
    EXPECT_EQ(readFile(target / "keep.txt"), "keep");
}

// A source that becomes shorter while it is copied (cut by a second thread after
// the first chunk, as another process would cut it): the copy fails with EIO
// and leaves no partial destination, whether the cut-off part was data or holes and
// however the data moves: copied by the kernel within one file system, spliced
// from another, or read and written through memory for a checksum.
struct ShrinkCase {
    const char* name;
    bool sparse;           // data in the first chunk only, holes up to three chunks
    std::int64_t cutTo;    // the source's size from the first progress call on
    bool otherFileSystem;  // the source lies on another file system
    bool overwrite;        // an old destination exists
    bool checksum = false; // a checksum is taken of the bytes as they pass
};

class ShrinkingSourceTest : public FileCopyTest, public ::testing::WithParamInterface<ShrinkCase> {};

TEST_P(ShrinkingSourceTest, FailsWithEioAndLeavesNoPartialFile) {
    const ShrinkCase& c = GetParam();
    // The folder is made for every case but used only when the source must lie on another file
    // system.
    OtherFileSystemFolder other(dir.path());
    if (c.otherFileSystem) {
        if (other.path().empty())
            GTEST_SKIP() << "no second file system at /dev/shm";
        source = other.path() / "source.bin";
    }
    const std::int64_t size = 3 * copyChunkSize;
    // A sparse source has one chunk of data, then holes up to three chunks, made by resize_file.
    if (c.sparse) {
        writeAt(source, 0, pattern(copyChunkSize));
        fs::resize_file(source, size);
    } else {
        writeFile(source, pattern(size));
    }
    if (c.overwrite)
        writeFile(target, "old content");

    struct Cutter {
        std::string file;
        std::int64_t size;
        int cutResult = -1;
        std::vector<std::int64_t> transferred;
    } cutter{source.string(), c.cutTo, -1, {}};
    // Only on the first chunk is the file cut, by another thread that is joined right away, so the
    // cut is complete before the copy goes on. Every chunk's byte count is kept.
    const auto routine = [](std::int64_t, std::int64_t transferred, CopyReason reason, void* data) {
        auto* self = static_cast<Cutter*>(data);
        if (reason == CopyReason::ChunkFinished) {
            // Another thread cuts the file, and the copy goes on once it has.
            if (self->transferred.empty())
                std::thread([self] { self->cutResult = ::truncate(self->file.c_str(), self->size); }).join();
            self->transferred.push_back(transferred);
        }
        return CopyProgressResult::Continue;
    };
    if (c.checksum) {
        // copyFileAt takes descriptors of the two folders and names within them. Its return value
        // is the error number itself, not a bool.
        const FileHandle from(::open(source.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const FileHandle to(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        BackgroundSha256 digest;
        error = copyFileAt(from.get(), "source.bin", to.get(), "target.bin", routine, &cutter, &cancel,
                           CopyNone, &digest);
    } else {
        EXPECT_FALSE(copyFileEx(source, target, routine, &cutter, &cancel, CopyNone, &error));
    }
    ASSERT_EQ(cutter.cutResult, 0);
    EXPECT_EQ(error, EIO);
    // The cut comes only after one full chunk has been copied, so the first chunk call reports
    // exactly copyChunkSize.
    EXPECT_EQ(cutter.transferred.front(), copyChunkSize);

    std::vector<std::string> expected;
    // When the source lies on /dev/shm, the temporary folder holds no source.bin, so only an old
    // destination may remain in it.
    if (!c.otherFileSystem)
        expected.push_back("source.bin");
    if (c.overwrite) {
        expected.push_back("target.bin");
        EXPECT_EQ(readFile(target), "old content");
    }
    EXPECT_EQ(namesIn(dir.path()), expected);
}

// Nine cases across cut position, holes, other file system and checksum. Each test is named after
// its case.
INSTANTIATE_TEST_SUITE_P(
    Cuts, ShrinkingSourceTest,
    ::testing::Values(
        ShrinkCase{"ToNothing", false, 0, false, false},
        ShrinkCase{"AtTheEndOfTheFirstChunk", false, copyChunkSize, false, true},
        ShrinkCase{"InsideTheNextChunk", false, copyChunkSize + 100, false, false},
        ShrinkCase{"InsideTheLastChunk", false, 2 * copyChunkSize + copyChunkSize / 2, false, false},
        ShrinkCase{"InsideATrailingHole", true, copyChunkSize + copyChunkSize / 2, false, true},
        ShrinkCase{"SplicedInsideTheNextChunk", false, copyChunkSize + 100, true, false},
        ShrinkCase{"SplicedInsideATrailingHole", true, 2 * copyChunkSize, true, false},
        ShrinkCase{"ThroughMemoryInsideTheNextChunk", false, copyChunkSize + 100, true, false, true},
        ShrinkCase{"ThroughMemoryInsideATrailingHole", true, 2 * copyChunkSize, false, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A sparse source of a few GiB: only its data is copied, so the copy keeps the holes
// and takes little disk space, while progress still walks every chunk of the file.
struct SparseCase {
    const char* name;
    // When false, the file ends in a hole.
    bool endsWithData;    // else the file ends with a hole
    bool otherFileSystem; // spliced from another file system
};

class SparseCopyTest : public FileCopyTest, public ::testing::WithParamInterface<SparseCase> {};

TEST_P(SparseCopyTest, KeepsTheHolesAndReportsEveryChunk) {
    const SparseCase& c = GetParam();
    OtherFileSystemFolder other(dir.path());
    if (c.otherFileSystem) {
        if (other.path().empty())
            GTEST_SKIP() << "no second file system at /dev/shm";
        source = other.path() / "source.bin";
    }
    constexpr std::int64_t GiB = 1024LL * 1024 * 1024;
    // 3 GiB and 12345 bytes, so the last chunk is a partial one.
    const std::int64_t size = 3 * GiB + 12345;
    std::vector<std::pair<std::int64_t, std::string>> data{
        {0, pattern(100000)},
        {5 * copyChunkSize - 1000, pattern(300000)}, // across a chunk boundary
        {GiB + GiB / 2 + 7, pattern(5000)},
    };
    if (c.endsWithData)
        data.emplace_back(size - 4096, pattern(4096));
    for (const auto& [offset, bytes] : data)
        writeAt(source, offset, bytes);
    fs::resize_file(source, size);
    // Where the file system fills holes, more than 64 MiB would be allocated, and the test cannot
    // tell kept holes from filled ones.
    if (bytesOnDisk(source) > 64 * 1024 * 1024)
        GTEST_SKIP() << "the file system here does not keep holes";

    ASSERT_TRUE(copy()) << "errno " << error;
    EXPECT_EQ(static_cast<std::int64_t>(fs::file_size(target)), size);
    // The copy must stay under 16 MiB on disk, far below its 3 GiB size, so its holes were kept
    // and not written as zeros.
    EXPECT_LT(bytesOnDisk(target), 16 * 1024 * 1024);
    for (const auto& [offset, bytes] : data)
        EXPECT_TRUE(readAt(target, offset, bytes.size()) == bytes) << "data at " << offset;
    // These offsets lie outside the written data, so zeros are expected there.
    for (const std::int64_t offset : {std::int64_t{200000}, GiB, 2 * GiB + 5, size - 10000})
        EXPECT_EQ(readAt(target, offset, 4096), std::string(4096, '\0')) << "hole at " << offset;

    // One chunk call for each chunk of the file's full size, holes included: a size of ten chunks
    // and 1 byte gives eleven calls.
    EXPECT_EQ(recorder.chunkCalls(), static_cast<std::size_t>((size + copyChunkSize - 1) / copyChunkSize));
    std::int64_t last = 0;
    for (const Call& call : recorder.calls) {
        if (call.reason != CopyReason::ChunkFinished)
            continue;
        EXPECT_EQ(call.total, size);
        EXPECT_GT(call.transferred, last);
        EXPECT_LE(call.transferred - last, copyChunkSize);
        last = call.transferred;
    }
    EXPECT_EQ(last, size);
}

INSTANTIATE_TEST_SUITE_P(Files, SparseCopyTest,
                         ::testing::Values(SparseCase{"EndsWithData", true, false},
                                           SparseCase{"EndsWithAHole", false, false},
                                           SparseCase{"SplicedEndsWithData", true, true},
                                           SparseCase{"SplicedEndsWithAHole", false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(FileCopyTest, CopyLinkRecreatesTheLinkTextAsItIs) {
    writeFile(source, "data");
    // Relative, absolute, dangling, and longer than any first guess of a buffer.
    const std::vector<std::string> texts{"source.bin", source.string(), "../nowhere/at all",
                                         std::string(3000, 'x') + "/end"};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(texts[i].substr(0, 40));
        const fs::path link = dir / ("link" + std::to_string(i));
        const fs::path copied = dir / ("copy" + std::to_string(i));
        fs::create_symlink(texts[i], link);
        // CopyFailIfExists succeeds on a new name, and error must come back as 0.
        ASSERT_TRUE(copyLink(link, copied, CopyFailIfExists, &error)) << "errno " << error;
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(fs::is_symlink(copied));
        // The link text is compared as it is, so a relative link stays relative and a dangling one
        // stays dangling.
        EXPECT_EQ(fs::read_symlink(copied).string(), texts[i]);
    }
    // copy0 holds the relative text "source.bin", which resolves inside the same folder.
    EXPECT_EQ(readFile(dir / "copy0"), "data");

    // Links whose size the file system does not tell (st_size 0), as in /proc.
    if (fs::is_symlink("/proc/self/cwd")) {
        // Links under /proc report st_size 0, so their text cannot be sized from stat.
        ASSERT_TRUE(copyLink("/proc/self/cwd", dir / "cwd", CopyNone, &error)) << "errno " << error;
        EXPECT_EQ(fs::read_symlink(dir / "cwd"), fs::current_path());
    }

    // A file is no link, and a missing source gives nothing.
    EXPECT_FALSE(copyLink(source, dir / "x", CopyNone, &error));
    EXPECT_EQ(error, EINVAL);
    EXPECT_FALSE(copyLink(dir / "missing", dir / "x", CopyNone, &error));
    EXPECT_EQ(error, ENOENT);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "x")));
}

// What lies at the destination of copyLink, with and without CopyFailIfExists.
struct ExistingEntry {
    const char* name;
    void (*make)(const fs::path& entry, const fs::path& dir);
    // The error expected when replacing without CopyFailIfExists. A folder gives EISDIR.
    int errorWhenReplacing; // without CopyFailIfExists; 0 = replaced
};

TEST(CopyLink, ExistingEntriesFailOrAreReplacedInOneStep) {
    const ExistingEntry entries[] = {
        {"file", [](const fs::path& e, const fs::path&) { writeFile(e, "old"); }, 0},
        {"read-only file",
         [](const fs::path& e, const fs::path&) {
             writeFile(e, "old");
             fs::permissions(e, fs::perms(0444));
         },
         0},
        {"link", [](const fs::path& e, const fs::path& d) { fs::create_symlink(d / "other", e); }, 0},
        {"dangling link", [](const fs::path& e, const fs::path&) { fs::create_symlink("nowhere", e); }, 0},
        {"link to a folder",
         [](const fs::path& e, const fs::path& d) {
             writeFile(d / "folder" / "keep.txt", "keep");
             fs::create_symlink(d / "folder", e);
         },
         0},
        {"folder", [](const fs::path& e, const fs::path&) { writeFile(e / "keep.txt", "keep"); }, EISDIR},
    };
    // Six kinds of entry, each with and without CopyFailIfExists, make twelve runs, each in a new
    // folder.
    for (const ExistingEntry& entry : entries) {
        for (const bool failIfExists : {true, false}) {
            SCOPED_TRACE(std::string(entry.name) + (failIfExists ? ", fail if exists" : ", replace"));
            TempDir dir;
            writeFile(dir / "other", "other file");
            // The source link's text is "other", which each successful copy must reproduce.
            fs::create_symlink("other", dir / "link");
            const fs::path destination = dir / "destination";
            entry.make(destination, dir.path());
            const auto before = namesIn(dir.path());
            const fs::file_type kindBefore = fs::symlink_status(destination).type();
            const fs::path textBefore =
                fs::is_symlink(destination) ? fs::read_symlink(destination) : fs::path();

            int error = 0;
            const bool copied =
                copyLink(dir / "link", destination, failIfExists ? CopyFailIfExists : CopyNone, &error);
            // CopyFailIfExists gives EEXIST for every kind. Without it, only the folder fails.
            const int expected = failIfExists ? EEXIST : entry.errorWhenReplacing;
            EXPECT_EQ(copied, expected == 0);
            EXPECT_EQ(error, expected);
            // No temporary link is left over, and nothing outside the destination changed.
            EXPECT_EQ(namesIn(dir.path()), before);
            if (expected == 0) {
                ASSERT_TRUE(fs::is_symlink(destination));
                EXPECT_EQ(fs::read_symlink(destination), fs::path("other"));
            } else {
                EXPECT_EQ(fs::symlink_status(destination).type(), kindBefore);
                if (kindBefore == fs::file_type::symlink) {
                    EXPECT_EQ(fs::read_symlink(destination), textBefore);
                } else if (kindBefore == fs::file_type::regular) {
                    EXPECT_EQ(readFile(destination), "old");
                }
            }
            // A folder, in the destination's place or behind a replaced link, keeps its content.
            if (fs::is_directory(fs::symlink_status(destination))) {
                EXPECT_EQ(readFile(destination / "keep.txt"), "keep");
            }
            // In the "link to a folder" case, replacing the link leaves the folder it pointed to,
            // and the folder's content, in place.
            if (fs::exists(dir / "folder")) {
                EXPECT_EQ(readFile(dir / "folder" / "keep.txt"), "keep");
            }
        }
    }
}

TEST(SetArchiveOnly, LeavesSymbolicLinksAndTheirTargetsAlone) {
    TempDir dir;
    TempDir outside;
    writeFile(outside / "file", "x");
    fs::permissions(outside / "file", fs::perms(0600));
    fs::create_directory(outside / "folder");
    fs::permissions(outside / "folder", fs::perms(0700));
    fs::create_symlink(outside / "file", dir / "to-file");
    fs::create_symlink(outside / "folder", dir / "to-folder");
    fs::create_symlink(dir / "nowhere", dir / "dangling");

    for (const char* link : {"to-file", "to-folder", "dangling"}) {
        SCOPED_TRACE(link);
        // For a link, setArchiveOnly returns true and leaves the link a link. The modes of the
        // file and folder behind it must not change.
        EXPECT_TRUE(setArchiveOnly(dir / link));
        EXPECT_TRUE(fs::is_symlink(dir / link));
    }
    EXPECT_EQ(modeOf(outside / "file"), 0600u);
    EXPECT_EQ(modeOf(outside / "folder"), 0700u);
}

TEST(SetArchiveOnly, ResetsFilesAndFolders) {
    TempDir dir;
    writeFile(dir / "file", "x");
    fs::permissions(dir / "file", fs::perms(0400));
    fs::create_directory(dir / "folder");
    fs::permissions(dir / "folder", fs::perms(0500));

    // 0400 becomes 0644 and 0500 becomes 0755. A missing entry gives false.
    EXPECT_TRUE(setArchiveOnly(dir / "file"));
    EXPECT_TRUE(setArchiveOnly(dir / "folder"));
    EXPECT_EQ(modeOf(dir / "file"), 0644u);
    EXPECT_EQ(modeOf(dir / "folder"), 0755u);
    EXPECT_FALSE(setArchiveOnly(dir / "missing"));
}

} // namespace
} // namespace velmora::platform
