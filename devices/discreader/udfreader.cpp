// UDF 1.02 to 2.60 through libudfread, which knows the volume structure, the
// metadata partition of BD discs and data stored inside an entry. It gives no
// times, permissions or entry types beyond folder and file: those come from
// the file entry itself, which libudfread reads through our block callback
// each time it opens an entry; the callback keeps the last file entry it saw.
#include "discreader/disctree.h"

#include <udfread/blockinput.h>
#include <udfread/udfread.h>

#include <cstring>
#include <ctime>
#include <set>

namespace velmora::discreader {

namespace {

// Tag identifiers matched on the first two bytes of each block read, and the file type that marks
// a link.
constexpr std::uint16_t tagFileEntry = 261;
constexpr std::uint16_t tagExtendedFileEntry = 266;
constexpr std::uint8_t typeLink = 12;

// Little-endian readers for the on-disc fields; le64 joins two le32 halves, low half first.
std::uint16_t le16(const unsigned char* p) {
    return std::uint16_t(p[0] | p[1] << 8);
}
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}
std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t(le32(p)) | std::uint64_t(le32(p + 4)) << 32;
}

// base is the first member, so the udfread_block_input pointer libudfread passes to the callbacks
// is also the address of the Input holding it.
struct Input {
    udfread_block_input base{};
    const BlockSource* source = nullptr;
    // The last file entry read, and whether one was read since it was cleared.
    unsigned char entry[blockSize]{};
    bool haveEntry = false;
};

// Fails the whole request with -1 when the source fails; otherwise copies each block tagged as a
// file entry of either kind, the last one winning when a request holds several. The entry
// libudfread reads while opening an entry is thus left here for the Walker.
int readInput(udfread_block_input* in, uint32_t lba, void* buf, uint32_t nblocks, int) {
    auto* input = reinterpret_cast<Input*>(in);
    if (!input->source->readBlocks(lba, nblocks, buf))
        return -1;
    const auto* bytes = static_cast<const unsigned char*>(buf);
    for (uint32_t i = 0; i < nblocks; ++i) {
        const unsigned char* block = bytes + std::size_t(i) * blockSize;
        const std::uint16_t tag = le16(block);
        if (tag == tagFileEntry || tag == tagExtendedFileEntry) {
            std::memcpy(input->entry, block, blockSize);
            input->haveEntry = true;
        }
    }
    return int(nblocks);
}

// The callback reports sizes in 32 bits, so a larger source is reported as UINT32_MAX blocks.
uint32_t inputSize(udfread_block_input* in) {
    const std::uint64_t blocks = reinterpret_cast<Input*>(in)->source->blocks();
    return blocks > UINT32_MAX ? UINT32_MAX : uint32_t(blocks);
}

// What the file entry says of an entry.
struct EntryFacts {
    std::uint8_t type = 0;
    mode_t permissions = 0;
    timespec mtime{};
    std::uint64_t uniqueId = 0;
    // The entry's own tag location, joined with uniqueId to tell folders apart.
    std::uint32_t location = 0;
    bool inlineData = false; // the bytes are stored in the entry itself
};

// The low 12 bits of the first field are a signed offset in minutes, sign-extended by hand: raw
// 0xF88 is 3976, minus 4096 is -120, so 7200 s are added to turn the recorded local time into UTC.
// The last three bytes count centi-, hundreds-of-micro- and microseconds; a sum of a second or
// more leaves nanoseconds at 0.
timespec udfTime(const unsigned char* t) {
    const std::uint16_t typeAndZone = le16(t);
    int zone = typeAndZone & 0x0fff;
    if (zone & 0x0800)
        zone -= 0x1000;
    if (zone == -2047 || zone < -1440 || zone > 1440)
        zone = 0; // no time zone recorded: taken as UTC
    std::tm tm{};
    tm.tm_year = int(std::int16_t(le16(t + 2))) - 1900;
    tm.tm_mon = t[4] - 1;
    tm.tm_mday = t[5];
    tm.tm_hour = t[6];
    tm.tm_min = t[7];
    tm.tm_sec = t[8];
    timespec ts{};
    ts.tv_sec = timegm(&tm) - time_t(zone) * 60;
    const long micro = long(t[9]) * 10000 + long(t[10]) * 100 + long(t[11]);
    ts.tv_nsec = micro >= 0 && micro < 1000000 ? micro * 1000 : 0;
    return ts;
}

