// Robot movements through the real windows on the offscreen platform: the wait
// window while a worker's library call runs, a robot run started from the
// main window, and closing the program while the robot moves a disc.
#include "app/korvoUnit.h"
#include "app/runwindows.h"
#include "bay/bay.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "robot/robotSetUnit.h"
#include "robot/robotworkers.h"
#include "support/appfixture.h"
#include "support/baytext.h"
#include "support/privatebus.h"
#include "support/tempdir.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <fstream>
#include <thread>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

const char* const robotBay = R"([bay]
realDrives = no

[drive E]
name = Robot Drive 1
[drive F]
name = Robot Drive 2

[disc r1]
label = FIRST
medium = 7
size = 25025314816
folder = discs/r1

[disc r2]
label = SECOND
medium = 7
size = 25025314816
folder = discs/r2

[robot 1001]
drives = E F
input = r1 r2
delay = 200
)";

class RobotWindow : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        test::writeBay(robotBay, {"r1", "r2"});
        std::error_code ec;
        fs::remove_all(logFolder(), ec);
        fs::remove(heldFile(), ec);
        start();
        korvoForm->deviceCombo->setCurrentIndex(
            korvoForm->deviceCombo->findText(QStringLiteral("E: Robot Drive 1")));
        korvoForm->deviceComboChange();
        korvoForm->path1->setText(test::qpath(dest.path()));
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove(heldFile(), ec);
        AppFixture::TearDown();
    }

    static fs::path logFolder() { return test::dataFolder().parent_path() / "HALDOR"; }
    static fs::path heldFile() { return bay::holdFile(test::dataFolder() / "bay.ini"); }

    // Adds a script to robot 1001.
    static void script(const std::string& entries) {
        std::string text = robotBay;
        text += "script = " + entries + "\n";
        test::writeFile(test::dataFolder() / "bay.ini", text);
    }

    // Waits (processing events) until the held call has begun.
    static bool waitForHeldCall() {
        QElapsedTimer clock;
        clock.start();
        while (!fs::exists(heldFile()) && clock.elapsed() < 10000)
            QTest::qWait(10);
        return fs::exists(heldFile());
    }

    // The robot library's log, call by call.
    static std::vector<std::string> logCalls() {
        std::vector<std::string> calls;
        for (const auto& entry : fs::directory_iterator(logFolder())) {
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);)
                if (line.find("KQ_Robots_") != std::string::npos)
                    calls.push_back(line.substr(line.find("KQ_Robots_")));
        }
        return calls;
    }

    test::TempDir dest;
};

// Runs a function whenever a window is shown.
class ShowWatcher : public QObject {
public:
    ShowWatcher(QWidget* window, std::function<void()> onShow) : window_(window), onShow_(std::move(onShow)) {
        window_->installEventFilter(this);
    }
    ~ShowWatcher() override { window_->removeEventFilter(this); }

protected:
    bool eventFilter(QObject* object, QEvent* event) override {
        if (object == window_ && event->type() == QEvent::Show)
            onShow_();
        return false;
    }

private:
    QWidget* window_;
    std::function<void()> onShow_;
};

// A movement that returns at once, before the wait window can be drawn.
class InstantWorker : public robot::RobotWorker {
public:
    using RobotWorker::RobotWorker;
    Movement movement() const override { return Movement::Unload; }

protected:
    std::int32_t execute(robot::RobotLibrary&, char) override { return KQ_OK_NOTHING_TO_DO; }
};

} // namespace

