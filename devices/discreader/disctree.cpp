#include "discreader/disctree.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::discreader {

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
    directFd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECT);
    direct_ = directFd_ >= 0;
    return true;
}

BlockSource::~BlockSource() {
    if (fd_ >= 0)
        ::close(fd_);
    if (directFd_ >= 0)
        ::close(directFd_);
}

bool BlockSource::readSectors(std::uint64_t first, std::uint64_t count, char* buffer, bool exact) const {
    if (first > blocks() || count > blocks() - first)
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
            if (n <= 0)
                return false;
            done += std::size_t(n);
        }
        if (done == size)
            return true;
    }
    return readAt(std::uint64_t(offset), size, buffer) == ssize_t(size);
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

void BlockSource::Freer::operator()(char* p) const {
    std::free(p);
}

const char* BlockSource::recordChunk(std::uint64_t chunk) const {
    if (const auto it = chunks_.find(chunk); it != chunks_.end())
        return it->second.get();
    if (chunks_.size() >= mostChunks)
        chunks_.erase(chunks_.begin());
    const std::uint64_t first = chunk * chunkBlocks;
    const std::uint64_t count = std::min(chunkBlocks, blocks() - first);
    std::unique_ptr<char, Freer> data(static_cast<char*>(std::aligned_alloc(4096, chunkBlocks * blockSize)));
    // A chunk that does not read whole is kept as null, not read again: its
    // blocks are read one by one by the caller.
    if (data && !readSectors(first, count, data.get(), true))
        data.reset();
    return chunks_.emplace(chunk, std::move(data)).first->second.get();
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

void DiscTree::problem(std::string text) {
    // A crafted disc may hold millions of bad entries; the first thousand say enough.
    if (problems_.size() < 1000)
        problems_.push_back(std::move(text));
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
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos ||
        name.find('\0') != std::string::npos) {
        // Served under a name of ours and failing to read, so that the run
        // counts it as not restored instead of never seeing it.
        problem(where + ": a name that cannot be a file name here");
        entry.name = "(name not allowed " + std::to_string(++placeholders_) + ")";
        entry.unreadable = true;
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
            entry.unreadable = true;
            problem(where + ": its bytes lie past the end of the disc");
            return;
        }
        total += e.bytes;
    }
    if (entry.inlineData.empty() && total != entry.size) {
        entry.unreadable = true;
        problem(where + ": its size does not match its extents");
    }
}

void DiscTree::finish() {
    for (Entry& e : entries_) {
        if (e.kind != Entry::Kind::Folder)
            continue;
        sortByName(e.children);
        // Two entries of one name: the first keeps it; a later one is served
        // under a name of ours, failing to read, so that it is not lost unsaid.
        bool renamed = false;
        for (std::size_t i = 1; i < e.children.size(); ++i) {
            Entry& later = entries_[e.children[i]];
            if (later.name != entries_[e.children[i - 1]].name || later.name.starts_with("(same name "))
                continue;
            problem(later.name + ": a second entry of the same name in one folder");
            later.name = "(same name " + std::to_string(++placeholders_) + ")";
            later.unreadable = true;
            renamed = true;
        }
        if (renamed)
            sortByName(e.children);
    }
}

ssize_t readEntry(const BlockSource& source, const Entry& e, std::uint64_t off, size_t size, char* out) {
    return readEntry(e, off, size, out,
                     [&source](std::uint64_t, std::uint64_t at, std::size_t want, char* to, std::uint64_t) {
                         return source.readAt(at, want, to);
                     });
}

ssize_t readEntry(const Entry& e, std::uint64_t off, size_t size, char* out, const PieceReader& readPiece) {
    if (e.unreadable)
        return -EIO;
    if (off >= e.size)
        return 0;
    size = size_t(std::min<std::uint64_t>(size, e.size - off));
    if (e.extents.empty()) {
        if (e.inlineData.size() != e.size)
            return -EIO;
        std::memcpy(out, e.inlineData.data() + off, size);
        return ssize_t(size);
    }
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
    if (hasUdf(source)) {
        std::string udfError;
        source.resetFailures();
        if (readUdf(source, tree, &udfError))
            return noteUnreadRecords(source, tree);
        // A bridge disc whose UDF side is damaged can still be read as ISO 9660.
        DiscTree iso;
        std::string isoError;
        source.resetFailures();
        if (readIso(source, iso, &isoError)) {
            iso.problem("the UDF file system could not be read (" + udfError + "); read as ISO 9660");
            tree = std::move(iso);
            return noteUnreadRecords(source, tree);
        }
        *error = udfError;
        return false;
    }
    source.resetFailures();
    return readIso(source, tree, error) && noteUnreadRecords(source, tree);
}

} // namespace velmora::discreader
