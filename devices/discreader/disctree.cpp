#include "discreader/disctree.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

namespace velmora::discreader {

char* AlignedBuffer::get(std::size_t size) {
    // Direct I/O wants its buffers aligned to the device's block, at most a page.
    constexpr std::size_t alignment = 4096;
    if (capacity_ < size) {
        buffer_.reset(static_cast<char*>(
            std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment)));
        capacity_ = buffer_ ? size : 0;
    }
    return buffer_.get();
}

bool BlockSource::open(const std::string& path, std::string* error) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (fstat(fd_, &st) != 0) {
        *error = path + ": " + std::strerror(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        bytes_ = std::uint64_t(st.st_size);
    } else if (S_ISBLK(st.st_mode)) {
        std::uint64_t size = 0;
        if (ioctl(fd_, BLKGETSIZE64, &size) != 0) {
            *error = path + ": " + std::strerror(errno);
            return false;
        }
        bytes_ = size;
    } else {
        *error = path + ": neither a disc image file nor a drive";
        return false;
    }
    drive_ = S_ISBLK(st.st_mode);
    path_ = path;
    opened_ = st;
    directFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    direct_ = directFd_ >= 0;
    return true;
}

std::string BlockSource::change() const {
    if (drive_ || fd_ < 0)
        return {};
    struct stat now {
    }, named{};
    const bool same = ::fstat(fd_, &now) == 0 && now.st_size == opened_.st_size &&
                      now.st_mtim.tv_sec == opened_.st_mtim.tv_sec &&
                      now.st_mtim.tv_nsec == opened_.st_mtim.tv_nsec && ::stat(path_.c_str(), &named) == 0 &&
                      named.st_dev == opened_.st_dev && named.st_ino == opened_.st_ino;
    return same ? std::string() : "the image " + path_ + " changed while it was read";
}

BlockSource::~BlockSource() {
    if (fd_ >= 0)
        ::close(fd_);
    if (directFd_ >= 0)
        ::close(directFd_);
}

bool BlockSource::failedWith(int error) const {
    if (error == ENOMEDIUM || error == ENODEV || error == ENXIO)
        gone_.store(error, std::memory_order_relaxed);
    return false;
}

bool BlockSource::readSectors(std::uint64_t first, std::uint64_t count, char* buffer, bool exact) const {
    if (first > blocks() || count > blocks() - first || gone())
        return false;
    const std::size_t size = std::size_t(count) * blockSize;
    const off_t offset = off_t(first * blockSize);
    if ((drive_ || exact) && direct_.load(std::memory_order_relaxed)) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t n = ::pread(directFd_, buffer + done, size - done, offset + off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && errno == EINVAL && done == 0) {
                // The file system takes no direct reads of this shape: the cache it is.
                direct_ = false;
                break;
            }
            if (n < 0)
                return failedWith(errno);
            if (n == 0)
                return false;
            done += std::size_t(n);
        }
        if (done == size)
            return true;
    }
    const ssize_t n = readAt(std::uint64_t(offset), size, buffer);
    return n == ssize_t(size) || (n < 0 && failedWith(int(-n)));
}

ssize_t BlockSource::readAt(std::uint64_t offset, std::size_t size, void* buffer) const {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, static_cast<char*>(buffer) + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -errno;
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    return ssize_t(done);
}

namespace {
// A megabyte: the parse may walk the records backwards or jump about within
// them, and each read of its own would cost the drive a seek.
constexpr std::uint64_t chunkBlocks = 512;
constexpr std::size_t mostChunks = 32; // 32 MiB
} // namespace

const char* BlockSource::recordChunk(std::uint64_t chunk) const {
    if (const auto it = chunks_.find(chunk); it != chunks_.end())
        return it->second.data();
    if (chunks_.size() >= mostChunks)
        chunks_.erase(chunks_.begin());
    const std::uint64_t first = chunk * chunkBlocks;
    const std::uint64_t count = std::min(chunkBlocks, blocks() - first);
    AlignedBuffer& data = chunks_[chunk];
    // A chunk that does not read whole is kept empty, not read again: its
    // blocks are read one by one by the caller.
    if (data.get(chunkBlocks * blockSize) && !readSectors(first, count, data.data(), true))
        data = AlignedBuffer();
    return data.data();
}

void BlockSource::dropRecordChunks() const {
    chunks_.clear();
}

