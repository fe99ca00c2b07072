// The velmora-bay tool: its commands, its errors and the demo bay.
#include "bay/bay.h"
#include "devicelib.h"
#include "tool/baytool.h"

#include "support/discimages.h"
#include "support/tempdir.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>

// Declared here so that posix_spawn in the ToolProgram test can hand the child this process's
// environment.
extern char** environ;

namespace velmora::bay {
namespace {

namespace fs = std::filesystem;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::writeFile;

// Each test gets its own temporary directory with the bay's data folder at dir/Velmora. Tests
// alternate between run(), which drives the tool in-process, and bay(), which reads back what the
// tool saved.
class Tool : public ::testing::Test {
protected:
    // Runs velmora-bay --data <data> args...; returns the exit status.
    int run(std::vector<std::string> args) {
        // Every call goes to this test's data folder because --data is put in front, so callers
        // pass only the command and its arguments.
        args.insert(args.begin(), {"--data", data.string()});
        // Both streams are emptied first so that out and err hold only the latest command's
        // output, and find() checks cannot match text left over from an earlier run.
        out.str("");
        err.str("");
        return runTool(args, out, err);
    }
    // Loads the bay file from the data folder. A load that is not Ok fails the test without
    // stopping it and returns whatever b then holds, so later size asserts fail instead of
    // crashing.
    Bay bay() {
        Bay b;
        EXPECT_EQ(load(bayFile(data), b), LoadResult::Ok);
        return b;
    }

    TempDir dir;
    // dir is declared before data and members initialise in declaration order, so dir already
    // exists when this path is built from it.
    fs::path data = dir / "Velmora";
    std::ostringstream out, err;
};

// Runs each editing command once, then checks the saved bay field by field and the text printed by
// list.
TEST_F(Tool, BuildsABayStepByStep) {
    // The folder must exist before add-disc, which refuses a missing folder with exit 1.
    writeFile(dir / "discs" / "cd" / "a.txt", "a");
    ASSERT_EQ(run({"create"}), 0) << err.str();
    // A second create exits 1 when a bay already exists, and --force then replaces it.
    EXPECT_EQ(run({"create"}), 1) << "an existing bay is kept";
    EXPECT_EQ(run({"create", "--force"}), 0);
    // The lowercase letter is stored as drive E, which is why drive('E') finds it below. G is
    // given no name and list shows it with the default name "Virtual DVD-ROM".
    ASSERT_EQ(run({"add-drive", "e", "Robot Drive"}), 0) << err.str();
    ASSERT_EQ(run({"add-drive", "G"}), 0) << err.str();
    // The label with a space and a semicolon is kept as given. --query-fail sets queryFails, and
    // medium and size are stored as numbers.
    ASSERT_EQ(run({"add-disc", "cd", (dir / "discs" / "cd").string(), "--label", "MY CD; 1", "--medium", "5",
                   "--size", "734003200", "--query-fail"}),
              0)
        << err.str();
    fs::create_directories(dir / "discs" / "dvd");
    ASSERT_EQ(run({"add-disc", "dvd", (dir / "discs" / "dvd").string(), "--medium", "6"}), 0) << err.str();
    // The dvd folder existed when it was added, since add-disc needs a folder to exist only at
    // that moment.
    fs::remove(dir / "discs" / "dvd"); // listed as missing below
    // Robot 1001 serves drive E and gets the dvd disc as its input stack. --delay is saved as
    // delayMs.
    ASSERT_EQ(run({"add-robot", "1001", "--drives", "E", "--input", "dvd", "--delay", "250"}), 0)
        << err.str();
    // The script text is space-separated "name:number" entries, each becoming a ScriptEntry. The
    // target "bay" sets the bay-wide script instead of a robot's.
    ASSERT_EQ(run({"script", "1001", "load:423 unload:5"}), 0) << err.str();
    ASSERT_EQ(run({"script", "bay", "connect:7"}), 0) << err.str();
    ASSERT_EQ(run({"insert", "G", "cd"}), 0) << err.str();

    Bay b = bay();
    ASSERT_EQ(b.drives.size(), 2u);
    EXPECT_EQ(b.drive('E')->name, "Robot Drive");
    EXPECT_EQ(b.drive('G')->disc, "cd");
    const Disc* cd = b.disc("cd");
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->label, "MY CD; 1");
    EXPECT_EQ(cd->medium, 5);
    EXPECT_EQ(cd->size, 734003200);
    EXPECT_TRUE(cd->queryFails);
    EXPECT_TRUE(fs::path(cd->folder).is_absolute());
    ASSERT_EQ(b.robots.size(), 1u);
    EXPECT_EQ(b.robots[0].input, std::vector<std::string>{"dvd"});
    EXPECT_EQ(b.robots[0].delayMs, 250);
    EXPECT_EQ(b.robots[0].script, (std::vector<ScriptEntry>{{"load", 423}, {"unload", 5}}));
    EXPECT_EQ(b.script, (std::vector<ScriptEntry>{{"connect", 7}}));

