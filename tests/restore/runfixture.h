// Restore runs end to end without a screen: a device bay with a desk drive G
// and discs whose trees the tests write, the real drive engine over it, and
// an operator whose answers are scripted.
#pragma once

#include "bay/bay.h"
#include "drive/foxburner.h"
#include "lang/messagetable.h"
#include "report/reportlist.h"
#include "restore/restorerun.h"
#include "restore/splitfiles.h"
#include "robot/robotlibrary.h"
#include "robot/robotsteps.h"
#include "support/tempdir.h"

#include <QStringList>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <vector>

namespace velmora::test {

// The operator of a run, answering from a script. The copy worker's calls
// arrive on its thread; Cancel is "pressed" from there at a chosen moment, and
// the step that pressed it returns only once the run has seen it, as the
// entries bar's step waits for the window.
class ScriptOperator : public restore::RunOperator, public restore::CopyProgress {
public:
    void showMessage(restore::MessageIcon icon, const QString& text) override;
    void showReport() override { ++reportsShown; }
    restore::CopyProgress& progress() override { return *this; }
    bool waitForCopy(std::atomic<std::int32_t>& cancelFlag) override;
    bool promptNextDisc() override;
    void showWait(const QString& text) override;
    void closeWait() override {}
    bool waitForRobot(const QString& text, robot::RobotWorker& worker) override;

    void totalsKnown(std::int64_t totalFiles, std::int64_t totalSize) override;
    void stepFiles() override;
    void setPercent(int percent) override;
    void bytesCopied(std::int64_t bytes) override;
    void setStatus(const QString& text) override;
    void finished() override;

    // Forgets what the operator saw (the script stays).
    void reset();

    // Script.
    std::deque<std::function<bool()>> prompts; // answers of the disc change prompt; none left: stop
    int cancelAtStep = -1;                     // Cancel when the entries bar reaches this step of a disc
    bool cancelInFile = false;                 // Cancel once a file's copy is part-way
    bool cancelAtJoin = false;                 // Cancel when a join begins (the status line changes)
    // Runs on the worker after every chunk of a file, with the disc's bytes copied so far.
    std::function<void(std::int64_t bytes)> onBytes;
    // Runs on the worker when the status line changes, with its text.
    std::function<void(const QString& text)> onStatus;
    int closeDuringMovement = -1; // the program closes during this movement (1-based)

    // What the operator saw.
    QStringList messages;
    int reportsShown = 0;
    int promptsShown = 0;
    int copyWindows = 0;
    QStringList waitTexts;
    QStringList robotTexts;         // the wait window's text of every robot movement
    QList<std::int32_t> robotCodes; // and its result code
    QStringList statuses;
    std::int64_t fBarMaximum = -1; // of the last disc
    std::int64_t fBarSteps = 0;    // of the last disc
    std::vector<int> percents;     // of the last disc

private:
    void pressCancel(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool cancelPressed_ = false;
    bool cancelSeen_ = false;
};

// The report line of an entry that could not be restored, with its reason.
inline QString copyError(const std::filesystem::path& source, const QString& reason) {
    return QStringLiteral("Copy Error: ") + qpath(source) + QStringLiteral(" (") + reason + u')';
}

class RunFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // A disc's file tree: dataFolder()/discs/<id>.
    static std::filesystem::path disc(const std::string& id);
    struct Disc {
        Disc(std::string id, std::string label, int medium = 6 /* a DVD */, std::int64_t size = 4700000000,
             bool queryFails = false, std::filesystem::path folder = {})
            : id(std::move(id)), label(std::move(label)), medium(medium), size(size), queryFails(queryFails),
              folder(std::move(folder)) {}
        std::string id;
        std::string label;
        int medium;
        std::int64_t size;
        bool queryFails;
        std::filesystem::path folder; // the disc's tree; disc(id) when empty
    };
    // The bay: drive G ("G: Desk Drive") holding disc inDrive (none when
    // empty), and these discs; every disc's folder is created.
    void writeBay(const std::string& inDrive, const std::vector<Disc>& discs);
    // The bay of a robot run: robot 1001 serving drive E (position 0), discs
    // d1 ... d<count> labelled DISC1 ... (each a folder with the file
    // file<n>.txt holding "disc <n>"), the input stack, the disc in E and the
    // robot's script as given.
    // drives: the robot's drives ("E", or "E F" for two); label: one label for
    // every disc instead of DISC1 ...
    void writeRobotBay(const std::string& input, const std::string& inDrive = "",
                       const std::string& script = "", int count = 5, const std::string& drives = "E",
                       const std::string& label = "");
    // Every movement of robot 1001 takes this long from now on.
    static void setRobotDelay(int ms);
    // Robot 1001 and the disc in drive E as the bay holds them now.
    static bay::Robot robotState();
    static std::string discInDrive();
    // velmora-bay with these arguments; the test fails when it does.
    void bayTool(const std::vector<std::string>& args);
    // A prompt answer that puts this disc into drive G (closing the tray) and goes on.
    std::function<bool()> insert(const std::string& id);

    // A run with these options over drive G (position 0 of the source list).
    restore::RunOutcome run(const restore::RunOptions& options);
    restore::RunOptions options(const std::filesystem::path& destination) const;
    // The lines of the n-th disc block (0-based) of the report.
    QStringList block(int n) const;

    TempDir dir;
    std::filesystem::path dest = dir / "restore";
    drive::TFoxBurnerSDK fox;
    report::ReportList report;
    lang::MessageTable messages;
    restore::RunCounters counters;
    restore::SplitRegistry splits;
    ScriptOperator ui;
    robot::RobotLibrary robots;
    // The robot's steps for a robot drive E at position 0 (see the robot tests).
    robot::RobotRunSteps robot{robots, 'E', ui, report, [this] { return drive::getMediaInfo(fox, 0); }};
    QDateTime now = QDateTime(QDate(2014, 3, 5), QTime(14, 5, 0));
    std::filesystem::path reportFile;
};

} // namespace velmora::test
