// Damaged discs: an image served through velmora-faultfs with chosen bad byte
// ranges (every read that touches one fails as a whole, as a drive's read
// command over a bad sector does, and is written down), read by the block
// reader and served by the disc reader with and without salvage.
#include "devicelib.h"
#include "discreader/blockreader.h"
#include "platform/discdamage.h"
#include "support/discimages.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <signal.h>
#include <sstream>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

using discreader::BlockReader;
using discreader::blockSize;
using discreader::BlockSource;
using discreader::DiscTree;
using discreader::Entry;
using discreader::ReadPolicy;
using platform::FileHandle;

// A byte range [first, end).
struct Bytes {
    std::uint64_t first = 0, end = 0;
    bool operator==(const Bytes&) const = default;
};

std::string bytesText(const std::vector<Bytes>& ranges) {
    std::string text;
    for (const Bytes& b : ranges)
        text += std::to_string(b.first) + "-" + std::to_string(b.end) + " ";
    return text;
}

// Three files of 600 KiB, each of its own bytes, and where each lies on the disc.
class DamagedDisc : public ::testing::Test {
protected:
    static constexpr std::uint64_t fileSize = 600 * 1024;
    static void SetUpTestSuite() {
        disc = new TempDir;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            std::string content(fileSize, '\0');
            for (std::size_t i = 0; i < content.size(); ++i)
                content[i] = char((i * 131 + std::size_t(name[0]) * 7) % 251 + 1);
            writeFile(*disc / "tree" / name, content);
            contents[name] = content;
        }
        fs::create_directories(*disc / "image");
        imageError = makeIso(*disc / "tree", *disc / "image" / "disc.iso", IsoForm::RockRidgeJoliet);
        BlockSource source;
        DiscTree tree;
        std::string error;
        if (imageError.empty() && (!source.open((*disc / "image" / "disc.iso").string(), &error) ||
                                   !discreader::readDisc(source, tree, &error)))
            imageError = error;
        if (!imageError.empty())
            return;
        discBytes = source.bytes();
        for (std::uint32_t child : tree.entry(0).children) {
            const Entry& e = tree.entry(child);
            if (e.extents.size() == 1)
                starts[e.name] = e.extents[0].lba * blockSize;
        }
    }
    static void TearDownTestSuite() {
        delete disc;
        disc = nullptr;
    }
    void SetUp() override {
        if (!imageError.empty())
            GTEST_FAIL() << imageError;
        if (const std::string why = fuseUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        ASSERT_EQ(starts.size(), 3u);
    }

    // The image behind a mirror whose reads of these ranges fail.
    std::unique_ptr<FaultFs> mirror(const std::vector<Bytes>& bad, int delayMs = 0) {
        std::vector<std::string> options{"--log", (work / "bad-reads").string(), "--bad-delay",
                                         std::to_string(delayMs)};
        for (const Bytes& b : bad) {
            options.push_back("--bad");
            options.push_back(std::to_string(b.first) + "-" + std::to_string(b.end));
        }
        return std::make_unique<FaultFs>(*disc / "image", work / "mirror", std::vector<ReadFault>{}, 0,
                                         options);
    }
    // Reads that touched a bad range.
    int badReads() const {
        if (!fs::exists(work / "bad-reads"))
            return 0;
        const std::string log = readFile(work / "bad-reads");
        return int(std::count(log.begin(), log.end(), '\n'));
    }

    static TempDir* disc;
    static std::string imageError;
    static std::uint64_t discBytes;
    static std::map<std::string, std::string> contents;
    static std::map<std::string, std::uint64_t> starts; // byte offset of each file on the disc
    TempDir work;
};
TempDir* DamagedDisc::disc = nullptr;
std::string DamagedDisc::imageError;
std::uint64_t DamagedDisc::discBytes = 0;
std::map<std::string, std::string> DamagedDisc::contents;
std::map<std::string, std::uint64_t> DamagedDisc::starts;

