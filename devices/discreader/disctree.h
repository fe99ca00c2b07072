// The file tree of a disc as the disc reader serves it: built once from the
// disc's file system, then only read (by several threads at once). Every entry
// knows where its bytes lie on the disc, so that serving a read is a read of
// the disc and nothing else.
//
// A disc is untrusted input. The tree holds only what can be served safely:
// names that stay inside their folder, bytes that lie on the disc, a bounded
// number of entries. What had to be left out is listed in problems().
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

namespace velmora::discreader {

inline constexpr std::uint32_t blockSize = 2048;

// A buffer aligned for direct I/O (to a page), grown as needed.
class AlignedBuffer {
public:
    char* get(std::size_t size);
    char* data() const { return buffer_.get(); }

private:
    struct Freer {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Freer> buffer_;
    std::size_t capacity_ = 0;
};

// Whole sectors of a disc, as the block reader takes them.
class SectorSource {
public:
    virtual ~SectorSource() = default;
    virtual std::uint64_t blocks() const = 0;
    // Reads count whole sectors from first into buffer (aligned to 2048
    // bytes); false on a read error or past the end. exact asks for the
    // sectors alone, as a failed read is taken apart: nothing more is read
    // on their account.
    virtual bool readSectors(std::uint64_t first, std::uint64_t count, char* buffer, bool exact) const = 0;
    // A drive (or a block device standing for one), not an image file.
    virtual bool drive() const = 0;
    // A descriptor for reads queued with the kernel (direct I/O); -1 where there is none.
    virtual int directFd() const = 0;
    // Once a read found the disc gone from the drive (ENOMEDIUM: the tray was
    // opened) or the drive gone (ENODEV, ENXIO: unplugged), that errno; else
    // 0. No read of the disc is tried from then on: its failures are no damage.
    virtual int gone() const { return 0; }
};

// The disc as blocks of 2048 bytes, read with pread: an image file or a drive.
class BlockSource : public SectorSource {
public:
    // Opens an image file or a drive read-only; false with *error set.
    bool open(const std::string& path, std::string* error);
    ~BlockSource() override;
    int fd() const { return fd_; }
    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t blocks() const override { return bytes_ / blockSize; }
    // Reads count blocks from lba into buffer; false on a read error or past the end.
    bool readBlocks(std::uint64_t lba, std::uint32_t count, void* buffer) const;
    // Blocks within the disc that readBlocks could not read since the last
    // reset, and the first of them: the file system's own records (folders,
    // file entries) on a damaged disc.
    std::uint64_t failedBlocks() const { return failedBlocks_.load(); }
    std::uint64_t firstFailedBlock() const { return firstFailed_.load(); }
    void resetFailures() const {
        failedBlocks_ = 0;
        firstFailed_ = 0;
    }
    // A drive's file system records are read in chunks of a megabyte, kept
    // while the file system is read: they lie mostly together, and each read
    // of a drive may cost a seek. Let go once the tree is built.
    void dropRecordChunks() const;
    // Reads bytes at a byte offset; the number read, or -errno.
    ssize_t readAt(std::uint64_t offset, std::size_t size, void* buffer) const;
    // A drive is read around the kernel's cache (direct I/O), so that the
    // kernel never retries a bad area on its own; an image file through it,
    // with its read-ahead, unless exact is asked for.
    bool readSectors(std::uint64_t first, std::uint64_t count, char* buffer,
                     bool exact = false) const override;
    // The source opened for direct I/O while it takes such reads; else -1.
    int directFd() const override { return direct_.load(std::memory_order_relaxed) ? directFd_ : -1; }
    bool drive() const override { return drive_; }
    int gone() const override { return gone_.load(std::memory_order_relaxed); }
    // Of an image file: why what is read may no longer be the image opened
    // (its size or time changed, or another file took its name); "" when it is.
    std::string change() const;

private:
    int fd_ = -1;
    std::string path_;
    struct stat opened_ {};
    int directFd_ = -1; // the same, opened for direct I/O; -1 where it cannot be
    bool drive_ = false;
    mutable std::atomic<std::uint64_t> failedBlocks_{0}, firstFailed_{0};
    // A record chunk, or null where it could not be read whole (once tried,
    // a chunk is not read again).
    const char* recordChunk(std::uint64_t chunk) const;
    mutable std::map<std::uint64_t, AlignedBuffer> chunks_; // the parse is one thread
    mutable std::atomic<bool> direct_{false};
    mutable std::atomic<int> gone_{0};
    // Keeps error when it says the disc or the drive is gone; gives false.
    bool failedWith(int error) const;
    std::uint64_t bytes_ = 0;
};

// A run of bytes of a file: `bytes` bytes from block `lba` of the disc.
struct Extent {
    std::uint64_t lba = 0;
    std::uint64_t bytes = 0;
};

// A file stored compressed with zisofs: its extents hold a header, a table
// of block pointers and the compressed blocks; it is served decompressed.
struct Zisofs {
    std::uint8_t headerWords = 0;  // the header's size in 4-byte words
    std::uint8_t blockLog2 = 0;    // the uncompressed size of a block: 2^blockLog2 bytes
    std::uint64_t storedBytes = 0; // the compressed bytes the extents hold
};

struct Entry {
    enum class Kind { Folder, File, Link } kind = Kind::File;
    std::string name; // one path component, never "", "." or "..", no '/' or NUL
    std::uint32_t parent = 0;
    mode_t permissions = 0;
    timespec mtime{};
    std::uint64_t size = 0;
    std::vector<Extent> extents; // a file's bytes, in order
    std::string inlineData;      // a file's bytes stored in its entry, when it has no extents
    std::string linkTarget;
    bool unreadable = false;             // its bytes cannot be served: reads fail with EIO
    std::optional<Zisofs> zisofs;        // stored compressed; size is the uncompressed size
    std::uint64_t serial = 0;            // files of one disc sharing their data share a serial; else 0
    std::uint32_t links = 1;             // the names a file of a serial has
    std::string why;                     // why an unreadable entry cannot be served, for the report
    std::vector<std::uint32_t> children; // a folder's entries, sorted by name
};

class DiscTree {
public:
    // Most entries a tree takes; past it the rest of the disc is left out.
    static constexpr std::size_t maxEntries = 4'000'000;
    // Longest name a destination's folder holds, in bytes.
    static constexpr std::size_t maxNameBytes = 255;

