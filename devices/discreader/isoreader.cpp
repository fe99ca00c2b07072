// ISO 9660 read from its own records: the volume descriptors, the folders'
// records and their System Use entries (Rock Ridge names, modes, times, links
// and zisofs; Joliet names). Reading the records ourselves keeps each name as
// the disc spells it: a name holding '/', two entries of one name or a name
// too long for the destination reach the tree's name rules as they are,
// instead of being tidied into another file's name by a library. A link's
// target is kept byte for byte, and the boot catalogue is served as the file
// its record names, as any other file.
//
// A disc is untrusted input: every offset and length is checked against the
// block or area that holds it, folders are read at most once, and what a
// folder's records cost is bounded.
#include "discreader/disctree.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <string_view>
#include <sys/stat.h>
#include <unordered_set>

namespace velmora::discreader {

namespace {

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

// A folder's records take at most this much: a folder of 64 MiB of records
// holds about a million entries, far more than any disc has in one folder.
constexpr std::uint64_t mostFolderBytes = 64ull << 20;
// Continuation areas of one record: a sound record needs one or two.
constexpr int mostContinuations = 16;
constexpr std::size_t mostSystemUseBytes = 64 * 1024;

// A volume descriptor's root record and what the disc says of its tree.
struct Volume {
    bool found = false;
    std::uint32_t rootLba = 0;
    std::uint32_t rootBytes = 0;
    std::string label;
};

// One record of a folder, its fields read but not yet understood.
struct Record {
    std::uint32_t lba = 0; // where its bytes start (past an extended attribute record)
    std::uint32_t bytes = 0;
    std::uint8_t flags = 0;
    std::string id; // the ISO 9660 or Joliet identifier as recorded
    timespec recorded{};
    std::string systemUse;
};

constexpr std::uint8_t flagFolder = 0x02;
constexpr std::uint8_t flagAssociated = 0x04;
constexpr std::uint8_t flagMoreExtents = 0x80;

timespec recordTime(const unsigned char* t) {
    std::tm tm{};
    tm.tm_year = t[0];
    tm.tm_mon = t[1] > 0 ? t[1] - 1 : 0;
    tm.tm_mday = t[2] > 0 ? t[2] : 1;
    tm.tm_hour = t[3];
    tm.tm_min = t[4];
    tm.tm_sec = t[5];
    const int quarters = static_cast<signed char>(t[6]);
    timespec ts{};
    ts.tv_sec = timegm(&tm) - time_t(quarters) * 15 * 60;
    return ts;
}

// A 17-byte date of digits, as Rock Ridge's long form stores times.
timespec longTime(const unsigned char* t) {
    auto number = [t](int at, int digits) {
        int n = 0;
        for (int i = 0; i < digits; ++i)
            n = n * 10 + (t[at + i] >= '0' && t[at + i] <= '9' ? t[at + i] - '0' : 0);
        return n;
    };
    std::tm tm{};
    tm.tm_year = number(0, 4) - 1900;
    tm.tm_mon = std::max(number(4, 2) - 1, 0);
    tm.tm_mday = std::max(number(6, 2), 1);
    tm.tm_hour = number(8, 2);
    tm.tm_min = number(10, 2);
    tm.tm_sec = number(12, 2);
    timespec ts{};
    ts.tv_sec = timegm(&tm) - time_t(static_cast<signed char>(t[16])) * 15 * 60;
    ts.tv_nsec = long(number(14, 2)) * 10'000'000;
    return ts;
}

// UTF-16 big endian, as Joliet stores names, to UTF-8; a lone surrogate
// becomes U+FFFD.
std::string fromUcs2(std::string_view in) {
    std::string out;
    auto put = [&out](std::uint32_t c) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xc0 | c >> 6);
            out += char(0x80 | (c & 0x3f));
        } else if (c < 0x10000) {
            out += char(0xe0 | c >> 12);
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        } else {
            out += char(0xf0 | c >> 18);
            out += char(0x80 | ((c >> 12) & 0x3f));
            out += char(0x80 | ((c >> 6) & 0x3f));
            out += char(0x80 | (c & 0x3f));
        }
    };
    for (std::size_t i = 0; i + 1 < in.size(); i += 2) {
        std::uint32_t c = std::uint32_t(std::uint8_t(in[i])) << 8 | std::uint8_t(in[i + 1]);
        if (c >= 0xd800 && c < 0xdc00 && i + 3 < in.size()) {
            const std::uint32_t low = std::uint32_t(std::uint8_t(in[i + 2])) << 8 | std::uint8_t(in[i + 3]);
            if (low >= 0xdc00 && low < 0xe000) {
                c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
                i += 2;
            } else {
                c = 0xfffd;
            }
        } else if (c >= 0xd800 && c < 0xe000) {
            c = 0xfffd;
        }
        put(c);
    }
    return out;
}