TEST_F(DamagedDisc, ExactlyTheBadSectorsAreLostInBoundedReads) {
    const std::uint64_t a = starts["a.bin"], b = starts["b.bin"];
    const std::uint64_t sector = blockSize;
    struct Case {
        const char* name;
        std::vector<Bytes> bad; // on the disc
        int delayMs;            // each read of a bad sector takes this long
    };
    const std::vector<Case> cases = {
        {"one bad sector", {{a + 10 * sector, a + 11 * sector}}, 0},
        {"a 64 KiB bad area", {{b + 40 * sector, b + 72 * sector}}, 0},
        {"a bad area across two files", {{a + fileSize - 16 * 1024, b + 16 * 1024}}, 0},
        // Rescue stops after its time: the rest of the area is read once per request.
        {"the whole second half of the disc", {{discBytes / 2 / sector * sector, discBytes}}, 2},
    };
    for (const Case& c0 : cases) {
        SCOPED_TRACE(c0.name);
        std::error_code ec;
        fs::remove(work / "bad-reads", ec);
        auto faulty = mirror(c0.bad, c0.delayMs);
        ASSERT_TRUE(faulty->ok()) << faulty->error();
        BlockSource source;
        std::string error;
        ASSERT_TRUE(source.open((faulty->path() / "disc.iso").string(), &error)) << error;
        ReadPolicy policy;
        policy.retryTime = std::chrono::milliseconds(100);
        policy.rescueTime = std::chrono::milliseconds(300);
        BlockReader reader(source, policy);

        // Each file read as the disc reader serves it, 512 KiB a request.
        int requests = 0;
        for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
            SCOPED_TRACE(name);
            const std::uint64_t start = starts[name];
            std::string got(fileSize, '\0');
            std::vector<Bytes> lost;
            for (std::uint64_t off = 0; off < fileSize; off += 512 * 1024) {
                const std::size_t size = std::size_t(std::min<std::uint64_t>(512 * 1024, fileSize - off));
                ++requests;
                ASSERT_EQ(reader.read(start + off, size, got.data() + off,
                                      [&](std::uint64_t at, std::uint64_t length) {
                                          lost.push_back({at - start, at - start + length});
                                      }),
                          ssize_t(size));
            }
            // What was expected lost: the bad ranges within the file, whole sectors.
            std::vector<Bytes> expected;
            for (const Bytes& bad : c0.bad) {
                const std::uint64_t first = std::max(bad.first, start),
                                    end = std::min(bad.end, start + fileSize);
                if (first < end)
                    expected.push_back({first - start, end - start});
            }
            // Ranges told by two requests that meet are one range.
            std::vector<Bytes> merged;
            for (const Bytes& l : lost) {
                if (!merged.empty() && merged.back().end == l.first)
                    merged.back().end = l.end;
                else
                    merged.push_back(l);
            }
            EXPECT_EQ(merged, expected) << bytesText(merged) << "| expected " << bytesText(expected);
            // Every other byte is the file's own; the lost ones are zeros.
            std::string want = contents[name];
            for (const Bytes& e : expected)
                std::fill(want.begin() + std::ptrdiff_t(e.first), want.begin() + std::ptrdiff_t(e.end), '\0');
            EXPECT_TRUE(got == want);
        }
        // Each bad sector is read at most once forward and five times more, and
        // each request once whole; finding the edges of an area in a request
        // costs at most 2 x 8 reads more. With slow bad reads, rescue ends once
        // its time (300 ms, of which 100 ms for further tries) is spent, and
        // from then on a request reads a bad area once.
        std::uint64_t badSectors = 0;
        for (const Bytes& bad : c0.bad)
            badSectors += (bad.end - bad.first + sector - 1) / sector;
        const int edges = 16;
        const int bound = c0.delayMs == 0 ? int(badSectors * 6) + requests * (1 + edges)
                                          : 300 / c0.delayMs + edges + requests;
        EXPECT_LE(badReads(), bound);
        EXPECT_GT(badReads(), 0);
    }
}

