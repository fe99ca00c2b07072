// A small writer of ISO 9660 images whose records say exactly what a test
// wants them to: Rock Ridge names of any length or bytes (two entries of one
// name, a name holding '/'), links spelled component by component, modes,
// link counts and file serials, or Joliet names. Tools such as xorriso tidy
// such names before they write them; a crafted or damaged disc does not.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace velmora::test {

struct CraftedEntry {
    std::string name; // as the disc records it (Rock Ridge NM or Joliet), any bytes
    enum class Kind { File, Folder, Link } kind = Kind::File;
    std::string data;                   // a file's bytes
    std::vector<CraftedEntry> children; // a folder's entries, in this order on the disc
    std::string linkTarget;             // a link's target, split at '/' into its components
    mode_t mode = 0;                    // 0: 0644 for files, 0755 for folders, 0777 for links
    std::uint32_t links = 1;            // the link count of the PX entry
    std::uint32_t serial = 0;           // files of one non-zero serial share one extent
};

enum class CraftedNames {
    RockRidge, // names, modes and links in Rock Ridge entries; plain names F1, F2...
    Joliet,    // names in a Joliet tree; no Rock Ridge
};

// The image of a root folder holding these entries.
std::string craftIso(const std::vector<CraftedEntry>& root, CraftedNames names = CraftedNames::RockRidge,
                     const std::string& label = "CRAFTED");

} // namespace velmora::test
