// Discs served by our own reader: the drive engine starts one velmora-discreader
// per disc it is asked to read (a real drive's disc, or a virtual drive's disc
// image) and uses the private folder it serves as that drive's root.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace velmora::fox {

// The folder under which this user's served discs appear: $XDG_RUNTIME_DIR/velmora,
// or a private folder of the per-user data folder when there is no runtime folder.
std::filesystem::path mountsFolder();

struct Served {
    int32_t code = 0;   // FoxError: FOX_OK when root holds the disc
    std::string root;   // the folder that shows the disc
    std::string label;  // the volume label the file system gives
    std::string reason; // why not, when code is not FOX_OK
};

// Serves the disc of drive `letter` read from `source` (a device or an image
// file). `key` tells one disc from another: while it stays the same, the disc
// already served is kept; a new key serves the new disc instead.
Served serveDisc(char letter, const std::string& source, const std::string& key);
// Ends the serving of drive letter's disc (the tray opens, the drive is given up).
void stopServing(char letter);
// Ends every disc this process serves.
void stopServingAll();
// Unmounts and removes what helpers of processes that are gone left behind.
void removeStaleMounts();
// Whether this process's disc readers hand out a damaged file with its
// unreadable sectors as zeros (salvage) rather than failing its read. Takes
// effect at once, for discs already served too: the readers look for the
// file salvageFlag() names whenever they meet damage.
void setSalvage(bool on);
std::filesystem::path salvageFlag();

} // namespace velmora::fox
