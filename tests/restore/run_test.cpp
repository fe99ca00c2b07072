// The restore run end to end against virtual drives of the device bay, with
// the operator scripted: disc after disc, the destination modes, folder
// naming, collision policies, every end of a run, and the report it leaves.
#include "restore/runfixture.h"

#include "platform/failure.h"
#include "support/baytext.h"
#include "support/mounts.h"

#include <QLocale>
#include <dirent.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
using restore::RunEnd;

namespace fs = std::filesystem;

namespace {

constexpr const char* stars = "*********************************************";
constexpr const char* stamp = "2014/03/05 14:05:00";

using DiscRun = test::RunFixture;

QStringList lines(std::initializer_list<QString> list) {
    return QStringList(list);
}

// Returns the permission and special bits of the path itself, with mask 07777 so that 0100644
// becomes 0644. lstat does not follow a link. A failed lstat is recorded as a test failure, and
// the zeroed struct then yields 0.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// The names of a folder in the order the file system reports them.
std::vector<std::string> readdirOrder(const fs::path& folder) {
    // Tests use this order to tell which entries a run handled before a given entry, since a run
    // walking the folder meets the entries in this order.
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    // A folder that cannot be opened gives an empty list, because dir is checked before every
    // readdir call.
    while (const dirent* d = dir ? ::readdir(dir) : nullptr) {
        const std::string name = d->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    // Closes the handle only when opendir succeeded, so a missing folder does not reach closedir
    // with null.
    if (dir)
        ::closedir(dir);
    return names;
}

// Fills count bytes with seed + 7*i, truncated to char, so seed 3 gives 3, 10, 17 and so on. The
// content differs by seed, so a swapped or cut-short copy fails a byte comparison.
std::string bytes(std::size_t count, char seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(seed + i * 7);
    return out;
}

} // namespace

TEST_F(DiscRun, ThreeDiscsInOneFolderLeaveOneBlockEach) {
    // d1 sits in the drive and the bay knows all three discs. d3 gets no files, so its block shows
    // the totals of an empty disc.
    writeBay("d1", {{"d1", "DATA 1"}, {"d2", "DATA 2"}, {"d3", "DATA 3"}});
    test::writeFile(disc("d1") / "a.txt", "alpha");
    test::writeFile(disc("d1") / "sub" / "b.txt", "bravo!");
    test::writeFile(disc("d2") / "c.txt", "charlie");
    // The first two prompts are answered by inserting the next disc. The third prompt finds no
    // scripted answer, which the test expects to end the run as OperatorStopped.
    ui.prompts = {insert("d2"), insert("d3")};

    const restore::RunOutcome outcome = run(options(dest));

    EXPECT_EQ(outcome.end, RunEnd::OperatorStopped);
    EXPECT_EQ(outcome.discsRestored, 3);
    EXPECT_TRUE(outcome.clean());
    EXPECT_EQ(test::readFile(dest / "DATA 1" / "a.txt"), "alpha");
    EXPECT_EQ(test::readFile(dest / "DATA 1" / "sub" / "b.txt"), "bravo!");
    EXPECT_EQ(test::readFile(dest / "DATA 2" / "c.txt"), "charlie");
    EXPECT_TRUE(fs::is_directory(dest / "DATA 3"));
    // Disc 1: a.txt and sub in the root, ".", ".." and b.txt in sub.
    EXPECT_EQ(block(0), lines({stars, QStringLiteral("Start Time: ") + stamp, "Devive: G: Desk Drive",
                               "Processed Discs: 1", "Volume Label: DATA 1", "Success Discs: 1",
                               "Total Folders: 2", "Total Files: 5", "Total size: 11 bytes (11 bytes)",
                               QStringLiteral("End Time: ") + stamp}));
    // Processed Discs and Success Discs run on across the run and reach 3 here. The totals cover
    // disc 3 alone, where an empty root still counts as one folder.
    EXPECT_EQ(block(2), lines({stars, QStringLiteral("Start Time: ") + stamp, "Devive: G: Desk Drive",
                               "Processed Discs: 3", "Volume Label: DATA 3", "Success Discs: 3",
                               "Total Folders: 1", "Total Files: 0", "Total size: 0 bytes (0 bytes)",
                               QStringLiteral("End Time: ") + stamp}));
    // Three discs at ten lines per block make 30 lines.
    EXPECT_EQ(report.lines().size(), 30);
    // The report file holds the whole report, written after the last disc.
    EXPECT_EQ(test::readFile(reportFile), report.lines().join(QStringLiteral("\r\n")).toStdString() + "\r\n");
    // One prompt follows each disc, the last one included, even though no one answers it.
    EXPECT_EQ(ui.promptsShown, 3);
    EXPECT_EQ(ui.reportsShown, 1);
    // The counting wait text is shown once for each disc, before that disc is copied.
    EXPECT_EQ(ui.waitTexts, QStringList(3, QStringLiteral("Files Counting...")));
    EXPECT_TRUE(ui.messages.isEmpty()) << ui.messages.join(u'\n').toStdString();
    EXPECT_EQ(drive::getMediaInfo(fox, 0), -1) << "the tray is left open after the last disc";
}

TEST_F(DiscRun, ModeTwoChoosesTheFolderByTheMediumValue) {
    // The cases show the rule. Medium 1 goes to cd up to 800 MB, to dvd up to 7920 MB, and to bd
    // beyond that. Medium 0 at 650 MB goes to cd, medium 6 at 4700 MB goes to dvd, and size 0 goes
    // to cd.
    constexpr std::int64_t MB = 1048576;
    struct Case {
        int medium;
        std::int64_t size;
        const char* folder;
    } const cases[] = {
        {1, 800 * MB, "cd"}, {1, 801 * MB, "dvd"},  {1, 7920 * MB, "dvd"}, {1, 7921 * MB, "bd"},
        {0, 650 * MB, "cd"}, {6, 4700 * MB, "dvd"}, {1, 0, "cd"},
    };
    // Counts the runs made so far. The fixture's report and counters persist across runs within
    // the test, so run n writes block n-1 and its Success Discs line reads n.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.medium) + " " + std::to_string(c.size / MB));
        // Fresh, empty kind folders for each case mean the exists check can only see this case's
        // copy.
        fs::remove_all(dest);
        for (const char* kind : {"cd", "dvd", "bd"})
            fs::create_directories(dest / kind);
        writeBay("k", {{"k", "KIND", c.medium, c.size}});
        test::writeFile(disc("k") / "file.txt", "x");
        restore::RunOptions o = options(dest);
        o.mode = 2;
        // Slots 1 to 3 give the cd, dvd and bd folders. Slots 0 and 4 are left empty.
        o.paths = {QString(), test::qpath(dest / "cd"), test::qpath(dest / "dvd"), test::qpath(dest / "bd"),
                   QString()};
        run(o);
        ++n;
        EXPECT_TRUE(fs::exists(dest / c.folder / "KIND" / "file.txt"));
        // Index 5 is the sixth line of a block, after stars, Start Time, Device, Processed Discs
        // and Volume Label.
        EXPECT_EQ(block(n - 1).value(5), QStringLiteral("Success Discs: %1").arg(n));
    }