// Each fact comes from a fixed offset; only the time and unique ID lie further on in an extended
// entry.
EntryFacts facts(const unsigned char* e) {
    EntryFacts f;
    const bool extended = le16(e) == tagExtendedFileEntry;
    f.location = le32(e + 12);
    f.type = e[27];
    f.inlineData = (le16(e + 34) & 7) == 3;
    // For example, p = 0x1884 (other read, group read, owner read and write) gives 4, 4 and 6, so
    // mode 0644.
    const std::uint32_t p = le32(e + 44);
    // UDF keeps other, group and owner in five-bit groups whose low three bits
    // are execute, write and read, as a mode does.
    f.permissions = mode_t((p & 7) | ((p >> 5) & 7) << 3 | ((p >> 10) & 7) << 6);
    f.mtime = udfTime(e + (extended ? 92 : 84));
    f.uniqueId = le64(e + (extended ? 200 : 160));
    return f;
}

// libudfread names are modified UTF-8: NUL is C0 80 and characters past U+FFFF
// are two encoded surrogates. Turned into UTF-8; a NUL stays and makes the name
// one the tree refuses.
std::string fromModifiedUtf8(const char* text) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        // A byte past p[0] is read only after the byte before it matched a non-zero value, so no
        // test reads past the terminating zero.
        if (p[0] == 0xC0 && p[1] == 0x80) {
            out.push_back('\0');
            p += 2;
        } else if (p[0] == 0xED && (p[1] & 0xF0) == 0xA0 && p[2] && p[3] == 0xED && (p[4] & 0xF0) == 0xB0 &&
                   p[5]) {
            // Each surrogate keeps 10 bits: U+1F600 arrives as ED A0 BD ED B8 80, so high 0x3D and
            // low 0x200 give 0x10000 + 0xF400 + 0x200 = 0x1F600, written as four UTF-8 bytes.
            const unsigned high = ((p[1] & 0x0F) << 6) | (p[2] & 0x3F);
            const unsigned low = ((p[4] & 0x0F) << 6) | (p[5] & 0x3F);
            const unsigned cp = 0x10000 + (high << 10) + low;
            out.push_back(char(0xF0 | cp >> 18));
            out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(char(0x80 | (cp & 0x3F)));
            p += 6;
        } else {
            out.push_back(char(*p++));
        }
    }
    return out;
}

// A link's target from the path components of its contents.
std::string linkTarget(const std::string& data) {
    // Anything else in the six bytes, including a lone surrogate, takes the plain copy branch byte
    // by byte.
    std::string target;
    std::size_t i = 0;
    // No slash follows an empty target or the bare root, so a root then a name gives "/name".
    auto append = [&target](const std::string& part) {
        if (!target.empty() && target != "/")
            target += '/';
        target += part;
    };
    // Each component is a type byte, a length byte, two skipped bytes, then length bytes of name;
    // fewer than four bytes left, or a name running past the end, ends the walk with what was
    // built.
    while (i + 4 <= data.size()) {
        const auto type = std::uint8_t(data[i]);
        const std::size_t length = std::uint8_t(data[i + 1]);
        if (i + 4 + length > data.size())
            break;
        const std::string id = data.substr(i + 4, length);
        i += 4 + length;
        // Types 1 and 2 both restart the target at the root, dropping what came before; unknown
        // types add nothing.
        switch (type) {
        case 1:
        case 2:
            target.assign(1, '/');
            break;
        case 3:
            append("..");
            break;
        case 4:
            append(".");
            break;
        case 5: {
            // Compressed Unicode: 8 bits or 16 bits (big-endian) per character.
            std::u16string chars;
            // A first byte of 16 selects big-endian pairs, any other value single bytes; an odd
            // trailing byte is dropped. {16, 0x00, 0x41, 0x00, 0xE9} gives 'A' and U+00E9.
            if (!id.empty() && std::uint8_t(id[0]) == 16)
                for (std::size_t k = 1; k + 1 < id.size(); k += 2)
                    chars.push_back(char16_t(std::uint8_t(id[k]) << 8 | std::uint8_t(id[k + 1])));
            else
                for (std::size_t k = 1; k < id.size(); ++k)
                    chars.push_back(char16_t(std::uint8_t(id[k])));
            std::string utf8;
            // Each 16-bit unit becomes one to three UTF-8 bytes; U+00E9 gives C3 A9.
            for (char16_t c : chars) {
                if (c < 0x80) {
                    utf8.push_back(char(c));
                } else if (c < 0x800) {
                    utf8.push_back(char(0xC0 | c >> 6));
                    utf8.push_back(char(0x80 | (c & 0x3F)));
                } else {
                    utf8.push_back(char(0xE0 | c >> 12));
                    utf8.push_back(char(0x80 | ((c >> 6) & 0x3F)));
                    utf8.push_back(char(0x80 | (c & 0x3F)));
                }
            }
            append(utf8);
            break;
        }
        default:
            break;
        }
    }
    return target;
}

