/*
 * Builds an ISO 9660 image in memory, in 2048-byte blocks. craftIso keeps blocks 0 to 19 for the
 * system area and descriptors and lets placeData write every file's bytes first. folder then
 * writes the primary tree and, for Joliet, a second tree whose records point at the same file
 * extents. Each folder's extent is allocated before its subfolders' extents, and in Rock Ridge
 * mode each entry's NM, PX and SL entries go into blocks of their own, reached through a CE entry.
 * The volume size goes into the descriptors last, once the next free block is final.
 */
#include "support/craftediso.h"

#include <map>
#include <sys/stat.h>

namespace velmora::test {

namespace {

constexpr std::size_t block = 2048;

// ISO 9660 stores such numbers both-endian: little-endian at at, big-endian at at+4. For
// 0x01020304 the bytes are 04 03 02 01 01 02 03 04.
void both32(std::string& s, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        s[at + i] = char(v >> (8 * i));
        s[at + 7 - i] = char(v >> (8 * i));
    }
}
// The 16-bit form: for 2048 the bytes are 00 08 08 00.
void both16(std::string& s, std::size_t at, std::uint16_t v) {
    s[at] = char(v & 0xff);
    s[at + 1] = char(v >> 8);
    s[at + 2] = char(v >> 8);
    s[at + 3] = char(v & 0xff);
}

// Decodes UTF-8 by hand and writes each code point as two big-endian bytes. For "é" (C3 A9), more
// = 1 and u = 0xC3 & 0x1f = 3, then 3 << 6 | 0x29 = 0xE9, written as 00 E9.
std::string ucs2(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = std::uint8_t(utf8[i]);
        std::uint32_t u = c;
        int more = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : c >= 0xc0 ? 1 : 0;
        if (more)
            u = c & (0x3f >> more);
        for (++i; more > 0 && i < utf8.size(); --more, ++i)
            u = u << 6 | (std::uint8_t(utf8[i]) & 0x3f);
        out += char(u >> 8);
        out += char(u & 0xff);
    }
    return out;
}

// A Rock Ridge entry: signature, length, version 1, then its bytes.
std::string susp(const char* sig, const std::string& body) {
    // The length byte counts the four header bytes as well as the body.
    std::string e = std::string(sig, 2) + char(4 + body.size()) + '\1';
    return e + body;
}

std::string bothBody(std::uint32_t v) {
    std::string s(8, '\0');
    both32(s, 0, v);
    return s;
}

// The Rock Ridge entries of one entry: its name in pieces, its mode, count
// and serial, and a link's components.
std::string rockRidge(const CraftedEntry& e) {
    std::string area;
    // A name goes out in 200-byte NM pieces, each flagged 1 except the last: 450 bytes give pieces
    // of 200, 200 and 50. The at == 0 test still writes one NM for an empty name.
    for (std::size_t at = 0; at < e.name.size() || at == 0; at += 200) {
        const bool more = at + 200 < e.name.size();
        area += susp("NM", std::string(1, more ? '\1' : '\0') + e.name.substr(at, 200));
    }
    mode_t mode = e.mode;
    if (mode == 0)
        mode = e.kind == CraftedEntry::Kind::Folder ? 0755 : e.kind == CraftedEntry::Kind::Link ? 0777 : 0644;
    // The file type bits are added to whatever mode was given, so mode needs only the permission
    // bits.
    mode |= e.kind == CraftedEntry::Kind::Folder ? S_IFDIR
            : e.kind == CraftedEntry::Kind::Link ? S_IFLNK
                                                 : S_IFREG;
    // PX carries the mode, the link count, two zero fields and the serial, each both-endian.
    area += susp("PX", bothBody(mode) + bothBody(e.links) + bothBody(0) + bothBody(0) + bothBody(e.serial));
    if (e.kind == CraftedEntry::Kind::Link) {
        // Split at '/' as it stands: empty and "." components are kept.
        std::string components;
        std::string rest = e.linkTarget;
        // A leading '/' becomes a component of its own, and the split then runs on what follows
        // it.
        if (rest.starts_with("/")) {
            components += std::string("\x08\x00", 2);
            rest.erase(0, 1);
        }
        for (std::size_t start = 0;;) {
            const std::size_t end = std::min(rest.find('/', start), rest.size());
            const std::string part = rest.substr(start, end - start);
            if (part == ".")
                components += std::string("\x02\x00", 2);
            else if (part == "..")
                components += std::string("\x04\x00", 2);
            else
                components += std::string(1, '\0') + char(part.size()) + part;
            if (end == rest.size())
                break;
            start = end + 1;
        }
        area += susp("SL", std::string(1, '\0') + components);
    }
    return area;
}