bool BlockSource::readBlocks(std::uint64_t lba, std::uint32_t count, void* buffer) const {
    const std::size_t size = std::size_t(count) * blockSize;
    if (lba > blocks() || count > blocks() - lba)
        return false;
    if (drive_ && direct_.load(std::memory_order_relaxed)) {
        bool whole = true;
        for (std::uint64_t b = lba; b < lba + count && whole; ++b) {
            char* to = static_cast<char*>(buffer) + (b - lba) * blockSize;
            if (const char* chunk = recordChunk(b / chunkBlocks)) {
                std::memcpy(to, chunk + (b % chunkBlocks) * blockSize, blockSize);
                continue;
            }
            alignas(4096) static thread_local char one[blockSize];
            whole = readSectors(b, 1, one, true);
            if (whole)
                std::memcpy(to, one, blockSize);
        }
        if (whole)
            return true;
    } else if (readAt(lba * blockSize, size, buffer) == ssize_t(size)) {
        return true;
    }
    if (failedBlocks_.fetch_add(count) == 0)
        firstFailed_ = lba;
    return false;
}

DiscTree::DiscTree() {
    Entry root;
    root.kind = Entry::Kind::Folder;
    root.permissions = 0555;
    entries_.push_back(std::move(root));
}

void DiscTree::refuse(Entry& entry, const std::string& where, const std::string& reason, bool renamed) {
    entry.unreadable = true;
    // Under a name of ours, the reason says the name the disc gave it.
    entry.why = renamed ? quotedName(entry.name) + " on the disc: " + reason : reason;
    problem(where + ": " + reason);
}

void DiscTree::unreadable(std::uint32_t index, const std::string& where, const std::string& reason) {
    refuse(entries_[index], index == 0 ? "/" : where, reason); // the root's path is empty
    entries_[index].children.clear();
}

void DiscTree::problem(std::string text) {
    // A crafted disc may hold millions of bad entries; the first thousand say enough.
    if (problems_.size() < 1000)
        problems_.push_back(std::move(text));
}

