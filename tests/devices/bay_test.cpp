// The device bay file format: what an operator may write by hand, what counts
// as damaged, and that writing and reading again loses nothing.
#include "bay/bay.h"
#include "devicelib.h"

#include "support/tempdir.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

namespace velmora::bay {
namespace {

// Covers what an operator writes by hand: comments after ';' or on '#' lines, CRLF and LF lines
// mixed, labels with spaces, a lowercase drive letter, an empty "output =", a delay in
// milliseconds and "name:code" script entries.
TEST(BayFormat, ReadsTheHandWrittenExample) {
    const char* text = "[bay]\n"
                       "realDrives = no          ; also list the machine's optical drives\n"
                       "\n"
                       "[drive E]\n"
                       "name = Virtual DVD-ROM    ; device name\n"
                       "tray = closed\n"
                       "disc = cd1\n"
                       "# a comment line\n"
                       "[disc cd1]\r\n"
                       "label = HOLIDAY 2014      ; may contain spaces\r\n"
                       "medium = 0\n"
                       "size = 681574400\n"
                       "folder = discs/cd1\n"
                       "query = fail\n"
                       "[drive f]\n"
                       "[disc dvd1]\n"
                       "[disc bd1]\n"
                       "[robot 1001]\n"
                       "usable = yes\n"
                       "drives = E f\n"
                       "input = dvd1 bd1\n"
                       "output =\n"
                       "delay = 300\n"
                       "script = load:423 unload:5\n";
    std::string error;
    // parse gives nullopt on failure and then fills error with the reason.
    const std::optional<Bay> b = parse(text, &error);
    ASSERT_TRUE(b) << error;
    EXPECT_FALSE(b->realDrives);
    ASSERT_EQ(b->drives.size(), 2u);
    EXPECT_EQ(b->drives[0].name, "Virtual DVD-ROM");
    EXPECT_EQ(b->drives[0].disc, "cd1");
    const Disc* d = b->disc("cd1");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->label, "HOLIDAY 2014");
    EXPECT_EQ(d->size, 681574400);
    EXPECT_TRUE(d->queryFails);
    ASSERT_EQ(b->robots.size(), 1u);
    const Robot& r = b->robots[0];
    EXPECT_EQ(r.id, 1001);
    // The section "[drive f]" and the list "drives = E f" both come back as upper-case letters.
    EXPECT_EQ(r.drives, (std::vector<char>{'E', 'F'}));
    EXPECT_EQ(r.input, (std::vector<std::string>{"dvd1", "bd1"}));
    EXPECT_TRUE(r.output.empty());
    EXPECT_EQ(r.delayMs, 300);
    EXPECT_EQ(r.script, (std::vector<ScriptEntry>{{"load", 423}, {"unload", 5}}));
}

// A format-then-parse round trip must give back an equal Bay. It covers a drive name with edge
// blanks, ';', '#', a backslash and quotes; a negative robot id; a disc size above 32 bits; and a
// label list that includes an empty one.
TEST(BayFormat, WritingAndReadingAgainKeepsOddTexts) {
    Bay b;
    b.realDrives = false;
    b.script = {{"connect", 7}};
    Drive drive;
    drive.letter = 'Z';
    drive.name = "  Drive; with # marks \\ and \"quotes\" ";
    drive.trayOpen = true;
    drive.disc = "disc3";
    b.drives.push_back(drive);
    for (const std::string label :
         {"", "報告 2014", "a;b", "#1", " lead", "tail ", "\"quoted\"", "back\\slash"}) {
        Disc d;
        d.id = "disc" + std::to_string(b.discs.size());
        d.label = label;
        d.medium = 8;
        d.size = 25025314816;
        d.folder = "/abs/folder with blanks";
        b.discs.push_back(d);
    }
    Robot r;
    r.id = -5;
    r.usable = false;
    r.drives = {'Z'};
    r.input = {"disc1", "disc2"};
    r.output = {"disc0"};
    r.script = {{"load", 427}};
    b.robots.push_back(r);

    std::string error;
    const std::optional<Bay> again = parse(format(b), &error);
    ASSERT_TRUE(again) << error << "\n" << format(b);
    EXPECT_EQ(*again, b);
}

// Each text must be rejected, and the reason must point at a line.
TEST(BayFormat, DamagedTextsAreRejectedWithAReason) {
    const char* cases[] = {
        "realDrives = yes\n",               // key before any section
        "[drive EE]\n",                     // not one letter
        "[drive E]\n[drive e]\n",           // same drive twice
        "[disc]\n",                         // no identifier
        "[disc a b]\n",                     // identifier with a blank
        "[robot 99999999999]\n",            // not 32-bit
        "[robot abc]\n",                    // not a number
        "[shelf 1]\n",                      // unknown kind
        "[drive E]\ntray = ajar\n",         // bad value
        "[drive E]\ncolour = red\n",        // unknown key
        "[disc a]\nmedium = 9\n",           // medium out of range
        "[disc a]\nsize = -1\n",            // negative size
        "[disc a]\nsize = 12MB\n",          // not a number
        "[disc a]\nlabel = \"open quote\n", // quote never closed
        "[robot 1]\ndrives = E FG\n",       // not letters
        "[robot 1]\nscript = load423\n",    // no colon
        "[robot 1]\nscript = load:x\n",     // code not a number
        "[robot 1]\ndelay = -3\n",          // negative delay
        "[drive E]\nname\n",                // no "="
        "[bay\n",                           // header not closed
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(parse(text, &error)) << text;
        EXPECT_NE(error.find("line "), std::string::npos) << text;
    }
}

// load reports Missing for an absent file, Damaged for a bad value and Ok after a save. discFolder
// resolves a relative folder against the bay file's own folder but keeps an absolute one.
// Afterwards only bay.ini and its ".lock" file may remain, so save leaves no other file behind.
TEST(BayFile, MissingDamagedAndSavedFiles) {
    velmora::test::TempDir dir;
    const auto file = dir / "bay.ini";
    Bay b;
    EXPECT_EQ(load(file, b), LoadResult::Missing);
    velmora::test::writeFile(file, "[drive E]\ntray = ajar\n");
    EXPECT_EQ(load(file, b), LoadResult::Damaged);

    Bay saved;
    saved.discs.resize(1);
    saved.discs[0].id = "cd";
    saved.discs[0].folder = "discs/cd";
    {
        // The lock is held only inside this block, so it is released before the load below.
        Lock lock(file);
        ASSERT_TRUE(lock.held());
        ASSERT_TRUE(save(file, saved));
    }
    ASSERT_EQ(load(file, b), LoadResult::Ok);
    EXPECT_EQ(b, saved);
    EXPECT_EQ(discFolder(file, b.discs[0]), dir.path() / "discs" / "cd");
    b.discs[0].folder = "/elsewhere/cd";
    EXPECT_EQ(discFolder(file, b.discs[0]), std::filesystem::path("/elsewhere/cd"));
    for (const auto& e : std::filesystem::directory_iterator(dir.path()))
        EXPECT_TRUE(e.path() == file || e.path().string() == file.string() + ".lock")
            << "left over: " << e.path();
}

// defaultDataFolder is $XDG_DATA_HOME/Velmora, or $HOME/.local/share/Velmora when the variable is
// unset.
TEST(BayFile, DataFolderFollowsTheEnvironment) {
    const std::string saved = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
    setenv("XDG_DATA_HOME", "/some/where", 1);
    EXPECT_EQ(defaultDataFolder(), std::filesystem::path("/some/where/Velmora"));
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(defaultDataFolder(), std::filesystem::path(std::getenv("HOME")) / ".local/share/Velmora");
    setenv("XDG_DATA_HOME", saved.c_str(), 1);
}

// Texts an operator may give, each of which has to read back as it was written.
const std::vector<std::string> awkwardTexts = {
    "",           " ",           "\t",     " lead",      "tail ",   "\tlead tab",
    "tail tab\t", "in\tside",    "\"",     "\"quoted\"", "a\"b",    "\"open",
    "\\",         "back\\slash", "tail\\", ";",          ";x",      "a ;b",
    "a;b",        "#",           "#x",     "a #b",       "=",       "a = b",
    "[",          "[x]",         "]",      "報告 2014",  "Ünïcödé", " ; \" # \\ = [ ",
    "a\rb",
};

// Identifiers the bay takes: one word without blanks, brackets or control characters.
const std::vector<std::string> awkwardIds = {
    ";x", "#x", "\"x", "x\"", "a\"b", "\\", "x\\", "a=b", "a;b", "a#b", "報告", "'x'", "=", "x;",
};

// Each awkward text is used as a drive name, a disc label and a disc folder at once. Each awkward
// id is used in every place an identifier can stand: a drive's disc, a robot's input, output and
// reject lists, and both robot and bay script entry names.
TEST(BayFormat, EveryTextAndIdentifierReadsBackAsItWasWritten) {
    for (const std::string& text : awkwardTexts) {
        SCOPED_TRACE("text [" + text + "]");
        Bay b;
        Drive& d = b.drives.emplace_back();
        d.letter = 'E';
        d.name = text;
        Disc& disc = b.discs.emplace_back();
        disc.id = "cd";
        disc.label = text;
        disc.folder = text;
        std::string error;
        const std::optional<Bay> again = parse(format(b), &error);
        ASSERT_TRUE(again) << error << "\n" << format(b);
        EXPECT_EQ(*again, b) << format(b);
    }
    for (const std::string& id : awkwardIds) {
        SCOPED_TRACE("id [" + id + "]");
        Bay b;
        for (char letter : {'E', 'F'})
            b.drives.emplace_back().letter = letter;
        // The id appears alone and with text before it, after it and on both sides, so it must
        // survive in any position within a word.
        const std::vector<std::string> ids = {id, "plain", "i" + id, id + "o", "r" + id + "r"};
        for (const std::string& each : ids)
            b.discs.emplace_back().id = each;
        b.drives[0].disc = id;
        Robot& r = b.robots.emplace_back();
        r.id = 1;
        r.drives = {'F'};
        r.input = {"plain", ids[2]};
        r.output = {ids[3]};
        r.reject = {ids[4]};
        r.script = {{id, 5}};
        b.script = {{id, 7}};
        std::string error;
        const std::optional<Bay> again = parse(format(b), &error);
        ASSERT_TRUE(again) << error << "\n" << format(b);
        EXPECT_EQ(*again, b) << format(b);
    }
}

TEST(BayFormat, ContradictionsAreDamageNamingTheLine) {
    struct Case {
        const char* what;
        const char* text;
        int line;
    };
    const Case cases[] = {
        {"one disc in two drives", "[drive E]\ndisc = a\n[drive F]\ndisc = a\n[disc a]\n", 4},
        {"twice in one stack", "[drive E]\n[disc a]\n[robot 1]\ndrives = E\ninput = a a\n", 5},
        {"in a drive and a stack", "[drive E]\ndisc = a\n[disc a]\n[robot 1]\ndrives = E\ninput = a\n", 6},
        {"in a stack, then a drive further down",
         "[robot 1]\ndrives = E\ninput = a\n[drive E]\ndisc = a\n[disc a]\n", 5},
        {"in the output and the reject bin",
         "[drive E]\n[disc a]\n[robot 1]\ndrives = E\noutput = a\nreject = a\n", 6},
        {"a stack naming an unknown disc", "[drive E]\n[disc a]\n[robot 1]\ndrives = E\ninput = a b\n", 5},
        {"a bin naming an unknown disc", "[drive E]\n[robot 1]\ndrives = E\noutput = b\n", 4},
        {"a drive naming an unknown disc", "[drive E]\ndisc = b\n", 2},
        {"a robot serving an undefined drive", "[drive E]\n[robot 1]\ndrives = E F\n", 3},
        {"a robot serving a drive twice", "[drive E]\n[robot 1]\ndrives = E e\n", 3},
        {"two robots serving one drive", "[drive E]\n[robot 1]\ndrives = E\n[robot 2]\ndrives = E\n", 5},
        {"one robot written two ways", "[robot 1001]\n[robot 01001]\n", 2},
        {"a key twice in a section", "[drive E]\ntray = open\ntray = closed\n", 3},
        {"a disc twice", "[disc a]\n[disc a]\n", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string error;
        EXPECT_FALSE(parse(c.text, &error));
        EXPECT_TRUE(error.starts_with("line " + std::to_string(c.line) + ": ")) << error;
    }
}

TEST(BayFormat, SectionHeadersMayCarryAComment) {
    std::string error;
    const std::optional<Bay> b =
        parse("[bay] ; the machine\n[drive E]# desk\n[robot 1001]   ; robot\ndrives = E\n", &error);
    ASSERT_TRUE(b) << error;
    EXPECT_EQ(b->robots.at(0).id, 1001);
    EXPECT_FALSE(parse("[bay] extra\n", &error));
    EXPECT_TRUE(error.starts_with("line 1: ")) << error;
}

// The example in README.md is what an operator copies: it must be a good bay.
TEST(BayFormat, TheReadmeExampleIsAGoodBay) {
    const char* source = std::getenv("VELMORA_SOURCE_DIR");
    ASSERT_TRUE(source) << "the test runner names the source folder in VELMORA_SOURCE_DIR";
    const std::string readme = velmora::test::readFile(std::filesystem::path(source) / "README.md");
    // The example is the first fenced block after the "### Format" heading. For example, with open
    // at the fence, open + 4 skips "```\n", and close - open - 4 is the length of the text up to
    // the closing fence.
    const size_t format = readme.find("### Format");
    ASSERT_NE(format, std::string::npos);
    const size_t open = readme.find("```\n", format);
    ASSERT_NE(open, std::string::npos);
    const size_t close = readme.find("```\n", open + 4);
    ASSERT_NE(close, std::string::npos);
    const std::string example = readme.substr(open + 4, close - open - 4);
    std::string error;
    const std::optional<Bay> b = parse(example, &error);
    ASSERT_TRUE(b) << error << "\n" << example;
    ASSERT_FALSE(b->robots.empty());
    EXPECT_EQ(b->robots[0].id, 1001);
    EXPECT_FALSE(b->robots[0].input.empty());
    ASSERT_TRUE(b->drive('E'));
    EXPECT_EQ(b->drive('E')->name, "Virtual DVD-ROM");
    EXPECT_EQ(b->robots[0].script, (std::vector<ScriptEntry>{{"load", 423}, {"unload", 5}}));
}

// Error messages that quote input show a short excerpt a terminal can print.
TEST(BayFormat, ErrorsQuoteAShortPrintableExcerpt) {
    struct Case {
        std::string text;
        std::string shown;
    };
    // Valid multi-byte text is shown as it is. Control and invalid bytes become upper-case "\xNN".
    // Text longer than 40 characters is cut to 40 and followed by "...".
    const Case cases[] = {
        {"plain", "plain"},
        {"報告.doc", "報告.doc"},
        {std::string("a\x01z", 3), "a\\x01z"},
        {"tab\there", "tab\\x09here"},
        {"\xff\xfe", "\\xFF\\xFE"},
        {"\xe5\xa0", "\\xE5\\xA0"},          // cut-off sequence
        {"\xc2\x85", "\\xC2\\x85"},          // a C1 control
        {"\xed\xa0\x80", "\\xED\\xA0\\x80"}, // a surrogate
        {std::string(41, 'x'), std::string(40, 'x') + "..."},
    };
    for (const Case& c : cases)
        EXPECT_EQ(excerpt(c.text), c.shown) << c.text;

    // The test uses 20 MiB of bytes from (i * 7919) & 0xff. It places them in a name line without
    // '=', a tray value, a section header and a key. Each error must stay under 200 bytes, so
    // excerpt must bound what is quoted however large the input.
    std::string binary(20 * 1024 * 1024, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 7919) & 0xff);
    for (const std::string& text : {"[drive E]\nname " + binary + "\n", "[drive E]\ntray = " + binary + "\n",
                                    "[" + binary + "]\n", "[drive E]\n" + binary + " = 1\n"}) {
        std::string error;
        EXPECT_FALSE(parse(text, &error));
        EXPECT_LT(error.size(), 200u) << error.substr(0, 400);
        // Bytes of 0x80 and above pass this check, so printable multi-byte text in an error is
        // allowed; only controls and DEL fail.
        for (unsigned char c : error)
            EXPECT_TRUE(c >= 0x20 && c != 0x7f) << "unprintable byte " << int(c);
    }
}

// A folder at the bay's path counts as Damaged, not Missing, and the error names the path and says
// it is a folder.
TEST(BayFile, AFolderOrAnUnreadableFileIsADamagedBay) {
    velmora::test::TempDir dir;
    const auto file = dir / "bay.ini";
    std::filesystem::create_directories(file);
    Bay b;
    std::string error;
    EXPECT_EQ(load(file, b, &error), LoadResult::Damaged);
    EXPECT_NE(error.find(file.string()), std::string::npos) << error;
    EXPECT_NE(error.find("folder"), std::string::npos) << error;
}

// save must refuse a bay that parse would reject: one disc in two drives, or a drive name
// containing a newline. In both cases bay.ini must keep its old contents.
TEST(BayFile, SaveRefusesABayThatWouldNotReadBack) {
    velmora::test::TempDir dir;
    const auto file = dir / "bay.ini";
    velmora::test::writeFile(file, "[drive E]\n");
    Bay b;
    for (char letter : {'E', 'F'})
        b.drives.emplace_back().letter = letter;
    b.discs.emplace_back().id = "a";
    b.drives[0].disc = b.drives[1].disc = "a";
    Bay withNewline;
    withNewline.drives.emplace_back().name = "two\nlines";
    for (const Bay& bad : {b, withNewline}) {
        std::string error;
        Lock lock(file);
        EXPECT_FALSE(save(file, bad, &error));
        EXPECT_NE(error.find("refusing"), std::string::npos) << error;
        EXPECT_EQ(velmora::test::readFile(file), "[drive E]\n");
    }
}

// Another process holds the lock, so a Lock with a 200 ms wait gives up and its error names the
// holder and its pid. Once the holder's scope ends, the same wait succeeds.
TEST(BayFile, AHeldLockIsGivenUpOnNamingItsHolder) {
    velmora::test::TempDir dir;
    const auto file = dir / "bay.ini";
    {
        velmora::test::BayHolder holder(file);
        Lock lock(file, std::chrono::milliseconds(200));
        EXPECT_FALSE(lock.held());
        EXPECT_NE(lock.error().find("the bay is locked by velmora-bayholder (pid " +
                                    std::to_string(holder.holderPid()) + ")"),
                  std::string::npos)
            << lock.error();
    }
    Lock lock(file, std::chrono::milliseconds(200));
    EXPECT_TRUE(lock.held()) << lock.error();
}

} // namespace
} // namespace velmora::bay
