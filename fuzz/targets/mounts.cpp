// The mount table, udev's escaped labels and a volume descriptor's
// identifier: text and sectors the system or a disc hands over.
#include "driveengine/realdrive_map.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    // One entry a line at most, each with a device and a mount point (a
    // mount point may hold a line feed: "\012" in the table).
    const auto entries = velmora::fox::parseMounts(text);
    if (entries.size() > std::size_t(std::count(text.begin(), text.end(), '\n')) + 1) {
        std::fprintf(stderr, "broken invariant: more mount entries than lines\n");
        std::abort();
    }
    for (const auto& entry : entries) {
        if (entry.device.empty() || entry.mountPoint.empty()) {
            std::fprintf(stderr, "broken invariant: a mount entry without its device or mount point\n");
            std::abort();
        }
    }
    (void)velmora::fox::decodeUdevLabel(text);
    (void)velmora::fox::isoVolumeId(data, size);
    const std::string name = velmora::fox::deviceName('D', text, 64);
    if (name.size() > 64) {
        std::fprintf(stderr, "broken invariant: a device name longer than asked\n");
        std::abort();
    }
    return 0;
}