    // Every folder of the mode must exist, whatever the disc's kind.
    fs::remove_all(dest / "bd");
    restore::RunOptions o = options(dest);
    o.mode = 2;
    o.paths = {QString(), test::qpath(dest / "cd"), test::qpath(dest / "dvd"), test::qpath(dest / "bd"),
               QString()};
    // This disc would go to cd, which exists, yet the run still ends with FolderMissing because bd
    // is gone.
    writeBay("k", {{"k", "KIND", 0, 650 * MB}});
    const restore::RunOutcome outcome = run(o);
    EXPECT_EQ(outcome.end, RunEnd::FolderMissing);
    // The message text is compared verbatim, so a run that shows any second message fails this
    // check.
    EXPECT_EQ(ui.messages, QStringList{QStringLiteral("error: message 132")});
}

TEST_F(DiscRun, SubfolderNamesFollowTheNamingOption) {
    struct Case {
        const char* what;
        int naming;
        const char* fNumber;
        std::string label1, label2;
        const char* folder1;
        const char* folder2;
    } const cases[] = {
        {"label", 1, "00001", "A/B?C*", "   ", "A_B_C_", "Unnamed"},
        {"label with | \\ !", 1, "00001", "x|y\\z!", "\t", "x_y_z_", "Unnamed"},
        {"label and time", 2, "00001", "DATA", "DATA", "DATA201403051405", "DATA201403051405(1)"},
        {"serial", 3, "00001", "L1", "L2", "Disc-00001", "Disc-00002"},
        {"serial without padding", 3, "7", "L1", "L2", "Disc-7", "Disc-8"},
        {"serial outgrowing its width", 3, "99999", "L1", "L2", "Disc-99999", "Disc-100000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directories(dest);
        // d1 starts in the drive, and d2 comes in at the single scripted prompt, so both discs go
        // through one run.
        writeBay("d1", {{"d1", c.label1}, {"d2", c.label2}});
        test::writeFile(disc("d1") / "one.txt", "1");
        test::writeFile(disc("d2") / "two.txt", "2");
        ui.prompts = {insert("d2")};
        restore::RunOptions o = options(dest);
        o.naming = c.naming;
        // fNumber is the text that the serial in naming 3 starts from.
        o.fNumber = QString::fromLatin1(c.fNumber);
        run(o);
        EXPECT_TRUE(fs::exists(dest / c.folder1 / "one.txt"));
        EXPECT_TRUE(fs::exists(dest / c.folder2 / "two.txt"));
        EXPECT_TRUE(
            report.lines().contains(QStringLiteral("Volume Label: ") + QString::fromStdString(c.label1)))
            << "the report shows the label as read";
    }
}

TEST_F(DiscRun, AnExistingDiscFolderIsSuffixedOrReused) {
    // The same disc is restored once for each policy, each time into a destination prepared with
    // Disc-00001 and Disc-00001(1) already present.
    writeBay("d1", {{"d1", "SAME"}});
    test::writeFile(disc("d1") / "new.txt", "new");
    for (const int policy : {0, 1, 2}) {
        SCOPED_TRACE(policy);
        fs::remove_all(dest);
        test::writeFile(dest / "Disc-00001" / "old.txt", "old");
        test::writeFile(dest / "Disc-00001(1)" / "old.txt", "old");
        restore::RunOptions o = options(dest);
        o.naming = 3;
        o.policy = policy;
        // The previous run leaves the tray open, so the disc is inserted again before each run.
        bayTool({"insert", "G", "d1"});
        run(o);
        // Policy 0 takes the next free suffix, which is (2) because (1) exists. Policies 1 and 2
        // reuse Disc-00001, and new.txt joins old.txt there.
        const fs::path expected = policy == 0 ? dest / "Disc-00001(2)" : dest / "Disc-00001";
        EXPECT_EQ(test::readFile(expected / "new.txt"), "new");
        EXPECT_EQ(test::readFile(dest / "Disc-00001" / "old.txt"), "old");
    }
}

TEST_F(DiscRun, CollisionPoliciesForFiles) {
    // The cases work as follows. Policy 0 writes Copy2_report.doc because Copy1_ is taken. Policy
    // 1 overwrites. Policy 2 keeps the old file and writes nothing. Policy 1 against a read-only
    // target fails with permission denied.
    struct Case {
        int policy;
        bool readOnly;
        const char* written; // the file that receives the disc's copy
        const char* reportDoc;
        bool failed;
    } const cases[] = {
        {0, false, "Copy2_report.doc", "old", false},
        {1, false, "report.doc", "new", false},
        {2, false, nullptr, "old", false},
        {1, true, nullptr, "old", true},
    };
    writeBay("d1", {{"d1", "POLICY"}});
    test::writeFile(disc("d1") / "report.doc", "new");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.policy) + (c.readOnly ? " read-only" : ""));
        fs::remove_all(dest);
        test::writeFile(dest / "report.doc", "old");
        test::writeFile(dest / "Copy1_report.doc", "old1");
        if (c.readOnly)
            fs::permissions(dest / "report.doc", fs::perms(0444));
        restore::RunOptions o = options(dest);
        o.discCheck = false;
        o.policy = c.policy;
        bayTool({"insert", "G", "d1"});
        // Only lines added by this run are checked, since the report keeps growing across the
        // loop.
        const qsizetype before = report.size();
        const restore::RunOutcome outcome = run(o);
        if (c.written) {
            EXPECT_EQ(test::readFile(dest / c.written), "new");
        }
        EXPECT_EQ(test::readFile(dest / "report.doc"), c.reportDoc);
        EXPECT_EQ(test::readFile(dest / "Copy1_report.doc"), "old1");
        // The destination file ends at 0644 in every case, even after 0444 was set and the copy
        // was refused.
        EXPECT_EQ(modeOf(dest / "report.doc"), 0644u) << "the file's attributes are reset all the same";
        const QStringList added = report.lines().mid(before);
        const QString errorLine = test::copyError(disc("d1") / "report.doc", "permission denied");
        EXPECT_EQ(added.contains(errorLine), c.failed);
        // A refused copy adds a Failed Files line to the block and makes the outcome not clean.
        EXPECT_EQ(added.contains(QStringLiteral("Failed Files: 1")), c.failed);
        EXPECT_EQ(outcome.clean(), !c.failed);
    }
}

