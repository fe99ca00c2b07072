// Start pressed in the real main window: the run goes through the real
// progress window and disc change prompt on the offscreen platform, with
// discs changed by the bay tool as an operator does by hand.
#include "app/korvoUnit.h"
#include "report/reportUnit.h"
#include "restore/bytestodisplay.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "support/appfixture.h"
#include "support/baytext.h"
#include "support/mounts.h"
#include "support/tempdir.h"
#include "tool/baytool.h"

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <sstream>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

// Builds on the application fixture. Writes the trees of the discs "manual" and "second",
// registers "second" through the bay tool, starts the application, selects the desk drive and sets
// the destination.
class RunWindow : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // A 300000-byte file whose size the first test checks after the copy.
        test::writeFile(test::dataFolder() / "discs" / "manual" / "photos" / "cake.jpg",
                        std::string(300000, 'c'));
        test::writeFile(test::dataFolder() / "discs" / "second" / "letter.txt", "second disc");
        std::ostringstream out, err;
        // The bay tool must return 0; its error output is shown when it does not.
        ASSERT_EQ(bay::runTool({"--data", test::dataFolder().string(), "add-disc", "second",
                                (test::dataFolder() / "discs" / "second").string(), "--label", "SECOND",
                                "--medium", "7", "--size", "25025314816"},
                               out, err),
                  0)
            << err.str();
        start();
        // The operator chooses the desk drive (no robot serves it).
        korvoForm->deviceCombo->setCurrentIndex(
            korvoForm->deviceCombo->findText(QStringLiteral("G: Desk Drive")));
        // The choice is applied by calling deviceComboChange directly after changing the index.
        korvoForm->deviceComboChange();
        korvoForm->path1->setText(test::qpath(dest.path()));
    }

    // Acts on every modal window the run opens, as they come, until the run ends.
    void pressStart(const std::function<void(QWidget*)>& act) { clickAndAnswer(korvoForm->startBtn, act); }

    // Same helper as the run fixture's, but static; it passes the data folder before the given
    // arguments.
    static void bayTool(const std::vector<std::string>& args) {
        std::vector<std::string> all{"--data", test::dataFolder().string()};
        all.insert(all.end(), args.begin(), args.end());
        std::ostringstream out, err;
        ASSERT_EQ(bay::runTool(all, out, err), 0) << err.str();
    }

    test::TempDir dest;
};

} // namespace

// The first disc is copied, the first prompt brings the second disc, and the second prompt is
// cancelled, which ends the run.
TEST_F(RunWindow, RestoresDiscAfterDiscThroughTheRealWindows) {
    int copyWindows = 0;
    int prompts = 0;
    bool startDisabled = false;
    QStringList shownReport;
    pressStart([&](QWidget* modal) {
        if (modal == copyForm) {
            ++copyWindows;
            // Read while the copy window is open, that is, while the run is active.
            startDisabled = !korvoForm->startBtn->isEnabled();
            // Escape does not end the wait: only the worker (or Cancel) does.
            QTest::keyClick(copyForm, Qt::Key_Escape);
        } else if (modal == goOnForm && ++prompts == 1) {
            // The operator puts the next disc in; the prompt closes by itself.
            bayTool({"insert", "G", "second"});
        } else if (modal == goOnForm) {
            // A second prompt is cancelled, so no third disc is asked for.
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        } else if (modal == reportForm) {
            // The report lines are kept before the report window is dismissed.
            shownReport = reportForm->memoLines();
            reportForm->reject();
        }
    });

    // One copy window for each of the two discs.
    EXPECT_EQ(copyWindows, 2) << shownReport.join(u'\n').toStdString();
    EXPECT_EQ(prompts, 2);
    EXPECT_TRUE(startDisabled) << "Start is refused while a run is active";
    EXPECT_TRUE(korvoForm->startBtn->isEnabled());
    EXPECT_EQ(test::readFile(dest / "MANUAL" / "photos" / "cake.jpg").size(), 300000u);
    EXPECT_EQ(test::readFile(dest / "SECOND" / "letter.txt"), "second disc");
    EXPECT_TRUE(shownReport.contains(QStringLiteral("Success Discs: 2")));
    EXPECT_EQ(shownReport.filter(QStringLiteral("Success Discs: ")).size(), 2);
    // The first disc: photos and readme.txt in the root; ".", "..", cake.jpg in photos.
    EXPECT_TRUE(shownReport.contains(QStringLiteral("Total Files: 5")));
    // The bar keeps the values of the last disc copied.
    EXPECT_EQ(copyForm->fBar->maximum(), 1) << "the second disc holds one entry";
    EXPECT_EQ(copyForm->fBar->value(), 1);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
}

