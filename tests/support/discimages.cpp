/*
 * Makes and inspects the disc images of the reader's tests. runProgram runs the outside tools that
 * makeIso and unpackUdfTree need; writeSampleTree writes a tree and describeTree reduces one to a
 * map for comparisons. recordOf, setBothEndian and littleEndian read and patch raw ISO 9660
 * directory records, and loopInnerToSub joins them to turn a folder into a loop. fuseUnavailable
 * says up front whether a FUSE mount can be tried at all.
 */
#include "support/discimages.h"

#include "support/tempdir.h"

#include <QProcess>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora::test {

int runProgram(const std::string& program, const std::vector<std::string>& args, std::string* output) {
    QStringList list;
    for (const std::string& a : args)
        list.append(QString::fromStdString(a));
    QProcess p;
    // Merged channels, so that *output holds standard error too, in the order it came.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QString::fromStdString(program), list);
    if (!p.waitForStarted(10000)) {
        if (output)
            *output = program + " cannot be started";
        return -1;
    }
    p.waitForFinished(600000);
    if (output)
        *output = p.readAll().toStdString();
    // A crash counts as -1 like a program that never started; only a normal exit passes its code
    // on.
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

std::string makeIso(const fs::path& tree, const fs::path& image, IsoForm form, const std::string& label) {
    std::string program, output;
    std::vector<std::string> args;
    switch (form) {
    case IsoForm::RockRidgeJoliet:
        program = "xorriso";
        args = {"-as", "mkisofs", "-quiet", "-R", "-J", "-joliet-long", "-V", label};
        break;
    case IsoForm::JolietOnly:
        program = "genisoimage";
        args = {"-quiet", "-J", "-joliet-long", "-input-charset", "utf-8", "-V", label};
        break;
    case IsoForm::Plain:
        program = "genisoimage";
        args = {"-quiet", "-input-charset", "utf-8", "-V", label};
        break;
    }
    // The tools take their options first and the source folder last.
    args.insert(args.end(), {"-o", image.string(), tree.string()});
    // Success needs both exit code 0 and the image file on disk.
    if (runProgram(program, args, &output) != 0 || !fs::is_regular_file(image))
        return program + " failed: " + output;
    return {};
}

fs::path udfFixture(const std::string& name) {
    // The UDF folder sits two levels above an index fixture: for an index fixture at F/a/x it is
    // F/udf/NAME.
    return indexFixture("x").parent_path().parent_path() / "udf" / name;
}

void unpackUdfTree(const fs::path& folder) {
    fs::create_directories(folder);
    std::string output;
    if (runProgram("tar", {"-xf", udfFixture("tree.tar").string(), "-C", folder.string()}, &output) != 0)
        throw std::runtime_error("tar: " + output);
}

void writeSampleTree(const fs::path& root) {
    writeFile(root / "中文資料" / "說明文件.txt", "中文內容\n");
    // 100 letters plus ".txt" give the 104-character name.
    writeFile(root / (std::string(100, 'n') + ".txt"), "a name of 104 characters\n");
    writeFile(root / "empty.txt", "");
    fs::create_directories(root / "empty folder");
    fs::create_symlink("中文資料/說明文件.txt", root / "link to note");
    for (int folder = 0; folder < 20; ++folder)
        for (int file = 0; file < 100; ++file)
            writeFile(root / ("small" + std::to_string(folder)) / ("f" + std::to_string(file) + ".txt"),
                      "file " + std::to_string(folder * 100 + file) + "\n");
    // 10 << 20 is 10,485,760 bytes, the 10 MiB file; each byte comes from its index times a fixed
    // constant, shifted right by 13, so the content is the same on every run yet not one repeated
    // byte.
    std::string big(10 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = char((i * 2654435761u) >> 13);
    writeFile(root / "big.bin", big);
}

std::map<std::string, std::string> describeTree(const fs::path& root, bool withModes) {
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::path& p = it->path();
        const std::string rel = p.lexically_relative(root).string();
        struct stat st {};
        // lstat, so that a link is described as itself and never by its target.
        lstat(p.c_str(), &st);
        std::string mode = withModes ? std::to_string(st.st_mode & 07777) + " " : "";
        if (S_ISLNK(st.st_mode)) {
            // Links carry no permission bits, even with withModes.
            entries[rel] = "l " + fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            entries[rel] = mode + "d";
        } else {
            const std::string content = readFile(p);
            // std::hash values are only comparable within one build, which is enough for maps
            // compared in the same test run.
            entries[rel] = mode + "f " + std::to_string(content.size()) + " " +
                           std::to_string(std::hash<std::string>{}(content));
        }
    }
    return entries;
}

std::string fuseUnavailable() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return "the disc reader cannot serve a folder here: /dev/fuse cannot be opened";
    ::close(fd);
    // Root mounts without the fusermount3 helper; anyone else needs it.
    if (geteuid() != 0 && access("/usr/bin/fusermount3", X_OK) != 0)
        return "the disc reader cannot serve a folder here: no fusermount3";
    return {};
}

std::size_t recordOf(const std::string& data, const std::string& name) {
    // An ISO 9660 directory record holds the name's length at byte 32 and the name from byte 33,
    // so the needle is that length byte followed by the name.
    const std::string needle = std::string(1, char(name.size())) + name;
    for (std::size_t at = data.find(needle); at != std::string::npos; at = data.find(needle, at + 1))
        if (at >= 32 && std::uint8_t(data[at - 32]) >= 33 + name.size())
            return at - 32;
    return std::string::npos;
}

void setBothEndian(std::string& data, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        data[at + i] = char(value >> (8 * i));
        // Little-endian copy in bytes 0 to 3, big-endian in 4 to 7: 0x01020304 becomes 04 03 02 01
        // 01 02 03 04.
        data[at + 7 - i] = char(value >> (8 * i));
    }
}
std::uint32_t littleEndian(const std::string& data, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | std::uint8_t(data[at + i]);
    return v;
}

bool loopInnerToSub(std::string& image) {
    const std::size_t sub = recordOf(image, "SUB"), inner = recordOf(image, "INNER");
    if (sub == std::string::npos || inner == std::string::npos)
        return false;
    // Bytes 2 and 10 of a record hold the extent and the data length; giving INNER those of SUB
    // makes INNER list SUB's contents, itself included.
    setBothEndian(image, inner + 2, littleEndian(image, sub + 2));
    setBothEndian(image, inner + 10, littleEndian(image, sub + 10));
    return true;
}

} // namespace velmora::test
