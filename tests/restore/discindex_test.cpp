// The disc index: finding the index database in a disc's root, reading its
// fileTable, and the folder each listed file goes back to.
#include "restore/discindex.h"
#include "support/helperreports.h"

#include "support/tempdir.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using velmora::restore::DiscIndex;
using velmora::restore::locateIndexFile;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::writeFile;

namespace {

// Page pointers in basic.mdkb on which libmdb itself crashes when one byte of
// them is bad: the usage maps of the table definitions of MSysObjects (page 2)
// and of fileTable (page 24).
constexpr std::size_t catalogUsageMap = 2 * 4096 + 0x37;
constexpr std::size_t tableUsageMap = 24 * 4096 + 0x37;

fs::path fixture(const std::string& name) {
    return velmora::test::indexFixture(name);
}

QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// The answer as text: "-" for nothing, the relative folder otherwise.
std::string answer(const DiscIndex& index, const char* name) {
    const std::optional<fs::path> folder = index.lookupSourcePath(q(name));
    return folder ? folder->generic_string() : "-";
}

// A copy of a fixture in dir, named copy, with some bytes replaced and
// optionally cut short.
fs::path patchedCopy(const TempDir& dir, const std::string& name, const std::string& copyName,
                     const std::vector<std::pair<std::size_t, std::string>>& patches, std::size_t size = 0) {
    std::string bytes = readFile(fixture(name));
    for (const auto& [offset, replacement] : patches)
        bytes.replace(offset, replacement.size(), replacement);
    if (size)
        bytes.resize(size);
    const fs::path copy = dir / copyName;
    writeFile(copy, bytes);
    return copy;
}

// The text as Jet 4 stores it without compression: UTF-16LE (ASCII here).
std::string utf16(const std::string& ascii) {
    std::string bytes;
    for (const char c : ascii)
        bytes += {c, '\0'};
    return bytes;
}

std::size_t offsetOf(const std::string& name, const std::string& bytes) {
    const std::size_t offset = readFile(fixture(name)).find(bytes);
    if (offset == std::string::npos)
        throw std::runtime_error("pattern not in " + name);
    return offset;
}

// Runs work with the process's stderr going to a file; returns what was written there.
template <typename Work> std::string stderrOf(const TempDir& dir, Work work) {
    std::fflush(stderr);
    const int saved = ::dup(STDERR_FILENO);
    const fs::path file = dir / "stderr.txt";
    std::FILE* sink = std::fopen(file.c_str(), "w");
    ::dup2(::fileno(sink), STDERR_FILENO);
    work();
    std::fflush(stderr);
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::fclose(sink);
    return readFile(file);
}

} // namespace

// --- Finding the database in the disc's root ---

TEST(LocateIndexFile, TakesOnlyPlainFilesWhoseNameEndsInLowerCaseMdkb) {
    struct Case {
        const char* what;
        std::vector<std::string> files, folders;
        std::vector<std::pair<std::string, std::string>> links; // name -> target
        const char* expected;
    };
    const Case cases[] = {
        {"a plain file", {"backup.mdkb"}, {}, {}, "backup.mdkb"},
        {"hidden files count", {".mdkb"}, {}, {}, ".mdkb"},
        {"another case of the extension", {"INDEX.MDKB", "b.Mdkb"}, {}, {}, ""},
        {"the extension is what follows the last dot",
         {"a.mdkb.bak", "b.mdkbx", "mdkb", "c.mdk"},
         {},
         {},
         ""},
        {"a folder", {}, {"folder.mdkb"}, {}, ""},
        {"links, to a database or nowhere",
         {"real.dat"},
         {},
         {{"link.mdkb", "real.dat"}, {"gone.mdkb", "nothing"}},
         ""},
        {"subfolders are not searched", {"sub/deep.mdkb", "sub/sub/deeper.mdkb"}, {"sub"}, {}, ""},
        {"the plain file among the others",
         {"x.mdkb", "sub/y.mdkb"},
         {"z.mdkb"},
         {{"w.mdkb", "x.mdkb"}},
         "x.mdkb"},
    };
    for (const Case& c : cases) {
        TempDir disc;
        for (const std::string& folder : c.folders)
            fs::create_directories(disc / folder);
        for (const std::string& file : c.files)
            writeFile(disc / file, "data");
        for (const auto& [name, target] : c.links)
            fs::create_symlink(target, disc / name);
        EXPECT_EQ(locateIndexFile(disc.path()).toStdString(), c.expected) << c.what;
    }
}