    ASSERT_EQ(run({"list"}), 0) << err.str();
    // Each expected text is searched for as a substring, so the order and surrounding text of list
    // may vary. "output: -" is the robot that was given no output stack, and "(missing)" is the
    // dvd folder removed above.
    for (const char* expected :
         {"E: Robot Drive | tray closed | no disc", "G: Virtual DVD-ROM | tray closed | disc cd",
          "cd \"MY CD; 1\" medium 5 size 734003200", "query fails", "1001 drives E delay 250", "input: dvd",
          "output: -", "script: load:423 unload:5", "(missing)"})
        EXPECT_NE(out.str().find(expected), std::string::npos) << expected << "\n" << out.str();
}

// When no label or size is given they come from the image itself; given options take precedence
// over it.
TEST_F(Tool, AnImageDiscTakesItsFactsFromTheImage) {
    ASSERT_EQ(run({"create"}), 0) << err.str();
    const std::string udf = test::udfFixture("udf-2.50.udf").string();
    ASSERT_EQ(run({"add-disc", "bd", "--image", udf}), 0) << err.str();
    ASSERT_EQ(run({"add-disc", "given", "--image", udf, "--label", "OWN", "--medium", "7", "--size", "5"}), 0)
        << err.str();
    const Bay b = bay();
    // Without options the medium is 0, the label is read from the image and the size is the image
    // file's byte count.
    EXPECT_EQ(*b.disc("bd"), (Disc{"bd", "UDF 2.50", 0, int64_t(fs::file_size(udf)), "", false, udf}));
    EXPECT_EQ(*b.disc("given"), (Disc{"given", "OWN", 7, 5, "", false, udf}));
    // An image disc resolves to its image path and to no folder at all, so code reading a disc
    // must check which of the two it has.
    EXPECT_EQ(discImage(bayFile(data), *b.disc("bd")), fs::path(udf));
    EXPECT_TRUE(discFolder(bayFile(data), *b.disc("bd")).empty());
    // The bay file records the image as an "image = <path>" line.
    EXPECT_NE(readFile(bayFile(data)).find("image = " + udf), std::string::npos);

    // Not an image, or no file at all: nothing is added.
    writeFile(dir / "notes.txt", "not a disc");
    // A file that is not an image and a path with no file both exit 1, and the disc count staying
    // at 2 shows neither added a disc.
    EXPECT_EQ(run({"add-disc", "x", "--image", (dir / "notes.txt").string()}), 1);
    EXPECT_NE(err.str().find("not a disc image"), std::string::npos) << err.str();
    EXPECT_EQ(run({"add-disc", "x", "--image", (dir / "none.iso").string()}), 1);
    EXPECT_EQ(bay().discs.size(), 2u);
}

TEST_F(Tool, TraysAndDiscsChangeByHand) {
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    ASSERT_EQ(run({"add-disc", "a", (dir / "a").string()}), 0) << err.str();
    ASSERT_EQ(run({"add-disc", "b", (dir / "b").string()}), 0) << err.str();
    // --input takes disc ids separated by spaces, in stack order.
    ASSERT_EQ(run({"add-robot", "1", "--drives", "E", "--input", "a b"}), 0);
    ASSERT_EQ(run({"open", "E"}), 0);
    EXPECT_TRUE(bay().drive('E')->trayOpen);
    // Disc b was in robot 1's input stack, so inserting it into E takes it off that stack and
    // leaves {"a"}.
    ASSERT_EQ(run({"insert", "E", "b"}), 0);
    EXPECT_FALSE(bay().drive('E')->trayOpen) << "inserting closes the tray";
    EXPECT_EQ(bay().robots[0].input, std::vector<std::string>{"a"}) << "a disc lies in one place only";
    // Drive letters are accepted in lowercase here too.
    ASSERT_EQ(run({"open", "e"}), 0);
    // remove reports which disc left which drive and where it is now. The disc keeps its entry in
    // the bay's disc list.
    ASSERT_EQ(run({"remove", "E"}), 0);
    EXPECT_NE(out.str().find("disc b taken out of drive E: (now in no drive or bin)"), std::string::npos)
        << out.str();
    EXPECT_TRUE(bay().drive('E')->disc.empty());
    EXPECT_TRUE(bay().disc("b")) << "the disc stays in the bay";
    ASSERT_EQ(run({"close", "E"}), 0);
    EXPECT_FALSE(bay().drive('E')->trayOpen);
}

// Exit 2 means the command line itself is wrong and err carries "usage:". Exit 1 means a
// well-formed command failed, such as an unknown drive or disc, or a drive or disc that already
// exists. Every failure writes something to err.
TEST_F(Tool, WrongUsageAndFailuresExitNonZero) {
    fs::create_directories(dir / "a");
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    ASSERT_EQ(run({"add-disc", "a", (dir / "a").string()}), 0) << err.str();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // add-disc with "--medium 9" exits 2 although folder x does not exist, so bad options are
    // reported before the folder is checked, which would give 1. "EF" is refused as usage because
    // a drive is one letter.
    const Case cases[] = {
        {{}, 2},
        {{"dance"}, 2},
        {{"add-drive"}, 2},
        {{"add-drive", "EF"}, 2},
        {{"add-drive", "E"}, 1},
        {{"add-disc", "a", (dir / "a").string()}, 1},
        {{"add-disc", "b", "x", "--medium", "9"}, 2},
        {{"add-disc", "b", "x", "--size", "big"}, 2},
        {{"add-disc", "b", "x", "--label"}, 2},
        {{"add-disc", "b", "x", "--colour", "red"}, 2},
        {{"add-disc", "b", "x", "--label", "two\nlines"}, 2},
        {{"insert", "E", "nothere"}, 1},
        {{"insert", "Q", "a"}, 1},
        {{"open", "Q"}, 1},
        {{"add-robot", "1"}, 2},
        {{"add-robot", "1", "--drives", "Q"}, 1},
        {{"add-robot", "1", "--drives", "E", "--input", "nothere"}, 1},
        {{"script", "77", "load:1"}, 1},
        {{"script", "bay", "load"}, 2},
        {{"list", "extra"}, 2},
    };
    // The bay file is read once before the cases, and every failing case must leave it byte for
    // byte the same.
    const std::string before = readFile(bayFile(data));
    for (const Case& c : cases) {
        std::string shown;
        for (const auto& a : c.args)
            shown += a + " ";
        EXPECT_EQ(run(c.args), c.status) << shown;
        EXPECT_FALSE(err.str().empty()) << shown;
        if (c.status == 2) {
            EXPECT_NE(err.str().find("usage:"), std::string::npos) << shown;
        }
    }
    EXPECT_EQ(readFile(bayFile(data)), before) << "failed commands change nothing";

    // tray = ajar is not a valid tray state. list then exits 1 and names the failing line of the
    // bay file.
    writeFile(bayFile(data), "[drive E]\ntray = ajar\n");
    EXPECT_EQ(run({"list"}), 1);
    EXPECT_NE(err.str().find("line 2"), std::string::npos) << err.str();
    // A command that edits the bay also refuses to load this file, and the damaged file is left as
    // it was.
    EXPECT_EQ(run({"open", "E"}), 1);
    EXPECT_EQ(readFile(bayFile(data)), "[drive E]\ntray = ajar\n") << "a damaged bay is not overwritten";
}

TEST_F(Tool, DemoLaysOutRobotDiscsAndManualDrive) {
    // A file the demo does not make is placed first, to show the demo leaves it in place.
    writeFile(data / "backSettings.ini", "[korvoForm]\n");
    ASSERT_EQ(run({"demo", data.string()}), 0) << err.str();
    // With --force the demo may be laid out again over its own earlier layout.
    ASSERT_EQ(run({"demo", "--force", data.string()}), 0) << "again, over the first one: " << err.str();
    EXPECT_TRUE(fs::exists(data / "backSettings.ini")) << "the demo leaves the operator's other files alone";

    const Bay b = bay();
    ASSERT_EQ(b.robots.size(), 1u);
    const Robot& r = b.robots[0];
    EXPECT_EQ(r.id, 1001);
    // Robot 1001 serves E and F with six discs in its input stack. G is a drive worked by hand,
    // holding a disc with its tray closed.
    EXPECT_EQ(r.drives, (std::vector<char>{'E', 'F'}));
    ASSERT_EQ(r.input.size(), 6u);
    const Drive* g = b.drive('G');
    ASSERT_TRUE(g);
    EXPECT_FALSE(g->trayOpen);
    ASSERT_TRUE(b.disc(g->disc));

    // Walks every disc folder to collect the media kinds, the total byte size and how many files
    // are read-only.
    std::set<int32_t> media;
    uintmax_t total = 0;
    int readOnly = 0;
    for (const Disc& d : b.discs) {
        media.insert(d.medium);
        const fs::path folder = discFolder(bayFile(data), d);
        ASSERT_TRUE(fs::is_directory(folder)) << d.id;
        for (const auto& e : fs::recursive_directory_iterator(folder)) {
            if (e.is_regular_file()) {
                total += e.file_size();
                // A file counts as read-only when its owner-write bit is clear, and the bool adds
                // 0 or 1.
                readOnly += (e.status().permissions() & fs::perms::owner_write) == fs::perms::none;
            }
        }
    }
    for (int32_t kind : {0, 5, 6, 7})
        EXPECT_TRUE(media.count(kind)) << "medium " << kind;
    EXPECT_GT(readOnly, 0);
    // The whole demo must stay under 20 MiB.
    EXPECT_LT(total, 20u * 1024 * 1024);

    // A file split over two discs that follow each other in the input stack.
    std::vector<fs::path> parts;
    // The input stack is walked in order, so parts[0] comes from the earlier disc. Expecting ".1"
    // first then checks that the first part lies on the disc that comes first.
    for (const auto& id : r.input)
        for (const auto& e : fs::recursive_directory_iterator(discFolder(bayFile(data), *b.disc(id))))
            if (e.path().filename().string().starts_with("holiday.mp4.2."))
                parts.push_back(e.path());
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].filename(), "holiday.mp4.2.1");
    EXPECT_EQ(parts[1].filename(), "holiday.mp4.2.2");
    EXPECT_GT(fs::file_size(parts[0]), 0u);

    // The index disc: the database and the files it names, in its root.
    const std::string sample = readFile(velmora::test::programFolder() / "demo" / "backup.mdkb");
    bool indexFound = false;
    for (const Disc& d : b.discs) {
        const fs::path root = discFolder(bayFile(data), d);
        if (!fs::exists(root / "backup.mdkb"))
            continue;
        indexFound = true;
        EXPECT_EQ(readFile(root / "backup.mdkb"), sample);
        for (const char* name :
             {"plan.xls", "root.txt", "e.txt", "dup.txt", "報告.doc", "space name.txt", "deep.bin"})
            EXPECT_TRUE(fs::is_regular_file(root / name)) << name;
    }
    EXPECT_TRUE(indexFound);

    // One disc holds a file that cannot be read.
    int unreadable = 0;
    // Only a symlink that ifstream cannot open counts, and the total over all discs must be
    // exactly one.
    for (const Disc& d : b.discs)
        for (const auto& e : fs::recursive_directory_iterator(discFolder(bayFile(data), d)))
            if (e.is_symlink() && !std::ifstream(e.path()))
                ++unreadable;
    EXPECT_EQ(unreadable, 1);
}

