// Robot runs end to end against the virtual autoloader: the robot loads, unloads
// and rejects the discs of drive E while the operator's answers are scripted.
// Every result code of every movement is scripted in the bay.
#include "restore/runfixture.h"

#include "bay/bay.h"
#include "support/baytext.h"

#include <QRegularExpression>
#include <fstream>
#include <sstream>

using namespace velmora;
using restore::RunEnd;

namespace fs = std::filesystem;

namespace {

// The texts the wait window shows for each movement of drive E; the tests compare sequences of
// these to see which movements ran.
const QString load = QStringLiteral("Load Drive E ......");
const QString unload = QStringLiteral("Unload Drive E ......");
const QString reject = QStringLiteral("Reject Drive E ......");

class RobotRun : public test::RunFixture {
protected:
    // The robot library writes its call log into a HALDOR folder next to the test data folder.
    static fs::path logFolder() { return test::dataFolder().parent_path() / "HALDOR"; }

    // A robot run on drive E with automatic loading, in mode 1 unless a test asks for another,
    // such as the index mode 3 used below.
    restore::RunOptions robotOptions(int mode = 1) const {
        restore::RunOptions o = options(dest);
        o.mode = mode;
        o.autoLoad = true;
        o.robotFlag = 1;
        o.robotDrive = 'E';
        return o;
    }

    // The robot library's movement calls, in order, from its log.
    static std::vector<std::string> movements() {
        // Each file in the log folder is read line by line; only LoadDrive and UnloadDrive calls
        // are kept, cut to start at their name, so other calls never appear.
        std::vector<std::string> calls;
        for (const auto& entry : fs::directory_iterator(logFolder())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                for (const char* call : {"LoadDrive", "UnloadDrive"})
                    if (line.find(std::string("KQ_Robots_") + call + "(") != std::string::npos)
                        calls.push_back(line.substr(line.find("KQ_Robots_")));
        }
        return calls;
    }

    static std::vector<std::string> ids(std::initializer_list<const char*> list) {
        return {list.begin(), list.end()};
    }
};

} // namespace

TEST_F(RobotRun, AWholeStackIsRestoredUnattended) {
    // Five discs in the input stack and an empty drive.
    writeRobotBay("d1 d2 d3 d4 d5");
    const restore::RunOutcome outcome = run(robotOptions());

    EXPECT_EQ(outcome.end, RunEnd::RobotEnded);
    EXPECT_EQ(outcome.discsRestored, 5);
    EXPECT_TRUE(outcome.clean());
    for (int n = 1; n <= 5; ++n) {
        const std::string name = std::to_string(n);
        EXPECT_EQ(test::readFile(dest / ("DISC" + name) / ("file" + name + ".txt")), "disc " + name);
        EXPECT_TRUE(
            block(n - 1).contains(QStringLiteral("Volume Label: DISC") + QString::fromStdString(name)));
    }
    EXPECT_TRUE(block(5).isEmpty()) << "five blocks";
    const bay::Robot robot = robotState();
    EXPECT_EQ(robot.output, ids({"d1", "d2", "d3", "d4", "d5"}));
    EXPECT_TRUE(robot.input.empty());
    EXPECT_TRUE(robot.reject.empty());
    EXPECT_EQ(discInDrive(), "");

    // Load at Start, then unload and load after each disc; the last load finds
    // the stack empty, which is told, reported and offered to the operator.
    QStringList expected{load};
    // One load at Start, plus an unload and a load per disc: 1 + 5 × 2 = 11 texts, the eleventh
    // being the load that finds the stack empty.
    for (int n = 0; n < 5; ++n)
        expected << unload << load;
    EXPECT_EQ(ui.robotTexts, expected);
    EXPECT_EQ(ui.robotCodes.last(), KQ_ERR_INPUT_EMPTY);
    EXPECT_EQ(ui.messages,
              QStringList{QStringLiteral("information: Failed to obtain a disc at the source location!")});
    // The final load's code 423 is the input-empty code that robotCodes ends with, and it is the
    // last line of the report.
    EXPECT_EQ(report.lines().last(), QStringLiteral("Drive load Error! Code: 423"));
    EXPECT_EQ(ui.promptsShown, 1);
    EXPECT_EQ(ui.reportsShown, 1);
    // The first two logged calls are the Start load and the unload after disc 1, each returning 0.
    EXPECT_EQ(movements().front(), "KQ_Robots_LoadDrive(E, 0, 1, 0) = 0");
    EXPECT_EQ(movements().at(1), "KQ_Robots_UnloadDrive(E, 0, 2, 0) = 0");
}

