/*
 * Tests how ProfileIni reads, edits and writes an INI-style settings file. Each test writes bytes
 * to a file in a temporary folder and calls load(), then inspects keys() and value(). Some then
 * call eraseSection(), setValue() and save() and compare the bytes on disk. The cases cover
 * choosing the encoding by byte-order mark, skipping damaged lines and reporting them through
 * unreadableLines(), and merging sections and keys regardless of letter case. They also check that
 * a save rewrites only the edited section, and that an oversized file, a folder in place of the
 * file and a missing parent folder fail with an errorString().
 */
#include "platform/profileini.h"
#include "support/tempdir.h"

#include <QString>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

using test::qpath;
using test::readFile;
using test::TempDir;
using test::writeFile;

class ProfileIniTest : public ::testing::Test {
protected:
    // dir is declared before file, so it is constructed first and file's initializer can use its
    // path.
    TempDir dir;
    std::filesystem::path file = dir / "backSettings.ini";
};

TEST_F(ProfileIniTest, SavedKeysComeBackInOrderWithEmptyValues) {
    ProfileIni ini(qpath(file));
    ASSERT_TRUE(ini.load());
    ini.setValue("korvoForm", "deviceCombo.ItemIndex", "-1");
    ini.setValue("korvoForm", "path1.Text", "/srv/光碟");
    // An empty value is still written as "key=" and reads back as an empty string, not as the
    // default.
    ini.setValue("korvoForm", "fWord.Text", "");
    ini.setValue("korvoForm", "op1.Checked", "True");
    // A line break cannot survive inside a one-line value: CR and LF each become a space, so
    // "two\r\nlines" is saved as "two  lines".
    ini.setValue("korvoForm", "note", "two\r\nlines");
    ASSERT_TRUE(ini.save()) << ini.errorString().toStdString();

    // key=value lines without spaces, CR LF, no byte-order mark, UTF-8 being this
    // machine's locale character set.
    EXPECT_EQ(readFile(file), "[korvoForm]\r\n"
                              "deviceCombo.ItemIndex=-1\r\n"
                              "path1.Text=/srv/光碟\r\n"
                              "fWord.Text=\r\n"
                              "op1.Checked=True\r\n"
                              "note=two  lines\r\n");

    // A fresh object reads the file back. Keys keep the order they were set in, and value()
    // returns the default only when the section or key is absent.
    ProfileIni again(qpath(file));
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.keys("korvoForm"),
              QStringList({"deviceCombo.ItemIndex", "path1.Text", "fWord.Text", "op1.Checked", "note"}));
    EXPECT_EQ(again.value("korvoForm", "path1.Text"), QString("/srv/光碟"));
    EXPECT_EQ(again.value("korvoForm", "fWord.Text", "default"), QString(""));
    EXPECT_EQ(again.value("korvoForm", "missing", "default"), QString("default"));
    EXPECT_EQ(again.value("other", "path1.Text", "default"), QString("default"));
}

TEST_F(ProfileIniTest, KeysAreReadInFileOrder) {
    // Keys keep file order rather than sorted order within each section, and an absent section
    // yields an empty list.
    writeFile(file, "[korvoForm]\nzeta=1\nalpha=2\nMid=3\n[other]\nb=4\na=5\n");
    ProfileIni ini(qpath(file));
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.keys("korvoForm"), QStringList({"zeta", "alpha", "Mid"}));
    EXPECT_EQ(ini.keys("other"), QStringList({"b", "a"}));
    EXPECT_TRUE(ini.keys("none").isEmpty());
}