    DiscTree();
    // The root folder is entry 0.
    const Entry& entry(std::uint32_t index) const { return entries_[index]; }
    std::size_t size() const { return entries_.size(); }
    // The child of a folder with this name, or -1.
    long long child(std::uint32_t folder, const std::string& name) const;

    // Adds an entry below a folder and returns its index. A name that could
    // leave its folder is served as "(name not allowed N)", unreadable, one
    // over maxNameBytes as "(name too long N)"; past
    // maxEntries one unreadable "(more entries than can be served)" stands for
    // the rest. Each is noted in problems() and give -1: nothing goes below them.
    long long add(std::uint32_t folder, Entry entry, const std::string& where);
    // Marks a file unreadable when any of its bytes lie past the end of the disc.
    void checkExtents(Entry& entry, std::uint64_t discBlocks, const std::string& where);
    // Sorts every folder's children by name; entries of one name are each
    // served as "(same name N)", unreadable. Call once the tree is whole.
    void finish();

    // Blocks of the file system's records could not be read: an unreadable
    // "(file system records unreadable)" in the root stands for what they held.
    void unreadableRecords(std::uint64_t blocks, std::uint64_t first);

    // Marks an entry that cannot be served (reading or listing it fails),
    // with the reason, noted in problems() as "where: reason".
    void unreadable(std::uint32_t index, const std::string& where, const std::string& reason);
    void refuse(Entry& entry, const std::string& where, const std::string& reason, bool renamed = false);
    std::string label;
    std::string fileSystem; // "UDF 2.50", "ISO 9660 Rock Ridge"...
    const std::vector<std::string>& problems() const { return problems_; }
    // Of the disc as a whole, for the run report: which side was read instead
    // of one that could not be, and why. Control characters never reach it.
    std::vector<std::string> notes;
    void problem(std::string text);

private:
    std::uint32_t insert(std::uint32_t folder, Entry entry);
    // Files of the same extents get one serial (their first's index + 1) and
    // their count of names.
    void linkSharedFiles();
    // The names from the root to an entry, joined with '/'.
    std::string path(std::uint32_t index) const;
    // Children in the order lookups by name expect.
    void sortByName(std::vector<std::uint32_t>& children) const;

    std::vector<Entry> entries_;
    int placeholders_ = 0;
    std::vector<std::string> problems_;
    bool full_ = false;
};

// A name as a report line shows it: in double quotes, control characters,
// quotes and backslashes as \xNN.
std::string quotedName(const std::string& name);
// A path for messages: the names from the root, joined with '/'.
std::string pathOf(const std::string& folderPath, const std::string& name);

// Reads size bytes of a file entry from offset off into out: the number read
// (0 at its end), or -EIO for bytes that cannot be read.
ssize_t readEntry(const BlockSource& source, const Entry& entry, std::uint64_t off, std::size_t size,
                  char* out);
// The same with each piece that lies in one extent read by readPiece (given
// the piece's offset in the file and on the disc, and where on the disc its
// extent ends): it returns the bytes it read or -errno.
using PieceReader = std::function<ssize_t(std::uint64_t fileOffset, std::uint64_t discOffset,
                                          std::size_t size, char* out, std::uint64_t extentEnd)>;
// A piece of a file stored compressed is read with fileOffset noFileOffset:
// its bytes have no place of their own in the file.
inline constexpr std::uint64_t noFileOffset = ~std::uint64_t(0);
// Told of bytes of a file (at its offset) that could not be had from the disc
// although their stored form read (a compressed block that does not
// decompress); true to serve them as zeros, false to fail the read.
using LostBytes = std::function<bool(std::uint64_t fileOffset, std::uint64_t length)>;
ssize_t readEntry(const Entry& entry, std::uint64_t off, std::size_t size, char* out,
                  const PieceReader& readPiece, const LostBytes& lost = nullptr);

// Reads the disc's file system into a tree, from the side that tells most:
// ISO 9660 with Rock Ridge (POSIX names, modes, links, times), else UDF, else
// Joliet, else plain ISO 9660. A side that cannot be read gives way to the
// next, with the reason among the tree's problems. False with *error when no
// side can be read.
bool readDisc(const BlockSource& source, DiscTree& tree, std::string* error);
bool readUdf(const BlockSource& source, DiscTree& tree, std::string* error);
// The ISO 9660 side: Best reads Rock Ridge, else Joliet, else plain names;
// Joliet never reads Rock Ridge; Plain reads the plain records only.
enum class IsoSide { Best, Joliet, Plain };
bool readIso(const BlockSource& source, DiscTree& tree, std::string* error, IsoSide side = IsoSide::Best);
// True when the ISO 9660 side carries Rock Ridge entries.
bool isoHasRockRidge(const BlockSource& source);
// True when the disc carries a UDF volume recognition sequence.
bool hasUdf(const BlockSource& source);

} // namespace velmora::discreader
