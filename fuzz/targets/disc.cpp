// The disc reader on a disc of the fuzzer's making: ISO 9660 (with Rock Ridge,
// Joliet, zisofs) and UDF, read in-process as the reader helper reads a disc.
//
// The input is a list of sectors, so that a seed holds only what a file
// system uses: records of a 2-byte little-endian sector number (from sector
// 16 on, where the volume descriptors start), a 2-byte little-endian length
// (at most 2048) and that many bytes, the start of the sector. The disc is
// zeros elsewhere, up to its highest sector.
//
// Besides "no crash", the tree must hold: every name served is one path
// component (not empty, no '/' or NUL, not "." or ".."), no two entries of a
// folder share a name, every extent of a file that is served lies on the
// disc, and a file's first bytes read or fail with an error.
#include "discreader/disctree.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

using namespace velmora::discreader;

namespace {

constexpr std::size_t firstSector = 16;

void check(bool condition, const char* what, const std::string& name = {}) {
    if (condition)
        return;
    std::fprintf(stderr, "broken invariant: %s (%s)\n", what, name.c_str());
    std::abort();
}

int disc() {
    static const int fd = memfd_create("disc", MFD_CLOEXEC);
    return fd;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = disc();
    if (fd < 0 || ftruncate(fd, 0) != 0)
        return 0;
    std::size_t sectors = firstSector;
    for (std::size_t at = 0; at + 4 <= size;) {
        const std::size_t sector = firstSector + (data[at] | data[at + 1] << 8);
        const std::size_t bytes =
            std::min({std::size_t(data[at + 2] | data[at + 3] << 8), std::size_t(blockSize), size - at - 4});
        if (pwrite(fd, data + at + 4, bytes, off_t(sector * blockSize)) != ssize_t(bytes))
            return 0;
        sectors = std::max(sectors, sector + 1);
        at += 4 + bytes;
    }
    if (ftruncate(fd, off_t(sectors * blockSize)) != 0)
        return 0;

    BlockSource source;
    std::string error;
    if (!source.open("/proc/self/fd/" + std::to_string(fd), &error))
        return 0;
    DiscTree tree;
    if (!readDisc(source, tree, &error)) {
        check(!error.empty(), "a disc refused without a reason");
        return 0;
    }
    std::vector<std::uint32_t> stack{0};
    std::vector<char> head(1 << 16);
    while (!stack.empty()) {
        const std::uint32_t index = stack.back();
        stack.pop_back();
        const Entry& e = tree.entry(index);
        std::set<std::string> names;
        for (const std::uint32_t child : e.children) {
            check(child < tree.size() && child != 0, "a child outside the tree");
            const Entry& c = tree.entry(child);
            check(c.parent == index, "a child of another folder", c.name);
            check(!c.name.empty() && c.name != "." && c.name != ".." &&
                      c.name.find_first_of(std::string("/\0", 2)) == std::string::npos &&
                      c.name.size() <= DiscTree::maxNameBytes,
                  "a name that is no file name", c.name);
            check(names.insert(c.name).second, "two entries of one name", c.name);
            stack.push_back(child);
        }
        if (e.kind != Entry::Kind::File || e.unreadable)
            continue;
        for (const Extent& x : e.extents)
            check(x.lba <= source.blocks() &&
                      (x.bytes + blockSize - 1) / blockSize <= source.blocks() - x.lba,
                  "an extent off the disc", e.name);
        const std::size_t want = std::size_t(std::min<std::uint64_t>(e.size, head.size()));
        const ssize_t n = readEntry(source, e, 0, want, head.data());
        check(n == ssize_t(want) || n < 0, "a read of other than what was asked", e.name);
    }
    return 0;
}
