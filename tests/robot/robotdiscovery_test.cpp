// Robot discovery against what lies in the folder the robot library is loaded
// from: no library file (no robot, silently), a file that is no library, a
// library without the robot functions, and the robot library itself.
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "robot/robotdiscovery.h"
#include "robot/robotlibrary.h"
#include "support/baytext.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

using namespace velmora;

namespace {

namespace fs = std::filesystem;

// A bay without real drives, with drives E and F and robot 1001 holding both; every test here
// writes it, so a library that loads has exactly one robot to find.
const char* const oneRobot = "[bay]\nrealDrives = no\n[drive E]\n[drive F]\n[robot 1001]\ndrives = E F\n";

fs::path inProgramFolder(const char* file) {
    return fs::path(platform::programFolder().toStdString()) / file;
}

struct Discovery {
    bool found = false;
    QStringList ids;
    QStringList drives;
    QStringList report;
};

// Runs discovery for robot 1001 over the test data folder, filling the id and drive lists side by
// side and keeping each report line the callback is given.
Discovery discover(robot::RobotLibrary& robots) {
    Discovery d;
    d.found = robot::discoverRobots(robots, QString::fromStdString(test::dataFolder().string()), 1001,
                                    {d.ids, d.drives}, [&](const QString& line) { d.report.append(line); });
    return d;
}

} // namespace

TEST(RobotDiscovery, NoLibraryFileMeansNoRobotAndNoReportLine) {
    test::writeBay(oneRobot);
    test::TempDir folder;
    robot::RobotLibrary robots;
    robots.setLibraryFolder(test::qpath(folder.path()));
    const Discovery d = discover(robots);
    EXPECT_FALSE(d.found);
    EXPECT_TRUE(d.report.isEmpty());
    EXPECT_TRUE(d.ids.isEmpty());
    EXPECT_FALSE(robots.isLoaded());
    EXPECT_TRUE(robots.libraryError().isEmpty());
    // With nothing loaded, Init answers NoLibrary.
    EXPECT_EQ(robots.KQ_Robots_Init(0), robot::NoLibrary);
}

TEST(RobotDiscovery, UnusableLibraryFileIsReportedWithTheLoadersText) {
    test::writeBay(oneRobot);
    struct Case {
        const char* name;
        const char* copyOf; // a file of the program folder, or null for content
        const char* content;
        const char* reason; // part of the loader's text
    };
    // The first case fails at loading, and the loader's text names the file; the second copies a
    // real shared library that loads but has no KQ_Robots_ functions, so the text names those.
    const Case cases[] = {
        {"a file that is no library", nullptr, "this is no shared library", "libKQRobots20.so"},
        {"a library without the robot functions", "libVelmoraProbe.so", nullptr, "KQ_Robots_"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir folder;
        const fs::path file = folder / "libKQRobots20.so";
        if (c.copyOf)
            fs::copy_file(inProgramFolder(c.copyOf), file);
        else
            test::writeFile(file, c.content);

        robot::RobotLibrary robots;
        robots.setLibraryFolder(test::qpath(folder.path()));
        const Discovery d = discover(robots);
        EXPECT_FALSE(d.found);
        EXPECT_TRUE(d.ids.isEmpty());
        const QString error = robots.libraryError();
        EXPECT_TRUE(error.contains(QString::fromLatin1(c.reason))) << error.toStdString();
        // Exactly one report line: the library error framed by the asterisk markers, and nothing
        // else.
        EXPECT_EQ(d.report,
                  QStringList{QStringLiteral("****KQRobots20.DLL Error:") + error + QStringLiteral("****")});
        EXPECT_FALSE(robots.isLoaded());
        EXPECT_EQ(robots.KQ_Robots_Init(0), robot::NoLibrary);
        robots.KQ_Robots_Close();
    }
    // The text is the loader's own, word for word.
    test::TempDir folder;
    test::writeFile(folder / "libKQRobots20.so", "this is no shared library");
    platform::DynamicLibrary loader;
    // The loader is given the name KQRobots20.DLL and finds libKQRobots20.so in the folder;
    // missing() stays false because the file exists and only fails to load.
    EXPECT_FALSE(loader.load(QStringLiteral("KQRobots20.DLL"), test::qpath(folder.path())));
    EXPECT_FALSE(loader.missing());
    robot::RobotLibrary robots;
    robots.setLibraryFolder(test::qpath(folder.path()));
    // No discovery runs here: setting the folder alone leaves libraryError holding the loader's
    // text unchanged.
    EXPECT_EQ(robots.libraryError(), loader.errorString());
}

TEST(RobotDiscovery, TheRobotLibraryFromAnotherFolderFindsTheRobotDrives) {
    test::writeBay(oneRobot);
    test::TempDir folder;
    fs::copy_file(inProgramFolder("libKQRobots20.so"), folder / "libKQRobots20.so");
    robot::RobotLibrary robots;
    robots.setLibraryFolder(test::qpath(folder.path()));
    const Discovery d = discover(robots);
    EXPECT_TRUE(d.found);
    EXPECT_TRUE(d.report.isEmpty());
    // The id is repeated once per drive, so ids and drives pair up index by index: 1001 with E,
    // then 1001 with F.
    EXPECT_EQ(d.ids, (QStringList{QStringLiteral("1001"), QStringLiteral("1001")}));
    EXPECT_EQ(d.drives, (QStringList{QStringLiteral("E"), QStringLiteral("F")}));
    EXPECT_TRUE(robots.libraryError().isEmpty());
    robots.KQ_Robots_Close();
}