// The disc reader serving the damaged image: with FOLDER/salvage missing, a
// damaged file fails to read and says why; with it, its bad sectors read as
// zeros and the root lists it.
class ServedDamagedDisc : public DamagedDisc {
protected:
    void serve(const fs::path& image) {
        fs::create_directories(work / "served");
        int out[2], watch[2];
        ASSERT_EQ(pipe(out), 0);
        ASSERT_EQ(pipe2(watch, O_CLOEXEC), 0);
        reader = fork();
        if (reader == 0) {
            dup2(out[1], 1);
            dup2(watch[0], 3);
            execl((programFolder() / "velmora-discreader").c_str(), "velmora-discreader", "--watch-fd", "3",
                  "--salvage-flag", (work / "salvage").c_str(), image.c_str(), (work / "served").c_str(),
                  nullptr);
            _exit(127);
        }
        close(out[1]);
        close(watch[0]);
        watchEnd = watch[1];
        char line[256] = {};
        ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
        close(out[0]);
        ASSERT_TRUE(std::string(line).starts_with("ready")) << line;
    }
    void TearDown() override {
        if (reader > 0) {
            close(watchEnd);
            waitpid(reader, nullptr, 0);
        }
        // A device still in use goes when it is let go.
        if (!loop.empty())
            runProgram("losetup", {"-d", loop});
    }
    // A loop device with direct I/O over an image stands for a drive: the
    // reader reads it one read at a time, in the disc's order. Empty where
    // this machine has no loop devices.
    std::string attachLoop(const fs::path& image) {
        std::string device;
        if (runProgram("losetup", {"--find", "--show", "--read-only", "--direct-io=on", image.string()},
                       &device) != 0 ||
            !device.starts_with("/dev/"))
            return {};
        loop = device.substr(0, device.find('\n'));
        return loop;
    }
    // Serves the image as a drive (a loop device over it); false where this
    // machine has no loop devices.
    bool serveAsDrive(const fs::path& image) {
        const std::string drive = attachLoop(image);
        if (drive.empty())
            return false;
        serve(drive);
        return true;
    }
    // The same, read again from the reader: the kernel may hold the pages it
    // read before, which it lets go first.
    static std::pair<int, std::string> readAfresh(const fs::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
            ::close(fd);
        }
        return readWhole(file);
    }
    // The whole file as read through the folder, or the error.
    static std::pair<int, std::string> readWhole(const fs::path& file) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return {errno, ""};
        std::string content;
        char buffer[65536];
        for (;;) {
            const ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0) {
                const int error = errno;
                ::close(fd);
                return {error, content};
            }
            if (n == 0)
                break;
            content.append(buffer, std::size_t(n));
        }
        ::close(fd);
        return {0, content};
    }
    // The drive's reads of the traced mirror after its first traced bytes:
    // reads that do not start where the one before ended, the furthest byte
    // read and the bytes read in all.
    struct DriveReads {
        std::uint64_t jumps = 0, furthest = 0, bytes = 0;
    };
    DriveReads driveReadsAfter(std::size_t tracedBytes) const {
        std::istringstream trace(readFile(work / "trace").substr(tracedBytes));
        DriveReads reads;
        std::uint64_t offset = 0, size = 0, end = 0;
        for (bool first = true; trace >> offset >> size; first = false) {
            reads.jumps += !first && offset != end ? 1 : 0;
            end = offset + size;
            reads.furthest = std::max(reads.furthest, end);
            reads.bytes += size;
        }
        return reads;
    }
    static std::string attribute(const fs::path& path, const char* name) {
        char value[4096];
        const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
        return n < 0 ? std::string() : std::string(value, std::size_t(n));
    }

    pid_t reader = -1;
    int watchEnd = -1;
    std::string loop;
};

TEST_F(ServedDamagedDisc, ADamagedFileFailsWithItsReasonOrIsSalvagedOnRequest) {
    const std::uint64_t a = starts["a.bin"];
    auto faulty = mirror({{a + 10 * blockSize, a + 11 * blockSize}});
    ASSERT_TRUE(faulty->ok()) << faulty->error();
    serve(faulty->path() / "disc.iso");

    const auto [error, partial] = readWhole(work / "served" / "a.bin");
    EXPECT_EQ(error, EIO) << "no salvage asked for: the file is not handed out with holes";
    const std::string reason = "2048 bytes in 1 range could not be read: 20480-22527";
    EXPECT_EQ(attribute(work / "served" / "a.bin", "user.velmora.damage"), reason);
    EXPECT_EQ(attribute(work / "served", "user.velmora.damaged"), "/a.bin\t20480-22527\n");
    EXPECT_EQ(attribute(work / "served", "user.velmora.source"), "image");
    EXPECT_EQ(readWhole(work / "served" / "b.bin").second, contents["b.bin"]) << "the other files are whole";
    EXPECT_EQ(attribute(work / "served" / "b.bin", "user.velmora.damage"), "");

    // Salvage: the sectors read as zeros, and the damage is still told.
    writeFile(work / "salvage", "");
    const int bad = badReads();
    std::string want = contents["a.bin"];
    std::fill(want.begin() + 20480, want.begin() + 22528, '\0');
    const auto [salvageError, salvaged] = readAfresh(work / "served" / "a.bin");
    EXPECT_EQ(salvageError, 0);
    EXPECT_TRUE(salvaged == want);
    EXPECT_EQ(attribute(work / "served" / "a.bin", "user.velmora.damage"), reason);
    EXPECT_EQ(badReads(), bad) << "a sector given up is never read again";
}

