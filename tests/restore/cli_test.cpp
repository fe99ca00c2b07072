// velmora-restore run as a program: its arguments, its exit status, its output.
#include "bay/bay.h"
#include "cli/consoleoperator.h"
#include "platform/paths.h"
#include "restore/clifixture.h"
#include "support/baytext.h"
#include "support/discimages.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <csignal>
#include <fstream>
#include <functional>
#include <sys/stat.h>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

using test::Cli;
using test::Result;

} // namespace

// Each case is a command line the program must refuse with exit status 2, a complaint on stderr
// that contains the given text (not the whole message), and nothing on stdout. The --help run
// afterwards shows the opposite path: status 0, with the usage on stdout.
TEST_F(Cli, BadArgumentsExitWithTwo) {
    // A bay with disc d1 in drive G, so the drive letter G is valid and the Q case can expect the
    // list of real drives, "G: Desk Drive", in its complaint.
    writeBay("d1", {{"d1", "DISC"}});
    struct Case {
        QStringList args;
        // When true, the fixture's --settings option goes in front of the arguments. Cases with
        // false run the program with no settings file, or with only the one the arguments name.
        bool withSettings;
        const char* complaint;
    } const cases[] = {
        {{}, true, "name one drive"},
        {{"G", "H"}, true, "name one drive"},
        {{"GG"}, true, "name one drive"},
        {{"--policy=merge", "G"}, true, "--policy takes"},
        {{"--discs=0", "G"}, true, "--discs takes"},
        {{"--discs=many", "G"}, true, "--discs takes"},
        {{"--frobnicate", "G"}, true, "frobnicate"},
        {{"--settings=/no/such/file.ini", "G"}, false, "no settings file"},
        {{"Q"}, true, "there is no drive Q; the drives are: G: Desk Drive"},
        {{"--to=a", "--by-index=b", "G"}, true, "give one of them"},
        {{"--to=a", "--dvd-to=b", "G"}, true, "give one of them"},
        {{"--dvd-to=b", "G"}, false, "--cd-to is missing"},
        {{"--by-index=b", "--disc-folder=label", "G"}, true, "--disc-folder does not apply"},
        {{"--disc-folder=sometimes", "G"}, true, "--disc-folder takes"},
        {{"--prefix=a/b", "G"}, true, "--prefix takes"},
        {{"--first-number=12a", "G"}, true, "--first-number takes"},
        {{"--first-number=123456", "G"}, true, "--first-number takes"},
        {{"--to=/no/such/parent/folder", "G"}, true, "/no/such/parent/folder cannot be made"},
    };
    for (const Case& c : cases) {
        // A failure names the arguments of the case it came from.
        SCOPED_TRACE(c.args.join(u' ').toStdString());
        const Result result = restore(c.args, c.withSettings);
        EXPECT_EQ(result.status, 2);
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(c.complaint))) << result.err.toStdString();
        // A refused command line prints no report at all.
        EXPECT_TRUE(result.out.isEmpty());
    }
    // Goes through the default path, with the fixture's settings prepended, so --help is not cut
    // short by those settings.
    const Result help = restore({QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.out.contains(QStringLiteral("--policy <policy>"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("Exit status: 0")));
}

// Each destination option lands a disc exactly where the saved setting it
// stands for does, on an account that never ran the window.
TEST_F(Cli, DestinationOptionsActAsTheSavedSettingsTheyStandFor) {
    // Both runs of every case restore this one disc, so their trees can be compared byte for byte.
    writeBay("d1", {{"d1", "OPTIONS"}});
    test::writeFile(disc("d1") / "docs" / "a.txt", "alpha");
    test::writeFile(disc("d1") / "b.txt", "beta");
    // The settings file holds the plain native path string. The options hold the same path
    // converted with test::qpath.
    const auto inside = [](const fs::path& folder) { return folder.string(); };
    struct Case {
        const char* what;
        std::function<QStringList(const fs::path&)> options;
        std::function<std::string(const fs::path&)> settings;
        std::vector<std::string> folders; // the destination folders the mode uses
    } const cases[] = {
        {"one folder",
         [&](const fs::path& d) { return QStringList{"--to=" + test::qpath(d / "all")}; },
         [&](const fs::path& d) { return "path1.Text=" + inside(d / "all") + "\r\n"; },
         {"all"}},
        {"no disc folder",
         [&](const fs::path& d) {
             return QStringList{"--to=" + test::qpath(d / "all"), "--disc-folder=none"};
         },
         [&](const fs::path& d) {
             return "path1.Text=" + inside(d / "all") + "\r\ndiscCheck.Checked=False\r\n";
         },
         {"all"}},
        {"serial folders",
         [&](const fs::path& d) {
             return QStringList{"--to=" + test::qpath(d / "all"), "--disc-folder=serial", "--prefix=Vol",
                                "--first-number=007"};
         },
         [&](const fs::path& d) {
             return "path1.Text=" + inside(d / "all") +
                    "\r\nop3.Checked=True\r\nfWord.Text=Vol\r\nfNumber.Text=007\r\n";
         },
         {"all"}},
        {"a folder per kind",
         [&](const fs::path& d) {
             return QStringList{"--cd-to=" + test::qpath(d / "cd"), "--dvd-to=" + test::qpath(d / "dvd"),
                                "--bd-to=" + test::qpath(d / "bd")};
         },
         [&](const fs::path& d) {
             return "r2.Checked=True\r\npath2.Text=" + inside(d / "cd") +
                    "\r\npath3.Text=" + inside(d / "dvd") + "\r\npath4.Text=" + inside(d / "bd") + "\r\n";
         },
         {"cd", "dvd", "bd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets two separate trees under dest, one per way of choosing the destination,
        // so the two results can be compared afterwards.
        const fs::path byOptions = dest / "options" / c.what, bySettings = dest / "settings" / c.what;
        fs::create_directories(byOptions);
        // Checked before every case: if any run wrote backSettings.ini, the later runs would no
        // longer be on an account that never ran the window.
        ASSERT_FALSE(fs::exists(test::dataFolder() / "backSettings.ini"));
        // The options alone: no settings file at all.
        const Result first = restore(c.options(byOptions) + QStringList{QStringLiteral("G")}, false);
        EXPECT_EQ(first.status, 0) << first.err.toStdString();
        // Puts d1 back into G, so the next run finds the disc in the drive.
        bayTool({"insert", "G", "d1"});
        // Replaces the fixture's settings with the keys that stand for this case's options; the
        // next run reads them through the fixture's --settings option.
        test::writeFile(settings, "[korvoForm]\r\n" + c.settings(bySettings));
        // The settings run fails on a destination folder that does not exist (see the language
        // file test), so its folders are made first. The options run gets only the existing
        // parent, byOptions.
        for (const std::string& folder : c.folders)
            fs::create_directories(bySettings / folder);
        const Result second = restore({QStringLiteral("G")});
        EXPECT_EQ(second.status, 0) << second.err.toStdString();
        bayTool({"insert", "G", "d1"});
        // Equal trees show that the options and the settings put the same files in the same
        // places.
        EXPECT_EQ(test::describeTree(byOptions), test::describeTree(bySettings));
        // Guards against a pass where both runs restored nothing.
        EXPECT_FALSE(test::describeTree(byOptions).empty());
    }
}

TEST_F(Cli, RestoresADiscAndPrintsTheReport) {
    writeBay("d1", {{"d1", "CLI DISC"}});
    test::writeFile(disc("d1") / "docs" / "a.txt", "alpha");
    // An older copy already at the destination, so --policy=overwrite has something to replace.
    test::writeFile(dest / "docs" / "a.txt", "older");
    // The drive letter is given in lower case and is still accepted.
    const Result result = restore({QStringLiteral("--policy=overwrite"), QStringLiteral("g")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_EQ(test::readFile(dest / "docs" / "a.txt"), "alpha");
    const QStringList lines = result.out.split(u'\n', Qt::SkipEmptyParts);
    // Blank lines are dropped by SkipEmptyParts, so the count covers only the report's text lines.
    ASSERT_EQ(lines.size(), 10) << result.out.toStdString();
    EXPECT_EQ(lines.at(0), QString(45, u'*'));
    EXPECT_EQ(lines.at(2), QStringLiteral("Devive: G: Desk Drive"));
    EXPECT_EQ(lines.at(4), QStringLiteral("Volume Label: CLI DISC"));
    EXPECT_EQ(lines.at(7), QStringLiteral("Total Files: 4"));
    // Stdout here is a pipe, so the \r-led progress line must not appear.
    EXPECT_FALSE(result.out.contains(u'\r')) << "no progress line when the output is not a terminal";
    // The report file is the program's own.
    EXPECT_EQ(test::readFile(test::dataFolder() / "report.txt"),
              lines.join(QStringLiteral("\r\n")).toStdString() + "\r\n");
}

TEST_F(Cli, AFileThatCannotBeRestoredOrAMissingDiscExitsWithOne) {
    // A FIFO on the disc is a file the copy cannot restore. It gives status 1 and a "Copy Error"
    // line with the FIFO's path in the report.
    writeBay("d1", {{"d1", "PIPE"}});
    ::mkfifo((disc("d1") / "pipe").c_str(), 0644);
    Result result = restore({QStringLiteral("G")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.contains(QStringLiteral("Copy Error: ") + test::qpath(disc("d1") / "pipe")));
    EXPECT_TRUE(result.out.contains(QStringLiteral("Failed Files: 1")));

    // An empty bay: G holds no disc. That is also status 1, with the media error in the report and
    // a message beginning "error: " on stderr.
    writeBay("", {});
    result = restore({QStringLiteral("G")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.out.contains(QStringLiteral("Error: No media information")));
    EXPECT_TRUE(result.err.startsWith(QStringLiteral("error: "))) << result.err.toStdString();
}

TEST_F(Cli, WaitsForTheNextDiscUpToTheLimit) {
    writeBay("d1", {{"d1", "FIRST", 7, 25025314816}, {"d2", "SECOND", 7, 25025314816}});
    test::writeFile(disc("d1") / "one.txt", "1");
    test::writeFile(disc("d2") / "two.txt", "2");
    QProcess process;
    // Runs in the background, because the test must act while the program waits for the second
    // disc.
    start(process, {QStringLiteral("--discs=2"), QStringLiteral("G")});
    // The operator takes the first disc out of the open tray and puts the second one in.
    for (int i = 0; i < 600; ++i) {
        bay::Bay b;
        if (bay::load(test::dataFolder() / "bay.ini", b) == bay::LoadResult::Ok && b.drive('G')->trayOpen)
            break;
        QThread::msleep(50);
    }
    bayTool({"insert", "G", "d2"});
    const Result result = finish(process);
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Success Discs: 2")));
    EXPECT_EQ(test::readFile(dest / "two.txt"), "2");
    // The prompt to change discs goes to stderr, not into the report.
    EXPECT_TRUE(result.err.contains(QStringLiteral("Insert the next disc")));
}

TEST_F(Cli, ShowsTheProgressOfEachDiscOnATerminal) {
    writeBay("d1", {{"d1", "TTY"}});
    test::writeFile(disc("d1") / "a.txt", "a");
    // script(1) gives the program a terminal of its own.
    QProcess process;
    // script -q runs the command quietly on a pseudo-terminal of its own. -e passes on the child's
    // exit status, and /dev/null throws away the typescript file. Because everything goes through
    // the terminal, the status check prints stdout.
    process.start(QStringLiteral("script"),
                  {QStringLiteral("-qec"),
                   program() + QStringLiteral(" --settings=") + test::qpath(settings) + QStringLiteral(" G"),
                   QStringLiteral("/dev/null")});
    const Result result = finish(process);
    EXPECT_EQ(result.status, 0) << result.out.toStdString();
    // With one one-byte file, the finished line reads 100%, with 0:00 left and 1 bytes of 1.
    EXPECT_TRUE(result.out.contains(QStringLiteral("\rDisc 1: 100%, 0:00 left, 1 bytes of 1 bytes, ")))
        << result.out.toStdString();
}

TEST_F(Cli, TheDemoIndexDiscGoesBackByItsIndex) {
    // The bay tool writes its demo discs into the data folder, and dvd1 is one of them.
    bayTool({"demo", test::dataFolder().string()});
    bayTool({"insert", "G", "dvd1"});
    test::writeFile(settings, "[korvoForm]\r\npath5.Text=" + dest.string() + "\r\nr3.Checked=True\r\n");
    const Result result = restore({QStringLiteral("G")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString() << result.out.toStdString();
    // Each file lands under the folder the disc's index gives for it, drive letter first,
    // including names outside ASCII.
    EXPECT_TRUE(fs::exists(dest / "C" / "Users" / "Anna" / "plan.xls"));
    EXPECT_TRUE(fs::exists(dest / "E" / "Data" / "e.txt"));
    EXPECT_TRUE(fs::exists(dest / "C" / "使用者" / "文件" / "報告.doc"));
    // The index database on the disc is read but not restored as a file.
    EXPECT_FALSE(fs::exists(dest / "backup.mdkb"));
}

// A robot drive: the robot brings every disc of its input stack, and the end of
// the stack is the end of the batch.
TEST_F(Cli, ARobotDriveRestoresTheWholeInputStack) {
    // Three discs in the robot's input stack.
    writeRobotBay("d1 d2 d3");
    const Result result = restore({QStringLiteral("E")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 3) << result.out.toStdString();
    // The failed load after the stack runs out is reported, yet the run still ends with status 0.
    EXPECT_TRUE(result.out.contains(QStringLiteral("Drive load Error! Code: 423")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("Unload Drive E ......")));
    // All three discs end in the output bin, in the order they were loaded.
    EXPECT_EQ(robotState().output, (std::vector<std::string>{"d1", "d2", "d3"}));
    EXPECT_EQ(test::readFile(dest / "file3.txt"), "disc 3");
}

TEST_F(Cli, ARobotRunEndsByItsLimitOrItsFailure) {
    struct Case {
        QStringList args;
        const char* script;
        int status;
        int discs;
        std::vector<std::string> output;
        std::vector<std::string> input;
    } const cases[] = {
        // The last disc asked for goes to the output bin; no other disc is loaded.
        {{"--discs=2", "E"}, "", 0, 2, {"d1", "d2"}, {"d3"}},
        // A failed movement is no clean end.
        {{"E"}, "unload:5", 1, 1, {}, {"d2", "d3"}},
        {{"E"}, "load:0 load:9", 1, 1, {"d1"}, {"d2", "d3"}},
        {{"E"}, "load:427", 1, 0, {}, {"d1", "d2", "d3"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // Each case loads a fresh robot bay with the same three discs and its own script of
        // movement results.
        writeRobotBay("d1 d2 d3", "", c.script, 3);
        const Result result = restore(c.args);
        EXPECT_EQ(result.status, c.status) << result.err.toStdString();
        // Counts only the discs whose reports were printed.
        EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), c.discs);
        EXPECT_EQ(robotState().output, c.output);
        EXPECT_EQ(robotState().input, c.input);
    }
}

TEST_F(Cli, CtrlCDuringAMovementLetsItFinishAndMovesNothingMore) {
    // The load is scripted to hold: the robot's load does not return while the hold file exists.
    writeRobotBay("d1 d2", "", "load:hold", 2);
    const fs::path held = bay::holdFile(test::dataFolder() / "bay.ini");
    QProcess process;
    start(process, {QStringLiteral("E")});
    // Waits up to 1000 × 10 ms, about 10 seconds, for the load to reach its hold.
    for (int i = 0; i < 1000 && !fs::exists(held); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(fs::exists(held));
    ::kill(static_cast<pid_t>(process.processId()), SIGINT);
    // Gives the program 200 ms to react to SIGINT. It must still be running, because the held load
    // has not returned.
    QThread::msleep(200);
    EXPECT_EQ(process.state(), QProcess::Running) << "the program waits for the robot";
    // Releases the held load, so the movement finishes.
    fs::remove(held);
    const Result result = finish(process);
    // d1 reached the drive, d2 never left the input stack, and no disc was restored after the
    // interrupt.
    EXPECT_EQ(discInDrive(), "d1") << "the load went through";
    EXPECT_EQ(robotState().input, std::vector<std::string>{"d2"});
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 0);
    // The library was closed after the load returned.
    std::vector<std::string> lines;
    // Reads every log file in the HALDOR folder beside the data folder, one line per record.
    for (const auto& file : fs::directory_iterator(test::dataFolder().parent_path() / "HALDOR")) {
        std::ifstream log(file.path());
        for (std::string line; std::getline(log, line);)
            lines.push_back(line);
    }
    ASSERT_GE(lines.size(), 2u);
    // The last two records are the load returning 0 and then the close, with no other robot call
    // between them.
    EXPECT_NE(lines.at(lines.size() - 2).find("KQ_Robots_LoadDrive(E, 0, 1, 0) = 0"), std::string::npos);
    EXPECT_NE(lines.back().find("KQ_Robots_Close()"), std::string::npos);
}

namespace {

// Columns on a terminal, East Asian wide characters two.
int columnsOf(const QString& text) {
    // Counts two columns for a character in the Hangul Jamo, CJK, Hangul syllable, compatibility
    // ideograph and fullwidth ranges, and one for any other. For example, "中文" is 4 columns and
    // "ab" is 2.
    int used = 0;
    for (const char32_t c : text.toUcs4())
        used += (c >= 0x1100 && c <= 0x115f) || (c >= 0x2e80 && c <= 0xa4cf) ||
                        (c >= 0xac00 && c <= 0xd7a3) || (c >= 0xf900 && c <= 0xfaff) ||
                        (c >= 0xff00 && c <= 0xff60)
                    ? 2
                    : 1;
    return used;
}

} // namespace

// A narrow terminal loses whole fields from the end of the line (the label
// first and only under 60 columns), never part of a number.
TEST(ProgressLine, NarrowsByLeavingFieldsOut) {
    // One label is ASCII and the other is made of wide characters, so cutting by columns is tested
    // as well as cutting by characters.
    for (const QString& label : {QStringLiteral("ARCHIVE 2014 PHOTOS"), QStringLiteral("中文資料光碟備份")}) {
        const cli::ProgressFacts facts{12, label, 1'960'000'000, 4'700'000'000, 10, 20, 61'000};
        // A width of 1000 leaves room for every field. This full line is the reference for the
        // narrower ones.
        const QString full = cli::progressLine(facts, 1000);
        ASSERT_TRUE(full.endsWith(QStringLiteral(", ") + label)) << full.toStdString();
        const QStringList fields = full.split(QStringLiteral(", "));
        ASSERT_EQ(fields.size(), 5) << full.toStdString();
        int lastFields = 0;
        // Tries every width from 12 to 120 columns.
        for (int width = 12; width <= 120; ++width) {
            SCOPED_TRACE(width);
            const QString line = cli::progressLine(facts, width);
            // Each line stays at least one column short of the width it is given.
            EXPECT_LE(columnsOf(line), width - 1) << line.toStdString();
            const QStringList shown = line.split(QStringLiteral(", "), Qt::SkipEmptyParts);
            // Every field but a label is whole and in its place.
            for (int i = 0; i < shown.size(); ++i) {
                // The first four fields must match the full line exactly. The fifth, the label,
                // may be cut down to a prefix of itself.
                if (i < 4)
                    EXPECT_EQ(shown.at(i), fields.at(i)) << line.toStdString();
                else
                    EXPECT_TRUE(label.startsWith(shown.at(i))) << line.toStdString();
            }
            if (width < 60) {
                EXPECT_LE(shown.size(), 4) << "no label under 60 columns: " << line.toStdString();
            }
            if (width >= 20) {
                EXPECT_GE(shown.size(), 1) << "the disc and its percentage fit";
            }
            // The number of fields shown never drops as the width grows, and at 120 columns all
            // five are shown.
            EXPECT_GE(shown.size(), lastFields) << "a wider line never shows less";
            lastFields = int(shown.size());
        }
        EXPECT_EQ(lastFields, 5);
    }
}

// A damaged language file hides no message: a run into a missing destination
// says so in the built-in English, tells the damage once, apart, and lets no
// control character of the file reach the terminal.
TEST_F(Cli, ADamagedLanguageFileStillTellsWhatWentWrong) {
    writeBay("d1", {{"d1", "LANGUAGE"}});
    test::writeFile(disc("d1") / "a.txt", "a");
    // The intact English.txt of the real program folder, used as the base for the damaged copies.
    const std::string english =
        test::readFile(fs::path(platform::programFolder().toStdString()) / "English.txt");
    std::string withNul = english;
    // Puts a NUL, an ESC colour sequence and a BEL in front of the message. The explicit length of
    // 6 keeps the NUL in the string.
    withNul.insert(english.find("A destination folder"), std::string("\0\x1b[31m\x07", 6));
    std::string garbage;
    // 4000 fixed bytes with values from 0 to 250, the same on every run.
    for (int i = 0; i < 4000; ++i)
        garbage += static_cast<char>((i * 7919 + 13) % 251);
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> damage; // damages the program folder's English.txt
        const char* notice;
    } const cases[] = {
        {"cut short", [&](const fs::path& f) { test::writeFile(f, english.substr(0, 300)); }, "is missing"},
        {"NUL and escapes", [&](const fs::path& f) { test::writeFile(f, withNul); }, "is not text"},
        {"garbage", [&](const fs::path& f) { test::writeFile(f, garbage); }, "damaged"},
        {"too big",
         [&](const fs::path& f) {
             test::writeFile(f, english);
             // Grows the file to 65 << 20 bytes, that is 65 MiB.
             fs::resize_file(f, 65 << 20);
         },
         "could not be read"},
        {"a folder", [&](const fs::path& f) { fs::create_directories(f); }, "could not be read"},
        {"missing", [&](const fs::path&) {}, "could not be read"},
    };
    // A private copy of the program, its libraries and Language.txt, so its English.txt can be
    // damaged without touching the real one.
    const fs::path program = dir / "program";
    fs::create_directories(program);
    for (const char* file : {"velmora-restore", "libFoxSDKU32w.so", "libKQRobots20.so", "Language.txt"})
        fs::copy_file(fs::path(platform::programFolder().toStdString()) / file, program / file);
    // The destination, dir/gone, does not exist. Each run therefore fails with status 1 and a
    // message that must be readable whatever state the language file is in.
    test::writeFile(settings,
                    "[korvoForm]\r\npath1.Text=" + (dir / "gone").string() + "\r\nlanCombo.ItemIndex=2\r\n");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all, because the "a folder" case leaves a directory where the file goes.
        fs::remove_all(program / "English.txt");
        c.damage(program / "English.txt");
        QProcess process;
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.start(test::qpath(program / "velmora-restore"),
                      {QStringLiteral("--settings=") + test::qpath(settings), QStringLiteral("G")});
        ASSERT_TRUE(process.waitForStarted());
        const Result result = finish(process);
        EXPECT_EQ(result.status, 1) << result.err.toStdString();
        EXPECT_TRUE(
            result.err.contains(QStringLiteral("A destination folder of the selected mode does not exist")))
            << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QStringLiteral("the destination folder ") +
                                        test::qpath(dir / "gone") + QStringLiteral(" does not exist")));
        // The language file's problem is mentioned exactly once.
        EXPECT_EQ(result.err.count(QStringLiteral("language file")), 1) << result.err.toStdString();
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(c.notice))) << result.err.toStdString();
        // No NUL, ESC or BEL from the damaged file reaches either output stream.
        for (const QString& output : {result.out, result.err}) {
            for (const QChar control : {QChar(0), QChar(0x1b), QChar(0x07)})
                EXPECT_FALSE(output.contains(control)) << output.toStdString();
        }
        // Puts d1 back into G before the next case.
        bayTool({"insert", "G", "d1"});
    }
}