// A disc folder whose name a file of an earlier disc holds is restored whole
// under the new name, its subtree with it.
TEST_F(DiscRun, AFolderRenamedAroundAFileTakesItsWholeSubtree) {
    writeBay("d1", {{"d1", "FIRST"}, {"d2", "SECOND"}});
    test::writeFile(disc("d1") / "Data", "a file of the first disc");
    test::writeFile(disc("d2") / "Data" / "inner" / "deep.txt", "deep");
    test::writeFile(disc("d2") / "Data" / "top.txt", "top");
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    // Policy 0 gives the incoming folder a Copy1_ name when a file already holds its name.
    o.policy = 0;
    // The first run restores the file named Data into the destination root.
    EXPECT_TRUE(run(o).clean());
    bayTool({"insert", "G", "d2"});
    const qsizetype before = report.size();
    const restore::RunOutcome outcome = run(o);
    EXPECT_TRUE(outcome.clean()) << report.lines().mid(before).join(u'\n').toStdString();
    EXPECT_EQ(test::readFile(dest / "Data"), "a file of the first disc");
    // The second disc's Data folder meets that file and is placed under Copy1_Data. Both top.txt
    // and inner/deep.txt follow it there.
    EXPECT_EQ(test::readFile(dest / "Copy1_Data" / "top.txt"), "top");
    EXPECT_EQ(test::readFile(dest / "Copy1_Data" / "inner" / "deep.txt"), "deep");
    EXPECT_TRUE(report.lines().mid(before).filter(QStringLiteral("Copy Error")).isEmpty());
}