// A zisofs file with a bad sector among its compressed bytes: the blocks of
// 32 KiB it made undecodable are what is lost, told in the file's own
// offsets; with salvage they read as zeros and every other block is whole.
TEST_F(ServedDamagedDisc, ADamagedCompressedFileLosesTheBlocksItsDamageReaches) {
    std::string text;
    for (int i = 0; text.size() < (1 << 20); ++i)
        text += "record " + std::to_string(i * 7919 % 100003) + " of a compressed archive\n";
    writeFile(work / "ztree" / "log.txt", text);
    fs::create_directories(work / "zimage");
    std::string said;
    ASSERT_EQ(runProgram("xorriso",
                         {"-outdev", (work / "zimage" / "z.iso").string(), "-zisofs", "level=6", "-map",
                          (work / "ztree").string(), "/", "-set_filter_r", "--zisofs", "/", "--"},
                         &said),
              0)
        << said;
    BlockSource source;
    DiscTree tree;
    std::string error;
    ASSERT_TRUE(source.open((work / "zimage" / "z.iso").string(), &error) &&
                discreader::readDisc(source, tree, &error))
        << error;
    const Entry& log = tree.entry(std::uint32_t(tree.child(0, "log.txt")));
    ASSERT_TRUE(log.zisofs.has_value());
    ASSERT_GT(log.zisofs->storedBytes, 20u * blockSize) << "compressed, over several sectors";
    const std::uint64_t bad = log.extents[0].lba * blockSize + 10 * blockSize;
    FaultFs faulty(work / "zimage", work / "zmirror", {}, 0,
                   {"--bad", std::to_string(bad) + "-" + std::to_string(bad + blockSize)});
    ASSERT_TRUE(faulty.ok()) << faulty.error();
    serve(faulty.path() / "z.iso");

    const auto [failure, partial] = readWhole(work / "served" / "log.txt");
    EXPECT_EQ(failure, EIO);
    const std::string reason = attribute(work / "served" / "log.txt", "user.velmora.damage");
    unsigned long long lostBytes = 0, ranges = 0, first = 0, last = 0;
    ASSERT_EQ(std::sscanf(reason.c_str(), "%llu bytes in %llu range could not be read: %llu-%llu", &lostBytes,
                          &ranges, &first, &last),
              4)
        << reason;
    EXPECT_EQ(first % 32768, 0u) << "whole blocks of the file are lost";
    EXPECT_EQ((last + 1) % 32768, 0u);
    EXPECT_LE(lostBytes, 2u * 32768) << "one sector reaches one or two blocks";

    writeFile(work / "salvage", "");
    const auto [salvageError, salvaged] = readAfresh(work / "served" / "log.txt");
    ASSERT_EQ(salvageError, 0);
    std::string want = text;
    std::fill(want.begin() + std::ptrdiff_t(first), want.begin() + std::ptrdiff_t(last + 1), '\0');
    EXPECT_TRUE(salvaged == want);
}

// The reader serves within a bound of memory: a disc crafted to take more
// cannot take the station's.
TEST_F(ServedDamagedDisc, TheReaderServesWithinABoundOfMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit of the reader's";
#endif
    serve(*disc / "image" / "disc.iso");
    std::istringstream limits(readFile("/proc/" + std::to_string(reader) + "/limits"));
    std::string line;
    while (std::getline(limits, line) && !line.starts_with("Max address space")) {
    }
    std::istringstream fields(line.substr(std::string("Max address space").size()));
    std::string soft;
    fields >> soft;
    ASSERT_NE(soft, "unlimited") << line;
    EXPECT_LE(std::stoull(soft), 4ULL << 30) << line;
}