TEST_F(RobotWindow, TheWaitWindowShowsItsTextAndClosesWhenTheCallReturns) {
    app::RunWindows windows(*korvoForm);

    // A call that returns within a millisecond still ends the wait, with its code.
    for (int i = 0; i < 20; ++i) {
        InstantWorker worker(korvoForm->robots, 'E');
        EXPECT_TRUE(windows.waitForRobot(QStringLiteral("Unload Drive E ......"), worker));
        EXPECT_EQ(robotSetForm->tag, KQ_OK_NOTHING_TO_DO);
        EXPECT_FALSE(robotSetForm->isVisible());
    }

    // A call that lasts until released: the window is shown with its text and
    // its busy ring turning, and closes by itself, without any input, once
    // the call returns.
    script("load:hold");
    QString shownText;
    bool modal = false;
    int turns = 0;
    std::thread release;
    QTimer::singleShot(0, [&] {
        ASSERT_TRUE(waitForHeldCall());
        shownText = robotSetForm->setLabel->text();
        modal = QApplication::activeModalWidget() == robotSetForm;
        const int before = robotSetForm->AdvCircularProgress1->position();
        QTest::qWait(350);
        turns = (robotSetForm->AdvCircularProgress1->position() - before + TcircularProgress::dots) %
                TcircularProgress::dots;
        QTest::keyClick(robotSetForm, Qt::Key_Escape); // the operator cannot close it
        release = std::thread([] { fs::remove(heldFile()); });
    });
    robot::TloadDrive load(korvoForm->robots, 'E');
    EXPECT_TRUE(windows.waitForRobot(QStringLiteral("Load Drive E ......"), load));
    release.join();
    EXPECT_EQ(shownText, QStringLiteral("Load Drive E ......"));
    EXPECT_TRUE(modal);
    EXPECT_GE(turns, 2) << "the ring moves on every 100 ms";
    EXPECT_EQ(robotSetForm->tag, KQ_OK);
    EXPECT_FALSE(robotSetForm->isVisible());
    EXPECT_FALSE(robotSetForm->busyTimer->isActive());
}

TEST_F(RobotWindow, StartOnARobotDriveRestoresTheWholeStack) {
    ASSERT_TRUE(korvoForm->autoLoad->isChecked());
    // The desktop's notification service, on a bus of the test's own.
    test::PrivateBus bus;
    test::TempDir notices;
    const bool notifying =
        bus.start() && bus.startStandIn(test::notificationService, test::notificationStandIn, notices.path());
    if (notifying)
        korvoForm->notifier = ui::DesktopNotifier(bus.connect());
    QStringList waitTexts;
    int copyWindows = 0;
    int prompts = 0;
    QStringList shownReport;
    // Every showing of the wait window, with its text.
    QStringList discTexts;
    ShowWatcher shows(robotSetForm, [&] {
        waitTexts << robotSetForm->setLabel->text();
        discTexts << (robotSetForm->discLabel->isHidden() ? QString() : robotSetForm->discLabel->text());
    });
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == copyForm) {
            ++copyWindows;
        } else if (modal == goOnForm) {
            ++prompts;
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        } else if (modal == reportForm) {
            shownReport = reportForm->memoLines();
            reportForm->reject();
        }
    });
    EXPECT_GE(copyWindows, 1);
    EXPECT_EQ(prompts, 1) << "the input stack ran out";
    EXPECT_EQ(messages, QStringList{QStringLiteral("Failed to obtain a disc at the source location!")});
    EXPECT_EQ(shownReport.filter(QStringLiteral("Success Discs: ")).size(), 2);
    EXPECT_EQ(shownReport.last(), QStringLiteral("Drive load Error! Code: 423"));
    // "Files Counting..." before each copy; the robot's movements around them.
    // The robot's movements around the copies, each under the wait window; the
    // same window says "Files Counting..." as each copy starts.
    const QString loadText = QStringLiteral("Load Drive E ......");
    const QString unloadText = QStringLiteral("Unload Drive E ......");
    EXPECT_EQ(waitTexts, (QStringList{loadText, QStringLiteral("Files Counting..."), unloadText, loadText,
                                      QStringLiteral("Files Counting..."), unloadText, loadText}));
    // Below it, which disc moves and where.
    EXPECT_EQ(discTexts, (QStringList{QStringLiteral("Loading disc 1 into drive E"), QString(),
                                      QStringLiteral("Taking disc 1 out of drive E to the output bin"),
                                      QStringLiteral("Loading disc 2 into drive E"), QString(),
                                      QStringLiteral("Taking disc 2 out of drive E to the output bin"),
                                      QStringLiteral("Loading disc 3 into drive E")}));
    EXPECT_EQ(test::readFile(dest / "SECOND" / "readme.txt"), "disc r2\n");
    bay::Bay b;
    ASSERT_EQ(bay::load(test::dataFolder() / "bay.ini", b), bay::LoadResult::Ok);
    EXPECT_EQ(b.robot(1001)->output, (std::vector<std::string>{"r1", "r2"}));
    // The operator elsewhere heard of the wait for a disc by hand (an empty
    // stack is the batch's end, not a robot failure) and of the run's end.
    if (notifying) {
        EXPECT_EQ(test::receivedNotifications(notices.path(), 2),
                  "Velmora|Insert the next disc|Drive E is waiting for the next disc.|1\n"
                  "Velmora|The restore run has ended|2 discs restored, 0 not restored.|1\n");
    }
}