// An ISO 9660 or Joliet identifier without its version (";1"); a plain name's
// trailing dot ("README.") goes too, as it only marks an empty extension.
std::string plainName(std::string name, bool joliet) {
    if (const std::size_t semicolon = name.rfind(';'); semicolon != std::string::npos)
        name.resize(semicolon);
    if (!joliet && name.size() > 1 && name.back() == '.')
        name.pop_back();
    return name;
}

// What a record's Rock Ridge entries say.
struct RockRidge {
    bool any = false;
    bool hasName = false;
    std::string name;
    bool hasMode = false;
    mode_t mode = 0;
    bool hasTime = false;
    timespec mtime{};
    bool isLink = false;
    std::string linkTarget;
    bool relocated = false;    // RE: the folder stands elsewhere in the tree
    std::uint32_t childAt = 0; // CL: a folder moved away, whose records start here
    bool zisofs = false;
    std::uint8_t zisofsHeader = 0;    // in 4-byte words
    std::uint8_t zisofsBlockLog2 = 0; // 15 to 17
    std::uint32_t zisofsSize = 0;     // uncompressed
};

class IsoWalk {
public:
    IsoWalk(const BlockSource& source, DiscTree& tree) : source_(source), tree_(tree) {}

    // Reads the volume descriptors: the primary volume and a Joliet volume. False with *error when there is
    // no primary.
    bool descriptors(std::string* error) {
        unsigned char block[blockSize];
        for (std::uint64_t lba = 16; lba < 16 + 64; ++lba) {
            if (!source_.readBlocks(lba, 1, block))
                break;
            if (std::memcmp(block + 1, "CD001", 5) != 0)
                break;
            const std::uint8_t type = block[0];
            if (type == 255)
                break;
            if (type == 1 && !primary_.found) {
                primary_ = volume(block, false);
            } else if (type == 2 && !joliet_.found) {
                const std::string_view escape(reinterpret_cast<const char*>(block) + 88, 32);
                if (escape.starts_with("%/@") || escape.starts_with("%/C") || escape.starts_with("%/E"))
                    joliet_ = volume(block, true);
            }
        }
        if (!primary_.found) {
            *error = "no readable ISO 9660 file system (no primary volume descriptor)";
            return false;
        }
        return true;
    }

    // True when the primary volume's root carries Rock Ridge entries.
    bool rockRidge() {
        std::vector<Record> records;
        if (!folderRecords(primary_.rootLba, primary_.rootBytes, records, true) || records.empty())
            return false;
        // The root's own record starts with "SP", which also says how many bytes
        // every System Use area skips before its entries.
        const std::string& su = records.front().systemUse;
        if (su.size() >= 7 && su.compare(0, 2, "SP") == 0 && std::uint8_t(su[4]) == 0xbe &&
            std::uint8_t(su[5]) == 0xef) {
            skip_ = std::uint8_t(su[6]);
            for (const Record& r : records) {
                const RockRidge rr = rockRidgeOf(r);
                if (rr.any)
                    return true;
            }
        }
        return false;
    }
    bool hasJoliet() const { return joliet_.found; }

    // Reads the tree of the side chosen: Rock Ridge, Joliet or plain.
    bool read(bool rockRidge, bool joliet, std::string* error) {
        rockRidge_ = rockRidge;
        jolietInUse_ = joliet && !rockRidge;
        const Volume& v = jolietInUse_ ? joliet_ : primary_;
        tree_.label = primary_.label;
        tree_.fileSystem = rockRidge_ ? "ISO 9660 Rock Ridge" : jolietInUse_ ? "ISO 9660 Joliet" : "ISO 9660";
        std::vector<std::uint32_t> ancestors;
        if (!folder(v.rootLba, v.rootBytes, 0, "", ancestors, error))
            return false;
        tree_.finish();
        return true;
    }

private:
    Volume volume(const unsigned char* block, bool joliet) {
        Volume v;
        const unsigned char* root = block + 156;
        if (root[0] < 34)
            return v;
        v.found = true;
        v.rootLba = le32(root + 2) + root[1];
        v.rootBytes = le32(root + 10);
        const std::string_view id(reinterpret_cast<const char*>(block) + 40, 32);
        v.label = joliet ? fromUcs2(id) : std::string(id);
        while (!v.label.empty() && (v.label.back() == ' ' || v.label.back() == '\0'))
            v.label.pop_back();
        return v;
    }