// Of an image, the reader says where the bytes of each folder's files lie in
// it, and only what the image holds: read from there they are the files'
// bytes, in a folder of thousands of files told in parts as well; an empty
// file has none, and the image named is the very file served.
TEST_F(ServedDamagedDisc, TheImageTellsWhereEachFilesBytesLie) {
    for (int i = 0; i < 3000; ++i)
        writeFile(work / "tree" / "many" / ("file" + std::to_string(i)),
                  "bytes of file " + std::to_string(i));
    std::string large(3 << 20, '\0');
    for (std::size_t i = 0; i < large.size(); ++i)
        large[i] = char(i * 7 % 253);
    writeFile(work / "tree" / "large.bin", large);
    writeFile(work / "tree" / "empty.txt", "");
    ASSERT_EQ(makeIso(work / "tree", work / "runs.iso", IsoForm::RockRidgeJoliet, "RUNS"), "");
    serve(work / "runs.iso");
    const platform::ServedImage image(work / "served");
    ASSERT_TRUE(image.usable());
    const FileHandle imageFile(::open((work / "runs.iso").c_str(), O_RDONLY | O_CLOEXEC));
    const auto bytesAt = [&](const platform::ImageRuns& runs) {
        std::string bytes;
        for (const auto& [offset, size] : runs.runs) {
            std::string piece(std::size_t(size), '\0');
            EXPECT_EQ(::pread(imageFile.get(), piece.data(), piece.size(), offset), ssize_t(size));
            bytes += piece;
        }
        return bytes;
    };
    for (const char* folder : {"", "many"}) {
        SCOPED_TRACE(folder);
        const fs::path served = work / "served" / folder;
        const FileHandle handle(::open(served.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const platform::ServedImage::FolderRuns runs = image.runsOf(handle.get());
        std::size_t files = 0;
        for (const auto& e : fs::directory_iterator(served)) {
            if (!e.is_regular_file())
                continue;
            struct stat st {};
            ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
            const auto found = runs.find(st.st_ino);
            if (st.st_size == 0) {
                EXPECT_EQ(found, runs.end()) << e.path();
                continue;
            }
            ++files;
            ASSERT_NE(found, runs.end()) << e.path();
            EXPECT_TRUE(bytesAt(found->second) == readFile(e.path())) << e.path();
        }
        EXPECT_EQ(runs.size(), files);
        EXPECT_EQ(files, std::string(folder) == "many" ? 3000u : 1u);
    }
}

TEST_F(ServedDamagedDisc, GivingTheDiscUpEndsAReadWaitingOnABadArea) {
    // Every read of the 64 KiB bad area takes 300 ms, as a drive's time-out does.
    const std::uint64_t b = starts["b.bin"];
    auto faulty = mirror({{b + 40 * blockSize, b + 72 * blockSize}}, 300);
    ASSERT_TRUE(faulty->ok()) << faulty->error();
    serve(faulty->path() / "disc.iso");
    std::thread copy([this] { readWhole(work / "served" / "b.bin"); });
    for (int i = 0; i < 500 && badReads() < 3; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GE(badReads(), 3) << "the copy is waiting on the bad area";

    // The operator cancels and the tray opens: the engine closes the reader's
    // control pipe. The read in flight ends; no other read of the area follows.
    const int before = badReads();
    close(watchEnd);
    waitpid(reader, nullptr, 0);
    reader = -1;
    copy.join();
    EXPECT_LE(badReads(), before + 1);
}

TEST_F(ServedDamagedDisc, ADriveIsReadInOrderAroundItsBadArea) {
    const std::uint64_t a = starts["a.bin"];
    auto faulty = mirror({{a + 10 * blockSize, a + 11 * blockSize}});
    ASSERT_TRUE(faulty->ok()) << faulty->error();
    const std::string drive = attachLoop(faulty->path() / "disc.iso");
    if (drive.empty())
        GTEST_SKIP() << "no loop device here";
    serve(drive);
    EXPECT_EQ(attribute(work / "served", "user.velmora.source"), "drive");
    writeFile(work / "salvage", "");
    for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
        SCOPED_TRACE(name);
        std::string want = contents[name];
        if (std::string(name) == "a.bin")
            std::fill(want.begin() + 20480, want.begin() + 22528, '\0');
        const auto [error, got] = readWhole(work / "served" / name);
        EXPECT_EQ(error, 0);
        EXPECT_TRUE(got == want);
    }
    EXPECT_EQ(attribute(work / "served", "user.velmora.damaged"), "/a.bin\t20480-22527\n");
}

// A healthy drive of 2,000 small files in 20 folders: their records fill
// several chunks, and the files of a folder the kernel knows are read ahead
// together. Every read the drive gets is traced while the files are read
// folder by folder: listed first as the copy does, or each looked up by name
// (the kernel then knows only the file it opens, and nothing can be read
// ahead for it).
class HealthyDrive : public ServedDamagedDisc, public ::testing::WithParamInterface<bool> {};

TEST_P(HealthyDrive, OfManySmallFilesIsReadInOrderAndOnce) {
    const bool listFirst = GetParam();
    std::map<std::string, std::string> files;
    for (int folder = 0; folder < 20; ++folder) {
        for (int file = 0; file < 100; ++file) {
            char name[32];
            std::snprintf(name, sizeof name, "d%02d/f%03d.bin", folder, file);
            std::string content(6000, '\0');
            for (std::size_t i = 0; i < content.size(); ++i)
                content[i] = char((i * 31 + std::size_t(folder * 100 + file) * 17) % 253 + 1);
            writeFile(work / "tree" / name, content);
            files[name] = content;
        }
    }
    fs::create_directories(work / "image");
    ASSERT_EQ(makeIso(work / "tree", work / "image" / "many.iso", IsoForm::RockRidgeJoliet), "");
    // Where the first file's data lies: the records are before it.
    std::uint64_t dataStart = UINT64_MAX;
    {
        BlockSource source;
        DiscTree tree;
        std::string error;
        ASSERT_TRUE(source.open((work / "image" / "many.iso").string(), &error)) << error;
        ASSERT_TRUE(discreader::readDisc(source, tree, &error)) << error;
        for (std::uint32_t i = 0; i < tree.size(); ++i) {
            const Entry& e = tree.entry(i);
            if (e.kind == Entry::Kind::File && !e.extents.empty())
                dataStart = std::min(dataStart, e.extents[0].lba * blockSize);
        }
    }
    FaultFs traced(work / "image", work / "mirror", {}, 0, {"--trace", (work / "trace").string()});
    ASSERT_TRUE(traced.ok()) << traced.error();
    if (!serveAsDrive(traced.path() / "many.iso"))
        GTEST_SKIP() << "no loop device here";
    ASSERT_FALSE(HasFatalFailure());
    // What the mount read: the volume descriptors and the records, in reads
    // that may reach into the first files.
    const std::size_t mountTrace = readFile(work / "trace").size();
    if (listFirst) {
        std::size_t listed = 0;
        for (const auto& entry : fs::recursive_directory_iterator(work / "served"))
            listed += entry.is_regular_file() ? 1 : 0;
        ASSERT_EQ(listed, files.size());
    }
    for (const auto& [name, content] : files) {
        const auto [error, got] = readWhole(work / "served" / name);
        ASSERT_EQ(error, 0) << name;
        ASSERT_TRUE(got == content) << name;
    }

    // Jumps: reads that do not start where the one before ended. Bytes read
    // again: the parts of reads of file data after the mount that overlap a
    // read before them.
    const std::string log = readFile(work / "trace");
    std::istringstream trace(log);
    std::uint64_t offset = 0, size = 0, end = 0, reads = 0, jumps = 0, again = 0;
    std::map<std::uint64_t, std::uint64_t> seen; // first -> end
    while (trace >> offset >> size) {
        ++reads;
        if (offset != end)
            ++jumps;
        end = offset + size;
        if (offset < dataStart || std::size_t(trace.tellg()) <= mountTrace)
            continue;
        auto it = seen.upper_bound(offset);
        if (it != seen.begin() && std::prev(it)->second > offset)
            again += std::min(end, std::prev(it)->second) - offset;
        for (; it != seen.end() && it->first < end; ++it)
            again += std::min(end, it->second) - it->first;
        seen[offset] = std::max(seen[offset], end);
    }
    ASSERT_GT(reads, 0u);
    // The volume descriptors and the records (a megabyte at a time, in
    // whatever order the parse asks), then the files in one pass.
    EXPECT_LE(jumps, 2u) << reads << " reads";
    EXPECT_EQ(again, 0u) << "bytes of files read more than once";
}

INSTANTIATE_TEST_SUITE_P(ListedOrNot, HealthyDrive, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "ListedFirst" : "LookedUpByName";
                         });

// Large files on a drive: the reader reads on ahead of the kernel's requests,
// in the disc's order, never past the end of the file being read, and stops
// where the disc fails.
TEST_F(ServedDamagedDisc, ADriveReadsOnAheadWithinTheFileOnly) {
    constexpr std::size_t bigSize = 3 * 1024 * 1024 + 1000;
    std::map<std::string, std::string> files;
    for (const char* name : {"big0.bin", "big1.bin", "big2.bin"}) {
        std::string content(bigSize, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char((i * 37 + std::size_t(name[3]) * 11) % 241 + 1);
        writeFile(work / "tree" / name, content);
        files[name] = content;
    }
    fs::create_directories(work / "image");
    ASSERT_EQ(makeIso(work / "tree", work / "image" / "big.iso", IsoForm::RockRidgeJoliet), "");
    std::map<std::string, std::uint64_t> at; // byte offset of each file on the disc
    {
        BlockSource source;
        DiscTree tree;
        std::string error;
        ASSERT_TRUE(source.open((work / "image" / "big.iso").string(), &error)) << error;
        ASSERT_TRUE(discreader::readDisc(source, tree, &error)) << error;
        for (std::uint32_t child : tree.entry(0).children)
            at[tree.entry(child).name] = tree.entry(child).extents.at(0).lba * blockSize;
    }
    ASSERT_LT(at["big0.bin"], at["big1.bin"]);
    ASSERT_LT(at["big1.bin"], at["big2.bin"]);
    // A bad sector in the middle of big1, and one at the start of big2.
    const std::uint64_t middle = at["big1.bin"] + 700 * blockSize, next = at["big2.bin"];
    FaultFs faulty(work / "image", work / "mirror", {}, 0,
                   {"--trace", (work / "trace").string(), "--log", (work / "bad-reads").string(), "--bad",
                    std::to_string(middle) + "-" + std::to_string(middle + blockSize), "--bad",
                    std::to_string(next) + "-" + std::to_string(next + blockSize)});
    ASSERT_TRUE(faulty.ok()) << faulty.error();
    if (!serveAsDrive(faulty.path() / "big.iso"))
        GTEST_SKIP() << "no loop device here";
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t mountTrace = readFile(work / "trace").size();

    // big0, healthy: read in one pass, nothing twice, nothing after its end.
    const auto [error0, got0] = readWhole(work / "served" / "big0.bin");
    ASSERT_EQ(error0, 0);
    EXPECT_TRUE(got0 == files["big0.bin"]);
    const DriveReads reads0 = driveReadsAfter(mountTrace);
    EXPECT_EQ(reads0.jumps, 0u);
    EXPECT_LE(reads0.furthest, at["big0.bin"] + (bigSize + blockSize - 1) / blockSize * blockSize)
        << "read past the end of the file";
    EXPECT_LE(reads0.bytes, bigSize + blockSize) << "bytes read more than once";

    // big1, salvaged: exactly its bad sector lost, in few reads of it; big2's
    // bad sector, just after big1's end, is never read.
    writeFile(work / "salvage", "");
    const auto [error1, got1] = readWhole(work / "served" / "big1.bin");
    EXPECT_EQ(error1, 0);
    std::string want = files["big1.bin"];
    std::fill(want.begin() + 700 * blockSize, want.begin() + 701 * blockSize, '\0');
    EXPECT_TRUE(got1 == want);
    const std::string lost = std::to_string(700 * blockSize) + "-" + std::to_string(701 * blockSize - 1);
    EXPECT_EQ(attribute(work / "served", "user.velmora.damaged"), "/big1.bin\t" + lost + "\n");
    // The stream's read of the chunk, then one forward try and five more.
    EXPECT_LE(badReads(), 8);
    std::istringstream log(readFile(work / "bad-reads"));
    for (std::uint64_t offset = 0, size = 0; log >> offset >> size;)
        EXPECT_LE(offset + size, next) << "a read reached into big2";
}

// Small files on a drive, each asked for by name (so each is a read of its
// own, and the reads follow one another): the drive reads on through the
// files that follow on the disc in their folder, and no further, never into
// the disc's next file and its damage, which the copy has not asked for.
TEST_F(ServedDamagedDisc, ADriveReadsOnAfterSmallFilesOnlyThroughTheFilesThatFollow) {
    std::map<std::string, std::string> files;
    for (int file = 0; file < 60; ++file) {
        char name[32];
        std::snprintf(name, sizeof name, "a/f%02d.bin", file);
        std::string content(6000, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char((i * 31 + std::size_t(file) * 17) % 253 + 1);
        writeFile(work / "tree" / name, content);
        files[name] = content;
    }
    writeFile(work / "tree" / "z.bin", std::string(4 * 1024 * 1024, 'z'));
    fs::create_directories(work / "image");
    ASSERT_EQ(makeIso(work / "tree", work / "image" / "small.iso", IsoForm::RockRidgeJoliet), "");
    std::uint64_t smallEnd = 0, big = 0;
    {
        BlockSource source;
        DiscTree tree;
        std::string error;
        ASSERT_TRUE(source.open((work / "image" / "small.iso").string(), &error)) << error;
        ASSERT_TRUE(discreader::readDisc(source, tree, &error)) << error;
        for (std::uint32_t i = 0; i < tree.size(); ++i) {
            const Entry& e = tree.entry(i);
            if (e.kind != Entry::Kind::File)
                continue;
            if (e.name == "z.bin")
                big = e.extents.at(0).lba * blockSize;
            else
                smallEnd = std::max(smallEnd, (e.extents.at(0).lba * blockSize + e.size));
        }
    }
    ASSERT_GT(big, smallEnd);
    // z.bin's bytes past the disc's first megabyte (which the mount reads
    // with the records) are bad: a drive reading on would meet them.
    const std::uint64_t recordsRead = 1024 * 1024;
    ASSERT_LT(big, recordsRead);
    FaultFs faulty(work / "image", work / "mirror", {}, 0,
                   {"--log", (work / "bad-reads").string(), "--bad",
                    std::to_string(recordsRead) + "-" + std::to_string(big + 4 * 1024 * 1024)});
    ASSERT_TRUE(faulty.ok()) << faulty.error();
    if (!serveAsDrive(faulty.path() / "small.iso"))
        GTEST_SKIP() << "no loop device here";
    ASSERT_FALSE(HasFatalFailure());
    for (const auto& [name, content] : files) {
        const auto [error, got] = readWhole(work / "served" / name);
        ASSERT_EQ(error, 0) << name;
        ASSERT_TRUE(got == content) << name;
    }
    // The stream has had time to read on, had it been going to.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(badReads(), 0) << "the drive read on into z.bin";
}

// Pages of a large file that the kernel lets go before the copy has them
// (under memory pressure) are asked for again from behind the drive's
// stream; they come from what the stream read, not from the drive going back.
TEST_F(ServedDamagedDisc, PagesLetGoBehindADrivesStreamComeFromWhatItRead) {
    constexpr std::size_t size = 12 * 1024 * 1024 + 1000;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char((i * 29) % 239 + 1);
    writeFile(work / "tree" / "big.bin", content);
    fs::create_directories(work / "image");
    ASSERT_EQ(makeIso(work / "tree", work / "image" / "big.iso", IsoForm::RockRidgeJoliet), "");
    FaultFs traced(work / "image", work / "mirror", {}, 0, {"--trace", (work / "trace").string()});
    ASSERT_TRUE(traced.ok()) << traced.error();
    if (!serveAsDrive(traced.path() / "big.iso"))
        GTEST_SKIP() << "no loop device here";
    ASSERT_FALSE(HasFatalFailure());
    const std::size_t mountTrace = readFile(work / "trace").size();

    const int fd = ::open((work / "served" / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    constexpr std::size_t step = 256 * 1024, behind = 3 * 1024 * 1024;
    std::string got(size, '\0');
    for (std::size_t at = 0; at < size; at += step) {
        ASSERT_GT(::pread(fd, got.data() + at, std::min(step, size - at), off_t(at)), 0) << at;
        // Every megabyte, the megabyte 3 MiB behind is let go and read again
        // (past the first two requests, which the drive read before it
        // streamed).
        if (at >= behind + 2 * 1024 * 1024 && at % (1024 * 1024) == 0) {
            const std::size_t back = at - behind;
            ASSERT_EQ(::posix_fadvise(fd, off_t(back), 1024 * 1024, POSIX_FADV_DONTNEED), 0);
            std::string again(1024 * 1024, '\0');
            ASSERT_EQ(::pread(fd, again.data(), again.size(), off_t(back)), ssize_t(again.size()));
            ASSERT_TRUE(again == content.substr(back, again.size())) << back;
        }
    }
    ::close(fd);
    EXPECT_TRUE(got == content);

    // The drive read the file in one pass, each byte once.
    const DriveReads reads = driveReadsAfter(mountTrace);
    EXPECT_EQ(reads.jumps, 0u);
    EXPECT_LE(reads.bytes, size + blockSize) << "bytes read more than once";
}

TEST_F(ServedDamagedDisc, UnreadableFolderRecordsAreNeverPassedOverInSilence) {
    // A folder whose records lie on a bad sector: the parser would show it
    // empty. isoinfo (from genisoimage) says where the records of SUB lie.
    writeFile(work / "tree" / "sub" / "inside.txt", "inside");
    writeFile(work / "tree" / "top.txt", "top");
    fs::create_directories(work / "image");
    ASSERT_EQ(makeIso(work / "tree", work / "image" / "folder.iso", IsoForm::RockRidgeJoliet), "");
    std::string listing;
    ASSERT_EQ(runProgram("isoinfo", {"-i", (work / "image" / "folder.iso").string(), "-l"}, &listing), 0);
    const std::size_t line = listing.find("  SUB");
    ASSERT_NE(line, std::string::npos) << listing;
    const std::size_t open = listing.rfind('[', line);
    const std::uint64_t lba = std::stoull(listing.substr(open + 1));
    FaultFs faulty(work / "image", work / "mirror", {}, 0,
                   {"--bad", std::to_string(lba * blockSize) + "-" + std::to_string((lba + 1) * blockSize),
                    "--log", (work / "bad-reads").string()});
    ASSERT_TRUE(faulty.ok()) << faulty.error();

    // Read as an image file, and as a drive (whose records are read a
    // megabyte at a time) where a loop device can stand for one.
    std::vector<std::string> sources{(faulty.path() / "folder.iso").string()};
    if (const std::string drive = attachLoop(faulty.path() / "folder.iso"); !drive.empty())
        sources.push_back(drive);
    for (const std::string& path : sources) {
        SCOPED_TRACE(path);
        const int badBefore = badReads();
        BlockSource source;
        DiscTree tree;
        std::string error;
        ASSERT_TRUE(source.open(path, &error)) << error;
        ASSERT_TRUE(discreader::readDisc(source, tree, &error)) << error;
        const long long lost = tree.child(0, "(file system records unreadable)");
        ASSERT_GE(lost, 0) << "the disc would pass for whole with an empty folder";
        EXPECT_TRUE(tree.entry(std::uint32_t(lost)).unreadable);
        ASSERT_FALSE(tree.problems().empty());
        EXPECT_NE(tree.problems().back().find("the first at block " + std::to_string(lba)), std::string::npos)
            << tree.problems().back();
        EXPECT_GE(tree.child(0, "top.txt"), 0) << "what could be read is still served";
        // Each read of a bad sector costs a drive its time-out: the megabyte
        // that holds it fails once, then only the block itself is tried,
        // once for each time the parse asks for it.
        EXPECT_LE(badReads() - badBefore, 4) << "reads that met the bad sector";
    }
}

} // namespace
} // namespace velmora::test