TEST_F(DiscRun, CancelEndsTheRunWithoutSuccessOrReportFile) {
    writeBay("d1", {{"d1", "CANCEL"}});
    // Six files give enough progress steps for the cancel at step 2 to land mid-disc.
    for (int i = 0; i < 6; ++i)
        test::writeFile(disc("d1") / ("f" + std::to_string(i) + ".txt"), "data");
    // The scripted UI presses Cancel at the second progress step. The run must then handle no
    // further entry, which fBarSteps equal to 2 confirms.
    ui.cancelAtStep = 2;
    restore::RunOptions o = options(dest);
    o.naming = 3;
    const restore::RunOutcome outcome = run(o);

    EXPECT_EQ(outcome.end, RunEnd::Cancelled);
    // After the five header lines, the block holds only the cancel error, with no totals or
    // Success Discs line.
    EXPECT_EQ(block(0).mid(5), QStringList{QStringLiteral("Error: User Canceled.")});
    EXPECT_EQ(ui.fBarSteps, 2) << "no entry after the one being handled";
    EXPECT_EQ(counters.serialNumber, 1) << "the serial number does not advance";
    EXPECT_EQ(counters.successDiscs, 0);
    EXPECT_FALSE(fs::exists(reportFile));
    // The report is still shown to the operator, but it is not written to the report file.
    EXPECT_EQ(ui.reportsShown, 1);
    EXPECT_EQ(ui.promptsShown, 0);
    EXPECT_EQ(drive::getMediaInfo(fox, 0), -1) << "the tray is opened";
}