// Each help spelling exits 0 and prints the usage to out, not err, unlike a usage error, which
// exits 2 with the usage in err.
TEST_F(Tool, HelpIsACommandThatPrintsTheUsage) {
    for (const char* help : {"help", "--help", "-h"}) {
        EXPECT_EQ(run({help}), 0) << help;
        EXPECT_NE(out.str().find("usage: velmora-bay"), std::string::npos) << help;
        EXPECT_TRUE(err.str().empty()) << help << ": " << err.str();
    }
    EXPECT_FALSE(fs::exists(bayFile(data))) << "help writes no bay";
}

// Every identifier the tool accepts reads back from the bay as the same one, in
// a drive and in a robot's stack; others are refused with a reason.
TEST_F(Tool, DiscIdentifiersReadBackAsGivenOrAreRefused) {
    fs::create_directories(dir / "d");
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    ASSERT_EQ(run({"add-drive", "F"}), 0);
    // Each id starts with or contains a character that has a meaning in the bay file's "[section]"
    // and "key = value" text, or is non-ASCII. Each one must still read back unchanged.
    const std::vector<std::string> accepted = {";x", "#x", "\"x", "x\"", "a=b", "back\\", "報告", "x;y"};
    for (const std::string& id : accepted)
        ASSERT_EQ(run({"add-disc", id, (dir / "d").string()}), 0) << id << ": " << err.str();
    // The first id goes into drive E and the rest become robot 1's space-separated input stack, so
    // every id makes the round trip through both kinds of entry.
    ASSERT_EQ(run({"insert", "E", accepted[0]}), 0) << err.str();
    std::vector<std::string> stack(accepted.begin() + 1, accepted.end());
    std::string input;
    for (const std::string& id : stack)
        input += id + " ";
    ASSERT_EQ(run({"add-robot", "1", "--drives", "F", "--input", input}), 0) << err.str();
    const Bay b = bay();
    EXPECT_EQ(b.drive('E')->disc, accepted[0]);
    ASSERT_EQ(b.robots.size(), 1u);
    EXPECT_EQ(b.robots[0].input, stack);
    for (const std::string& id : accepted)
        EXPECT_TRUE(b.disc(id)) << id;

    const std::string before = readFile(bayFile(data));
    // Refused ids are the empty id, one with a space (the --input separator), brackets, a tab and
    // a newline. Each exits 2 with "identifier" in err, and the bay file stays the same.
    for (const std::string& id : {std::string(""), std::string("a b"), std::string("[x]"), std::string("a]"),
                                  std::string("tab\there"), std::string("new\nline")}) {
        EXPECT_EQ(run({"add-disc", id, (dir / "d").string()}), 2) << id;
        EXPECT_NE(err.str().find("identifier"), std::string::npos) << err.str();
    }
    EXPECT_EQ(readFile(bayFile(data)), before);
}

