// The index reader's answer, as a database on a disc can make it: records
// taken apart within their bytes, and every folder a row names relative,
// inside the destination root (no ".." segment, no NUL).
#include "restore/indexrows.h"

#include <cstdio>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::restore;
    std::string output(reinterpret_cast<const char*>(data), size);
    RawRows raw;
    QString reason;
    if (!parseReaderOutput(output, 0, raw, reason)) {
        if (reason.isEmpty()) {
            std::fprintf(stderr, "broken invariant: an answer refused without a reason\n");
            std::abort();
        }
        return 0;
    }
    for (const RawRows::Row& row : raw.rows) {
        if (row.nameStart + row.nameLength > raw.texts.size() ||
            (!row.pathCut && row.pathStart + row.pathLength > raw.texts.size())) {
            std::fprintf(stderr, "broken invariant: a row's text outside the answer\n");
            std::abort();
        }
        if (row.pathCut)
            continue;
        const auto folder = relativeFolder(folderPart(raw.text(row.pathStart, row.pathLength)));
        if (!folder)
            continue;
        for (const auto& part : *folder)
            if (folder->is_absolute() || part == ".." || part == "." || part.empty() ||
                part.string().find('\0') != std::string::npos) {
                std::fprintf(stderr, "broken invariant: a row's folder leaves the destination root\n");
                std::abort();
            }
    }
    return 0;
}