TEST_F(DiscRun, CancelDuringALargeFileLeavesNoPartOfIt) {
    writeBay("d1", {{"d1", "LARGE"}});
    {
        std::ofstream big(disc("d1") / "big.bin", std::ios::binary);
        // 64 chunks of 1 MiB make a 64 MiB file, large enough for cancelInFile to strike while it
        // is being copied.
        const std::string chunk = bytes(1 << 20, 3);
        for (int i = 0; i < 64; ++i)
            big << chunk;
    }
    for (const char* name : {"a.txt", "b.txt", "c.txt", "d.txt"})
        test::writeFile(disc("d1") / name, name);
    ui.cancelInFile = true;
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    run(o);

    EXPECT_FALSE(fs::exists(dest / "big.bin"));
    // Entries read before big.bin must be copied whole, and those read after it must be absent.
    const std::vector<std::string> order = readdirOrder(disc("d1"));
    bool after = false;
    for (const std::string& name : order) {
        if (after) {
            EXPECT_FALSE(fs::exists(dest / name)) << name << " was handled after the cancelled file";
        } else if (name != "big.bin") {
            EXPECT_EQ(test::readFile(dest / name), test::readFile(disc("d1") / name));
        }
        // The flag is set after big.bin's own turn, so big.bin falls into neither branch. Its
        // absence is checked above.
        after = after || name == "big.bin";
    }
    EXPECT_FALSE(report.lines().join(u'\n').contains(QStringLiteral("Copy Error")))
        << "a copy cut short by Cancel is no copy error";
    EXPECT_TRUE(report.lines().contains(QStringLiteral("Error: User Canceled.")));
}

TEST_F(DiscRun, DiscsThatCannotBeReadEndTheRun) {
    struct Case {
        const char* what;
        std::string inDrive;
        bool queryFails;
        const char* message;
    } const cases[] = {
        {"drive not ready", "", false, "error: message 77"},
        {"no medium information", "q", true, "error: message 78"},
    };
    // Blocks accumulate over the cases, so case n reads block n.
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the UI record so the message and count checks see this case alone.
        ui.reset();
        writeBay(c.inDrive, {{"q", "Q", 6, 4700000000, c.queryFails}});
        const restore::RunOutcome outcome = run(options(dest));
        EXPECT_EQ(outcome.end, RunEnd::NoMedia);
        EXPECT_EQ(ui.messages, QStringList{QString::fromLatin1(c.message)});
        EXPECT_EQ(block(n++).mid(5), QStringList{QStringLiteral("Error: No media information")});
        EXPECT_EQ(ui.reportsShown, 1);
        // No copy window opens, because the run stops before any copying.
        EXPECT_EQ(ui.copyWindows, 0);
    }
}