std::string quotedName(const std::string& name) {
    // Control characters would break the report's line: they are shown as \xNN.
    std::string quoted = "\"";
    for (const char c : name) {
        if (std::uint8_t(c) < 0x20 || c == 0x7f || c == '"' || c == '\\') {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", unsigned(std::uint8_t(c)));
            quoted += hex;
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

std::string pathOf(const std::string& folderPath, const std::string& name) {
    return folderPath.empty() ? name : folderPath + "/" + name;
}

long long DiscTree::child(std::uint32_t folder, const std::string& name) const {
    const std::vector<std::uint32_t>& children = entries_[folder].children;
    auto it =
        std::lower_bound(children.begin(), children.end(), name,
                         [this](std::uint32_t i, const std::string& n) { return entries_[i].name < n; });
    if (it == children.end() || entries_[*it].name != name)
        return -1;
    return *it;
}

long long DiscTree::add(std::uint32_t folder, Entry entry, const std::string& where) {
    const std::string& name = entry.name;
    // A name that could leave its folder, or one the destination cannot hold
    // (shortening it might give another entry's name), is served under a name
    // of ours and fails to read, so that the run counts it as not restored
    // instead of never seeing it.
    const char* kind = nullptr;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        refuse(entry, where, "a name that cannot be a file name here", true);
        kind = "(name not allowed ";
    } else if (name.size() > maxNameBytes) {
        refuse(entry, where, "a name longer than " + std::to_string(maxNameBytes) + " bytes", true);
        kind = "(name too long ";
    }
    if (kind) {
        entry.name = kind + std::to_string(++placeholders_) + ")";
        entry.extents.clear();
        entry.inlineData.clear();
        insert(folder, std::move(entry));
        return -1;
    }
    if (entries_.size() >= maxEntries) {
        if (!full_) {
            problem("more than " + std::to_string(maxEntries) + " entries: the rest of the disc is left out");
            Entry rest;
            rest.name = "(more entries than can be served)";
            rest.unreadable = true;
            insert(0, std::move(rest));
        }
        full_ = true;
        return -1;
    }
    return insert(folder, std::move(entry));
}

std::uint32_t DiscTree::insert(std::uint32_t folder, Entry entry) {
    entry.parent = folder;
    const auto index = std::uint32_t(entries_.size());
    entries_.push_back(std::move(entry));
    entries_[folder].children.push_back(index);
    return index;
}

std::string DiscTree::path(std::uint32_t index) const {
    std::vector<const std::string*> names;
    for (; index != 0 && names.size() < entries_.size(); index = entries_[index].parent)
        names.push_back(&entries_[index].name);
    std::string path;
    for (auto it = names.rbegin(); it != names.rend(); ++it)
        path = pathOf(path, **it);
    return path;
}

void DiscTree::unreadableRecords(std::uint64_t blocks, std::uint64_t first) {
    problem(std::to_string(blocks) +
            " block(s) of the file system's records could not be read (the first at block " +
            std::to_string(first) + "): folders may be missing entries");
    Entry lost;
    lost.name = "(file system records unreadable)";
    lost.unreadable = true;
    insert(0, std::move(lost));
    sortByName(entries_[0].children);
}

void DiscTree::sortByName(std::vector<std::uint32_t>& children) const {
    std::sort(children.begin(), children.end(),
              [this](std::uint32_t a, std::uint32_t b) { return entries_[a].name < entries_[b].name; });
}

void DiscTree::checkExtents(Entry& entry, std::uint64_t discBlocks, const std::string& where) {
    std::uint64_t total = 0;
    for (const Extent& e : entry.extents) {
        const std::uint64_t blocks = (e.bytes + blockSize - 1) / blockSize;
        if (e.lba > discBlocks || blocks > discBlocks - e.lba) {
            refuse(entry, where, "its bytes lie past the end of the disc");
            return;
        }
        total += e.bytes;
    }
    if (entry.zisofs) {
        // zisofs keeps blocks of 32, 64 or 128 KiB behind a header of 16 bytes
        // and a table of one pointer more than it has blocks.
        const Zisofs& z = *entry.zisofs;
        const std::uint64_t blocks = z.blockLog2 >= 15 && z.blockLog2 <= 17
                                         ? (entry.size + (1ull << z.blockLog2) - 1) >> z.blockLog2
                                         : 0;
        if (total != z.storedBytes || z.headerWords != 4 || blocks == 0 ||
            16 + (blocks + 1) * 4 > z.storedBytes) {
            refuse(entry, where, "its compressed form (zisofs) is damaged");
        }
        return;
    }
    if (entry.inlineData.empty() && total != entry.size) {
        refuse(entry, where, "its size does not match its extents");
    }
}

void DiscTree::finish() {
    for (std::uint32_t folder = 0; folder < entries_.size(); ++folder) {
        Entry& e = entries_[folder];
        if (e.kind != Entry::Kind::Folder)
            continue;
        sortByName(e.children);
        // Entries of one name: which of them is the genuine one cannot be
        // told, so none takes the name. Each is served under a name of ours,
        // failing to read, so that none is lost unsaid.
        bool renamed = false;
        for (std::size_t i = 0; i < e.children.size();) {
            std::size_t end = i + 1;
            while (end < e.children.size() && entries_[e.children[end]].name == entries_[e.children[i]].name)
                ++end;
            for (std::size_t k = i; end - i > 1 && k < end; ++k) {
                Entry& same = entries_[e.children[k]];
                refuse(same, pathOf(path(folder), same.name),
                       std::to_string(end - i) + " entries of this name in one folder", true);
                same.name = "(same name " + std::to_string(++placeholders_) + ")";
                same.children.clear();
                renamed = true;
            }
            i = end;
        }
        if (renamed)
            sortByName(e.children);
    }
    linkSharedFiles();
}

void DiscTree::linkSharedFiles() {
    // Only the files the tree serves count: a placeholder's subtree is not served.
    std::vector<std::uint32_t> served;
    for (std::vector<std::uint32_t> stack{0}; !stack.empty();) {
        const std::uint32_t index = stack.back();
        stack.pop_back();
        served.push_back(index);
        stack.insert(stack.end(), entries_[index].children.begin(), entries_[index].children.end());
    }
    std::sort(served.begin(), served.end());
    // Files whose bytes are the same extents on the disc are one file under
    // several names (hard links): they share a serial, the first one's index.
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::uint32_t>> byFirstExtent;
    for (const std::uint32_t i : served) {
        Entry& e = entries_[i];
        if (e.kind != Entry::Kind::File || e.unreadable || e.extents.empty())
            continue;
        std::vector<std::uint32_t>& same = byFirstExtent[{e.extents[0].lba, e.extents[0].bytes}];
        for (const std::uint32_t k : same) {
            Entry& first = entries_[k];
            if (first.size == e.size && first.zisofs.has_value() == e.zisofs.has_value() &&
                std::equal(
                    first.extents.begin(), first.extents.end(), e.extents.begin(), e.extents.end(),
                    [](const Extent& a, const Extent& b) { return a.lba == b.lba && a.bytes == b.bytes; })) {
                first.serial = k + 1;
                e.serial = k + 1;
                break;
            }
        }
        if (e.serial == 0)
            same.push_back(i);
    }
    std::map<std::uint64_t, std::uint32_t> names;
    for (const std::uint32_t i : served)
        if (entries_[i].serial != 0)
            ++names[entries_[i].serial];
    for (const std::uint32_t i : served)
        if (entries_[i].serial != 0)
            entries_[i].links = names[entries_[i].serial];
}

ssize_t readEntry(const BlockSource& source, const Entry& e, std::uint64_t off, size_t size, char* out) {
    return readEntry(e, off, size, out,
                     [&source](std::uint64_t, std::uint64_t at, std::size_t want, char* to, std::uint64_t) {
                         return source.readAt(at, want, to);
                     });
}

namespace {

// Reads size bytes (no more than lie there) of the bytes a file's extents
// hold, from off: the number read, or -errno.
ssize_t readStored(const Entry& e, std::uint64_t off, size_t size, char* out, const PieceReader& readPiece) {
    size_t done = 0;
    std::uint64_t start = 0; // file offset of the current extent
    for (const Extent& x : e.extents) {
        if (done == size)
            break;
        const std::uint64_t pos = off + done;
        if (pos >= start + x.bytes) {
            start += x.bytes;
            continue;
        }
        const std::uint64_t inside = pos - start;
        const size_t want = size_t(std::min<std::uint64_t>(size - done, x.bytes - inside));
        const ssize_t n =
            readPiece(pos, x.lba * blockSize + inside, want, out + done, x.lba * blockSize + x.bytes);
        if (n < 0)
            return n;
        if (size_t(n) != want)
            return -EIO; // the disc ends before the extent does
        done += want;
        start += x.bytes;
    }
    return ssize_t(done);
}

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A zisofs file's bytes from off: the blocks that hold them are read through
// the block pointers and decompressed. A pointer out of order or past the
// stored bytes is a read error of the file; a block that does not decompress
// to its size (its stored bytes damaged) is lost as a whole, told to lost.
ssize_t readZisofs(const Entry& e, std::uint64_t off, size_t size, char* out,
                   const PieceReader& readFilePiece, const LostBytes& lost) {
    const Zisofs& z = *e.zisofs;
    // The stored bytes have no place in the file: their damage is told as the
    // blocks that do not decompress.
    const PieceReader readPiece = [&readFilePiece](std::uint64_t, std::uint64_t disc, std::size_t want,
                                                   char* to, std::uint64_t end) {
        return readFilePiece(noFileOffset, disc, want, to, end);
    };
    const std::uint64_t block = 1ull << z.blockLog2;
    const std::uint64_t first = off / block, last = (off + size - 1) / block;
    std::vector<unsigned char> pointers(std::size_t(last - first + 2) * 4);
    const std::uint64_t table = std::uint64_t(z.headerWords) * 4 + first * 4;
    ssize_t n = readStored(e, table, pointers.size(), reinterpret_cast<char*>(pointers.data()), readPiece);
    if (n != ssize_t(pointers.size()))
        return n < 0 ? n : -EIO;
    std::string compressed;
    std::vector<char> plain(block);
    for (std::uint64_t k = first; k <= last; ++k) {
        const std::uint32_t from = le32(&pointers[(k - first) * 4]),
                            to = le32(&pointers[(k - first + 1) * 4]);
        const std::uint64_t plainBytes = std::min(block, e.size - k * block);
        // Stored blocks grow by a few bytes at most where they do not compress.
        if (to < from || to > z.storedBytes || to - from > 2 * block)
            return -EIO;
        if (from == to) {
            std::memset(plain.data(), 0, plainBytes); // a block of zeros is not stored
        } else {
            compressed.resize(to - from);
            n = readStored(e, from, compressed.size(), compressed.data(), readPiece);
            if (n != ssize_t(compressed.size()))
                return n < 0 ? n : -EIO;
            uLongf length = uLongf(block);
            if (uncompress(reinterpret_cast<Bytef*>(plain.data()), &length,
                           reinterpret_cast<const Bytef*>(compressed.data()),
                           uLong(compressed.size())) != Z_OK ||
                length != plainBytes) {
                if (!lost || !lost(k * block, plainBytes))
                    return -EIO;
                std::memset(plain.data(), 0, plainBytes);
            }
        }
        const std::uint64_t blockStart = k * block;
        const std::uint64_t copyFrom = std::max(off, blockStart);
        const std::uint64_t copyTo = std::min(off + size, blockStart + plainBytes);
        std::memcpy(out + (copyFrom - off), plain.data() + (copyFrom - blockStart), copyTo - copyFrom);
    }
    return ssize_t(size);
}

} // namespace

ssize_t readEntry(const Entry& e, std::uint64_t off, size_t size, char* out, const PieceReader& readPiece,
                  const LostBytes& lost) {
    if (e.unreadable)
        return -EIO;
    if (off >= e.size)
        return 0;
    size = size_t(std::min<std::uint64_t>(size, e.size - off));
    if (e.zisofs)
        return readZisofs(e, off, size, out, readPiece, lost);
    if (e.extents.empty()) {
        if (e.inlineData.size() != e.size)
            return -EIO;
        std::memcpy(out, e.inlineData.data() + off, size);
        return ssize_t(size);
    }
    return readStored(e, off, size, out, readPiece);
}

bool hasUdf(const BlockSource& source) {
    // The volume recognition sequence starts at byte 32768; an NSR descriptor
    // in it says the disc carries UDF.
    char block[blockSize];
    for (std::uint64_t lba = 16; lba < 16 + 64; ++lba) {
        if (!source.readBlocks(lba, 1, block))
            return false;
        const std::string_view id(block + 1, 5);
        if (id == "NSR02" || id == "NSR03")
            return true;
        if (id != "BEA01" && id != "CD001" && id != "CDW02" && id != "BOOT2" && id != "TEA01")
            return false;
    }
    return false;
}

namespace {

// The file system's records that could not be read leave folders short or
// empty without a word from the parsers: the disc gets an unreadable entry of
// ours, so that the run never counts it as restored, and the reason.
bool noteUnreadRecords(const BlockSource& source, DiscTree& tree) {
    source.dropRecordChunks();
    if (source.failedBlocks() > 0)
        tree.unreadableRecords(source.failedBlocks(), source.firstFailedBlock());
    return true;
}

} // namespace

bool readDisc(const BlockSource& source, DiscTree& tree, std::string* error) {
    struct Side {
        const char* name;
        bool (*read)(const BlockSource&, DiscTree&, std::string*);
    };
    std::vector<Side> sides;
    if (isoHasRockRidge(source))
        sides.push_back({"ISO 9660 Rock Ridge", [](const BlockSource& s, DiscTree& t, std::string* e) {
                             return readIso(s, t, e, IsoSide::Best);
                         }});
    if (hasUdf(source))
        sides.push_back({"UDF", readUdf});
    sides.push_back({"ISO 9660", [](const BlockSource& s, DiscTree& t, std::string* e) {
                         return readIso(s, t, e, IsoSide::Joliet);
                     }});
    // A side that cannot be read gives way to the next one the disc has.
    std::vector<std::string> gaveWay;
    for (const Side& side : sides) {
        DiscTree attempt;
        std::string why;
        source.resetFailures();
        if (side.read(source, attempt, &why)) {
            for (const std::string& why : gaveWay) {
                std::string note = why + "; read as " + attempt.fileSystem;
                attempt.problem(note);
                std::replace_if(
                    note.begin(), note.end(), [](char c) { return std::uint8_t(c) < 0x20; }, ' ');
                attempt.notes.push_back(std::move(note));
            }
            tree = std::move(attempt);
            return noteUnreadRecords(source, tree);
        }
        if (gaveWay.empty())
            *error = why;
        gaveWay.push_back(std::string("the ") + side.name + " file system could not be read (" + why + ")");
    }
    return false;
}

} // namespace velmora::discreader