struct Writer {
    CraftedNames names;
    std::string image;
    std::uint32_t next = 20; // the next free block
    std::map<std::uint32_t, std::uint32_t> serialLba;
    std::map<const CraftedEntry*, std::uint32_t> dataLba;

    std::uint32_t allocate(std::size_t bytes) {
        const std::uint32_t lba = next;
        // Takes at least one block, even for no bytes; 2049 bytes take two.
        next += std::uint32_t(std::max<std::size_t>(1, (bytes + block - 1) / block));
        return lba;
    }
    void put(std::uint32_t lba, std::size_t offset, const std::string& bytes) {
        // put grows the image to whole blocks as needed, filling with zeros.
        const std::size_t at = lba * block + offset;
        if (image.size() < at + bytes.size())
            image.resize(((at + bytes.size() + block - 1) / block) * block, '\0');
        image.replace(at, bytes.size(), bytes);
    }

    void placeData(const std::vector<CraftedEntry>& entries) {
        for (const CraftedEntry& e : entries) {
            if (e.kind == CraftedEntry::Kind::Folder) {
                placeData(e.children);
            } else if (e.kind == CraftedEntry::Kind::File && !e.data.empty()) {
                // Only the first file of a serial has its bytes written. Later files reuse its
                // extent, while their records still give their own data's size.
                if (e.serial != 0 && serialLba.contains(e.serial)) {
                    // dataLba is keyed by address, so the entry vectors must not move between
                    // placing and writing.
                    dataLba[&e] = serialLba[e.serial];
                    continue;
                }
                const std::uint32_t lba = allocate(e.data.size());
                put(lba, 0, e.data);
                dataLba[&e] = lba;
                if (e.serial != 0)
                    serialLba[e.serial] = lba;
            }
        }
    }

    static std::string record(std::uint32_t lba, std::uint32_t size, std::uint8_t flags,
                              const std::string& id, const std::string& systemUse) {
        // The id gets a zero pad byte when its length is even, so the system use area starts at an
        // even offset, and the record length is kept even. For example, id "F1.;1" gives 33 + 5 =
        // 38, and a 28-byte CE makes 66.
        std::size_t length = 33 + id.size() + (id.size() % 2 == 0 ? 1 : 0) + systemUse.size();
        length += length % 2;
        std::string r(length, '\0');
        r[0] = char(length);
        both32(r, 2, lba);
        both32(r, 10, size);
        r[18] = char(120); // 2020
        r[19] = 1;
        r[20] = 1;
        r[25] = char(flags);
        both16(r, 28, 1);
        r[32] = char(id.size());
        r.replace(33, id.size(), id);
        r.replace(33 + id.size() + (id.size() % 2 == 0 ? 1 : 0), systemUse.size(), systemUse);
        return r;
    }