    // The records of a folder, "." first; ".." is left out. False when the
    // folder's extent lies off the disc or could not be read at all.
    bool folderRecords(std::uint32_t lba, std::uint32_t bytes, std::vector<Record>& records, bool withDot) {
        if (bytes == 0 || bytes > mostFolderBytes)
            return false;
        const std::uint64_t blocks = (std::uint64_t(bytes) + blockSize - 1) / blockSize;
        if (lba > source_.blocks() || blocks > source_.blocks() - lba || !spend(blocks))
            return false;
        unsigned char block[blockSize];
        bool first = true;
        for (std::uint64_t b = 0; b < blocks; ++b) {
            if (!source_.readBlocks(lba + b, 1, block))
                continue; // counted by the source; the disc is marked as missing records
            std::size_t at = 0;
            while (at < blockSize) {
                const std::size_t length = block[at];
                if (length == 0)
                    break; // the rest of the block is padding
                if (length < 34 || at + length > blockSize || 33 + std::size_t(block[at + 32]) > length) {
                    tree_.problem("a folder record at block " + std::to_string(lba + b) + " is damaged");
                    break;
                }
                const unsigned char* r = block + at;
                const std::size_t idLength = r[32];
                Record record;
                record.lba = le32(r + 2) + r[1];
                record.bytes = le32(r + 10);
                record.flags = r[25];
                record.id.assign(reinterpret_cast<const char*>(r) + 33, idLength);
                record.recorded = recordTime(r + 18);
                std::size_t su = 33 + idLength + (idLength % 2 == 0 ? 1 : 0);
                if (su < length)
                    record.systemUse.assign(reinterpret_cast<const char*>(r) + su, length - su);
                at += length;
                const bool dot = idLength == 1 && r[33] == 0;
                const bool dotDot = idLength == 1 && r[33] == 1;
                if (first && dot) {
                    first = false;
                    if (withDot)
                        records.push_back(std::move(record));
                    continue;
                }
                first = false;
                if (dot || dotDot)
                    continue;
                records.push_back(std::move(record));
            }
        }
        return true;
    }

    // The System Use entries of a record, continuation areas followed.
    RockRidge rockRidgeOf(const Record& record) {
        RockRidge rr;
        std::string area = record.systemUse.size() > skip_ ? record.systemUse.substr(skip_) : std::string();
        bool nameGoesOn = false, linkGoesOn = false, separate = false;
        int continuations = 0;
        std::size_t at = 0;
        while (true) {
            std::uint32_t ceLba = 0, ceOffset = 0, ceLength = 0;
            bool ce = false;
            while (at + 4 <= area.size()) {
                const auto* e = reinterpret_cast<const unsigned char*>(area.data()) + at;
                const std::size_t length = e[2];
                if (length < 4 || at + length > area.size())
                    break;
                const std::string_view sig(reinterpret_cast<const char*>(e), 2);
                if (sig == "ST")
                    break;
                if (sig == "CE" && length >= 28) {
                    ce = true;
                    ceLba = le32(e + 4);
                    ceOffset = le32(e + 12);
                    ceLength = le32(e + 20);
                } else if (sig == "NM" && length >= 5) {
                    rr.any = true;
                    const std::uint8_t flags = e[4];
                    if (!nameGoesOn)
                        rr.name.clear();
                    // (assign, not = "."; GCC 12 at -O3 warns of an overlap that cannot be)
                    if (flags & 0x02)
                        rr.name.assign(1, '.');
                    else if (flags & 0x04)
                        rr.name.assign(2, '.');
                    else
                        rr.name.append(reinterpret_cast<const char*>(e) + 5, length - 5);
                    rr.hasName = true;
                    nameGoesOn = flags & 0x01;
                } else if (sig == "PX" && length >= 36) {
                    rr.any = true;
                    rr.hasMode = true;
                    rr.mode = mode_t(le32(e + 4));
                } else if (sig == "SL" && length >= 5) {
                    rr.any = true;
                    if (!rr.isLink || !linkGoesOn) {
                        rr.linkTarget.clear();
                        separate = false;
                    }
                    rr.isLink = true;
                    linkGoesOn = e[4] & 0x01;
                    linkComponents(e + 5, length - 5, rr.linkTarget, separate);
                } else if (sig == "TF" && length >= 5) {
                    rr.any = true;
                    const std::uint8_t flags = e[4];
                    const std::size_t size = flags & 0x80 ? 17 : 7;
                    std::size_t pos = 5;
                    if (flags & 0x01)
                        pos += size; // creation
                    if ((flags & 0x02) && pos + size <= length) {
                        rr.mtime = size == 17 ? longTime(e + pos) : recordTime(e + pos);
                        rr.hasTime = true;
                    }
                } else if (sig == "RE") {
                    rr.any = true;
                    rr.relocated = true;
                } else if (sig == "CL" && length >= 12) {
                    rr.any = true;
                    rr.childAt = le32(e + 4);
                } else if (sig == "ZF" && length >= 16) {
                    rr.any = true;
                    if (e[4] == 'p' && e[5] == 'z') {
                        rr.zisofs = true;
                        rr.zisofsHeader = e[6];
                        rr.zisofsBlockLog2 = e[7];
                        rr.zisofsSize = le32(e + 8);
                    }
                } else if (sig == "RR" || sig == "PN") {
                    rr.any = true;
                }
                at += length;
            }
            if (!ce || ++continuations > mostContinuations || ceLength == 0 ||
                area.size() + ceLength > mostSystemUseBytes)
                break;
            // A continuation area: ceLength bytes at ceOffset in block ceLba.
            const std::uint64_t first = ceLba + std::uint64_t(ceOffset / blockSize);
            const std::uint32_t offset = ceOffset % blockSize;
            const std::uint64_t blocks = (std::uint64_t(offset) + ceLength + blockSize - 1) / blockSize;
            if (first > source_.blocks() || blocks > source_.blocks() - first || !spend(blocks))
                break;
            std::string data(blocks * blockSize, '\0');
            if (!source_.readBlocks(first, std::uint32_t(blocks), data.data()))
                break;
            area = data.substr(offset, ceLength);
            at = 0;
        }
        return rr;
    }