TEST_F(RobotRun, ADiscAlreadyInTheDriveIsRestoredWithoutALoad) {
    // The second argument puts d1 into the drive before the run, leaving only d2 in the stack.
    writeRobotBay("d2", "d1");
    run(robotOptions());
    EXPECT_EQ(ui.robotTexts.value(0), unload) << "no load and no wait window before the first disc";
    EXPECT_EQ(robotState().output, ids({"d1", "d2"}));
}

// The first load of a run, by its result code.
TEST_F(RobotRun, TheFirstLoadReactsToEveryResultCode) {
    const QString noDisc = QStringLiteral("Failed to obtain a disc at the source location!");
    struct Case {
        const char* script;
        QStringList messages;
        QStringList robotLines; // the run's report lines about the robot
        int prompts;
        int reports;
        int discs;
        RunEnd end;
    } cases[] = {
        // 400 is success: the disc is restored; the next load finds the stack empty.
        {"load:400",
         {QStringLiteral("information: ") + noDisc},
         {QStringLiteral("Drive load Error! Code: 423")},
         1,
         1,
         1,
         RunEnd::RobotEnded},
        // The operator cancels the prompt: the report is shown, with no line about the load.
        {"load:423", {QStringLiteral("error: ") + noDisc}, {}, 1, 1, 0, RunEnd::RobotFailed},
        {"load:427",
         {QStringLiteral("error: No disc has been loaded to the target drive!")},
         {},
         0,
         0,
         0,
         RunEnd::RobotFailed},
        {"load:5",
         {QStringLiteral("error: Drive Load Error!Code:5")},
         {QStringLiteral("Drive Load Error!")},
         0,
         0,
         0,
         RunEnd::RobotFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The fixture's report grows across cases, so each case counts only the lines added after
        // this point.
        const qsizetype before = report.size();
        ui.reset();
        // No prompt answers are scripted, so any prompt the run shows is cancelled.
        writeRobotBay("d1", "", c.script);
        const restore::RunOutcome outcome = run(robotOptions());
        EXPECT_EQ(ui.messages, c.messages);
        // Only this run's lines beginning with "Drive " are compared, which picks out the robot
        // lines from the rest of the report.
        EXPECT_EQ(report.lines().mid(before).filter(QRegularExpression(QStringLiteral("^Drive "))),
                  c.robotLines);
        EXPECT_EQ(ui.promptsShown, c.prompts);
        EXPECT_EQ(ui.reportsShown, c.reports);
        EXPECT_EQ(outcome.discsRestored, c.discs);
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(ui.robotTexts.value(0), load);
        if (c.discs == 0) {
            // The report grows by the robot lines alone: zero lines for load:423, one for load:5.
            EXPECT_EQ(report.size(), before + c.robotLines.size()) << "no disc block";
        }
    }
}

TEST_F(RobotRun, AnEmptyStackAtStartWaitsForADiscByHand) {
    // Stack and drive are both empty, so the Start load fails and the prompt is shown; its answer
    // puts d3 into drive E by hand and goes on.
    writeRobotBay("", "");
    ui.prompts.push_back([this] {
        bayTool({"insert", "E", "d3"});
        return true;
    });
    const restore::RunOutcome outcome = run(robotOptions());
    // The Start check began again with the medium query and found the disc.
    EXPECT_EQ(outcome.discsRestored, 1);
    EXPECT_EQ(ui.robotTexts.mid(0, 2), (QStringList{load, unload}));
    EXPECT_EQ(test::readFile(dest / "DISC3" / "file3.txt"), "disc 3");
}

TEST_F(RobotRun, AFailedUnloadEndsTheRunWithoutLoading) {
    // Stack d1 d2, and the scripted unload after d1 returns 5.
    writeRobotBay("d1 d2", "", "unload:5");
    const restore::RunOutcome outcome = run(robotOptions());
    EXPECT_EQ(outcome.end, RunEnd::RobotFailed);
    EXPECT_FALSE(outcome.clean());
    EXPECT_EQ(ui.robotTexts, (QStringList{load, unload}));
    EXPECT_EQ(ui.messages, QStringList{QStringLiteral("error: Drive unLoad Error! Code:5")});
    EXPECT_EQ(report.lines().last(), QStringLiteral("Drive unload Error! Code: 5"));
    EXPECT_EQ(ui.reportsShown, 1);
    EXPECT_EQ(movements().size(), 2u) << "no load after the failed unload";
    EXPECT_EQ(discInDrive(), "d1");
}

// The load after a finished disc, by its result code.
TEST_F(RobotRun, TheNextLoadReactsToEveryResultCode) {
    struct Case {
        const char* script;
        QString message;
        int prompts;
        int reports;
        RunEnd end;
    } cases[] = {
        {"load:0 load:423", QStringLiteral("information: Failed to obtain a disc at the source location!"), 1,
         1, RunEnd::RobotEnded},
        {"load:0 load:427", QStringLiteral("error: No disc has been loaded to the target drive!"), 1, 1,
         RunEnd::RobotFailed},
        {"load:0 load:9", QStringLiteral("error: Drive Load Error!Code:9"), 0, 0, RunEnd::RobotFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        ui.reset();
        // With two discs, the first scripted load brings d1 and returns 0, and the second, after
        // d1, returns the case's code while d2 is still in the stack.
        writeRobotBay("d1 d2", "", c.script);
        const restore::RunOutcome outcome = run(robotOptions());
        // The code is the text after the last colon: "load:0 load:9" gives "9".
        const QString code = QString::fromLatin1(c.script).section(u':', -1);
        EXPECT_EQ(ui.messages, QStringList{c.message});
        EXPECT_EQ(report.lines().last(), QStringLiteral("Drive load Error! Code: ") + code);
        EXPECT_EQ(ui.promptsShown, c.prompts);
        EXPECT_EQ(ui.reportsShown, c.reports);
        EXPECT_EQ(outcome.discsRestored, 1);
        EXPECT_EQ(outcome.end, c.end);
        EXPECT_EQ(robotState().input, ids({"d2"})) << "a failed load moves nothing";
    }
}

TEST_F(RobotRun, ADiscInsertedByHandWhenTheStackRanOutIsRestoredAsItIs) {
    // One disc in the stack and none in the drive; the first prompt, when the stack runs out after
    // d1, inserts d4, and the second, after d4, has no scripted answer.
    writeRobotBay("d1", "");
    ui.prompts.push_back([this] {
        bayTool({"insert", "E", "d4"});
        return true;
    });
    const restore::RunOutcome outcome = run(robotOptions());
    EXPECT_EQ(outcome.discsRestored, 2);
    EXPECT_EQ(test::readFile(dest / "DISC4" / "file4.txt"), "disc 4");
    // No load onto the disc given by hand: after it, the robot unloads it and
    // finds the stack empty again.
    EXPECT_EQ(ui.robotTexts, (QStringList{load, unload, load, unload, load}));
    EXPECT_EQ(robotState().output, ids({"d1", "d4"}));
    // Two prompts: one answered with d4, and one after d4 that ends the run.
    EXPECT_EQ(ui.promptsShown, 2);
}

TEST_F(RobotRun, CancelledAndIndexlessDiscsAreRejected) {
    writeRobotBay("d1 d2");
    // Cancelling at step 1 stops the run during d1, which then goes to the reject bin instead of
    // the output.
    ui.cancelAtStep = 1;
    restore::RunOutcome outcome = run(robotOptions());
    EXPECT_EQ(outcome.end, RunEnd::Cancelled);
    EXPECT_EQ(ui.robotTexts, (QStringList{load, unload}));
    EXPECT_EQ(robotState().reject, ids({"d1"}));
    EXPECT_TRUE(robotState().output.empty());
    EXPECT_EQ(ui.reportsShown, 1);
    EXPECT_TRUE(report.lines().contains(QStringLiteral("Error: User Canceled.")));

    // Index mode: d2 holds no index database.
    ui.reset();
    // The bay is not written again, so the second run starts with d2 in the stack and d1 already
    // rejected.
    ui.cancelAtStep = -1;
    restore::RunOptions o = robotOptions(3);
    // An index-mode path pointed at the destination; d2 carries no index database, so the run ends
    // with NoIndexFile and rejects d2.
    o.paths.at(4) = test::qpath(dest);
    outcome = run(o);
    EXPECT_EQ(outcome.end, RunEnd::NoIndexFile);
    EXPECT_EQ(ui.robotTexts, (QStringList{load, reject}));
    EXPECT_EQ(robotState().reject, ids({"d1", "d2"}));
    EXPECT_EQ(ui.reportsShown, 1);
    EXPECT_EQ(discInDrive(), "");
}

TEST_F(RobotRun, ARejectThatFailsIsReported) {
    writeRobotBay("d1", "", "reject:5");
    // The cancel makes the run reject d1, and the scripted reject returns 5.
    ui.cancelAtStep = 1;
    run(robotOptions());
    EXPECT_EQ(report.lines().last(), QStringLiteral("Drive reject Error! Code: 5"));
    EXPECT_EQ(discInDrive(), "d1") << "the disc is still in the drive, and the report says so";
}

TEST_F(RobotRun, NoMovementFollowsOnceTheProgramCloses) {
    writeRobotBay("d1 d2");
    ui.closeDuringMovement = 2; // the unload after the first disc
    const restore::RunOutcome outcome = run(robotOptions());
    EXPECT_EQ(outcome.discsRestored, 1);
    EXPECT_EQ(ui.robotTexts, (QStringList{load, unload}));
    EXPECT_EQ(ui.reportsShown, 0);
    // The load of d2 never ran, so d2 is still in the input stack.
    EXPECT_EQ(robotState().input, ids({"d2"}));
}
