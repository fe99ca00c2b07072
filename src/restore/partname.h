// The name of a part of a split file: base + "." + count + "." + part
// (movie.avi.3.1). Parts arrive from discs, so a name is untrusted input.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace velmora::restore {

// A part name cut into its pieces: base + "." + count + "." + part.
struct PartName {
    std::string_view base;
    std::int32_t count = 0;
    std::int64_t part = 0;
};

// Reads a file name as a part name: at least four "."-separated segments (empty
// ones count), the last two whole numbers. Bases that name the folder itself or
// its parent ("." and "..") are refused: a join must stay inside the folder.
std::optional<PartName> parsePartName(std::string_view name);

} // namespace velmora::restore