TEST_F(RunWindow, TheProgressWindowTellsBytesSpeedAndTimeLeft) {
    // A disc read at 8 MiB a second: its 12 MiB file takes a second and a half.
    const fs::path backing = dest / "slow-disc";
    // 12 << 20 bytes is 12 MiB.
    test::writeFile(backing / "large.bin", std::string(12 << 20, 'x'));
    test::TempDir mount;
    // Reads are limited to 8 << 20 bytes a second, so the 12 MiB file takes 12 / 8 = 1.5 s;
    // without the mount the test is skipped.
    test::FaultFs slow(backing, mount / "mnt", {}, 8 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    bayTool({"add-disc", "slow", slow.path().string(), "--label", "SLOW", "--medium", "6", "--size",
             "4700000000"});
    bayTool({"insert", "G", "slow"});
    korvoForm->path1->setText(test::qpath(dest / "out"));
    fs::create_directories(dest / "out");

    QStringList bytes, speeds, titles, discs, files;
    QTimer sample;
    // Samples every 100 ms, and only while the copy window is visible.
    QObject::connect(&sample, &QTimer::timeout, [&] {
        if (!copyForm->isVisible())
            return;
        bytes.append(copyForm->bytesInfo->text());
        speeds.append(copyForm->speedInfo->text());
        titles.append(copyForm->windowTitle());
        discs.append(copyForm->discInfo->text());
        files.append(copyForm->fileInfo->text());
    });
    pressStart([&](QWidget* modal) {
        // Sampling starts when the copy window first appears.
        if (modal == copyForm)
            sample.start(100);
        else if (modal == goOnForm)
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        else if (modal == reportForm)
            reportForm->reject();
    });
    sample.stop();

    ASSERT_FALSE(bytes.isEmpty());
    // At least three distinct byte texts show the count moving during the copy.
    bytes.removeDuplicates();
    EXPECT_GE(bytes.size(), 3) << "the bytes move: " << bytes.join(u'|').toStdString();
    EXPECT_TRUE(discs.contains(QStringLiteral("Disc 1: SLOW"))) << discs.join(u'|').toStdString();
    EXPECT_TRUE(files.contains(QStringLiteral("/large.bin")))
        << "the file's place on the disc: " << files.join(u'|').toStdString();
    // While bytes remain, the time left is known and within reason (the whole copy takes 1.5 s).
    const QRegularExpression left(QStringLiteral(R"((\d+):(\d\d) left$)"));
    int inReason = 0;
    for (const QString& line : speeds) {
        const QRegularExpressionMatch m = left.match(line);
        // A sample counts when it shows 0 minutes and at most 5 seconds left, and is not a
        // zero-speed line.
        if (m.hasMatch() && m.captured(1).toInt() == 0 && m.captured(2).toInt() <= 5 &&
            !line.startsWith(QStringLiteral("0 bytes/s")))
            ++inReason;
    }
    EXPECT_GT(inReason, 0) << speeds.join(u'|').toStdString();
    // A title during the copy starts with a 1 to 3 digit percent and " - ".
    const QRegularExpression titled(QStringLiteral(R"(^\d{1,3}% - )"));
    EXPECT_TRUE(std::any_of(titles.begin(), titles.end(), [&](const QString& t) {
        return titled.match(t).hasMatch();
    })) << titles.join(u'|').toStdString();
    EXPECT_FALSE(copyForm->windowTitle().contains(u'%')) << "the title is its own again once closed";
}

TEST_F(RunWindow, CancelEndsTheRunWithTheReportShownOnce) {
    int reports = 0;
    pressStart([&](QWidget* modal) {
        if (modal == copyForm) {
            // Cancel in the first copy window; the disc change prompt never opens.
            QTest::mouseClick(copyForm->cancelBtn, Qt::LeftButton);
        } else if (modal == reportForm) {
            ++reports;
            reportForm->reject();
        }
    });
    EXPECT_EQ(reports, 1);
    const QStringList lines = korvoForm->reportList.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Error: User Canceled.")));
    EXPECT_TRUE(lines.filter(QStringLiteral("Success Discs: ")).isEmpty());
    // After Cancel the copy window's tag is expected to be 1.
    EXPECT_EQ(copyForm->tag, 1);
    EXPECT_FALSE(goOnForm->isVisible());
}

TEST_F(RunWindow, QuittingDuringACopyStopsTheWorkerFirst) {
    pressStart([&](QWidget* modal) {
        if (modal == copyForm)
            QCoreApplication::exit(0); // what closing the program does to the running windows
    });
    // The run ended: its worker was stopped and waited for, and nothing after it was shown.
    const QStringList lines = korvoForm->reportList.lines();
    EXPECT_TRUE(lines.contains(QStringLiteral("Error: User Canceled.")));
    EXPECT_TRUE(lines.filter(QStringLiteral("Success Discs: ")).isEmpty());
    EXPECT_FALSE(korvoForm->runActive());
    // Leave the application able to run modal windows again.
    QTimer::singleShot(0, qApp, &QCoreApplication::quit);
    QCoreApplication::exec();
}

TEST_F(RunWindow, ThePromptGoesOnWithOKAndStopsWithCancel) {
    // Each show starts the prompt with tag 0 and its dTime timer running.
    goOnForm->show();
    EXPECT_EQ(goOnForm->tag, 0);
    EXPECT_TRUE(goOnForm->dTime->isActive());
    // The tray is opened first so that the later check can see that OK closed it.
    bayTool({"open", "G"});
    QTest::mouseClick(goOnForm->okBtn, Qt::LeftButton);
    EXPECT_EQ(goOnForm->tag, 1);
    EXPECT_FALSE(goOnForm->isVisible());
    EXPECT_FALSE(goOnForm->dTime->isActive());
    EXPECT_NE(korvoForm->getMediaInfo(), -1) << "OK closed the tray";

    goOnForm->show();
    EXPECT_EQ(goOnForm->tag, 0) << "a new prompt starts again with 0";
    QTest::keyClick(goOnForm, Qt::Key_Escape);
    EXPECT_TRUE(goOnForm->isVisible()) << "only OK, Cancel and a ready disc end the prompt";
    // Cancel leaves the tag at 0 and stops the timer.
    QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
    EXPECT_EQ(goOnForm->tag, 0);
    EXPECT_FALSE(goOnForm->dTime->isActive());
}

TEST_F(RunWindow, TheDemoIndexDiscGoesBackByItsIndex) {
    stop();
    // Writes the demo bay into the data folder (--force), so the application is stopped first and
    // started again after the disc is inserted.
    bayTool({"demo", "--force", test::dataFolder().string()});
    bayTool({"insert", "G", "dvd1"});
    start();
    korvoForm->deviceCombo->setCurrentIndex(
        korvoForm->deviceCombo->findText(QStringLiteral("G:"), Qt::MatchStartsWith));
    korvoForm->deviceComboChange();
    // The r3 choice restores to the destination in path5.
    korvoForm->r3->click();
    korvoForm->path5->setText(test::qpath(dest.path()));
    pressStart([&](QWidget* modal) {
        if (modal == goOnForm)
            QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
        else if (modal == reportForm)
            reportForm->reject();
    });
    EXPECT_TRUE(fs::exists(dest / "C" / "Users" / "Anna" / "plan.xls"));
    EXPECT_TRUE(fs::exists(dest / "C" / "a" / "b" / "c" / "d" / "e" / "f" / "g" / "deep.bin"));
    // The demo's backup.mdkb is not expected among the restored files.
    EXPECT_FALSE(fs::exists(dest / "backup.mdkb"));
    EXPECT_TRUE(korvoForm->reportList.lines().contains(QStringLiteral("Success Discs: 1")));
}

// The moment the bars are full, the lines below them, the title and the time
// left say the same: the disc's whole byte count, 100 %, nothing left. A disc
// of many small files (whose bytes the window hears of now and then) and one
// of a single large file.
TEST_F(RunWindow, TheLinesAgreeWithTheFullBarsWhenADiscEnds) {
    const fs::path small = dest / "small-disc", large = dest / "large-disc";
    // 400 files spread over folders d0 to d7, 50 in each (i / 50), with sizes from 37 to 436
    // bytes.
    for (int i = 0; i < 400; ++i)
        test::writeFile(small / ("d" + std::to_string(i / 50)) / ("f" + std::to_string(i) + ".txt"),
                        std::string(37 + i, 's'));
    test::writeFile(large / "large.bin", std::string(6 << 20, 'l'));
    bayTool(
        {"add-disc", "small", small.string(), "--label", "SMALL", "--medium", "6", "--size", "4700000000"});
    bayTool(
        {"add-disc", "large", large.string(), "--label", "LARGE", "--medium", "6", "--size", "4700000000"});
    fs::create_directories(dest / "out");
    korvoForm->path1->setText(test::qpath(dest / "out"));
    // Small disc: 400 * 37 + (0 + ... + 399) = 14800 + 79800 = 94600 bytes. Large disc: 6 << 20 =
    // 6291456 bytes.
    for (const auto& [disc, bytes] : {std::pair{"small", std::int64_t(400 * 37 + 399 * 400 / 2)},
                                      std::pair{"large", std::int64_t(6 << 20)}}) {
        SCOPED_TRACE(disc);
        bayTool({"insert", "G", disc});
        QString lines;
        QTimer watch;
        QObject::connect(&watch, &QTimer::timeout, [&] {
            // Every 5 ms, but the lines are captured only the first time the entries bar is full
            // while the window is visible.
            if (lines.isEmpty() && copyForm->isVisible() && copyForm->fBar->maximum() > 0 &&
                copyForm->fBar->value() >= copyForm->fBar->maximum())
                lines = copyForm->bytesInfo->text() + u'|' + copyForm->speedInfo->text() + u'|' +
                        copyForm->windowTitle();
        });
        watch.start(5);
        pressStart([&](QWidget* modal) {
            if (modal == goOnForm)
                QTest::mouseClick(goOnForm->cancelBtn, Qt::LeftButton);
            else if (modal == reportForm)
                reportForm->reject();
        });
        watch.stop();
        const QStringList parts = lines.split(u'|');
        ASSERT_EQ(parts.size(), 3) << lines.toStdString();
        // The expected text is built with the same byte formatting the window uses.
        const QString total = restore::shortBytesToDisplay(bytes);
        EXPECT_EQ(parts.at(0), total + QStringLiteral(" of ") + total + QStringLiteral(" (100%)"));
        EXPECT_TRUE(parts.at(1).endsWith(QStringLiteral(" 0:00 left"))) << parts.at(1).toStdString();
        EXPECT_TRUE(parts.at(2).startsWith(QStringLiteral("100% - "))) << parts.at(2).toStdString();
    }
}