// Walks the folders libudfread lists, adding each entry to the tree with the facts of the file
// entry captured while it was opened.
class Walker {
public:
    Walker(Input& input, DiscTree& tree, std::uint64_t discBlocks)
        : input_(input), tree_(tree), discBlocks_(discBlocks) {}

    // index is the parent's index in the tree; ancestors holds the keys of the folders on the
    // current path.
    void folder(UDFDIR* dir, std::uint32_t index, const std::string& path,
                std::set<std::uint64_t>& ancestors) {
        udfread_dirent d{};
        while (udfread_readdir(dir, &d)) {
            if (!d.d_name || std::strcmp(d.d_name, "..") == 0 || std::strcmp(d.d_name, ".") == 0)
                continue;
            Entry entry;
            entry.name = fromModifiedUtf8(d.d_name);
            const std::string where = pathOf(path, entry.name);
            // Cleared before each open so that facts reads what this open read, not an earlier
            // entry; when nothing is captured, the defaults below stand.
            input_.haveEntry = false;
            if (d.d_type == UDF_DT_DIR) {
                UDFDIR* sub = udfread_opendir_at(dir, d.d_name);
                entry.kind = Entry::Kind::Folder;
                if (!sub) {
                    tree_.refuse(entry, where, "a folder that cannot be read");
                    tree_.add(index, std::move(entry), where);
                    continue;
                }
                entry.permissions = 0755;
                std::uint64_t key = 0;
                if (input_.haveEntry) {
                    const EntryFacts f = facts(input_.entry);
                    entry.permissions = f.permissions;
                    entry.mtime = f.mtime;
                    // Location and unique ID together name the folder; key stays 0, and the folder
                    // goes untracked, when no entry was captured.
                    key = std::uint64_t(f.location) << 32 ^ f.uniqueId;
                }
                // A key already on the path means the folder lies inside itself; such a folder,
                // like one nested too deep, is added but not entered.
                if ((key && ancestors.count(key)) || ancestors.size() > 256) {
                    // Served as a folder that cannot be listed.
                    tree_.refuse(entry, where,
                                 ancestors.size() > 256 ? "folders nested more than 256 deep"
                                                        : "a folder that contains itself");
                    tree_.add(index, std::move(entry), where);
                } else {
                    const long long added = tree_.add(index, std::move(entry), where);
                    // Descends only when add gives a non-negative index; the key is removed on the
                    // way back, so one folder reached by two separate paths is not taken for a
                    // loop.
                    if (added >= 0) {
                        if (key)
                            ancestors.insert(key);
                        folder(sub, std::uint32_t(added), where, ancestors);
                        ancestors.erase(key);
                    }
                }
                udfread_closedir(sub);
                continue;
            }
            UDFFILE* file = udfread_file_openat(dir, d.d_name);
            if (!file) {
                tree_.refuse(entry, where, "a file that cannot be read");
                tree_.add(index, std::move(entry), where);
                continue;
            }
            entry.kind = Entry::Kind::File;
            entry.permissions = 0644;
            bool inlineData = false;
            if (input_.haveEntry) {
                const EntryFacts f = facts(input_.entry);
                entry.permissions = f.permissions;
                entry.mtime = f.mtime;
                if (f.type == typeLink)
                    entry.kind = Entry::Kind::Link;
                inlineData = f.inlineData;
            }
            const int64_t size = udfread_file_size(file);
            entry.size = size > 0 ? std::uint64_t(size) : 0;
            // this-> is needed below because the local bool inlineData hides the member function
            // of that name.
            if (entry.kind == Entry::Kind::Link)
                link(file, entry, where);
            else if (inlineData)
                this->inlineData(file, entry, where);
            else
                data(file, entry, where);
            udfread_file_close(file);
            tree_.add(index, std::move(entry), where);
        }
    }

private:
    // Where the file's bytes lie: the extents its entry's allocation descriptors
    // name, each placed on the disc by libudfread (its first and last block).
    // An entry whose descriptors this does not follow (extended descriptors,
    // unrecorded extents, descriptors continued elsewhere) is mapped block by block.
    void data(UDFFILE* file, Entry& entry, const std::string& where) {
        if (entry.size > discBlocks_ * std::uint64_t(blockSize)) {
            tree_.refuse(entry, where, "its size is larger than the disc");
            return;
        }
        // The entry's own descriptors are tried first; without a captured entry, or when they
        // cannot be followed, each block is mapped through libudfread.
        if (!input_.haveEntry || !extentsFromEntry(file, entry))
            blockByBlock(file, entry, where);
        if (!entry.unreadable)
            tree_.checkExtents(entry, discBlocks_, where);
    }

