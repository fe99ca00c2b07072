// The real windows over the emulated optical drive: the disc change prompt
// watches a drive that takes seconds to spin a disc up, and the window stays
// responsive meanwhile (the preload library is set for this program by the
// test's environment, as for realdrive_tests).
#include "app/korvoUnit.h"
#include "drivesim/emulateddrive.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "robot/robotSetUnit.h"
#include "support/appfixture.h"
#include "support/baytext.h"
#include "support/discimages.h"
#include "support/tempdir.h"

#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

class EmulatedDriveWindow : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        drive = std::make_unique<test::EmulatedDriveNode>(
            fs::path(QCoreApplication::applicationDirPath().toStdString()));
        if (!drive->unavailable().empty())
            GTEST_SKIP() << drive->unavailable();
        node = drive->node();
        test::writeBay("[bay]\nrealDrives = no\n\n[drive H]\nname = Emulated DVD\ndevice = " + node.string() +
                       "\n");
        start();
        korvoForm->deviceCombo->setCurrentIndex(
            korvoForm->deviceCombo->findText(QStringLiteral("H: Emulated DVD")));
        korvoForm->deviceComboChange();
        korvoForm->path1->setText(test::qpath(dest.path()));
    }
    void TearDown() override {
        AppFixture::TearDown();
        drive.reset();
    }
    int drivesim(const std::vector<std::string>& args) { return drive->run(args); }
    // A disc of a few megabytes, so that its medium value (its size in whole
    // megabytes, for a BD) tells the prompt a disc is ready.
    fs::path image(const std::string& name, const std::string& label = {}) {
        test::writeFile(work.path() / ("tree-" + name) / (name + ".txt"), name);
        test::writeFile(work.path() / ("tree-" + name) / "filler.bin", std::string(3 << 20, 'f'));
        const fs::path iso = work.path() / (name + ".iso");
        EXPECT_EQ(test::makeIso(work.path() / ("tree-" + name), iso, test::IsoForm::RockRidgeJoliet,
                                !label.empty()    ? label
                                : name == "first" ? "FIRST"
                                                  : "SECOND"),
                  "");
        return iso;
    }

    test::TempDir work, dest;
    std::unique_ptr<test::EmulatedDriveNode> drive;
    fs::path node;
};

} // namespace

// The next disc spins up for 6 seconds while the prompt waits for it: the
// window's events keep coming (the longest gap between two of them is
// reported), the prompt closes by itself once the disc is ready, and Cancel
// on the next prompt closes it at once.
TEST_F(EmulatedDriveWindow, ThePromptStaysResponsiveWhileTheNextDiscSpinsUp) {
    ASSERT_EQ(drivesim({"insert", node.string(), image("first").string(), "--profile", "bd-rom"}), 0);
    const fs::path second = image("second");
    QElapsedTimer clock;
    qint64 last = -1, longestGap = 0, promptShown = 0, promptClosed = -1;
    QTimer ticks;
    ticks.setInterval(20);
    // Events while the prompt waits for the spinning disc (not what the run
    // does once the disc is there).
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (promptClosed >= 0)
            return;
        if (last >= 0)
            longestGap = std::max(longestGap, now - last);
        last = now;
        if (!goOnForm->isVisible() && promptShown > 0)
            promptClosed = now;
    });
    int prompts = 0;
    qint64 cancelTook = -1;
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == goOnForm && ++prompts == 1) {
            // The operator puts the next disc in; it spins up for 6 s.
            ASSERT_EQ(drivesim({"insert", node.string(), second.string(), "--profile", "bd-rom",
                                "--becoming-ready", "6"}),
                      0);
            clock.start();
            promptShown = 1;
            ticks.start();
        } else if (modal == goOnForm) {
            ticks.stop();
            QElapsedTimer cancel;
            cancel.start();
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
            QTest::qWait(50);
            cancelTook = goOnForm->isVisible() ? -1 : cancel.elapsed();
        } else if (modal == reportForm) {
            reportForm->reject();
        }
    });
    std::printf("disc_prompt_longest_gap_ms: %lld\n", (long long)longestGap);
    EXPECT_EQ(prompts, 2);
    EXPECT_LT(longestGap, 500) << "the window froze while the drive spun the disc up";
    EXPECT_GE(promptClosed, 5000) << "the prompt closed before the disc was ready";
    EXPECT_GE(cancelTook, 0);
    EXPECT_LT(cancelTook, 1000);
    EXPECT_EQ(test::readFile(dest.path() / "FIRST" / "first.txt"), "first");
    EXPECT_EQ(test::readFile(dest.path() / "SECOND" / "second.txt"), "second");
}

