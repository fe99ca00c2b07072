// A temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <QString>
#include <filesystem>
#include <ostream>
#include <string>

// Texts in test failures read as text.
inline void PrintTo(const QString& text, std::ostream* out) {
    *out << '"' << text.toStdString() << '"';
}

namespace velmora::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// Writes text to a file, creating its folders.
void writeFile(const std::filesystem::path& file, const std::string& text);
// A path as the program's own code takes it.
inline QString qpath(const std::filesystem::path& path) {
    return QString::fromStdString(path.string());
}
// A file of the repository's tests/fixtures/index (the test runner names the
// source folder in VELMORA_SOURCE_DIR).
std::filesystem::path indexFixture(const std::string& name);
// Reads a whole file as bytes.
std::string readFile(const std::filesystem::path& file);
// Appends text to a file.
void appendFile(const std::filesystem::path& file, const std::string& text);
// Removes a folder and everything in it through folder handles, so that a tree
// deeper than a path can be long goes too.
void removeDeepTree(const std::filesystem::path& folder);
// Whether the folder holds a file the destination writer names while it is not whole.
bool hasTemporary(const std::filesystem::path& folder);

} // namespace velmora::test
