// Starting the programs as an operator does: asking velmora for its help or
// version on a terminal without a display, and starting all three through
// links, as from <prefix>/bin.
#include "app/commandline.h"
#include "app/singleinstance.h"
#include "platform/paths.h"
#include "support/baytext.h"
#include "support/launch.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <sstream>
#include <vector>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

const std::string versionLine = std::string("velmora ") + VELMORA_VERSION + "\n";

QString program(const char* name) {
    return platform::programFolder() + QString::fromLatin1(name);
}

} // namespace

TEST(CommandLine, HelpAndVersionAreAnsweredAndEverythingElseStartsTheProgram) {
    struct Case {
        std::vector<const char*> args;
        std::optional<int> status;
        const char* output; // the start of what is printed
    } const cases[] = {
        {{"--help"}, 0, "Usage: velmora [--help | --version]\n"},
        {{"-h"}, 0, "Usage: velmora"},
        {{"--version"}, 0, versionLine.c_str()},
        {{"-v"}, 0, versionLine.c_str()},
        {{"-platform", "offscreen", "--version"}, 0, versionLine.c_str()},
        {{"--version", "--help"}, 0, versionLine.c_str()},
        {{}, std::nullopt, ""},
        {{"-style", "Fusion"}, std::nullopt, ""},
        {{"--", "--help"}, std::nullopt, ""},
        {{"--helpme"}, std::nullopt, ""},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv{"velmora"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        std::string joined;
        for (const char* a : c.args)
            joined += std::string(a) + " ";
        SCOPED_TRACE(joined);
        std::ostringstream out;
        EXPECT_EQ(app::answerCommandLine(int(argv.size()), argv.data(), out), c.status);
        EXPECT_TRUE(out.str().starts_with(c.output)) << out.str();
        if (!c.status) {
            EXPECT_EQ(out.str(), "");
        }
    }
}

TEST(Launch, HelpAndVersionAnswerOnTheTerminalWithoutADisplay) {
    const test::Finished help =
        test::runProgram(program("velmora"), {QStringLiteral("--help")}, test::withoutDisplay());
    EXPECT_EQ(help.status, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.startsWith(QStringLiteral("Usage: velmora"))) << help.out.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("velmora-restore --help")));
    EXPECT_EQ(help.err, QString());

    const test::Finished version =
        test::runProgram(program("velmora"), {QStringLiteral("--version")}, test::withoutDisplay());
    EXPECT_EQ(version.status, 0) << version.err.toStdString();
    EXPECT_EQ(version.out.toStdString(), versionLine);
    EXPECT_EQ(version.err, QString());
}

TEST(Launch, VersionIsAnsweredWhileTheProgramRuns) {
    // A running program would otherwise be asked to come to the front and the
    // second start would end without a word.
    test::writeBay("[bay]\nrealDrives = no\n[drive E]\ndisc = d\n[disc d]\nfolder = discs/d\n", {"d"});
    QProcess first;
    QString errors;
    ASSERT_FALSE(test::startShowingDrives(first, program("velmora"), &errors).isEmpty())
        << errors.toStdString();
    ASSERT_TRUE(
        app::SingleInstance(app::SingleInstance::keyFor(QStringLiteral("velmora"), platform::appDataFolder()))
            .activateRunning());

    const test::Finished version =
        test::runProgram(program("velmora"), {QStringLiteral("--version")}, test::withoutDisplay());
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out.toStdString(), versionLine);
    EXPECT_EQ(first.state(), QProcess::Running);
    test::endProgram(first);
}

TEST(Launch, ProgramsStartedThroughLinksFindTheirProgramFolder) {
    // Links in a folder of their own, as the package puts them into /usr/bin.
    test::TempDir bin;
    for (const char* name : {"velmora", "velmora-restore", "velmora-bay"})
        fs::create_symlink(program(name).toStdString(), bin / name);
    const auto linked = [&](const char* name) { return test::qpath(bin / name); };

    // The demo's index database comes from the program folder.
    const test::Finished demo =
        test::runProgram(linked("velmora-bay"), {QStringLiteral("demo"), QStringLiteral("--force"),
                                                 test::qpath(test::dataFolder())});
    ASSERT_EQ(demo.status, 0) << demo.err.toStdString();
    EXPECT_TRUE(fs::is_regular_file(test::dataFolder() / "discs" / "dvd1" / "backup.mdkb"));

    // The drive engine library comes from the program folder; asked for a drive
    // that is not there, the command names the drives it found.
    const test::Finished restore = test::runProgram(linked("velmora-restore"), {QStringLiteral("Q")});
    EXPECT_EQ(restore.status, 2);
    EXPECT_TRUE(restore.err.contains(QStringLiteral("the drives are: ")) &&
                restore.err.contains(QStringLiteral("G: Virtual DVD-ROM")))
        << restore.err.toStdString();

    // And the program shows its main window with the bay's drives.
    QProcess velmora;
    QString errors;
    const QStringList drives = test::startShowingDrives(velmora, linked("velmora"), &errors);
    test::endProgram(velmora);
    for (const char* drive : {"E: Robot DVD-RW 1", "F: Robot BD-RE 2", "G: Virtual DVD-ROM"})
        EXPECT_TRUE(drives.contains(QString::fromLatin1(drive)))
            << drives.join(u',').toStdString() << errors.toStdString();
}