TEST_F(DiscRun, FolderFailuresEndTheRunWithTheirMessage) {
    struct Case {
        const char* what;
        std::string label;
        QString fWord;
        bool missingDestination;
        const char* message;
    } const cases[] = {
        {"destination missing", "L", "Disc", true, "error: message 132"},
        {"name too long for the file system", std::string(250, 'x'), "", false, "error: message 133"},
        {"label naming the parent folder", "..", "Disc", false, "error: message 133"},
        {"prefix holding a separator", "L", "../up", false, "error: message 133"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ui.reset();
        writeBay("d", {{"d", c.label}});
        test::writeFile(disc("d") / "f.txt", "f");
        restore::RunOptions o = options(c.missingDestination ? dest / "missing" : dest);
        // An empty prefix here stands for naming by label and time (12 more characters).
        o.fWord = c.fWord;
        // An empty prefix selects naming 2, "Disc" selects naming 1 by label, and any other prefix
        // selects naming 3 with that prefix.
        o.naming = c.fWord.isEmpty() ? 2 : c.fWord == QLatin1String("Disc") ? 1 : 3;
        const restore::RunOutcome outcome = run(o);
        EXPECT_EQ(ui.messages, QStringList{QString::fromLatin1(c.message)});
        // Only the five header lines are written before the failure.
        EXPECT_EQ(block(n++).size(), 5) << "no line beyond the disc's header";
        // No report window is shown, unlike a cancel or a no-media end.
        EXPECT_EQ(ui.reportsShown, 0);
        EXPECT_EQ(ui.copyWindows, 0);
        EXPECT_NE(outcome.end, RunEnd::OperatorStopped);
        EXPECT_EQ(drive::getMediaInfo(fox, 0), -5) << "the disc stays in the drive";
    }
    // The "../up" prefix made no folder under dir.
    EXPECT_FALSE(fs::exists(dir / "up-00001"));
    // Across all four cases, nothing was created in the destination.
    EXPECT_EQ(std::distance(fs::directory_iterator(dest), fs::directory_iterator()), 0);
}

TEST_F(DiscRun, CountersCarryOverToTheNextRun) {
    writeBay("d1", {{"d1", "FIRST"}, {"d2", "SECOND"}});
    restore::RunOptions o = options(dest);
    o.naming = 3;
    // Each run here restores a single disc and then ends at the unanswered prompt.
    run(o);
    bayTool({"insert", "G", "d2"});
    run(o);
    // The second run's block continues the first run's counts instead of starting again at 1.
    EXPECT_EQ(block(1).mid(3, 3), lines({"Processed Discs: 2", "Volume Label: SECOND", "Success Discs: 2"}));
    // Both runs name their first disc Disc-00001, so the second collides and takes the (1) suffix.
    EXPECT_TRUE(fs::is_directory(dest / "Disc-00001(1)")) << "the serial number starts again from fNumber";
    EXPECT_EQ(counters.serialNumber, 2);
}

TEST_F(DiscRun, ANumberFieldThatIsNoNumberStopsStart) {
    writeBay("d1", {{"d1", "X"}});
    restore::RunOptions o = options(dest);
    o.fNumber = QString();
    // An empty fNumber cannot serve as a serial, and the run throws Failure.
    EXPECT_THROW(run(o), Failure);
    // The failure comes before the report gains any line.
    EXPECT_EQ(report.size(), 0) << "nothing else happens";
}

TEST_F(DiscRun, EveryEntryIsCountedAndRestored) {
    writeBay("d1", {{"d1", "ENTRIES"}});
    // The upper-case extension is counted while the lower-case one is not, so the match here is
    // case-sensitive.
    test::writeFile(disc("d1") / "x.MDKB", "counted");
    test::writeFile(disc("d1") / "y.mdkb", "not counted, still copied");
    test::writeFile(disc("d1") / ".config" / "settings", "dot folder content");
    test::writeFile(disc("d1") / ".hidden", "h");
    test::writeFile(disc("d1") / "ro.txt", "read-only");
    // The source is read-only. The restored copy is still expected at 0644.
    fs::permissions(disc("d1") / "ro.txt", fs::perms(0444));
    ::mkfifo((disc("d1") / "pipe").c_str(), 0644);
    // A link to its own folder would loop if it were followed.
    fs::create_directory_symlink(".", disc("d1") / "loop");
    fs::create_symlink("/etc/passwd", disc("d1") / "outside");
    // This link climbs above the disc, four levels up from .config.
    fs::create_symlink("../../../..", disc("d1") / ".config" / "up");
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);

    // Root: x.MDKB, .config, .hidden, ro.txt, pipe, loop, outside (y.mdkb not
    // counted); .config: ".", "..", settings, up.
    const QStringList totals = block(0).mid(5);
    EXPECT_TRUE(totals.contains(QStringLiteral("Total Folders: 2"))) << totals.join(u'\n').toStdString();
    EXPECT_TRUE(totals.contains(QStringLiteral("Total Files: 11")));
    EXPECT_EQ(ui.fBarMaximum, 11);
    // The bar maximum is 11, the counted entries, but 12 steps are taken, because every entry
    // copied steps the bar.
    EXPECT_EQ(ui.fBarSteps, 12) << "y.mdkb is copied and stepped too";
    EXPECT_EQ(test::readFile(dest / "y.mdkb"), "not counted, still copied");
    EXPECT_EQ(test::readFile(dest / ".config" / "settings"), "dot folder content");
    // Read-only and hidden entries alike come out at 0644.
    EXPECT_EQ(modeOf(dest / "ro.txt"), 0644u);
    EXPECT_EQ(modeOf(dest / ".hidden"), 0644u);
    // Links are restored as links, never followed.
    EXPECT_EQ(fs::read_symlink(dest / "loop"), ".");
    EXPECT_EQ(fs::read_symlink(dest / "outside"), "/etc/passwd");
    EXPECT_EQ(fs::read_symlink(dest / ".config" / "up"), "../../../..");
    // A pipe holds nothing to restore.
    const QString pipeError = test::copyError(disc("d1") / "pipe", "not a file, folder or link");
    EXPECT_TRUE(report.lines().contains(pipeError));
    EXPECT_TRUE(totals.contains(QStringLiteral("Failed Files: 1")));
    EXPECT_EQ(outcome.failedFiles, 1);
    EXPECT_FALSE(outcome.clean());
}