    // Appends a Rock Ridge link's components to a target as the disc spells
    // them: "." and ".." from their flags, "/" for the root, empty
    // components kept (".///file" stays as it is).
    static void linkComponents(const unsigned char* p, std::size_t size, std::string& target,
                               bool& separate) {
        std::size_t at = 0;
        while (at + 2 <= size) {
            const std::uint8_t flags = p[at];
            const std::size_t length = p[at + 1];
            if (at + 2 + length > size)
                break;
            if (separate)
                target += '/';
            separate = true;
            if (flags & 0x02) {
                target += '.';
            } else if (flags & 0x04) {
                target += "..";
            } else if (flags & 0x08) {
                target += '/';
                separate = false;
            } else {
                target.append(reinterpret_cast<const char*>(p) + at + 2, length);
                if (flags & 0x01)
                    separate = false; // the component goes on in the next one
            }
            at += 2 + length;
        }
    }

    bool folder(std::uint32_t lba, std::uint32_t bytes, std::uint32_t index, const std::string& path,
                std::vector<std::uint32_t>& ancestors, std::string* error) {
        // A disc nests at most a few dozen folders; a deeper chain is crafted.
        if (ancestors.size() > 256) {
            tree_.unreadable(index, path, "folders nested more than 256 deep");
            return true;
        }
        if (std::find(ancestors.begin(), ancestors.end(), lba) != ancestors.end()) {
            *error = "the disc's folders loop back into themselves";
            return false;
        }
        if (!read_.insert(lba).second) {
            // The records of a folder read before: served once, not twice.
            tree_.unreadable(index, path, "its records are another folder's");
            return true;
        }
        std::vector<Record> records;
        if (!folderRecords(lba, bytes, records, false)) {
            tree_.unreadable(index, path,
                             spent_ ? "the disc's records ask for more reads than the disc has blocks"
                                    : "its records lie past the end of the disc");
            return true;
        }
        ancestors.push_back(lba);
        Entry pending; // a file of several extents, until its last record
        bool open = false;
        for (std::size_t i = 0; i < records.size(); ++i) {
            const Record& r = records[i];
            if (r.flags & flagAssociated)
                continue; // a resource fork of another system, not a file of the archive
            RockRidge rr;
            if (rockRidge_)
                rr = rockRidgeOf(r);
            if (spent_) {
                // What was read of this folder may lack names the records hold.
                tree_.unreadable(index, path,
                                 "the disc's records ask for more reads than the disc has blocks");
                ancestors.pop_back();
                return true;
            }
            if (rr.relocated)
                continue; // a moved folder: it is read where its CL entry stands
            if (open) {
                // The next piece of a file of several extents.
                if (!(r.flags & flagFolder) && r.bytes > 0)
                    pending.extents.push_back({r.lba, r.bytes});
                (pending.zisofs ? pending.zisofs->storedBytes : pending.size) += r.bytes;
                if (!(r.flags & flagMoreExtents)) {
                    open = false;
                    addFile(index, path, std::move(pending));
                    pending = Entry();
                }
                continue;
            }
            Entry entry;
            entry.name = rr.hasName     ? rr.name
                         : jolietInUse_ ? plainName(fromUcs2(r.id), true)
                                        : plainName(r.id, false);
            entry.mtime = rr.hasTime ? rr.mtime : r.recorded;
            const bool isFolder = (r.flags & flagFolder) || rr.childAt != 0;
            if (isFolder) {
                entry.kind = Entry::Kind::Folder;
                entry.permissions = rr.hasMode ? rr.mode & 07777 : 0555;
                const std::string where = pathOf(path, entry.name);
                const long long added = tree_.add(index, std::move(entry), where);
                if (added < 0)
                    continue;
                std::uint32_t at = r.lba, size = r.bytes;
                if (rr.childAt != 0 && !movedFolder(rr.childAt, size)) {
                    tree_.unreadable(std::uint32_t(added), where, "a moved folder that cannot be found");
                    continue;
                }
                if (rr.childAt != 0)
                    at = rr.childAt;
                if (!folder(at, size, std::uint32_t(added), where, ancestors, error))
                    return false;
                continue;
            }
            entry.permissions = rr.hasMode ? rr.mode & 07777 : 0444;
            if (rr.isLink || (rr.hasMode && S_ISLNK(rr.mode))) {
                entry.kind = Entry::Kind::Link;
                entry.linkTarget = rr.linkTarget;
                entry.size = entry.linkTarget.size();
                const std::string where = pathOf(path, entry.name); // before the entry is moved
                tree_.add(index, std::move(entry), where);
                continue;
            }
            if (rr.hasMode && !S_ISREG(rr.mode) && (rr.mode & S_IFMT) != 0)
                continue; // devices, fifos and sockets are not files of the archive
            entry.kind = Entry::Kind::File;
            entry.size = r.bytes;
            if (r.bytes > 0)
                entry.extents.push_back({r.lba, r.bytes});
            if (rr.zisofs) {
                // Served decompressed: its size is the one the ZF entry records.
                entry.zisofs = Zisofs{rr.zisofsHeader, rr.zisofsBlockLog2, r.bytes};
                entry.size = rr.zisofsSize;
            }
            if (r.flags & flagMoreExtents) {
                pending = std::move(entry);
                open = true;
                continue;
            }
            addFile(index, path, std::move(entry));
        }
        if (open)
            addFile(index, path, std::move(pending)); // its last record is missing: the size tells
        ancestors.pop_back();
        return true;
    }