TEST_F(ProfileIniTest, ErasedSectionIsWrittenAnewAndOthersAreKept) {
    writeFile(file, "[other]\r\nkeep=yes\r\n[korvoForm]\r\nold=1\r\nb=2\r\n");
    ProfileIni ini(qpath(file));
    ASSERT_TRUE(ini.load());
    // Erasing drops the keys loaded from the file. Keys set afterwards are saved in the order set,
    // b then a, and the untouched [other] section survives.
    ini.eraseSection("korvoForm");
    EXPECT_TRUE(ini.keys("korvoForm").isEmpty());
    ini.setValue("korvoForm", "b", "3");
    ini.setValue("korvoForm", "a", "4");
    ASSERT_TRUE(ini.save());

    ProfileIni again(qpath(file));
    ASSERT_TRUE(again.load());
    EXPECT_EQ(again.keys("korvoForm"), QStringList({"b", "a"}));
    EXPECT_EQ(again.value("korvoForm", "old", "gone"), QString("gone"));
    EXPECT_EQ(again.value("other", "keep"), QString("yes"));
}

// A file that does not exist loads successfully as an empty profile, unlike an oversized file or a
// folder.
TEST_F(ProfileIniTest, MissingFileIsAnEmptyProfile) {
    ProfileIni ini(qpath(file));
    EXPECT_TRUE(ini.load());
    EXPECT_TRUE(ini.keys("korvoForm").isEmpty());
}