TEST_F(RobotWindow, AFailedMovementAndTheRunsEndAreNotified) {
    test::PrivateBus bus;
    test::TempDir notices;
    if (!bus.start() ||
        !bus.startStandIn(test::notificationService, test::notificationStandIn, notices.path()))
        GTEST_SKIP() << "no private bus with a notification service here";
    korvoForm->notifier = ui::DesktopNotifier(bus.connect());
    script("unload:77");
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == reportForm)
            reportForm->reject();
    });
    ASSERT_EQ(messages, QStringList{QStringLiteral("Drive unLoad Error! Code:77")});
    EXPECT_EQ(test::receivedNotifications(notices.path(), 2),
              "Velmora|The disc robot stopped|Drive unLoad Error! Code:77|2\n"
              "Velmora|The restore run has ended|1 discs restored, 0 not restored.|2\n");
}

TEST_F(RobotWindow, StopAfterThisDiscEndsTheRunWithTheDiscUnloaded) {
    // A third disc in the stack; the operator asks to stop during the first copy.
    test::writeFile(test::dataFolder() / "discs" / "r3" / "readme.txt", "disc r3\n");
    bay::Bay b;
    ASSERT_EQ(bay::load(test::dataFolder() / "bay.ini", b), bay::LoadResult::Ok);
    b.discs.push_back(bay::Disc{"r3", "THIRD", 7, 25025314816, "discs/r3", false, ""});
    b.robot(1001)->input.push_back("r3");
    ASSERT_TRUE(bay::save(test::dataFolder() / "bay.ini", b));
    int copyWindows = 0;
    bool buttonShown = false;
    QStringList shownReport;
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == copyForm) {
            ++copyWindows;
            buttonShown = copyForm->stopAfterBtn->isVisible();
            QTest::mouseClick(copyForm->stopAfterBtn, Qt::LeftButton);
        } else if (modal == goOnForm) {
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        } else if (modal == reportForm) {
            shownReport = reportForm->memoLines();
            reportForm->reject();
        }
    });
    EXPECT_EQ(copyWindows, 1);
    EXPECT_TRUE(buttonShown) << "a robot run offers the stop";
    EXPECT_EQ(shownReport.filter(QStringLiteral("Success Discs: ")).size(), 1);
    ASSERT_EQ(bay::load(test::dataFolder() / "bay.ini", b), bay::LoadResult::Ok);
    EXPECT_EQ(b.robot(1001)->output, std::vector<std::string>{"r1"}) << "the disc restored is unloaded";
    EXPECT_EQ(b.robot(1001)->input, (std::vector<std::string>{"r2", "r3"})) << "no other disc is loaded";
    EXPECT_EQ(b.drive('E')->disc, "");
}

TEST_F(RobotWindow, ClosingDuringAMovementWaitsForTheCallBeforeTheLibraryCloses) {
    script("load:hold");
    std::thread release;
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal != robotSetForm)
            return;
        ASSERT_TRUE(waitForHeldCall());
        QCoreApplication::exit(0); // what closing the program does to the running windows
        release = std::thread([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            fs::remove(heldFile());
        });
    });
    release.join();
    EXPECT_FALSE(korvoForm->runActive());
    stop();

    const std::vector<std::string> calls = logCalls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls.at(calls.size() - 2), "KQ_Robots_LoadDrive(E, 0, 1, 0) = 0");
    EXPECT_EQ(calls.back(), "KQ_Robots_Close() = 0")
        << "the library closes after the movement, and nothing follows it";
    // Leave the application able to run modal windows again.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}
