// Start-up of the whole application against the device bay: window creation,
// the engine and device errors that end the program, the splash and its
// one-time start-up work, robot discovery and drive matching.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/korvoUnit.h"
#include "lang/prefUnit.h"
#include "platform/paths.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "support/appfixture.h"
#include "support/baytext.h"
#include "support/discimages.h"
#include "support/mounts.h"
#include "support/tempdir.h"
#include "ui/dialogs.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

const char* const robotBay = test::standardBay;

class Startup : public ::testing::Test {
protected:
    void SetUp() override {
        ui::setMessageHook([this](ui::MsgIcon icon, const QString& text) {
            messages.append(text);
            icons.push_back(icon);
        });
    }
    void TearDown() override {
        app::destroyWindows();
        app::clearTerminationRequest();
        ui::setMessageHook(nullptr);
        test::removeBay();
    }
    QStringList messages;
    std::vector<ui::MsgIcon> icons;
};

} // namespace

TEST_F(Startup, SplashRunsTheStartupWorkOnceThenHandsOverToTheMainWindow) {
    test::writeBay(robotBay, {"manual"});
    app::createWindows();
    ASSERT_FALSE(app::terminationRequested()) << messages.join(u'\n').toStdString();
    EXPECT_TRUE(messages.isEmpty());
    EXPECT_EQ(app::mainForm(), checkForm);
    ASSERT_EQ(korvoForm->deviceCombo->count(), 3);
    EXPECT_TRUE(korvoForm->deviceCombo->itemText(0).startsWith(u'E'));
    EXPECT_TRUE(korvoForm->deviceCombo->itemText(2).startsWith(u'G'));
    EXPECT_FALSE(korvoForm->isVisible());

    checkForm->show();
    EXPECT_TRUE(checkForm->dCheck->isActive());
    QTRY_VERIFY_WITH_TIMEOUT(korvoForm->isVisible(), 5000);
    EXPECT_FALSE(checkForm->isVisible());
    EXPECT_FALSE(checkForm->dCheck->isActive());
    EXPECT_EQ(app::mainForm(), korvoForm);

    // Discovery found both drives of the robot; the first entry is selected and
    // is a robot drive.
    EXPECT_EQ(korvoForm->rIDList, (QStringList{QStringLiteral("1001"), QStringLiteral("1001")}));
    EXPECT_EQ(korvoForm->rDriveList, (QStringList{QStringLiteral("E"), QStringLiteral("F")}));
    EXPECT_EQ(korvoForm->robotFlag(), 1);
    EXPECT_EQ(korvoForm->robotDrive, 'E');
    EXPECT_EQ(prefForm->lanCombo->count(), korvoForm->lanCombo->count());

    // Showing the splash again does not repeat the work (discovery would add
    // the robot drives a second time).
    checkForm->show();
    QTest::qWait(1300);
    EXPECT_EQ(korvoForm->rIDList.size(), 2);
}

TEST_F(Startup, DriveMatchingSwitchesBetweenRobotAndManualDrives) {
    test::writeBay(robotBay, {"manual"});
    app::createWindows();
    ASSERT_TRUE(korvoForm->getRobot());
    korvoForm->dbName = QStringLiteral("index.mdkb");

    korvoForm->deviceCombo->setCurrentIndex(1);
    korvoForm->deviceComboChange();
    EXPECT_EQ(korvoForm->robotFlag(), 1);
    EXPECT_EQ(korvoForm->robotID, 1001);
    EXPECT_EQ(korvoForm->robotDrive, 'F');
    EXPECT_TRUE(korvoForm->autoLoad->isChecked());
    EXPECT_TRUE(korvoForm->autoLoad->isEnabled());
    EXPECT_TRUE(korvoForm->dbName.isEmpty());

    // A manual drive: the flag drops, the robot fields stay but are unused.
    korvoForm->deviceCombo->setCurrentIndex(2);
    korvoForm->deviceComboChange();
    EXPECT_EQ(korvoForm->robotFlag(), 0);
    EXPECT_FALSE(korvoForm->autoLoad->isChecked());
    EXPECT_FALSE(korvoForm->autoLoad->isEnabled());
    EXPECT_EQ(korvoForm->robotDrive, 'F');

    // No entry selected counts as no robot drive.
    korvoForm->deviceCombo->setCurrentIndex(-1);
    korvoForm->deviceComboChange();
    EXPECT_EQ(korvoForm->robotFlag(), 0);
}