    bool extentsFromEntry(UDFFILE* file, Entry& entry) {
        const unsigned char* e = input_.entry;
        const bool extended = le16(e) == tagExtendedFileEntry;
        // The descriptors follow the extended attributes, so they start at the fixed header size
        // plus eaLength, and all of them must fit in the one block copied.
        const std::uint32_t eaLength = le32(e + (extended ? 208 : 168));
        const std::uint32_t adLength = le32(e + (extended ? 212 : 172));
        const std::size_t start = (extended ? 216 : 176) + std::size_t(eaLength);
        const unsigned adType = le16(e + 34) & 7;
        // Only types 0 and 1, with 8- and 16-byte descriptors, are followed here.
        const std::size_t adSize = adType == 0 ? 8 : adType == 1 ? 16 : 0;
        if (adSize == 0 || start + std::size_t(adLength) > blockSize)
            return false;
        std::vector<Extent> extents;
        std::uint64_t block = 0, left = entry.size;
        // The walk stops once the file size is covered; a zero-size file gets no extents and
        // succeeds.
        for (std::size_t at = start; left > 0 && at + adSize <= start + adLength; at += adSize) {
            const std::uint32_t raw = le32(e + at);
            // The top two bits of the first field give the extent's kind, the rest its length in
            // bytes.
            const std::uint32_t bytes = raw & 0x3fffffff;
            if (raw >> 30 != 0 || bytes == 0)
                return false; // not recorded, or the descriptors go on elsewhere
            // An extent of blockSize + 1 bytes spans two blocks; its first and last block are both
            // mapped and must be adjacent on the disc, else the entry is mapped block by block.
            const std::uint64_t blocks = (bytes + blockSize - 1) / blockSize;
            const std::uint32_t first = udfread_file_lba(file, std::uint32_t(block));
            const std::uint32_t last = udfread_file_lba(file, std::uint32_t(block + blocks - 1));
            if (first == 0 || last != first + blocks - 1)
                return false;
            // Trims the last extent to what is left of the file size.
            const std::uint64_t used = std::min<std::uint64_t>(bytes, left);
            // Joined only when the previous extent ends where this one starts and holds whole
            // blocks, so a partial block is never followed by more bytes in the same extent.
            if (!extents.empty() && extents.back().lba + extents.back().bytes / blockSize == first &&
                extents.back().bytes % blockSize == 0)
                extents.back().bytes += used;
            else
                extents.push_back({first, used});
            left -= used;
            block += blocks;
        }
        // Descriptors that cover less than the size send the file to the block-by-block mapping.
        if (left > 0)
            return false;
        entry.extents = std::move(extents);
        return true;
    }