    // Writes a folder's records (and those below it) and returns its extent
    // and size. joliet: the Joliet tree, whose records name the same data.
    std::pair<std::uint32_t, std::uint32_t> folder(const std::vector<CraftedEntry>& entries, bool root,
                                                   bool joliet, std::uint32_t parentLba,
                                                   std::uint32_t parentSize) {
        // The Joliet tree never carries Rock Ridge entries.
        const bool rr = names == CraftedNames::RockRidge && !joliet;
        // Folders below first, so that their extents are known.
        std::vector<std::pair<std::uint32_t, std::uint32_t>> below(entries.size());
        // The records' sizes do not depend on where things lie: measure, place, write.
        std::vector<std::string> ids, areas;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const CraftedEntry& e = entries[i];
            if (joliet)
                ids.push_back(ucs2(e.name) + (e.kind == CraftedEntry::Kind::Folder ? "" : ucs2(";1")));
            else
                ids.push_back((e.kind == CraftedEntry::Kind::Folder ? "D" : "F") + std::to_string(i + 1) +
                              (e.kind == CraftedEntry::Kind::Folder ? "" : ".;1"));
            areas.push_back(rr ? rockRidge(e) : "");
        }
        // Has the same 28 bytes as the CE entry written later (four header bytes and three 8-byte
        // fields), so measuring with it gives each record's final length.
        const std::string ce(28, '\0');
        const std::string sp = root && rr ? susp("SP", std::string("\xbe\xef\x00", 3)) : "";
        std::size_t bytes = 0;
        // A record may not cross a block boundary, so one that would is moved to the start of the
        // next block. write below follows the same rule, so the measured and written layouts
        // agree.
        auto reserve = [&bytes](std::size_t length) {
            if (bytes % block + length > block)
                bytes = (bytes / block + 1) * block;
            bytes += length;
        };
        reserve(record(0, 0, 2, std::string(1, '\0'), sp).size());
        reserve(record(0, 0, 2, std::string(1, '\1'), "").size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            reserve(record(0, 0, 0, ids[i], rr ? ce : "").size());
        const auto size = std::uint32_t((bytes + block - 1) / block * block);
        // Taken before the subfolders' extents, which lie after it and receive this extent and
        // size for their ".." records.
        const std::uint32_t lba = allocate(size);
        for (std::size_t i = 0; i < entries.size(); ++i)
            if (entries[i].kind == CraftedEntry::Kind::Folder)
                below[i] = folder(entries[i].children, false, joliet, lba, size);
        // Now write them.
        std::size_t at = 0;
        auto write = [&](const std::string& r) {
            if (at % block + r.size() > block)
                at = (at / block + 1) * block;
            put(lba + std::uint32_t(at / block), at % block, r);
            at += r.size();
        };
        write(record(lba, size, 2, std::string(1, '\0'), sp));
        // The root's ".." names the root itself.
        write(record(root ? lba : parentLba, root ? size : parentSize, 2, std::string(1, '\1'), ""));
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const CraftedEntry& e = entries[i];
            std::string su;
            if (rr) {
                // Each entry's Rock Ridge area gets blocks of its own, after those of any
                // subfolders. The record holds only a CE pointing at that block, offset 0, with
                // the area's length.
                const std::uint32_t area = allocate(areas[i].size());
                put(area, 0, areas[i]);
                su = susp("CE", bothBody(area) + bothBody(0) + bothBody(std::uint32_t(areas[i].size())));
            }
            if (e.kind == CraftedEntry::Kind::Folder) {
                write(record(below[i].first, below[i].second, 2, ids[i], su));
            } else {
                const auto it = dataLba.find(&e);
                // Files with no data have no dataLba entry and point at block 0 with size 0.
                write(record(it == dataLba.end() ? 0 : it->second, std::uint32_t(e.data.size()), 0, ids[i],
                             su));
            }
        }
        return {lba, size};
    }

    std::string descriptor(std::uint8_t type, const std::string& label,
                           std::pair<std::uint32_t, std::uint32_t> root, bool joliet) {
        std::string d(block, '\0');
        d[0] = char(type);
        d.replace(1, 5, "CD001");
        d[6] = 1;
        std::string id = joliet ? ucs2(label) : label;
        // The volume id is cut or padded to 32 bytes, with spaces, or with zero bytes for the
        // UCS-2 Joliet label.
        id.resize(32, joliet ? '\0' : ' ');
        d.replace(40, 32, id);
        both16(d, 120, 1);
        both16(d, 124, 1);
        // The logical block size, 2048.
        both16(d, 128, block);
        if (joliet)
            d.replace(88, 3, "%/E");
        // The root record is exactly 34 bytes: 33 plus a one-byte id, with no pad for the odd
        // length and no system use.
        d.replace(156, 34, record(root.first, root.second, 2, std::string(1, '\0'), ""));
        d[881] = 1;
        return d;
    }
};

} // namespace

std::string craftIso(const std::vector<CraftedEntry>& root, CraftedNames names, const std::string& label) {
    Writer w;
    w.names = names;
    w.image.assign(20 * block, '\0');
    // File data is placed before any folder, so both trees can name its extents.
    w.placeData(root);
    const auto primary = w.folder(root, true, false, 0, 0);
    w.put(16, 0, w.descriptor(1, label, primary, false));
    // The terminator follows the last descriptor, at block 17, or 18 with Joliet.
    std::uint32_t end = 17;
    if (names == CraftedNames::Joliet) {
        const auto joliet = w.folder(root, true, true, 0, 0);
        w.put(17, 0, w.descriptor(2, label, joliet, true));
        end = 18;
    }
    std::string terminator(block, '\0');
    terminator[0] = char(255);
    terminator.replace(1, 5, "CD001");
    terminator[6] = 1;
    w.put(end, 0, terminator);
    // Grows the image to the last allocated block, so it holds every extent taken, even where
    // nothing was written at its end.
    w.image.resize(std::size_t(w.next) * block, '\0');
    // The volume's size in blocks.
    std::string size(8, '\0');
    both32(size, 0, w.next);
    // The volume size sits at byte 80 of each descriptor and is only known now that all blocks are
    // allocated.
    w.image.replace(16 * block + 80, 8, size);
    if (names == CraftedNames::Joliet)
        w.image.replace(17 * block + 80, 8, size);
    return w.image;
}

} // namespace velmora::test