TEST_F(Tool, ChangesNeverLeaveADiscInTwoPlacesOrADriveServedTwice) {
    for (const char* id : {"a", "b", "c"})
        fs::create_directories(dir / id);
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    ASSERT_EQ(run({"add-drive", "F"}), 0);
    for (const char* id : {"a", "b", "c"})
        ASSERT_EQ(run({"add-disc", id, (dir / id).string()}), 0) << err.str();
    ASSERT_EQ(run({"insert", "E", "a"}), 0) << err.str();

    // Inserting into a full drive takes its disc out and says so; the disc stays in the bay.
    ASSERT_EQ(run({"insert", "E", "b"}), 0) << err.str();
    EXPECT_NE(out.str().find("disc a taken out of drive E:"), std::string::npos) << out.str();
    EXPECT_EQ(bay().drive('E')->disc, "b");
    EXPECT_TRUE(bay().disc("a"));
    // The same disc into another drive leaves the first one.
    ASSERT_EQ(run({"insert", "F", "b"}), 0) << err.str();
    EXPECT_NE(out.str().find("disc b taken out of drive E:"), std::string::npos) << out.str();
    EXPECT_TRUE(bay().drive('E')->disc.empty());

    // Drive E was emptied by moving b to F, so only the robot ownership rule stops a second robot
    // from taking E.
    ASSERT_EQ(run({"add-robot", "1", "--drives", "E", "--input", "a c"}), 0) << err.str();
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    // "01" is refused as robot 1, so robot ids are compared as numbers, not as text. "F f" names
    // one drive twice because letters are matched without regard to case.
    const Case cases[] = {
        {{"add-robot", "2", "--drives", "E"}, 1},                   // E is robot 1's
        {{"add-robot", "01", "--drives", "F"}, 1},                  // robot 1 written another way
        {{"add-robot", "2", "--drives", "F f"}, 2},                 // one drive twice
        {{"add-robot", "2", "--drives", "F", "--input", "b b"}, 2}, // one disc twice
    };
    const std::string before = readFile(bayFile(data));
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.args[2] << " " << c.args[3];
        EXPECT_FALSE(err.str().empty());
    }
    EXPECT_EQ(readFile(bayFile(data)), before);
    // Every state the tool left behind was a sound bay.
    std::string error;
    // parse must accept the last saved text, and on failure it fills error with the reason shown
    // here.
    EXPECT_TRUE(parse(before, &error)) << error;
}