// Between the drive's choice (its disc's label shown) and Start, the disc is
// swapped by the drive's button for another of the same capacity and label:
// Start restores the disc now in the drive, not the one seen before.
TEST_F(EmulatedDriveWindow, ADiscSwappedBeforeStartIsTheOneRestored) {
    const fs::path before = image("first", "SET"), after = image("second", "SET");
    ASSERT_EQ(fs::file_size(before), fs::file_size(after));
    ASSERT_EQ(drivesim({"insert", node.string(), before.string(), "--profile", "bd-rom"}), 0);
    korvoForm->deviceComboChange();
    // The label is read (and the disc served) at the choice.
    EXPECT_EQ(korvoForm->fox.volumeLabel(QLatin1Char('H')), QStringLiteral("SET"));
    ASSERT_EQ(drivesim({"eject", node.string()}), 0);
    ASSERT_EQ(drivesim({"insert", node.string(), after.string(), "--profile", "bd-rom"}), 0);
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == goOnForm)
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        else if (modal == reportForm)
            reportForm->reject();
    });
    std::vector<std::string> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dest.path() / "SET", ec))
        files.push_back(e.path().filename().string());
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{"filler.bin", "second.txt"})) << "the disc seen before Start";
}

// Start on a disc that spins up for 30 seconds: the wait window tells what the
// run waits for and on which drive, the window's events keep coming (the
// longest gap between two of them is reported), and Cancel ends the wait
// within a second; the tray then opens (the eject makes the drive's wait give
// way) and the report says the disc was cancelled.
TEST_F(EmulatedDriveWindow, StartStaysResponsiveWhileTheDiscSpinsUpAndCancelEndsTheWait) {
    ASSERT_EQ(drivesim({"insert", node.string(), image("first").string(), "--profile", "bd-rom",
                        "--becoming-ready", "30"}),
              0);
    QElapsedTimer clock;
    clock.start();
    qint64 last = -1, longestGap = 0, cancelTook = -1;
    QString waitText, waitDrive;
    QTimer ticks;
    ticks.setInterval(20);
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        const qint64 now = clock.elapsed();
        if (last >= 0)
            longestGap = std::max(longestGap, now - last);
        last = now;
    });
    ticks.start();
    bool reportShown = false;
    clickAndAnswer(korvoForm->startBtn, [&](QWidget* modal) {
        if (modal == robotSetForm && waitText.isEmpty()) {
            waitText = robotSetForm->setLabel->text();
            waitDrive = robotSetForm->discLabel->text();
            // Three seconds into the spin-up, the operator gives up.
            QTest::qWait(3000);
            ticks.stop();
            ASSERT_TRUE(robotSetForm->cancelBtn->isVisible());
            QElapsedTimer cancel;
            cancel.start();
            QTest::mouseClick(robotSetForm->cancelBtn, Qt::LeftButton);
            while (robotSetForm->isVisible() && cancel.elapsed() < 5000)
                QTest::qWait(10);
            cancelTook = cancel.elapsed();
        } else if (modal == reportForm) {
            reportShown = true;
            reportForm->reject();
        }
    });
    const qint64 runTook = clock.elapsed();
    std::printf("start_spin_up_longest_gap_ms: %lld\nstart_spin_up_cancel_ms: %lld\n", (long long)longestGap,
                (long long)cancelTook);
    EXPECT_EQ(waitText, QStringLiteral("Reading the disc's file system…"));
    EXPECT_EQ(waitDrive, QStringLiteral("H: Emulated DVD"));
    EXPECT_LT(longestGap, 500) << "the window froze while the drive spun the disc up";
    EXPECT_GE(cancelTook, 0);
    EXPECT_LT(cancelTook, 1000) << "Cancel did not end the wait";
    EXPECT_LT(runTook, 15000) << "the run waited out the spin-up";
    EXPECT_TRUE(reportShown);
    EXPECT_TRUE(korvoForm->reportList.lines().contains(QStringLiteral("Error: User Canceled.")));
    std::string state;
    drive->run({"state", node.string()}, &state);
    EXPECT_NE(state.find("tray=open"), std::string::npos) << state;
    EXPECT_FALSE(fs::exists(dest.path() / "FIRST" / "first.txt"));
}
