// The disc reader over real images: ISO 9660 images made here by xorriso and
// genisoimage in their three forms, the UDF images of every revision, and
// images damaged or crafted to mislead a reader.
#include "devicelib.h"
#include "discreader/disctree.h"
#include "support/craftediso.h"
#include "support/discimages.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

using discreader::BlockSource;
using discreader::DiscTree;
using discreader::Entry;
using velmora::test::CraftedEntry;

// What describeTree() says of a folder, said of a disc read by the reader.
std::map<std::string, std::string> describeDisc(const BlockSource& source, const DiscTree& tree,
                                                bool withModes) {
    std::map<std::string, std::string> entries;
    std::vector<std::pair<std::uint32_t, std::string>> stack{{0, ""}};
    while (!stack.empty()) {
        const auto [index, path] = stack.back();
        stack.pop_back();
        const Entry& e = tree.entry(index);
        for (std::uint32_t child : e.children)
            stack.push_back(
                {child, path.empty() ? tree.entry(child).name : path + "/" + tree.entry(child).name});
        if (index == 0)
            continue;
        const std::string mode = withModes ? std::to_string(e.permissions) + " " : "";
        if (e.kind == Entry::Kind::Link) {
            entries[path] = "l " + e.linkTarget;
        } else if (e.kind == Entry::Kind::Folder) {
            entries[path] = mode + "d";
        } else {
            std::string content(e.size, '\0');
            const ssize_t n = discreader::readEntry(source, e, 0, content.size(), content.data());
            if (n != ssize_t(content.size()))
                content = "(unreadable)";
            entries[path] = mode + "f " + std::to_string(content.size()) + " " +
                            std::to_string(std::hash<std::string>{}(content));
        }
    }
    return entries;
}

// The entry at a path of names, or -1.
long long find(const DiscTree& tree, const std::string& path) {
    long long index = 0;
    std::size_t start = 0;
    while (index >= 0 && start < path.size()) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        index = tree.child(std::uint32_t(index), path.substr(start, end - start));
        start = end + 1;
    }
    return index;
}

struct Read {
    bool ok = false;
    std::string error;
    BlockSource source;
    DiscTree tree;
};

std::unique_ptr<Read> readImage(const fs::path& image) {
    auto r = std::make_unique<Read>();
    r->ok = r->source.open(image.string(), &r->error) && discreader::readDisc(r->source, r->tree, &r->error);
    return r;
}

class DiscReader : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        sample = new TempDir;
        writeSampleTree(*sample / "tree");
    }
    static void TearDownTestSuite() {
        delete sample;
        sample = nullptr;
    }
    static fs::path tree() { return *sample / "tree"; }
    static TempDir* sample;
    TempDir dir;
};
TempDir* DiscReader::sample = nullptr;

TEST_F(DiscReader, IsoImagesOfEveryFormShowTheirTree) {
    const auto source = describeTree(tree());
    const std::string longName = std::string(100, 'n') + ".txt";
    struct Case {
        IsoForm form;
        const char* fileSystem;
    } cases[] = {{IsoForm::RockRidgeJoliet, "ISO 9660 Rock Ridge"},
                 {IsoForm::JolietOnly, "ISO 9660 Joliet"},
                 {IsoForm::Plain, "ISO 9660"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSystem);
        const fs::path image = dir / (std::to_string(int(c.form)) + ".iso");
        ASSERT_EQ(makeIso(tree(), image, c.form, "ARCHIVE 2014"), "");
        const auto read = readImage(image);
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_EQ(read->tree.label, "ARCHIVE 2014");
        EXPECT_EQ(read->tree.fileSystem, c.fileSystem);
        EXPECT_TRUE(read->tree.problems().empty()) << read->tree.problems().front();
        const auto disc = describeDisc(read->source, read->tree, false);
        if (c.form == IsoForm::RockRidgeJoliet) {
            // Names, contents and the link exactly; modes as they were.
            EXPECT_EQ(disc, source);
            EXPECT_EQ(describeDisc(read->source, read->tree, true), describeTree(tree(), true));
        } else if (c.form == IsoForm::JolietOnly) {
            // Joliet keeps Unicode names of up to 103 characters and has no links.
            auto expected = source;
            expected.erase("link to note");
            expected[longName.substr(0, 103)] = expected[longName];
            expected.erase(longName);
            EXPECT_EQ(disc, expected);
        } else {
            // Plain ISO 9660 names are 8.3 upper case: the same files under other names.
            std::multiset<std::string> want, got;
            for (const auto& [path, what] : source)
                if (what[0] == 'f')
                    want.insert(what);
            for (const auto& [path, what] : disc)
                if (what[0] == 'f')
                    got.insert(what);
            EXPECT_EQ(got, want);
        }
    }
}

TEST_F(DiscReader, UdfImagesOfEveryRevisionShowTheirTreeWithModesTimesAndLinks) {
    unpackUdfTree(dir / "tree");
    const auto expected = describeTree(dir / "tree", true);
    struct stat noteStat {};
    ASSERT_EQ(lstat((dir / "tree" / "docs" / "deep" / "er" / "note.txt").c_str(), &noteStat), 0);
    for (const char* revision : {"1.02", "2.01", "2.50", "2.60"}) {
        SCOPED_TRACE(revision);
        const auto read = readImage(udfFixture(std::string("udf-") + revision + ".udf"));
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_EQ(read->tree.label, std::string("UDF ") + revision);
        EXPECT_EQ(read->tree.fileSystem, "UDF");
        EXPECT_EQ(describeDisc(read->source, read->tree, true), expected);
        // The modification time comes from the file entry.
        const long long note = find(read->tree, "docs/deep/er/note.txt");
        ASSERT_GE(note, 0);
        EXPECT_EQ(read->tree.entry(std::uint32_t(note)).mtime.tv_sec, noteStat.st_mtim.tv_sec);
    }
}

