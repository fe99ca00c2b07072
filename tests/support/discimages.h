// Disc images for the tests of the disc reader, made at test time by Debian's
// own tools (xorriso, genisoimage) from a folder, and the UDF images of every
// revision kept as fixtures; trees described entry by entry for comparisons.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace velmora::test {

enum class IsoForm {
    RockRidgeJoliet, // xorriso: Rock Ridge names, modes and links, and Joliet names
    JolietOnly,      // genisoimage -J: Unicode names of up to 103 characters, no links
    Plain,           // genisoimage: ISO 9660 names alone (upper case, 8.3)
};

// Makes an ISO 9660 image of a folder; "" when made, else what the tool said.
std::string makeIso(const std::filesystem::path& tree, const std::filesystem::path& image, IsoForm form,
                    const std::string& label = "VELMORA TEST");

// A UDF fixture (tests/fixtures/udf/NAME) and its tree, unpacked into folder.
std::filesystem::path udfFixture(const std::string& name);
void unpackUdfTree(const std::filesystem::path& folder);

// The tree of the disc reader's checks: Chinese names, a 104-character name, an
// empty file, a link, 2,000 small files in 20 folders and a 10 MiB file.
void writeSampleTree(const std::filesystem::path& root);

// Every entry below root: relative path -> "d", "l TARGET" or "f SIZE HASH"
// (with the permission bits in front when withModes).
std::map<std::string, std::string> describeTree(const std::filesystem::path& root, bool withModes = false);

// Why the disc reader cannot serve a folder here (no /dev/fuse, no right to
// mount), or "" when it can.
std::string fuseUnavailable();

// Runs a program; its exit status, with standard output and error in *output.
int runProgram(const std::string& program, const std::vector<std::string>& args,
               std::string* output = nullptr);

// The directory record of a plain ISO 9660 name: where it starts in the
// image, or npos.
std::size_t recordOf(const std::string& data, const std::string& name);
// A both-endian 32-bit number of a directory record (extent, size), and its
// little-endian half.
void setBothEndian(std::string& data, std::size_t at, std::uint32_t value);
std::uint32_t littleEndian(const std::string& data, std::size_t at);
// Makes the folder record INNER of an ISO 9660 image point at the folder SUB
// holding it (both plain names): a loop. False when they are not there.
bool loopInnerToSub(std::string& image);

} // namespace velmora::test
