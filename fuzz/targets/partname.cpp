// A split file's part name, as a disc may spell it: a base that stays inside
// its folder and numbers that are whole and in range.
#include "restore/partname.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    if (const auto part = velmora::restore::parsePartName(name)) {
        const std::string rebuilt =
            std::string(part->base) + "." + std::to_string(part->count) + "." + std::to_string(part->part);
        if (part->base == "." || part->base == ".." || part->count < 0 || part->part < 0 ||
            part->base.data() != name.data() || rebuilt.size() > name.size()) {
            std::fprintf(stderr, "broken invariant: a part name read as what it is not\n");
            std::abort();
        }
    }
    return 0;
}