    // Joins blocks adjacent on the disc by the same rule as above; a size of 2 * blockSize + 10
    // gives three blocks, the last holding 10 bytes.
    void blockByBlock(UDFFILE* file, Entry& entry, const std::string& where) {
        entry.extents.clear();
        const std::uint64_t blocks = (entry.size + blockSize - 1) / blockSize;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            const std::uint32_t lba = udfread_file_lba(file, std::uint32_t(b));
            // One block with no disc address refuses the whole file and leaves it no extents.
            if (lba == 0) {
                entry.extents.clear();
                tree_.refuse(entry, where, "its bytes have no place on the disc");
                return;
            }
            const std::uint64_t bytes = std::min<std::uint64_t>(blockSize, entry.size - b * blockSize);
            if (!entry.extents.empty()) {
                Extent& last = entry.extents.back();
                if (last.lba + last.bytes / blockSize == lba && last.bytes % blockSize == 0) {
                    last.bytes += bytes;
                    continue;
                }
            }
            entry.extents.push_back({lba, bytes});
        }
    }

    void inlineData(UDFFILE* file, Entry& entry, const std::string& where) {
        // Only small files live in their entry; anything larger without blocks is
        // a sparse or damaged file that is not served.
        if (entry.size > 64 * 1024) {
            tree_.refuse(entry, where, "its bytes have no place on the disc");
            return;
        }
        // The bytes are kept in the entry; a short or failed read refuses the file.
        entry.inlineData.resize(entry.size);
        if (udfread_file_read(file, entry.inlineData.data(), entry.size) != ssize_t(entry.size)) {
            entry.inlineData.clear();
            tree_.refuse(entry, where, "its bytes cannot be read");
        }
    }

    void link(UDFFILE* file, Entry& entry, const std::string& where) {
        // At most 64 KiB is read; a short read is accepted and parsed as it is.
        std::string content(std::min<std::uint64_t>(entry.size, 64 * 1024), '\0');
        const ssize_t n = udfread_file_read(file, content.data(), content.size());
        if (n < 0) {
            tree_.refuse(entry, where, "a link that cannot be read");
            return;
        }
        content.resize(std::size_t(n));
        entry.linkTarget = linkTarget(content);
        // The size becomes that of the target text, not of the stored components.
        entry.size = entry.linkTarget.size();
    }

    Input& input_;
    DiscTree& tree_;
    std::uint64_t discBlocks_;
};

} // namespace

// error must point to a string; it is written only when false is returned.
bool readUdf(const BlockSource& source, DiscTree& tree, std::string* error) {
    Input input;
    input.base.read = readInput;
    input.base.size = inputSize;
    input.source = &source;
    udfread* udf = udfread_init();
    if (!udf) {
        *error = "out of memory";
        return false;
    }
    if (udfread_open_input(udf, &input.base) < 0) {
        udfread_close(udf);
        *error = "no readable UDF file system";
        return false;
    }
    UDFDIR* root = udfread_opendir(udf, "/");
    if (!root) {
        udfread_close(udf);
        *error = "the UDF root folder cannot be read";
        return false;
    }
    const char* label = udfread_get_volume_id(udf);
    tree.label = label ? fromModifiedUtf8(label) : "";
    tree.fileSystem = "UDF";
    Walker walker(input, tree, source.blocks());
    std::set<std::uint64_t> ancestors;
    // The root has tree index 0 and is not in the ancestor set, since no key is taken for it.
    walker.folder(root, 0, "", ancestors);
    udfread_closedir(root);
    udfread_close(udf);
    tree.finish();
    return true;
}

} // namespace velmora::discreader