TEST_F(DiscRun, ALinkInTheDestinationIsNeverWrittenThrough) {
    // A link restored from an earlier disc points outside the destination; a
    // later disc has a folder of that name.
    test::TempDir outside;
    fs::create_directories(dest);
    // The destination already holds data as a link to a folder outside it, and the policy is
    // overwrite.
    fs::create_directory_symlink(outside.path(), dest / "data");
    writeBay("d1", {{"d1", "LATER"}});
    test::writeFile(disc("d1") / "data" / "secret.txt", "must not leave the destination");
    test::writeFile(disc("d1") / "data" / "inner" / "deeper.txt", "nor must this");
    test::writeFile(disc("d1") / "other.txt", "restored");
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    o.policy = 1;
    const restore::RunOutcome outcome = run(o);
    EXPECT_FALSE(fs::exists(outside.path() / "secret.txt"));
    EXPECT_TRUE(fs::is_empty(outside.path()));
    // One line for the folder that cannot be had; the two files below it count as failed.
    EXPECT_EQ(report.lines().filter(QStringLiteral("Copy Error")),
              QStringList{test::copyError(disc("d1") / "data", "not a directory")})
        << report.lines().join(u'\n').toStdString();
    EXPECT_EQ(outcome.failedFiles, 2);
    EXPECT_EQ(test::readFile(dest / "other.txt"), "restored");
}