TEST_F(ProfileIniTest, ByteOrderMarksSelectTheEncoding) {
    const std::string utf8 = "[s]\r\nkey=值\r\n";
    // The same text is encoded by hand. Each UTF-16 code unit is split into its low and high byte,
    // in that order for little-endian and reversed for big-endian, each after its own mark.
    std::string le = "\xFF\xFE", be = "\xFE\xFF";
    for (const char16_t c : QString::fromStdString(utf8).toStdU16String()) {
        le += {static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
        be += {static_cast<char>(c >> 8), static_cast<char>(c & 0xff)};
    }
    // Four inputs: UTF-8 with its mark, both UTF-16 byte orders, and UTF-8 with no mark. Each must
    // yield the same key and value.
    for (const std::string& bytes : {"\xEF\xBB\xBF" + utf8, le, be, utf8}) {
        writeFile(file, bytes);
        ProfileIni ini(qpath(file));
        ASSERT_TRUE(ini.load()) << ini.errorString().toStdString();
        EXPECT_EQ(ini.keys("s"), QStringList{"key"});
        EXPECT_EQ(ini.value("s", "key"), QString("值"));
    }
}

// Encodes as UTF-16 little-endian without a mark; callers prepend "\xFF\xFE" themselves.
std::string utf16le(const std::string& utf8) {
    std::string bytes;
    for (const char16_t c : QString::fromStdString(utf8).toStdU16String())
        bytes += {static_cast<char>(c & 0xff), static_cast<char>(c >> 8)};
    return bytes;
}

// Damage inside a readable file spoils only the lines it stands in.
struct Damage {
    const char* name;
    std::string bytes;
    QStringList keys;      // what section "s" holds afterwards, as key=value
    QList<int> unreadable; // line numbers skipped as not text
};

// Reuses ProfileIniTest's temporary file and runs once for each Damage value.
class DamagedProfileTest : public ProfileIniTest, public ::testing::WithParamInterface<Damage> {};

TEST_P(DamagedProfileTest, SkipsOnlyTheDamagedLines) {
    writeFile(file, GetParam().bytes);
    ProfileIni ini(qpath(file));
    // A key set before load must be gone afterwards: load replaces what the object held instead of
    // merging into it.
    ini.setValue("s", "before", "x");
    ASSERT_TRUE(ini.load()) << ini.errorString().toStdString();
    QStringList keys;
    // Joins each key with its value in keys() order, so a single comparison checks order, values
    // and which lines were dropped.
    for (const QString& key : ini.keys("s"))
        keys.append(key + u'=' + ini.value("s", key));
    EXPECT_EQ(keys, GetParam().keys);
    EXPECT_EQ(ini.unreadableLines(), GetParam().unreadable);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamagedProfileTest,
    ::testing::Values(
        Damage{"InvalidUtf8Value",
               "[s]\r\npath1.Text=\xC3\x28\xFF\r\nr2.Checked=True\r\n",
               {"r2.Checked=True"},
               {2}},
        Damage{"InvalidAfterUtf8Mark", "\xEF\xBB\xBF[s]\r\na=\xFF\xFE\xFD\r\nb=2\r\n", {"b=2"}, {2}},
        Damage{"NulByte", std::string("[s]\r\na=1") + '\0' + "b=2\r\nc=3\r\n", {"c=3"}, {2}},
        Damage{"Utf16CutAfterAnOddByte", "\xFF\xFE" + utf16le("[s]\r\nk=值\r\nx=1") + "\x01", {"k=值"}, {3}},
        Damage{"DamageAfterAHeaderName", "[t]\r\na=1\r\n[s] \xFF\xFE\r\nb=2\r\n", {"b=2"}, {}},
        // The keys under a header whose name cannot be read go nowhere: not into the
        // section before it.
        Damage{"DamagedHeaderName", "[s]\r\na=1\r\n[s\xFF]\r\nb=2\r\n[x\r\nc=3\r\n", {"a=1"}, {3}},
        Damage{
            "LargerThanOneMiB", "[s]\r\n; " + std::string(2 * 1024 * 1024, 'c') + "\r\na=1\r\n", {"a=1"}, {}},
        // Repeated keys keep their first place and their last value, in any case.
        Damage{"RepeatsInEitherCase", "[s]\nA = 1 \nb=2\n[other]\nA=9\n[S]\na=3\n", {"A=3", "b=2"}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// Fills 4096 bytes from a fixed-seed pseudo-random sequence, keeping bits 16 to 23 of each state,
// so the same bytes come back on every run.
std::string garbage() {
    std::string bytes(4096, '\0');
    unsigned state = 12345;
    for (char& c : bytes) {
        state = state * 1103515245 + 12345;
        c = static_cast<char>(state >> 16);
    }
    return bytes;
}

// A save writes the changed section at the place of its first appearance and keeps
// every other byte of the file: other sections with their own line ends, comments,
// damaged lines, and what follows the section's last line.
TEST_F(ProfileIniTest, SaveReplacesOnlyTheChangedSectionInPlace) {
    // Section names match regardless of case, so [KORVOFORM] adds repeat to korvoForm and its
    // block disappears on save. The comment and broken line inside the first block go too, while
    // the blank line and comment after b=2 stay.
    const std::string before = "; written by hand\n"
                               "[other]\nkeep = yes\n\n"
                               "[korvoForm]\r\nold=1\r\n; inside\r\n\xFF\xFE broken\r\nb=2\r\n"
                               "\r\n; about the next section\r\n"
                               "[third]\r\nbad=\xC3\x28\r\nfine=1\r\n"
                               "[KORVOFORM]\r\nrepeat=1\r\n"
                               "[last]\nz=0";
    writeFile(file, before);
    ProfileIni ini(qpath(file));
    ASSERT_TRUE(ini.load());
    EXPECT_EQ(ini.keys("korvoForm"), QStringList({"old", "b", "repeat"}));
    ini.eraseSection("korvoForm");
    ini.setValue("korvoForm", "b", "3");
    ini.setValue("korvoForm", "a", "4");
    ASSERT_TRUE(ini.save()) << ini.errorString().toStdString();
    // The new block uses CR LF and stands where the old one did. [last] keeps its missing final
    // line end.
    EXPECT_EQ(readFile(file), "; written by hand\n"
                              "[other]\nkeep = yes\n\n"
                              "[korvoForm]\r\nb=3\r\na=4\r\n"
                              "\r\n; about the next section\r\n"
                              "[third]\r\nbad=\xC3\x28\r\nfine=1\r\n"
                              "[last]\nz=0");

    // Saving again without a change writes the same bytes; a section that is not
    // there yet goes to the end, on a line of its own.
    ProfileIni again(qpath(file));
    ASSERT_TRUE(again.load());
    // The bytes are read after load and before save, so the comparison shows that an unchanged
    // save rewrites nothing.
    const std::string saved = readFile(file);
    ASSERT_TRUE(again.save());
    EXPECT_EQ(readFile(file), saved);
    again.setValue("new", "k", "v");
    ASSERT_TRUE(again.save());
    // The file ends without a line break, so CR LF is written before the new header.
    EXPECT_EQ(readFile(file), saved + "\r\n[new]\r\nk=v\r\n");
}

TEST_F(ProfileIniTest, SaveKeepsGarbageAndTheFilesOwnEncoding) {
    const std::string noise = garbage();
    writeFile(file, noise);
    ProfileIni ini(qpath(file));
    ASSERT_TRUE(ini.load());
    ini.eraseSection("korvoForm");
    ini.setValue("korvoForm", "a", "1");
    ASSERT_TRUE(ini.save());
    const std::string saved = readFile(file);
    ASSERT_GT(saved.size(), noise.size());
    // The noise stays byte for byte as a prefix, and the new section follows it.
    EXPECT_TRUE(saved.compare(0, noise.size(), noise) == 0);
    EXPECT_TRUE(saved.ends_with("[korvoForm]\r\na=1\r\n"));

    // A UTF-16 file gets the section in UTF-16, where the old one was.
    writeFile(file, "\xFF\xFE" + utf16le("[korvoForm]\r\nold=1\r\n[other]\r\nk=值\r\n"));
    ProfileIni wide(qpath(file));
    ASSERT_TRUE(wide.load());
    wide.eraseSection("korvoForm");
    wide.setValue("korvoForm", "path1.Text", "/srv/光碟");
    ASSERT_TRUE(wide.save());
    // The mark is kept, and the rewritten section stays first, before [other].
    EXPECT_EQ(readFile(file),
              "\xFF\xFE" + utf16le("[korvoForm]\r\npath1.Text=/srv/光碟\r\n[other]\r\nk=值\r\n"));
}

TEST_F(ProfileIniTest, FileLargerThanTheLimitIsNeitherReadNorReplaced) {
    writeFile(file, "[korvoForm]\r\na=1\r\n");
    // Growing the file one byte past maxFileSize pads it with zero bytes after the valid text.
    std::filesystem::resize_file(file, ProfileIni::maxFileSize + 1);
    ProfileIni ini(qpath(file));
    // This key, set before load, shows that a failed load still leaves the object empty.
    ini.setValue("korvoForm", "before", "x");
    EXPECT_FALSE(ini.load());
    EXPECT_FALSE(ini.errorString().isEmpty());
    EXPECT_TRUE(ini.keys("korvoForm").isEmpty());

    ini.setValue("korvoForm", "a", "2");
    // Save refuses to replace a file it could not read. The size and leading bytes are then
    // checked to be unchanged.
    EXPECT_FALSE(ini.save());
    EXPECT_TRUE(ini.errorString().contains("not replaced")) << ini.errorString().toStdString();
    EXPECT_EQ(std::filesystem::file_size(file), static_cast<std::uintmax_t>(ProfileIni::maxFileSize + 1));
    EXPECT_TRUE(readFile(file).starts_with("[korvoForm]\r\na=1\r\n"));
}

TEST_F(ProfileIniTest, FolderInPlaceOfTheFileFailsToLoadAndSave) {
    // A folder at the file's path makes both load and save fail.
    std::filesystem::create_directory(file);
    ProfileIni ini(qpath(file));
    EXPECT_FALSE(ini.load());
    ini.setValue("korvoForm", "a", "1");
    EXPECT_FALSE(ini.save());
    EXPECT_FALSE(ini.errorString().isEmpty());
}

TEST_F(ProfileIniTest, SaveIntoMissingFolderFails) {
    // save fails when the parent folder does not exist, and errorString then says why.
    ProfileIni ini(qpath(dir / "missing" / "backSettings.ini"));
    ini.setValue("korvoForm", "a", "1");
    EXPECT_FALSE(ini.save());
    EXPECT_FALSE(ini.errorString().isEmpty());
}

} // namespace
} // namespace velmora::platform