TEST_F(Startup, FailedRobotConnectionLeavesOneReportLineAndNoRobot) {
    test::writeBay(std::string(robotBay).replace(0, 6, "[bay]\nscript = connect:7\n"), {"manual"});
    app::createWindows();
    EXPECT_FALSE(korvoForm->getRobot());
    EXPECT_EQ(korvoForm->reportList.lines(),
              QStringList{QStringLiteral("****KQ_Robots_Connect Error:7****")});
    EXPECT_TRUE(korvoForm->rIDList.isEmpty());
}

TEST_F(Startup, UnusableRobotLibraryIsReportedInsteadOfReadingAsNoRobot) {
    test::writeBay(robotBay, {"manual"});
    test::TempDir folder;
    ASSERT_TRUE(QFile::copy(platform::programFolder() + QStringLiteral("libFoxSDKU32w.so"),
                            test::qpath(folder / "libFoxSDKU32w.so")));
    test::writeFile(folder / "libKQRobots20.so", "this is no shared library");
    app::createWindows(test::qpath(folder.path()));
    ASSERT_FALSE(app::terminationRequested()) << messages.join(u'\n').toStdString();
    EXPECT_FALSE(korvoForm->getRobot());
    const QStringList lines = korvoForm->reportList.lines();
    ASSERT_EQ(lines.size(), 1);
    // The loader's own text between the markers names the file it could not load.
    EXPECT_TRUE(lines.front().startsWith(QStringLiteral("****KQRobots20.DLL Error:")))
        << lines.front().toStdString();
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("****")));
    EXPECT_TRUE(lines.front().contains(QStringLiteral("libKQRobots20.so"))) << lines.front().toStdString();
    EXPECT_TRUE(korvoForm->rIDList.isEmpty());
}

TEST_F(Startup, EngineAndDeviceErrorsEndTheProgramBeforeTheSplash) {
    struct Case {
        const char* name;
        const char* bay;
        bool emptyProgramFolder;
        bool foreignLibrary;
        const char* message;
    };
    const Case cases[] = {
        {"library missing", robotBay, true, false, "DLL Error:SDK DLL file not found"},
        {"library without the engine's functions", robotBay, true, true,
         "DLL Error:Structure error in SDK DLL: functions not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        icons.clear();
        test::removeBay();
        if (c.bay)
            test::writeBay(c.bay, {"manual"});
        test::TempDir folder;
        if (c.foreignLibrary) {
            ASSERT_TRUE(QFile::copy(platform::programFolder() + QStringLiteral("libKQRobots20.so"),
                                    test::qpath(folder / "libFoxSDKU32w.so")));
        }
        app::createWindows(c.emptyProgramFolder ? test::qpath(folder.path()) : QString());
        EXPECT_TRUE(app::terminationRequested());
        ASSERT_EQ(messages, QStringList{QString::fromUtf8(c.message)});
        EXPECT_EQ(icons.front(), ui::MsgIcon::Error);
        EXPECT_FALSE(korvoForm->isVisible());
        EXPECT_EQ(korvoForm->deviceCombo->count(), 0);
        app::destroyWindows();
        app::clearTerminationRequest();
    }
}

// A bay the drive engine cannot use is no machine without drives: the program
// ends with the engine's "Device Error:", naming the bay file and the line.
TEST_F(Startup, DamagedOrUnreadableBayEndsTheProgramAsADeviceError) {
    struct Case {
        const char* name;
        const char* bay; // nullptr: a folder in place of bay.ini
        const char* says;
    };
    const Case cases[] = {
        {"bad value", "[bay]\nrealDrives = no\n[drive E]\ntray = ajar\n", "line 4:"},
        {"one disc in two drives",
         "[bay]\nrealDrives = no\n[drive E]\ndisc = manual\n[drive F]\ndisc = manual\n"
         "[disc manual]\nfolder = discs/manual\n",
         "line 6:"},
        {"a folder in place of the bay file", nullptr, "is a folder"},
    };
    const std::filesystem::path bayFile = test::dataFolder() / "bay.ini";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        messages.clear();
        icons.clear();
        std::filesystem::remove_all(bayFile);
        if (c.bay)
            test::writeBay(c.bay, {"manual"});
        else
            std::filesystem::create_directories(bayFile);
        app::createWindows();
        EXPECT_TRUE(app::terminationRequested());
        ASSERT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
        const QString& message = messages.front();
        EXPECT_TRUE(message.startsWith(QStringLiteral("Device Error:"))) << message.toStdString();
        EXPECT_TRUE(message.contains(test::qpath(bayFile))) << message.toStdString();
        EXPECT_TRUE(message.contains(QString::fromUtf8(c.says))) << message.toStdString();
        EXPECT_EQ(icons.front(), ui::MsgIcon::Error);
        EXPECT_EQ(korvoForm->deviceCombo->count(), 0);
        app::destroyWindows();
        app::clearTerminationRequest();
    }
    std::filesystem::remove_all(bayFile);
}

