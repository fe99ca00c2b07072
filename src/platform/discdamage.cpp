/*
 * Reads what the disc reader records in extended attributes of a served folder and turns it into
 * values the copy can use: a file's damage text, the disc's totals, notes and damaged files, and
 * where files lie in the image the disc is read from. Every reader goes through attribute(), which
 * gives an empty string when an attribute is missing or cannot be read, so each parser treats
 * empty as "nothing told". ServedImage opens the image once in its constructor; runsOf() then
 * needs an open handle of one of the served folders. appendDamageMap() writes the parsed damaged
 * files out as text.
 */
#include "platform/discdamage.h"

#include <cinttypes>
#include <cstdio>
#include <fcntl.h>
#include <sstream>
#include <sys/xattr.h>
#include <unistd.h>

namespace velmora::platform {

namespace {

// Asks for the size first and then for the value. lgetxattr reads the entry itself, so a link is
// never followed. A size of 0 or an error both give an empty string.
std::string attribute(const std::filesystem::path& path, const char* name) {
    for (;;) {
        const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
        if (size <= 0)
            return {};
        std::string value(std::size_t(size), '\0');
        const ssize_t n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
        if (n >= 0) {
            value.resize(std::size_t(n));
            return value;
        }
        if (errno != ERANGE) // grown meanwhile: asked again
            return {};
    }
}

} // namespace

std::string damageOf(const std::filesystem::path& file) {
    return attribute(file, "user.velmora.damage");
}

bool servedFromImage(const std::filesystem::path& root) {
    return attribute(root, "user.velmora.source") == "image";
}

std::string sourceChange(const std::filesystem::path& root) {
    return attribute(root, "user.velmora.changed");
}

std::optional<WalkTotals> walkTotals(const std::filesystem::path& root) {
    const std::string value = attribute(root, "user.velmora.totals");
    WalkTotals totals;
    char end = 0;
    // The trailing %c only converts when something follows the third number, so a count of exactly
    // 3 rejects extra text. For example, "3 10 4096" is taken, while "3 10 4096x" gives 4 and is
    // refused. folders must be at least 1 because the root is counted.
    if (std::sscanf(value.c_str(), "%" SCNd64 " %" SCNd64 " %" SCNd64 "%c", &totals.folders, &totals.entries,
                    &totals.bytes, &end) != 3 ||
        totals.folders < 1 || totals.entries < 0 || totals.bytes < 0)
        return std::nullopt;
    return totals;
}

ServedImage::ServedImage(const std::filesystem::path& root) {
    // "DEVICE INODE<TAB>PATH"
    const std::string value = attribute(root, "user.velmora.image");
    const auto tab = value.find('\t');
    unsigned long long device = 0, inode = 0;
    char end = 0;
    // "%llu %llu%c" gives exactly 2 only when nothing follows the inode. The path is everything
    // after the first tab.
    if (tab == std::string::npos ||
        std::sscanf(value.substr(0, tab).c_str(), "%llu %llu%c", &device, &inode, &end) != 2)
        return;
    // O_NONBLOCK keeps open() from waiting on a pipe at that path. The fstat check then turns away
    // anything that is not a regular file with the reader's device and inode.
    FileHandle image(::open(value.c_str() + tab + 1, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!image || ::fstat(image.get(), &info_) != 0 || !S_ISREG(info_.st_mode) || info_.st_dev != device ||
        info_.st_ino != inode)
        return;
    // The handle is kept only after every check has passed; otherwise it closes here and usable()
    // stays false.
    fd_.reset(image.release());
}

ServedImage::FolderRuns ServedImage::runsOf(int folder) const {
    FolderRuns all;
    if (!fd_)
        return all;
    std::string value(65536, '\0');
    // Part by part: each that is not the last names the entry the next starts at.
    for (unsigned long long start = 0;;) {
        std::string name = "user.velmora.runs";
        if (start > 0) {
            name += '.';
            name += std::to_string(start);
        }
        // A failed call, including one whose part does not fit the 65536 bytes, ends the reading
        // with the runs gathered so far.
        const ssize_t n = ::fgetxattr(folder, name.c_str(), value.data(), value.size());
        if (n <= 0)
            return all;
        // "INODE OFFSET BYTES [OFFSET BYTES...]" a line; "more N" when another part follows.
        std::istringstream lines(value.substr(0, std::size_t(n)));
        unsigned long long next = 0;
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            // "more N" names the attribute of the next part. For example, "more 120" makes the
            // next read go to "user.velmora.runs.120".
            if (line.starts_with("more ")) {
                words.ignore(5);
                words >> next;
                break;
            }
            unsigned long long inode = 0;
            if (!(words >> inode))
                continue;
            ImageRuns runs{fd_.get(), info_.st_dev, {}};
            bool believable = true;
            // Numbers are taken in pairs; a lone number at the end stops the loop.
            for (std::int64_t offset = 0, bytes = 0; words >> offset >> bytes;) {
                // Runs the image cannot hold are not believed.
                if (offset < 0 || bytes <= 0 || offset > info_.st_size || bytes > info_.st_size - offset)
                    believable = false;
                runs.runs.emplace_back(offset, bytes);
            }
            // emplace keeps the first entry for an inode that appears twice.
            if (believable && !runs.runs.empty())
                all.emplace(ino_t(inode), std::move(runs));
        }
        // A part that names no later start is the last.
        if (next <= start)
            return all;
        start = next;
    }
}

std::vector<std::string> discNotes(const std::filesystem::path& root) {
    std::vector<std::string> notes;
    std::istringstream lines(attribute(root, "user.velmora.notes"));
    for (std::string line; std::getline(lines, line);)
        if (!line.empty())
            notes.push_back(line);
    return notes;
}

bool servedByReader(const std::filesystem::path& root) {
    return !attribute(root, "user.velmora.source").empty();
}

std::vector<DamagedFile> damagedFiles(const std::filesystem::path& root) {
    std::vector<DamagedFile> files;
    std::istringstream lines(attribute(root, "user.velmora.damaged"));
    std::string line;
    while (std::getline(lines, line)) {
        // rfind takes the last tab, so a path may hold tabs itself. For example,
        // "/a/b\t0-2047,4096-4099" gives the path "a/b" with two ranges.
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos || line.empty() || line[0] != '/')
            continue;
        DamagedFile file;
        file.path = line.substr(1, tab - 1);
        std::istringstream ranges(line.substr(tab + 1));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            unsigned long long first = 0, last = 0;
            // Ranges that do not parse, or whose first byte lies after the last, are skipped. A
            // file left with no range is not kept.
            if (std::sscanf(range.c_str(), "%llu-%llu", &first, &last) == 2 && first <= last)
                file.ranges.emplace_back(first, last);
        }
        if (!file.ranges.empty() && !file.path.empty())
            files.push_back(std::move(file));
    }
    return files;
}

bool appendDamageMap(const std::filesystem::path& map, const std::string& discFolder,
                     const std::vector<DamagedFile>& files) {
    std::FILE* out = std::fopen(map.c_str(), "a");
    if (!out)
        return false;
    std::fprintf(out, "# Velmora damage map: byte ranges that could not be read (position size status)\n");
    std::fprintf(out, "# disc restored to: %s\n", discFolder.c_str());
    for (const DamagedFile& file : files) {
        std::fprintf(out, "# file: /%s\n", file.path.c_str());
        for (const auto& [first, last] : file.ranges)
            std::fprintf(out, "0x%08llX  0x%08llX  -\n", (unsigned long long)first,
                         (unsigned long long)(last - first + 1));
    }
    // Write errors are taken before fclose; fclose can still fail while flushing, and either
    // failure gives false.
    const bool written = std::ferror(out) == 0;
    return std::fclose(out) == 0 && written;
}

} // namespace velmora::platform