TEST(LocateIndexFile, TakesTheLastOneTheFolderScanReports) {
    TempDir disc;
    for (const char* name : {"a.mdkb", "b.mdkb", ".c.mdkb", "d.mdkb", "e.txt"})
        writeFile(disc / name, "data");
    // What the scan of the folder reports last, in the file system's own order.
    std::string last;
    DIR* dir = ::opendir(disc.path().c_str());
    ASSERT_NE(dir, nullptr);
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.ends_with(".mdkb"))
            last = name;
    }
    ::closedir(dir);
    EXPECT_EQ(locateIndexFile(disc.path()).toStdString(), last);
}

TEST(LocateIndexFile, NoneInAMissingFolder) {
    TempDir disc;
    EXPECT_TRUE(locateIndexFile(disc / "missing").isEmpty());
    EXPECT_TRUE(locateIndexFile(disc.path()).isEmpty());
}

// --- Reading the database and the folders it gives ---

TEST(DiscIndex, AnswersTheFolderOfTheFirstRowOfEachName) {
    DiscIndex index;
    QString error = q("stale");
    ASSERT_TRUE(index.connectIndex(fixture("basic.mdkb"), &error)) << error.toStdString();
    EXPECT_TRUE(error.isEmpty());
    EXPECT_EQ(index.size(), 7); // 8 rows, one name twice
    const std::pair<const char*, const char*> cases[] = {
        {"plan.xls", "C/Users/Anna"},
        {"root.txt", "C"},
        {"e.txt", "E/Data"},
        {"dup.txt", "C/First"}, // not C/Second: the first row in storage order counts
        {"報告.doc", "C/使用者/文件"},
        {"space name.txt", "C/Program Files/My App"},
        {"deep.bin", "C/a/b/c/d/e/f/g"},
        // Names compare without regard to case, as Jet compares them.
        {"PLAN.XLS", "C/Users/Anna"},
        {"Dup.Txt", "C/First"},
        {"報告.DOC", "C/使用者/文件"},
        // No row names these.
        {"unlisted.txt", "-"},
        {"plan", "-"},
        {"", "-"},
        {"Size", "-"},
    };
    for (const auto& [name, folder] : cases)
        EXPECT_EQ(answer(index, name), folder) << name;
}

TEST(DiscIndex, HostilePathsStayInsideTheDestinationOrAnswerNothing) {
    DiscIndex index;
    ASSERT_TRUE(index.connectIndex(fixture("traversal.mdkb")));
    EXPECT_EQ(index.size(), 9);
    const std::pair<const char*, const char*> cases[] = {
        {"evil1.txt", "-"},            // C:\..\..\etc\evil1.txt
        {"evil2.txt", "-"},            // C:\Users\..\..\..\evil2.txt
        {"evil3.txt", "C.."},          // C:..\evil3.txt: the colon goes, "C.." is a name
        {"unc.txt", "server/share"},   // \\server\share\unc.txt
        {"nocolon.txt", "C/folder"},   // CX\folder\nocolon.txt: the second character goes all the same
        {"empty.txt", ""},             // an empty path: the destination root itself
        {"nullpath.txt", ""},          // NULL, like an empty path
        {"slash.txt", "C/Users/Anna"}, // C:/Users/Anna/slash.txt
        {"ok.txt", "C/Safe"},
    };
    for (const auto& [name, folder] : cases) {
        EXPECT_EQ(answer(index, name), folder) << name;
        if (const std::optional<fs::path> relative = index.lookupSourcePath(q(name))) {
            EXPECT_TRUE(relative->is_relative()) << name;
            EXPECT_EQ(std::count(relative->begin(), relative->end(), fs::path("..")), 0) << name;
        }
    }
}

TEST(DiscIndex, AFolderWithANulCharacterAnswersNothing) {
    TempDir dir;
    // traversal.mdkb stores its texts uncompressed, as UTF-16LE. "C:\Safe\ok.txt"
    // becomes "C:\S<NUL>fe\ok.txt"; "C:/Users/Anna/slash.txt" keeps its folder
    // with a NUL in its file name part.
    const std::size_t safe = offsetOf("traversal.mdkb", utf16("C:\\Safe\\ok.txt"));
    const std::size_t slash = offsetOf("traversal.mdkb", utf16("C:/Users/Anna/slash.txt"));
    const fs::path database =
        patchedCopy(dir, "traversal.mdkb", "nul.mdkb",
                    {{safe + 8, std::string(2, '\0')}, {slash + 30, std::string(2, '\0')}});
    DiscIndex index;
    QString error;
    ASSERT_TRUE(index.connectIndex(database, &error)) << error.toStdString();
    EXPECT_EQ(answer(index, "ok.txt"), "-");
    EXPECT_EQ(answer(index, "slash.txt"), "C/Users/Anna");
    EXPECT_EQ(answer(index, "unc.txt"), "server/share");
}