TEST_F(Tool, AddDiscRefusesAMissingFolderAndATooLargeSize) {
    ASSERT_EQ(run({"create"}), 0);
    const std::string before = readFile(bayFile(data));
    writeFile(dir / "file", "not a folder");
    struct Case {
        std::vector<std::string> args;
        int status;
        const char* says;
    };
    // Each case names an existing folder except the first two, so only the option is at fault.
    // Twenty nines exceed 9223372036854775807, the largest int64_t, which is the type the size is
    // built from. The medium and robot id values are also rejected as too large with exit 2, not
    // 1.
    const Case cases[] = {
        {{"add-disc", "a", (dir / "nothere").string()}, 1, "no folder"},
        {{"add-disc", "a", (dir / "file").string()}, 1, "not a folder"},
        {{"add-disc", "a", dir.path().string(), "--size", "99999999999999999999"},
         2,
         "the size is too large"},
        {{"add-disc", "a", dir.path().string(), "--medium", "99999999999"}, 2, "the medium is too large"},
        {{"add-robot", "99999999999", "--drives", "E"}, 2, "too large"},
        {{"add-disc", "a", dir.path().string(), "--size", "12MB"}, 2, "must be a number"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(run(c.args), c.status) << c.says;
        EXPECT_NE(err.str().find(c.says), std::string::npos) << err.str();
    }
    EXPECT_EQ(readFile(bayFile(data)), before);
}

// An error that quotes what was given shows a short, printable excerpt.
TEST_F(Tool, ErrorsShowAShortPrintableExcerptOfTheInput) {
    // Multiplying by an odd number like 131 visits all 256 byte values every 256 steps, including
    // NUL and control bytes. For example, i=1 gives 131 and i=2 gives 262 & 0xff = 6.
    std::string binary(20 * 1024 * 1024, '\0');
    for (size_t i = 0; i < binary.size(); ++i)
        binary[i] = char((i * 131) & 0xff);
    // A folder name of binary bytes, too long for any file system (nothing is made).
    std::string name = binary.substr(0, 5000);
    // '/' and NUL are replaced so the name stays one path component and fits in a C string.
    std::replace_if(
        name.begin(), name.end(), [](char c) { return c == '/' || c == '\0'; }, 'x');
    // Both values are 20 MiB of binary, so list fails while parsing a huge line.
    writeFile(bayFile(data), "[drive E]\nname = " + binary + "\ntray = " + binary + "\n");
    // The cases are an unknown command, a bad drive letter, a bad size, an unknown option, list on
    // the damaged bay, and demo or create aimed at a folder that cannot be made.
    const std::vector<std::vector<std::string>> commands = {
        {binary},
        {"add-drive", binary},
        {"add-disc", "a", dir.path().string(), "--size", binary},
        {"add-disc", "a", dir.path().string(), "--" + binary},
        {"list"},
        {"demo", (dir / name).string()},
        {"--data", (dir / name).string(), "create"},
    };
    for (const auto& args : commands) {
        EXPECT_NE(run(args), 0);
        // Only err's first line is checked. It must be non-empty, under 1700 bytes, and free of
        // control bytes and DEL. Bytes from 0x80 up pass, so UTF-8 text is allowed.
        const std::string first = err.str().substr(0, err.str().find('\n'));
        EXPECT_FALSE(first.empty());
        EXPECT_LT(first.size(), 1700u) << first.substr(0, 400);
        for (unsigned char c : first)
            ASSERT_TRUE(c >= 0x20 && c != 0x7f)
                << "unprintable byte " << int(c) << " in " << first.substr(0, 80);
    }
}

TEST_F(Tool, AHeldLockEndsInSayingWhoHoldsIt) {
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    const std::string before = readFile(bayFile(data));
    // The holder keeps the bay locked from another process until release(), and its pid must
    // appear in the tool's message.
    velmora::test::BayHolder holder(bayFile(data));
    EXPECT_EQ(run({"open", "E"}), 1);
    EXPECT_NE(err.str().find("the bay is locked by velmora-bayholder (pid " +
                             std::to_string(holder.holderPid()) + ")"),
              std::string::npos)
        << err.str();
    holder.release();
    // The refused open left the file untouched, and once the lock is released the same command
    // succeeds.
    EXPECT_EQ(readFile(bayFile(data)), before);
    EXPECT_EQ(run({"open", "E"}), 0) << err.str();
}

TEST_F(Tool, DemoKeepsAnExistingBayAndTheOperatorsOwnDiscs) {
    // The operator's own bay and disc folders.
    writeFile(data / "discs" / "mine" / "letter.txt", "mine");
    ASSERT_EQ(run({"add-drive", "E"}), 0);
    ASSERT_EQ(run({"add-disc", "mine", (data / "discs" / "mine").string()}), 0) << err.str();
    const std::string ownBay = readFile(bayFile(data));

    // Without --force the demo refuses an existing bay, points to --force and lays out none of its
    // discs.
    EXPECT_EQ(run({"demo", data.string()}), 1);
    EXPECT_NE(err.str().find("--force"), std::string::npos) << err.str();
    EXPECT_EQ(readFile(bayFile(data)), ownBay);
    EXPECT_FALSE(fs::exists(data / "discs" / "cd1"));

    // A folder of a demo disc's name that no demo laid out stops even --force.
    writeFile(data / "discs" / "cd1" / "own.txt", "the operator's");
    // The refusal names cd1, and both the operator's file and the bay stay as they were.
    EXPECT_EQ(run({"demo", "--force", data.string()}), 1);
    EXPECT_NE(err.str().find("cd1"), std::string::npos) << err.str();
    EXPECT_EQ(readFile(data / "discs" / "cd1" / "own.txt"), "the operator's");
    EXPECT_EQ(readFile(bayFile(data)), ownBay);
    fs::remove_all(data / "discs" / "cd1");

    // The operator's "mine" folder and its file survive the demo, while cd1, once made by the
    // demo, is wiped and laid out again on the next --force.
    ASSERT_EQ(run({"demo", "--force", data.string()}), 0) << err.str();
    writeFile(data / "discs" / "cd1" / "added.txt", "left by a restore test");
    ASSERT_EQ(run({"demo", "--force", data.string()}), 0) << "again, over its own discs: " << err.str();
    EXPECT_FALSE(fs::exists(data / "discs" / "cd1" / "added.txt"))
        << "the demo's own disc is laid out afresh";
    EXPECT_EQ(readFile(data / "discs" / "mine" / "letter.txt"), "mine");
    EXPECT_TRUE(bay().disc("cd1"));
}

// The built program, run the way an operator runs it.
TEST(ToolProgram, RunsFromTheProgramFolder) {
    TempDir dir;
    const std::string program = (velmora::test::programFolder() / "velmora-bay").string();
    // The program path becomes argv[0]. argv points into the args strings, which live until the
    // spawn returns, and ends with the nullptr that posix_spawn requires.
    auto spawn = [&](std::vector<std::string> args) {
        args.insert(args.begin(), program);
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string output = (dir / "output.txt").string();
        // File actions run in order: stdout truncates output.txt, then stderr opens the same file
        // for appending, so each run leaves only its own output.
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, 2, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        pid_t pid = 0;
        int status = -1;
        // Returns the child's exit code, or -1 unless the child exited normally.
        if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) == 0)
            waitpid(pid, &status, 0);
        posix_spawn_file_actions_destroy(&actions);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    // No arguments exits 2 with the usage, as the in-process runs do.
    EXPECT_EQ(spawn({}), 2);
    EXPECT_NE(readFile(dir / "output.txt").find("usage:"), std::string::npos);
    // The demo takes its data folder as a plain argument, and list then reads that folder through
    // --data.
    ASSERT_EQ(spawn({"demo", (dir / "data").string()}), 0) << readFile(dir / "output.txt");
    ASSERT_EQ(spawn({"--data", (dir / "data").string(), "list"}), 0);
    EXPECT_NE(readFile(dir / "output.txt").find("1001 drives E F"), std::string::npos)
        << readFile(dir / "output.txt");
}

} // namespace
} // namespace velmora::bay
