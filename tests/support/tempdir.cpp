/*
 * File helpers for tests. TempDir makes a unique folder under the system temporary folder with
 * mkdtemp and deletes it with everything inside when destroyed. The free functions write, read and
 * append whole files and locate index fixtures under VELMORA_SOURCE_DIR. removeDeepTree deletes a
 * tree through descriptors relative to each folder, so no full path is ever built. hasTemporary
 * looks for names beginning with ".velmora-part-".
 */
#include "support/tempdir.h"

#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>
#include <vector>

namespace velmora::test {

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, so pattern then holds the created folder's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give read-only folders their write bit back so that everything can go.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_symlink(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
    }
    std::filesystem::remove_all(path_, ec);
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    // Parent folders are created first, and a failed write throws, while appendFile reports
    // nothing.
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::filesystem::path indexFixture(const std::string& name) {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    if (!source)
        throw std::runtime_error("VELMORA_SOURCE_DIR is not set");
    return std::filesystem::path(source) / "tests" / "fixtures" / "index" / name;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    // A file that cannot be opened gives an empty string.
    text << in.rdbuf();
    return text.str();
}

void appendFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << text;
}

namespace {

// All names are read and the listing is closed before anything is deleted, so the folder never
// changes while it is being read. Each name is first unlinked as a file. When that fails, it is
// opened as a folder without following links, emptied recursively through its descriptor, and
// removed.
void removeBelow(int folder) {
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* d = ::readdir(dir)) {
        const std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    for (const std::string& name : names) {
        if (::unlinkat(folder, name.c_str(), 0) == 0)
            continue;
        const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) {
            removeBelow(child);
            ::close(child);
        }
        ::unlinkat(folder, name.c_str(), AT_REMOVEDIR);
    }
}

} // namespace

void removeDeepTree(const std::filesystem::path& folder) {
    // O_NOFOLLOW makes a symbolic link given as folder fail to open, so nothing is removed.
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return;
    removeBelow(fd);
    ::close(fd);
    ::rmdir(folder.c_str());
}

// True when any direct entry's name begins with ".velmora-part-". A missing folder gives false.
bool hasTemporary(const std::filesystem::path& folder) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.path().filename().string().starts_with(".velmora-part-"))
            return true;
    }
    return false;
}

} // namespace velmora::test
