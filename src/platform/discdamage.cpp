#include "platform/discdamage.h"

#include <cstdio>
#include <sstream>
#include <sys/xattr.h>

namespace velmora::platform {

namespace {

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
        const auto tab = line.rfind('\t');
        if (tab == std::string::npos || line.empty() || line[0] != '/')
            continue;
        DamagedFile file;
        file.path = line.substr(1, tab - 1);
        std::istringstream ranges(line.substr(tab + 1));
        std::string range;
        while (std::getline(ranges, range, ',')) {
            unsigned long long first = 0, last = 0;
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
    const bool written = std::ferror(out) == 0;
    return std::fclose(out) == 0 && written;
}

} // namespace velmora::platform