// Overwrites bytes of an image at the first place a pattern stands (offset
// bytes after its start); false when the pattern is not there.
bool patch(const fs::path& image, const std::string& pattern, std::size_t offset, const std::string& bytes) {
    std::string data = readFile(image);
    const std::size_t at = data.find(pattern);
    if (at == std::string::npos)
        return false;
    data.replace(at + offset, bytes.size(), bytes);
    writeFile(image, data);
    return true;
}

TEST_F(DiscReader, DamagedImagesAreRefusedOrTheirLostPartsMarked) {
    ASSERT_EQ(makeIso(tree(), dir / "whole.iso", IsoForm::RockRidgeJoliet), "");
    const std::string whole = readFile(dir / "whole.iso");
    std::string garbage(1 << 20, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = char((i * 7919) ^ (i >> 7));
    struct Case {
        const char* what;
        std::string bytes;
        bool readable; // the tree opens (with parts marked unreadable)
    } cases[] = {
        {"an empty file", "", false},
        {"garbage", garbage, false},
        {"cut inside the volume descriptors", whole.substr(0, 34000), false},
        {"cut inside the file data", whole.substr(0, whole.size() - (1 << 20)), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "damaged.iso", c.bytes);
        const auto read = readImage(dir / "damaged.iso");
        EXPECT_EQ(read->ok, c.readable) << read->error;
        if (!read->ok) {
            EXPECT_FALSE(read->error.empty());
            continue;
        }
        // The files whose bytes are gone fail to read; every other file reads whole.
        int lost = 0, whole = 0;
        for (std::size_t i = 0; i < read->tree.size(); ++i) {
            const Entry& e = read->tree.entry(std::uint32_t(i));
            if (e.kind != Entry::Kind::File || e.size == 0)
                continue;
            std::string content(e.size, '\0');
            const ssize_t n = discreader::readEntry(read->source, e, 0, e.size, content.data());
            EXPECT_EQ(n, e.unreadable ? -EIO : ssize_t(e.size)) << e.name;
            ++(e.unreadable ? lost : whole);
        }
        EXPECT_GT(lost, 0);
        EXPECT_GT(whole, 0);
        EXPECT_FALSE(read->tree.problems().empty());
    }
}

TEST_F(DiscReader, CraftedNamesLoopsAndExtentsAreLeftOutOrRefused) {
    // Names that would leave their folder: Rock Ridge names rewritten to ".." and "a/b".
    writeFile(dir / "names" / "ab", "one");
    writeFile(dir / "names" / "aXb", "two");
    writeFile(dir / "names" / "ok.txt", "three");
    ASSERT_EQ(makeIso(dir / "names", dir / "names.iso", IsoForm::RockRidgeJoliet), "");
    ASSERT_TRUE(patch(dir / "names.iso",
                      std::string("NM\x07\x01\x00"
                                  "ab",
                                  7),
                      5, ".."));
    ASSERT_TRUE(patch(dir / "names.iso",
                      std::string("NM\x08\x01\x00"
                                  "aXb",
                                  8),
                      5, "a/b"));
    {
        const auto read = readImage(dir / "names.iso");
        ASSERT_TRUE(read->ok) << read->error;
        // Both are served under names of ours that fail to read, so that the run
        // counts them as not restored.
        for (const auto& [path, what] : describeDisc(read->source, read->tree, false))
            EXPECT_TRUE(path.find('/') == std::string::npos && path != "..") << path;
        EXPECT_GE(find(read->tree, "ok.txt"), 0);
        for (const char* name : {"(name not allowed 1)", "(name not allowed 2)"}) {
            const long long placeholder = find(read->tree, name);
            ASSERT_GE(placeholder, 0) << name;
            EXPECT_TRUE(read->tree.entry(std::uint32_t(placeholder)).unreadable);
        }
        EXPECT_EQ(read->tree.problems(),
                  (std::vector<std::string>{"..: a name that cannot be a file name here",
                                            "a/b: a name that cannot be a file name here"}));
    }

    // A folder whose entry points at the folder holding it: the disc is refused
    // (libisofs would follow it without end), and quickly.
    writeFile(dir / "loop" / "SUB" / "INNER" / "DEEP.TXT", "deep");
    writeFile(dir / "loop" / "SUB" / "FILE.TXT", "file");
    writeFile(dir / "loop" / "FAR.TXT", "far");
    ASSERT_EQ(makeIso(dir / "loop", dir / "loop.iso", IsoForm::Plain), "");
    const std::string original = readFile(dir / "loop.iso");
    const std::size_t sub = recordOf(original, "SUB"), inner = recordOf(original, "INNER"),
                      far = recordOf(original, "FAR.TXT;1");
    ASSERT_NE(sub, std::string::npos);
    ASSERT_NE(inner, std::string::npos);
    ASSERT_NE(far, std::string::npos);
    std::string data = original;
    ASSERT_TRUE(loopInnerToSub(data));
    writeFile(dir / "loop.iso", data);
    {
        const auto read = readImage(dir / "loop.iso");
        EXPECT_FALSE(read->ok);
        EXPECT_EQ(read->error, "the disc's folders loop back into themselves");
    }

    // The same loop on the Rock Ridge side of a disc that also has Joliet
    // names: the Joliet side is read instead, and the tree says why.
    ASSERT_EQ(makeIso(dir / "loop", dir / "both.iso", IsoForm::RockRidgeJoliet), "");
    {
        std::string both = readFile(dir / "both.iso");
        ASSERT_TRUE(loopInnerToSub(both));
        writeFile(dir / "both.iso", both);
        const auto read = readImage(dir / "both.iso");
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_EQ(read->tree.fileSystem, "ISO 9660 Joliet");
        EXPECT_GE(find(read->tree, "SUB/INNER/DEEP.TXT"), 0);
        const std::string why = "the ISO 9660 Rock Ridge file system could not be read (the disc's folders "
                                "loop back into themselves); read as ISO 9660 Joliet";
        EXPECT_EQ(read->tree.notes, std::vector<std::string>{why});
        EXPECT_EQ(read->tree.problems(), std::vector<std::string>{why});
    }

    // A file whose bytes lie far past the end of the disc: served, failing to read.
    data = original;
    setBothEndian(data, far + 2, 0x7ffffff0);
    writeFile(dir / "far.iso", data);
    const auto read = readImage(dir / "far.iso");
    ASSERT_TRUE(read->ok) << read->error;
    EXPECT_EQ(describeDisc(read->source, read->tree, false).at("SUB/FILE.TXT"),
              "f 4 " + std::to_string(std::hash<std::string>{}("file")));
    const long long farIndex = find(read->tree, "FAR.TXT");
    ASSERT_GE(farIndex, 0);
    EXPECT_TRUE(read->tree.entry(std::uint32_t(farIndex)).unreadable);
    char byte = 0;
    EXPECT_EQ(discreader::readEntry(read->source, read->tree.entry(std::uint32_t(farIndex)), 0, 1, &byte),
              -EIO);
    ASSERT_EQ(read->tree.problems().size(), 1u);
    EXPECT_EQ(read->tree.problems().front(), "FAR.TXT: its bytes lie past the end of the disc");
}

// Crafted discs whose records name entries as no tool would write them: a
// name with '/', two entries of one name, names too long to be held, on the
// Rock Ridge and the Joliet side. No entry is ever served under another's
// name: each such entry is a placeholder that fails to read, with its reason.
TEST_F(DiscReader, CraftedNamesNeverTakeAnotherEntrysName) {
    const auto file = [](const std::string& name, const std::string& data) {
        CraftedEntry e;
        e.name = name;
        e.data = data;
        return e;
    };
    CraftedEntry link = file("x/ok.txt", "");
    link.kind = CraftedEntry::Kind::Link;
    link.linkTarget = "ok.txt";
    CraftedEntry folder = file("d", "");
    folder.kind = CraftedEntry::Kind::Folder;
    folder.children = {file("inner", "EVIL")};
    std::string chinese;
    for (int i = 0; i < 108; ++i) // the most a Joliet record holds, 324 bytes in UTF-8
        chinese += "名";
    const std::string u = "(unreadable)", n255(255, 'n'), n256(256, 'n'), n300(300, 'm'), n1000(1000, 'k');
    const std::string slash = ": a name that cannot be a file name here",
                      twice = ": 2 entries of this name in one folder",
                      tooLong = ": a name longer than 255 bytes";
    struct Case {
        const char* what;
        CraftedNames names;
        std::vector<CraftedEntry> root;
        std::map<std::string, std::string> served; // name -> bytes, or "(unreadable)"
        std::vector<std::string> problems;
    } cases[] = {
        {"a name holding '/'",
         CraftedNames::RockRidge,
         {file("ok.txt", "good"), file("x/ok.txt", "EVIL")},
         {{"ok.txt", "good"}, {"(name not allowed 1)", u}},
         {"x/ok.txt" + slash}},
        {"a link whose name holds '/'",
         CraftedNames::RockRidge,
         {file("ok.txt", "good"), link},
         {{"ok.txt", "good"}, {"(name not allowed 1)", u}},
         {"x/ok.txt" + slash}},
        {"two entries of one name",
         CraftedNames::RockRidge,
         {file("ok.txt", "good"), file("ok.txt", "EVIL")},
         {{"(same name 1)", u}, {"(same name 2)", u}},
         {"ok.txt" + twice, "ok.txt" + twice}},
        {"a folder and a file of one name",
         CraftedNames::RockRidge,
         {folder, file("d", "good"), file("other", "fine")},
         {{"(same name 1)", u}, {"(same name 2)", u}, {"other", "fine"}},
         {"d" + twice, "d" + twice}},
        {"names too long",
         CraftedNames::RockRidge,
         {file(n256, "a"), file(n300, "b"), file(n1000, "c"), file(n255, "d")},
         {{"(name too long 1)", u}, {"(name too long 2)", u}, {"(name too long 3)", u}, {n255, "d"}},
         {n256 + tooLong, n300 + tooLong, n1000 + tooLong}},
        {"empty, \".\" and \"..\"",
         CraftedNames::RockRidge,
         {file("", "e"), file(".", "d"), file("..", "dd"), file("fine", "f")},
         {{"(name not allowed 1)", u},
          {"(name not allowed 2)", u},
          {"(name not allowed 3)", u},
          {"fine", "f"}},
         {slash, "." + slash, ".." + slash}},
        {"Joliet: a name holding '/'",
         CraftedNames::Joliet,
         {file("ok.txt", "good"), file("x/ok.txt", "EVIL")},
         {{"ok.txt", "good"}, {"(name not allowed 1)", u}},
         {"x/ok.txt" + slash}},
        {"Joliet: two entries of one name",
         CraftedNames::Joliet,
         {file("ok.txt", "good"), file("ok.txt", "EVIL")},
         {{"(same name 1)", u}, {"(same name 2)", u}},
         {"ok.txt" + twice, "ok.txt" + twice}},
        {"Joliet: a name too long once in UTF-8",
         CraftedNames::Joliet,
         {file(chinese, "a"), file("名字", "b")},
         {{"(name too long 1)", u}, {"名字", "b"}},
         {chinese + tooLong}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(dir / "crafted.iso", craftIso(c.root, c.names));
        const auto read = readImage(dir / "crafted.iso");
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_EQ(read->tree.fileSystem,
                  c.names == CraftedNames::Joliet ? "ISO 9660 Joliet" : "ISO 9660 Rock Ridge");
        std::map<std::string, std::string> served;
        for (const std::uint32_t child : read->tree.entry(0).children) {
            const Entry& e = read->tree.entry(child);
            std::string bytes(e.size, '\0');
            const ssize_t n = discreader::readEntry(read->source, e, 0, bytes.size(), bytes.data());
            served[e.name] = e.unreadable || n != ssize_t(bytes.size()) ? u : bytes;
            if (e.kind == Entry::Kind::Folder) {
                EXPECT_TRUE(e.children.empty()) << e.name;
            }
        }
        EXPECT_EQ(served, c.served);
        EXPECT_EQ(read->tree.problems(), c.problems);
    }
}

// Changes the file identifier descriptor of a UDF name in place (edit gets
// where the descriptor starts and where the name's characters start), and
// makes its tag right again (checksum and CRC), at every place the name
// stands (a metadata partition keeps a mirror). False when it is not there.
bool editUdfEntry(std::string& image, const std::string& name,
                  const std::function<void(std::string&, std::size_t, std::size_t)>& edit) {
    bool edited = false;
    const std::string needle = '\x08' + name; // 8-bit characters
    for (std::size_t at = image.find(needle); at != std::string::npos; at = image.find(needle, at + 1)) {
        for (std::size_t p = at - 38; p + 2048 > at && p > 0; --p) {
            const auto byte = [&](std::size_t i) { return unsigned(std::uint8_t(image[i])); };
            if (byte(p) != 1 || byte(p + 1) != 1 || p + 38 + (byte(p + 36) | byte(p + 37) << 8) != at)
                continue;
            edit(image, p, at + 1);
            const std::size_t length = byte(p + 10) | byte(p + 11) << 8;
            std::uint16_t crc = 0;
            for (std::size_t i = p + 16; i < p + 16 + length; ++i) {
                crc ^= std::uint16_t(byte(i) << 8);
                for (int bit = 0; bit < 8; ++bit)
                    crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
            }
            image[p + 8] = char(crc & 0xff);
            image[p + 9] = char(crc >> 8);
            unsigned sum = 0;
            for (std::size_t i = p; i < p + 16; ++i)
                sum += i == p + 4 ? 0 : byte(i);
            image[p + 4] = char(sum);
            edited = true;
            break;
        }
    }
    return edited;
}
bool renameUdfEntry(std::string& image, const std::string& from, const std::string& to) {
    return editUdfEntry(image, from, [&to](std::string& data, std::size_t, std::size_t name) {
        data.replace(name, to.size(), to);
    });
}

// UDF names follow the same rules: a name holding '/' and two entries of one
// name are placeholders that fail with the name the disc gave them; two names
// of one file entry are one file.
TEST_F(DiscReader, CraftedUdfNamesNeverTakeAnotherEntrysNameAndSharedEntriesAreOneFile) {
    for (const char* revision : {"2.01", "2.50"}) {
        SCOPED_TRACE(revision);
        std::string image = readFile(udfFixture(std::string("udf-") + revision + ".udf"));
        ASSERT_TRUE(renameUdfEntry(image, "img001.jpg", "img000.jpg"));
        ASSERT_TRUE(renameUdfEntry(image, "img002.jpg", "img/02.jpg"));
        // A second name of big.bin: the entry of another name points at its file entry.
        std::string bigEntry;
        ASSERT_TRUE(
            editUdfEntry(image, "big.bin", [&bigEntry](std::string& data, std::size_t fid, std::size_t) {
                bigEntry = data.substr(fid + 20, 16);
            }));
        ASSERT_TRUE(
            editUdfEntry(image, "img003.jpg", [&bigEntry](std::string& data, std::size_t fid, std::size_t) {
                data.replace(fid + 20, 16, bigEntry);
            }));
        writeFile(dir / "crafted.udf", image);
        const auto read = readImage(dir / "crafted.udf");
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_EQ(read->tree.fileSystem, "UDF");
        EXPECT_LT(find(read->tree, "photos/2014/img000.jpg"), 0);
        const Entry& big = read->tree.entry(std::uint32_t(find(read->tree, "docs/big.bin")));
        const Entry& second = read->tree.entry(std::uint32_t(find(read->tree, "photos/2014/img003.jpg")));
        EXPECT_NE(big.serial, 0u);
        EXPECT_EQ(second.serial, big.serial) << "two names of one file entry are one file";
        EXPECT_EQ(second.links, 2u);
        for (const char* placeholder : {"(name not allowed 1)", "(same name 2)", "(same name 3)"}) {
            const long long index = find(read->tree, std::string("photos/2014/") + placeholder);
            ASSERT_GE(index, 0) << placeholder;
            EXPECT_TRUE(read->tree.entry(std::uint32_t(index)).unreadable);
        }
        EXPECT_EQ(read->tree.problems(),
                  (std::vector<std::string>{"photos/2014/img/02.jpg: a name that cannot be a file name here",
                                            "photos/2014/img000.jpg: 2 entries of this name in one folder",
                                            "photos/2014/img000.jpg: 2 entries of this name in one folder"}));
    }
}

// zisofs files, as xorriso writes them, are served decompressed; crafted
// headers (block sizes, sizes, pointers past the stored bytes) are refused or
// fail to read, never read out of bounds.
TEST_F(DiscReader, ZisofsFilesReadDecompressedAndCraftedHeadersAreBounded) {
    std::string text;
    for (int i = 0; text.size() < 300000; ++i)
        text += "line " + std::to_string(i) + "\n";
    writeFile(dir / "z" / "text.txt", text);
    std::string said;
    ASSERT_EQ(runProgram("xorriso",
                         {"-outdev", (dir / "z.iso").string(), "-zisofs", "level=6", "-map",
                          (dir / "z").string(), "/", "-set_filter_r", "--zisofs", "/", "--"},
                         &said),
              0)
        << said;
    const std::string pristine = readFile(dir / "z.iso");
    const std::size_t zf = pristine.find(std::string("ZF\x10\x01pz", 6));
    const std::size_t header = pristine.find("\x37\xe4\x53\x96\xc9\xdb\xd6\x07");
    ASSERT_NE(zf, std::string::npos);
    ASSERT_NE(header, std::string::npos);
    struct Case {
        const char* what;
        std::size_t at;
        std::string bytes;
        const char* problem; // null: the tree is sound, the file reads or fails
        bool reads;
    } cases[] = {
        {"as written", 0, "", nullptr, true},
        {"a block of 2 GiB", zf + 7, "\x1f", "text.txt: its compressed form (zisofs) is damaged", false},
        {"a block of 1 KiB", zf + 7, "\x0a", "text.txt: its compressed form (zisofs) is damaged", false},
        {"4 GiB uncompressed", zf + 8, "\xff\xff\xff\xff",
         "text.txt: its compressed form (zisofs) is damaged", false},
        {"a pointer past the stored bytes", header + 16 + 4, "\xf0\xff\xff\xff", nullptr, false},
        {"pointers out of order", header + 16 + 4, std::string(4, '\0'), nullptr, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string image = pristine;
        image.replace(c.at, c.bytes.size(), c.bytes);
        writeFile(dir / "crafted.iso", image);
        const auto read = readImage(dir / "crafted.iso");
        ASSERT_TRUE(read->ok) << read->error;
        const long long index = find(read->tree, "text.txt");
        ASSERT_GE(index, 0);
        const Entry& e = read->tree.entry(std::uint32_t(index));
        EXPECT_EQ(read->tree.problems(),
                  c.problem ? std::vector<std::string>{c.problem} : std::vector<std::string>{});
        std::string content(std::min<std::uint64_t>(e.size, 1 << 20), '\0');
        const ssize_t n = discreader::readEntry(read->source, e, 0, content.size(), content.data());
        if (c.reads) {
            EXPECT_EQ(n, ssize_t(text.size()));
            EXPECT_TRUE(content == text);
        } else {
            EXPECT_EQ(n, -EIO);
        }
    }
}

// Records crafted to be read again and again (every entry's continuation
// area as large as it may be): the reading stops at a bound of the disc's
// own size, and the folder it was in is unreadable with the reason.
TEST_F(DiscReader, RecordsReadAgainAndAgainAreBounded) {
    std::vector<CraftedEntry> root(2000);
    for (std::size_t i = 0; i < root.size(); ++i) {
        root[i].name = "file " + std::to_string(i);
        root[i].data = "x";
    }
    std::string image = craftIso(root);
    int patched = 0;
    for (std::size_t at = image.find(std::string("CE\x1c\x01", 4)); at != std::string::npos;
         at = image.find(std::string("CE\x1c\x01", 4), at + 1)) {
        setBothEndian(image, at + 20, 0xf000); // 60 KiB of continuation for each entry
        ++patched;
    }
    ASSERT_EQ(patched, 2000);
    writeFile(dir / "reread.iso", image);
    const auto read = readImage(dir / "reread.iso");
    ASSERT_TRUE(read->ok) << read->error;
    EXPECT_TRUE(read->tree.entry(0).unreadable);
    EXPECT_EQ(read->tree.problems(),
              std::vector<std::string>{"/: the disc's records ask for more reads than the disc has blocks"});
}

// A disc whose tree would take more memory than the reader may have is
// refused with the reason; the reader itself starts in far less.
TEST_F(DiscReader, ATreeLargerThanTheReadersMemoryIsRefusedWithTheReason) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers reserve more address space than any limit of the reader's";
#endif
    const std::string reader = (programFolder() / "velmora-discreader").string();
    CraftedEntry one;
    one.name = "one.txt";
    one.data = "one";
    writeFile(dir / "small.iso", craftIso({one}));
    std::vector<CraftedEntry> root(60000);
    for (std::size_t i = 0; i < root.size(); ++i) {
        root[i].name = "a file with a name of some length " + std::to_string(i);
        root[i].data = "x";
    }
    writeFile(dir / "large.iso", craftIso(root));
    const std::string limit = "--as=" + std::to_string(16 << 20);
    std::string out;
    ASSERT_EQ(runProgram("prlimit", {limit, reader, "--list", (dir / "small.iso").string()}, &out), 0) << out;
    EXPECT_EQ(runProgram("prlimit", {limit, reader, "--list", (dir / "large.iso").string()}, &out), 2);
    EXPECT_NE(
        out.find("velmora-discreader: the disc's file system needs more memory than the disc reader may "
                 "take (16 MiB)"),
        std::string::npos)
        << out.substr(0, 300);
}

// Links are restored as the disc spells them, and files that share their
// data on the disc are told as such (one serial), on either side.
TEST_F(DiscReader, LinkTargetsStayAsRecordedAndSharedDataIsOneFile) {
    std::vector<CraftedEntry> root;
    for (const char* target : {".///file", "/tmp//../", "/", "../up", "a/./b", "plain"}) {
        CraftedEntry link;
        link.kind = CraftedEntry::Kind::Link;
        link.name = std::string("to ") + std::to_string(root.size());
        link.linkTarget = target;
        root.push_back(link);
    }
    CraftedEntry one, two, other;
    one.name = "one";
    two.name = "two";
    other.name = "other";
    one.data = two.data = other.data = "shared bytes";
    one.links = two.links = 2;
    one.serial = two.serial = 7;
    root.insert(root.end(), {one, two, other});
    for (const CraftedNames names : {CraftedNames::RockRidge, CraftedNames::Joliet}) {
        SCOPED_TRACE(names == CraftedNames::Joliet ? "Joliet" : "Rock Ridge");
        writeFile(dir / "links.iso", craftIso(root, names));
        const auto read = readImage(dir / "links.iso");
        ASSERT_TRUE(read->ok) << read->error;
        EXPECT_TRUE(read->tree.problems().empty());
        if (names == CraftedNames::RockRidge) {
            for (std::size_t i = 0; i < 6; ++i) {
                const long long link = find(read->tree, root[i].name);
                ASSERT_GE(link, 0);
                EXPECT_EQ(read->tree.entry(std::uint32_t(link)).linkTarget, root[i].linkTarget);
            }
        }
        const auto serial = [&](const char* name) {
            return read->tree.entry(std::uint32_t(find(read->tree, name))).serial;
        };
        EXPECT_NE(serial("one"), 0u);
        EXPECT_EQ(serial("one"), serial("two"));
        EXPECT_EQ(serial("other"), 0u);
    }
}

// The sectors of an image that hold its file system rather than file data:
// every sector from the volume descriptors on that no file's extent covers
// and that is not blank.
std::vector<std::size_t> fileSystemSectors(const std::string& image) {
    std::vector<bool> data(image.size() / 2048);
    {
        TempDir scratch;
        writeFile(scratch / "image", image);
        const auto read = readImage(scratch / "image");
        if (!read->ok)
            return {};
        for (std::size_t i = 0; i < read->tree.size(); ++i)
            for (const discreader::Extent& x : read->tree.entry(std::uint32_t(i)).extents)
                for (std::uint64_t s = x.lba; s < x.lba + (x.bytes + 2047) / 2048 && s < data.size(); ++s)
                    data[s] = true;
    }
    std::vector<std::size_t> sectors;
    for (std::size_t s = 16; s < data.size(); ++s)
        if (!data[s] && image.find_first_not_of('\0', s * 2048) < (s + 1) * 2048)
            sectors.push_back(s);
    return sectors;
}

// A UDF descriptor that starts at this sector gets its checksum and CRC made
// right again, so that a change reaches the reader past the tag's own check.
void sealUdfTag(std::string& image, std::size_t sector) {
    const std::size_t at = sector * 2048;
    const unsigned id = std::uint8_t(image[at]) | std::uint8_t(image[at + 1]) << 8;
    if (!((id >= 1 && id <= 9) || (id >= 256 && id <= 266)))
        return;
    const std::size_t length = std::uint8_t(image[at + 10]) | std::uint8_t(image[at + 11]) << 8;
    if (at + 16 + length <= image.size()) {
        std::uint16_t crc = 0;
        for (std::size_t i = at + 16; i < at + 16 + length; ++i) {
            crc ^= std::uint16_t(std::uint8_t(image[i]) << 8);
            for (int bit = 0; bit < 8; ++bit)
                crc = std::uint16_t(crc & 0x8000 ? (crc << 1) ^ 0x1021 : crc << 1);
        }
        image[at + 8] = char(crc & 0xff);
        image[at + 9] = char(crc >> 8);
    }
    unsigned sum = 0;
    for (std::size_t i = at; i < at + 16; ++i)
        sum += i == at + 4 ? 0 : std::uint8_t(image[i]);
    image[at + 4] = char(sum);
}

// Images whose file system sectors were changed at random, as a scratched,
// badly written or crafted disc may have them: numbers set to the values that
// break readers (zero, all ones, the sign bit, past the end), bytes and bits
// changed, runs overwritten, bytes cut out or put in. Each image either opens, as a tree that holds only
// names that stay in their folder, no entry twice and files that read or fail, or is refused with a reason.
// The same changes every run (a fixed seed).
TEST_F(DiscReader, ImagesChangedAtRandomOpenAsSafeTreesOrAreRefused) {
    writeFile(dir / "small" / "a" / "b" / "deep.txt", std::string(5000, 'd'));
    writeFile(dir / "small" / "中文" / "名字.txt", std::string(3000, 'c'));
    for (int i = 1; i <= 12; ++i)
        writeFile(dir / "small" / "a" / ("f" + std::to_string(i) + ".txt"), std::string(700 * i, 'f'));
    writeFile(dir / "small" / "empty", "");
    fs::create_symlink("../a/f1.txt", dir / "small" / "中文" / "link");
    std::vector<std::pair<std::string, std::string>> images;
    for (const IsoForm form : {IsoForm::RockRidgeJoliet, IsoForm::JolietOnly, IsoForm::Plain}) {
        const fs::path image = dir / (std::to_string(int(form)) + ".iso");
        ASSERT_EQ(makeIso(dir / "small", image, form), "");
        images.emplace_back(image.filename().string(), readFile(image));
    }
    for (const char* revision : {"1.02", "2.01", "2.50", "2.60"})
        images.emplace_back(revision, readFile(udfFixture(std::string("udf-") + revision + ".udf")));

    std::mt19937 random(20261213);
    const std::uint32_t breaking[] = {0, 1, 0xff, 0x7fffffff, 0x80000000, 0xfffffffe, 0xffffffff};
    int opened = 0, refused = 0;
    for (const auto& [name, pristine] : images) {
        const std::vector<std::size_t> sectors = fileSystemSectors(pristine);
        ASSERT_FALSE(sectors.empty()) << name;
        const bool udf = name.find(".iso") == std::string::npos;
        for (int round = 0; round < 40; ++round) {
            SCOPED_TRACE(name + " round " + std::to_string(round));
            std::string image = pristine;
            std::vector<std::size_t> changed;
            for (int n = std::uniform_int_distribution<int>(1, 6)(random); n > 0; --n) {
                const std::size_t sector = sectors[random() % sectors.size()];
                changed.push_back(sector);
                const std::size_t at = sector * 2048 + random() % 2048;
                switch (random() % 5) {
                case 0:
                    image[at] = char(image[at] ^ (1 << random() % 8));
                    break;
                case 1:
                    image[at] = char(random());
                    break;
                case 2: {
                    // A 32-bit number in both byte orders, as ISO 9660 stores them.
                    const std::size_t word = at & ~std::size_t(3);
                    const std::uint32_t value = random() % 2
                                                    ? breaking[random() % std::size(breaking)]
                                                    : std::uint32_t(random() % (image.size() / 2048 + 64));
                    for (int i = 0; i < 4 && word + 7 - i < image.size(); ++i) {
                        image[word + i] = char(value >> (8 * i));
                        if (!udf)
                            image[word + 7 - i] = char(value >> (8 * i));
                    }
                    break;
                }
                case 3:
                    std::fill_n(image.begin() + std::ptrdiff_t(at),
                                std::min<std::size_t>(1 + random() % 64, image.size() - at), char(random()));
                    break;
                default:
                    // Bytes cut out or put in: all that follows moves, as in an image written badly.
                    image.replace(at, random() % 64, random() % 64, char(random()));
                    image.resize(pristine.size());
                }
            }
            if (udf)
                for (const std::size_t sector : changed)
                    sealUdfTag(image, sector);
            writeFile(dir / "changed.img", image);
            const auto read = readImage(dir / "changed.img");
            if (!read->ok) {
                EXPECT_FALSE(read->error.empty());
                ++refused;
                continue;
            }
            ++opened;
            // Every entry is reached once from the root, under a name that stays in its folder.
            const DiscTree& tree = read->tree;
            std::vector<int> reached(tree.size());
            std::vector<std::uint32_t> stack{0};
            while (!stack.empty()) {
                const std::uint32_t index = stack.back();
                stack.pop_back();
                ASSERT_LT(index, tree.size());
                ASSERT_EQ(++reached[index], 1) << "entry " << index << " is reached twice";
                const Entry& e = tree.entry(index);
                if (index != 0) {
                    EXPECT_TRUE(!e.name.empty() && e.name != "." && e.name != ".." &&
                                e.name.find_first_of(std::string("/\0", 2)) == std::string::npos)
                        << e.name;
                }
                for (const std::uint32_t child : e.children) {
                    ASSERT_LT(child, tree.size());
                    EXPECT_EQ(tree.entry(child).parent, index);
                    stack.push_back(child);
                }
                // A file's first bytes read, or fail with an error; never more than asked.
                if (e.kind == Entry::Kind::File && e.size > 0) {
                    std::string head(std::min<std::uint64_t>(e.size, 1 << 16), '\0');
                    const ssize_t n = discreader::readEntry(read->source, e, 0, head.size(), head.data());
                    EXPECT_TRUE(n == ssize_t(head.size()) || n < 0) << e.name << " read " << n;
                }
            }
        }
    }
    // The changes reach both ends: images that still open, and images refused.
    EXPECT_GT(opened, 0);
    EXPECT_GT(refused, 0);
}

// A file over 4 GiB is stored in several extents and read as one file. The
// image holds the whole file (4.5 GiB written), so this runs only when asked:
// VELMORA_SLOW_TESTS=1.
TEST_F(DiscReader, AFileOverFourGibibytesReadsAsOneFile) {
    if (!std::getenv("VELMORA_SLOW_TESTS"))
        GTEST_SKIP() << "a 4.5 GiB image; set VELMORA_SLOW_TESTS=1 to run it";
    const std::uint64_t size = (9ULL << 29) + 12345; // 4.5 GiB and a bit
    const fs::path big = dir / "tree" / "huge.bin";
    writeFile(big, "");
    // A sparse file with marks around the 4 GiB boundaries of the extents.
    const std::vector<std::uint64_t> marks = {0, (4ULL << 30) - 2048 - 1, (4ULL << 30) - 2048, 4ULL << 30,
                                              size - 1};
    {
        std::fstream out(big, std::ios::in | std::ios::out | std::ios::binary);
        for (std::size_t i = 0; i < marks.size(); ++i) {
            out.seekp(std::streamoff(marks[i]));
            out.put(char('A' + i));
        }
    }
    fs::resize_file(big, size);
    std::string output;
    ASSERT_EQ(runProgram("xorriso",
                         {"-outdev", (dir / "huge.iso").string(), "-file_size_limit", "off", "--", "-map",
                          (dir / "tree").string(), "/", "-commit"},
                         &output),
              0)
        << output;
    const auto read = readImage(dir / "huge.iso");
    ASSERT_TRUE(read->ok) << read->error;
    const long long index = find(read->tree, "huge.bin");
    ASSERT_GE(index, 0);
    const Entry& e = read->tree.entry(std::uint32_t(index));
    EXPECT_EQ(e.size, size);
    EXPECT_GE(e.extents.size(), 2u);
    EXPECT_FALSE(e.unreadable);
    for (std::size_t i = 0; i < marks.size(); ++i) {
        char c = 0;
        EXPECT_EQ(discreader::readEntry(read->source, e, marks[i], 1, &c), 1);
        EXPECT_EQ(c, char('A' + i)) << marks[i];
    }
    // A read across the boundary of two extents.
    std::string span(4096, '?');
    ASSERT_EQ(discreader::readEntry(read->source, e, marks[3] - 2048, span.size(), span.data()), 4096);
    EXPECT_EQ(span[2048], 'D');
    EXPECT_EQ(span[2047], '\0');
}

TEST(DiscTreeNames, NamesThatCouldLeaveTheirFolderOrNotFitAreServedAsUnreadablePlaceholders) {
    struct Case {
        std::string name;
        const char* servedAs; // null: served under its own name
    } cases[] = {{"", "(name not allowed 1)"},
                 {".", "(name not allowed 2)"},
                 {"..", "(name not allowed 3)"},
                 {"a/b", "(name not allowed 4)"},
                 {std::string("a\0b", 3), "(name not allowed 5)"},
                 {"/", "(name not allowed 6)"},
                 {std::string(256, 'n'), "(name too long 7)"},
                 {[] {
                      std::string n;
                      for (int i = 0; i < 86; ++i)
                          n += "名";
                      return n;
                  }(),
                  "(name too long 8)"},
                 {std::string(255, 'n'), nullptr},
                 {"...", nullptr},
                 {"a\\b", nullptr},
                 {"中文 名稱", nullptr},
                 {"..hidden", nullptr}};
    DiscTree tree;
    for (const Case& c : cases) {
        Entry e;
        e.name = c.name;
        EXPECT_EQ(tree.add(0, e, c.name) >= 0, c.servedAs == nullptr) << c.name;
    }
    // Entries of one name in a folder: none keeps it, as which is genuine
    // cannot be told; a name of its own stays.
    for (const char* name : {"twice", "twice", "once"}) {
        Entry e;
        e.name = name;
        tree.add(0, e, name);
    }
    tree.finish();
    EXPECT_LT(tree.child(0, "twice"), 0);
    EXPECT_GE(tree.child(0, "once"), 0);
    for (const Case& c : cases) {
        const long long served = tree.child(0, c.servedAs ? c.servedAs : c.name);
        ASSERT_GE(served, 0) << c.name;
        EXPECT_EQ(tree.entry(std::uint32_t(served)).unreadable, c.servedAs != nullptr) << c.name;
    }
    for (const char* placeholder : {"(same name 9)", "(same name 10)"}) {
        const long long served = tree.child(0, placeholder);
        ASSERT_GE(served, 0) << placeholder;
        EXPECT_TRUE(tree.entry(std::uint32_t(served)).unreadable);
    }
    ASSERT_EQ(tree.problems().size(), 10u);
    EXPECT_EQ(tree.problems()[6], std::string(256, 'n') + ": a name longer than 255 bytes");
    EXPECT_EQ(tree.problems()[8], "twice: 2 entries of this name in one folder");
}

} // namespace
} // namespace velmora::test