TEST_F(DiscRun, AReadErrorPartWayThroughAFileIsReportedAndLeavesNothing) {
    // A scratched disc: bad.bin cannot be read from byte 100000 on.
    const fs::path backing = dir / "scratched";
    test::writeFile(backing / "good.txt", "readable");
    test::writeFile(backing / "data" / "bad.bin", bytes(256 * 1024, 5));
    test::writeFile(backing / "data" / "after.txt", "read after the damaged file");
    // The backing folder is served at dir/mnt, with reads of bad.bin failing from byte 100000 of
    // its 262144 bytes.
    test::FaultFs scratched(backing, dir / "mnt", {{"data/bad.bin", 100000}});
    // The test is skipped where the faulting mount cannot be set up.
    if (!scratched.ok())
        GTEST_SKIP() << scratched.error();
    // The disc in the drive is backed by the faulting mount instead of a plain disc folder.
    writeBay("s", {{"s", "SCRATCHED", 6, 4700000000, false, scratched.path()}});
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);

    EXPECT_FALSE(fs::exists(dest / "data" / "bad.bin")) << "no partial file";
    EXPECT_EQ(test::readFile(dest / "good.txt"), "readable");
    EXPECT_EQ(test::readFile(dest / "data" / "after.txt"), "read after the damaged file");
    const QStringList lines = block(0);
    const QString error = test::copyError(scratched.path() / "data" / "bad.bin", "input/output error");
    ASSERT_TRUE(lines.contains(error)) << lines.join(u'\n').toStdString();
    // The error stands where it happened; the disc does not count as restored,
    // and its block says so after the totals.
    EXPECT_LT(lines.indexOf(error), lines.indexOf(QStringLiteral("Total Folders: 2")));
    EXPECT_FALSE(lines.join(u'\n').contains(QStringLiteral("Success Discs")));
    // Finds the Total size line so the two lines after it can be checked.
    const qsizetype size = lines.indexOf(lines.filter(QStringLiteral("Total size: ")).value(0));
    EXPECT_EQ(lines.mid(size + 1, 2), QStringList({QStringLiteral("Failed Files: 1"),
                                                   QStringLiteral("Error: Disc not fully restored")}));
    EXPECT_EQ(outcome.failedFiles, 1);
    EXPECT_FALSE(outcome.clean());
}

TEST_F(DiscRun, AFullDestinationListsEveryFileItCouldNotTake) {
    // A 1 MiB tmpfs gets six files of 300 KiB each, 1800 KiB in all. At most three can fit, so the
    // run must both restore some files and fail others.
    test::TmpfsMount small(dir / "small", 1024 * 1024);
    // The test is skipped where the tmpfs cannot be mounted.
    if (!small.ok())
        GTEST_SKIP() << small.error();
    writeBay("d1", {{"d1", "FULL"}});
    for (int i = 0; i < 6; ++i)
        test::writeFile(disc("d1") / ("part" + std::to_string(i) + ".bin"),
                        bytes(300 * 1024, static_cast<char>(i)));
    restore::RunOptions o = options(small.path());
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);

    int restored = 0;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "part" + std::to_string(i) + ".bin";
        const QString error = test::copyError(disc("d1") / name, "no space left on device");
        // Each file is either present and equal to the source with no error line, or absent with a
        // "no space left on device" line.
        if (fs::exists(small / name)) {
            ++restored;
            EXPECT_EQ(test::readFile(small / name), test::readFile(disc("d1") / name))
                << "whole or not at all";
            EXPECT_FALSE(report.lines().contains(error));
        } else {
            EXPECT_TRUE(report.lines().contains(error)) << name;
        }
    }
    EXPECT_GT(restored, 0);
    EXPECT_LT(restored, 6);
    EXPECT_EQ(outcome.failedFiles, 6 - restored);
    EXPECT_TRUE(block(0).contains(QStringLiteral("Failed Files: %1").arg(6 - restored)));
}

// The date keeps year, month, day order, and only the separator follows the locale: / for United
// States, . for Germany.
TEST(RunHelpers, ReportTimeStampsUseTheLocaleSeparators) {
    const QDateTime time(QDate(2014, 3, 5), QTime(14, 5, 9));
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    EXPECT_EQ(restore::reportTimeStamp(time), QStringLiteral("2014/03/05 14:05:09"));
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    EXPECT_EQ(restore::reportTimeStamp(time), QStringLiteral("2014.03.05 14:05:09"));
    // Restores the United States default so later tests start from the same locale.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

TEST(RunHelpers, PauseSurvivesAWrapOfTheTickCounter) {
    int calls = 0;
    // The clock starts 256 ms below the 32-bit wrap and advances 10 per call. Elapsed time taken
    // by unsigned subtraction stays correct after the wrap, which happens at the 27th call.
    std::uint32_t now = 0xFFFFFF00u;
    restore::Pause(1000, [&] {
        ++calls;
        const std::uint32_t t = now;
        now += 10;
        return t;
    });
    // The first call fixes the start. Call k then sees 10*(k-1) ms elapsed, which reaches 1000 at
    // call 101.
    EXPECT_EQ(calls, 101) << "100 ticks of 10 ms, across the wrap";
}