// A machine without an optical drive is a place to restore disc image files:
// "No Device Found!" is said in the chosen language, and the main window opens
// with image files as its only source. Two of them (a Rock Ridge disc and a UDF
// one) restored from it land as the command line lands them, each a disc of the
// run's report.
TEST_F(Startup, WithoutADriveTheWindowRestoresDiscImageFiles) {
    // The machine's own optical drives are turned off in the bay, so that the
    // test holds on any machine.
    for (const auto& [language, told] :
         {std::pair{"0", "找不到裝置！"}, std::pair{"2", "No Device Found!"}}) {
        SCOPED_TRACE(language);
        messages.clear();
        test::writeBay("[bay]\nrealDrives = no\n[disc manual]\nfolder = discs/manual\n", {"manual"});
        test::writeFile(test::dataFolder() / "backSettings.ini",
                        std::string("[korvoForm]\r\nlanCombo.ItemIndex=") + language + "\r\n");
        app::createWindows();
        ASSERT_FALSE(app::terminationRequested());
        EXPECT_TRUE(messages.isEmpty()) << "said once the language is known";
        checkForm->dCheckTimer();
        EXPECT_EQ(messages, QStringList{QString::fromUtf8(told)});
        EXPECT_TRUE(korvoForm->isVisible());
        EXPECT_EQ(korvoForm->deviceCombo->count(), 0);
        EXPECT_FALSE(korvoForm->startBtn->isEnabled());
        EXPECT_TRUE(korvoForm->restoreImages->isEnabled());
        if (std::string(language) == "0") {
            app::destroyWindows();
            continue;
        }

        if (const std::string why = test::fuseUnavailable(); !why.empty())
            GTEST_SKIP() << why;
        test::TempDir work;
        test::writeFile(work / "rock" / "photos" / "cake.txt", "cake");
        test::writeFile(work / "rock" / "readme.txt", "read me");
        ASSERT_EQ(test::makeIso(work / "rock", work / "rock.iso", test::IsoForm::RockRidgeJoliet, "ROCK"),
                  "");
        const QStringList images{test::qpath(work / "rock.iso"),
                                 QString::fromStdString(test::udfFixture("udf-2.50.udf").string())};
        QString asked;
        ui::setOpenFilesDialogHook([&](const QString& title) {
            asked = title;
            return images;
        });
        fs::create_directories(work / "out");
        korvoForm->path1->setText(test::qpath(work / "out"));
        if (!korvoForm->discCheck->isChecked())
            korvoForm->discCheck->click();
        QStringList report;
        QTimer watcher;
        QObject::connect(&watcher, &QTimer::timeout, [&] {
            if (QApplication::activeModalWidget() == reportForm && reportForm->isVisible()) {
                report = reportForm->memoLines();
                reportForm->reject();
            }
        });
        watcher.start(20);
        korvoForm->restoreImages->trigger();
        watcher.stop();
        ui::setOpenFilesDialogHook(nullptr);

        EXPECT_EQ(asked, QStringLiteral("Restore disc image files…"));
        EXPECT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
        EXPECT_EQ(test::readFile(work / "out" / "ROCK" / "photos" / "cake.txt"), "cake");
        EXPECT_EQ(test::readFile(work / "out" / "ROCK" / "readme.txt"), "read me");
        test::unpackUdfTree(work / "udftree");
        EXPECT_EQ(test::describeTree(work / "out" / "UDF 2.50"), test::describeTree(work / "udftree"));
        EXPECT_EQ(report.filter(QStringLiteral("Success Discs: ")).size(), 2)
            << report.join(u'\n').toStdString();
        EXPECT_TRUE(report.contains(QStringLiteral("Devive: I: Image file")))
            << report.join(u'\n').toStdString();
        // The window's own drives are back, and image files stay its source.
        EXPECT_EQ(korvoForm->deviceCombo->count(), 0);
        EXPECT_FALSE(korvoForm->startBtn->isEnabled());
        EXPECT_TRUE(korvoForm->restoreImages->isEnabled());
        EXPECT_TRUE(qEnvironmentVariableIsEmpty("VELMORA_BAY"));
    }
}