    void addFile(std::uint32_t folder, const std::string& path, Entry entry) {
        const std::string where = pathOf(path, entry.name);
        tree_.checkExtents(entry, source_.blocks(), where);
        tree_.add(folder, std::move(entry), where);
    }

    // The size of a moved folder's records, from its own "." record.
    bool movedFolder(std::uint32_t lba, std::uint32_t& bytes) {
        unsigned char block[blockSize];
        if (lba >= source_.blocks() || !source_.readBlocks(lba, 1, block))
            return false;
        if (block[0] < 34 || block[32] != 1 || block[33] != 0)
            return false;
        bytes = le32(block + 10);
        return true;
    }

    // Reads of records left: a sound disc's records are read about once, so
    // more reads than twice the disc's blocks mean records crafted to be read
    // again and again (continuation areas shared by every record, say).
    bool spend(std::uint64_t blocks) {
        if (blocks > readsLeft_) {
            spent_ = true;
            return false;
        }
        readsLeft_ -= blocks;
        return true;
    }

    const BlockSource& source_;
    DiscTree& tree_;
    std::uint64_t readsLeft_ = 2 * source_.blocks() + 4096;
    bool spent_ = false;
    Volume primary_, joliet_;
    std::size_t skip_ = 0;
    bool rockRidge_ = false;
    bool jolietInUse_ = false;
    std::unordered_set<std::uint32_t> read_;
};

} // namespace

bool isoHasRockRidge(const BlockSource& source) {
    DiscTree scratch;
    IsoWalk walk(source, scratch);
    std::string error;
    return walk.descriptors(&error) && walk.rockRidge();
}

bool readIso(const BlockSource& source, DiscTree& tree, std::string* error, IsoSide side) {
    IsoWalk walk(source, tree);
    if (!walk.descriptors(error))
        return false;
    const bool rockRidge = side == IsoSide::Best && walk.rockRidge();
    const bool joliet = side != IsoSide::Plain && walk.hasJoliet();
    return walk.read(rockRidge, joliet, error);
}

} // namespace velmora::discreader