TEST(DiscIndex, ReadsFiftyThousandRows) {
    DiscIndex index;
    ASSERT_TRUE(index.connectIndex(fixture("large.mdkb")));
    ASSERT_EQ(index.size(), 50000);
    for (const int i : {0, 1, 99, 100, 12345, 49900, 49999}) {
        char name[32], folder[32];
        std::snprintf(name, sizeof name, "f%05d.bin", i);
        std::snprintf(folder, sizeof folder, "C/Data/d%03d", i / 100);
        EXPECT_EQ(answer(index, name), folder) << name;
    }
    EXPECT_EQ(answer(index, "F49999.BIN"), "C/Data/d499");
    EXPECT_EQ(answer(index, "f50000.bin"), "-");
}

// The index reader's process is where libmdb may crash on a damaged database:
// that is what it is for.
const std::vector<std::string> libmdbCrash{"SEGV", "libmdb.so"};

TEST(DiscIndex, RefusesWhatIsNotAUsableIndexWithAReasonAndAnEmptyIndex) {
    const velmora::test::ExpectedHelperCrash crashes(libmdbCrash);
    TempDir dir;
    fs::create_directory(dir / "folder.mdkb");
    const std::pair<fs::path, const char*> cases[] = {
        {dir / "missing.mdkb", "cannot open"},
        {dir / "folder.mdkb", "not a plain file"},
        {fixture("empty.mdkb"), "empty"},
        {fixture("garbage.mdkb"), "not an Access database"},
        {fixture("notable.mdkb"), "no table fileTable"},
        {fixture("wrongcols.mdkb"), "no column SourcePath"},
        // Written by Access itself, with other tables; one has a database password.
        {fixture("real/access_parser_test.mdb"), "no table fileTable"},
        {fixture("real/mdbreader_V2000_no-password.mdb"), "no table fileTable"},
        {fixture("real/mdbreader_V2000_with-password.mdb"), "no table fileTable"},
        // Damaged copies of basic.mdkb.
        {patchedCopy(dir, "basic.mdkb", "ace.mdkb", {{4, "Standard ACE DB"}}), "Access 2007 or later"},
        {patchedCopy(dir, "basic.mdkb", "version.mdkb", {{0x14, "\x07"}}), "unknown version"},
        {patchedCopy(dir, "basic.mdkb", "short.mdkb", {}, 3 * 4096 + 100), "cut short"},
        // A single bad byte in a page pointer.
        {patchedCopy(dir, "basic.mdkb", "catalog.mdkb", {{catalogUsageMap, "\x22"}}), "damaged"},
        {patchedCopy(dir, "basic.mdkb", "table.mdkb", {{tableUsageMap, "\x96"}}), "damaged"},
        // Whole pages, but the usage map lists data pages that are gone.
        {patchedCopy(dir, "large.mdkb", "half.mdkb", {}, 320 * 4096), "damaged"},
    };
    for (const auto& [database, reason] : cases) {
        DiscIndex index;
        ASSERT_TRUE(index.connectIndex(fixture("basic.mdkb")));
        QString error;
        EXPECT_FALSE(index.connectIndex(database, &error)) << database;
        EXPECT_NE(error.indexOf(q(reason)), -1) << database << ": " << error.toStdString();
        EXPECT_EQ(index.size(), 0) << database;
        EXPECT_EQ(answer(index, "plan.xls"), "-") << database;
        EXPECT_FALSE(index.connectIndex(database)) << database; // no place for the reason
    }
}

TEST(DiscIndex, WritesNothingAnywhere) {
    const velmora::test::ExpectedHelperCrash crashes(libmdbCrash);
    TempDir dir, sources;
    const std::pair<fs::path, bool> inputs[] = {
        {fixture("basic.mdkb"), true},
        {fixture("garbage.mdkb"), false},
        {fixture("notable.mdkb"), false},
        {fixture("wrongcols.mdkb"), false},
        {patchedCopy(sources, "basic.mdkb", "crashing.mdkb", {{catalogUsageMap, "\x22"}}), false},
    };
    for (const auto& [source, readable] : inputs) {
        // A writable copy with an old modification time.
        const fs::path copy = dir / source.filename();
        fs::copy_file(source, copy);
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write);
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 400);
        fs::last_write_time(copy, old);
        const std::string before = readFile(copy);

        DiscIndex index;
        const std::string output =
            stderrOf(dir, [&] { EXPECT_EQ(index.connectIndex(copy), readable) << copy; });
        EXPECT_EQ(readFile(copy), before) << copy;
        EXPECT_EQ(fs::last_write_time(copy), old) << copy;
        EXPECT_EQ(output, "") << copy; // the database library's complaints stay out of our output
    }
    // Nothing beside the databases: no lock file, no journal.
    std::vector<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"basic.mdkb", "crashing.mdkb", "garbage.mdkb", "notable.mdkb",
                                               "stderr.txt", "wrongcols.mdkb"}));
}
