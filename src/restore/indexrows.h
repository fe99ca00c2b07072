// The index reader's answer taken apart, and the folder a row's SourcePath
// names. Both come from a database on the disc: untrusted input.
#pragma once

#include <QString>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::restore {

// The rows of fileTable as the reader sent them, in storage order; the texts
// stay in the reader's output, which the rows point into.
struct RawRows {
    struct Row {
        std::size_t nameStart = 0, nameLength = 0, pathStart = 0, pathLength = 0;
        bool pathCut = false;
    };
    std::string texts;
    std::vector<Row> rows;

    std::string_view text(std::size_t start, std::size_t length) const {
        return std::string_view(texts).substr(start, length);
    }
};

// Takes the reader's records apart (see indexreaderprotocol.h). False, with
// the reason, when the table cannot be read or the reader (which ended with
// status) stopped before it was through; output is moved into raw.texts.
bool parseReaderOutput(std::string& output, int status, RawRows& raw, QString& reason);

// The folder part of a SourcePath (UTF-8): everything up to and with its last
// "\", "/" or ":"; nothing of the file name stays.
std::string_view folderPart(std::string_view sourcePath);

// The relative folder of a folder part: without its second character (the
// colon of "C:", whatever it is), split at "\" and "/", empty and "." segments
// dropped. Nothing when a segment would climb out (".."), or holds a NUL.
std::optional<std::filesystem::path> relativeFolder(std::string_view folderPart);

} // namespace velmora::restore
