// The drive engine component against our drive-engine library and a device bay.
#include "drive/driveinfo.h"
#include "drive/foxburner.h"
#include "platform/paths.h"
#include "support/baytext.h"
#include "support/tempdir.h"

#include <QFile>
#include <gtest/gtest.h>

using namespace velmora;
using drive::TFoxBurnerSDK;

namespace {

// Nine drives, E to N, each name a disc section; M has its tray open, N names no disc, and the
// broken disc sets query = fail. Sizes are in bytes: the multi disc's 734003200 is exactly 700
// MiB, the bd disc's 25025314816 is 23866 MiB, and xa's 1000000 is under one MiB.
const char* const mediaBay = R"([bay]
realDrives = no

[drive E]
disc = cd
[drive F]
disc = audio
[drive H]
disc = dvd
[drive I]
disc = multi
[drive J]
disc = bd
[drive K]
disc = xa
[drive L]
disc = broken
[drive M]
tray = open
disc = spare
[drive N]

[disc cd]
label = DATA CD
medium = 0
size = 681574400
folder = discs/cd
[disc audio]
medium = 2
size = 681574400
folder = discs/audio
[disc dvd]
medium = 6
size = 4700000000
folder = discs/dvd
[disc multi]
medium = 5
size = 734003200
folder = discs/multi
[disc bd]
medium = 7
size = 25025314816
folder = discs/bd
[disc xa]
medium = 1
size = 1000000
folder = discs/xa
[disc spare]
medium = 0
size = 681574400
folder = discs/cd
[disc broken]
medium = 0
size = 1000
folder = discs/broken
query = fail
)";

// Loads the library under its Windows name and stops the helper with the library's error text if
// activation reports an error, then requires the device list to be filled.
void activate(TFoxBurnerSDK& fox) {
    fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
    fox.setActive(true);
    ASSERT_EQ(fox.LastError(), 0) << fox.LastErrorText().toStdString();
    ASSERT_TRUE(fox.GetDevices());
}

// Device numbers run from 1, the image device, with drives from 2. This turns the first drive
// whose name starts with the letter into a zero-based drive index, so E at device 2 gives 0. A
// missing letter gives -100, which the callers' ASSERT_GE rejects.
int listIndexOf(const TFoxBurnerSDK& fox, QChar letter) {
    for (int i = 2; i <= fox.DeviceCount(); ++i) {
        if (fox.deviceName(i).startsWith(letter))
            return i - 2;
    }
    return -100;
}

} // namespace

TEST(DriveEngine, MediumValueFollowsTypeSizeAndReadiness) {
    test::writeBay(mediaBay, {"cd", "audio", "dvd", "multi", "bd", "xa", "broken"});
    TFoxBurnerSDK fox;
    activate(fox);
    struct Case {
        char letter;
        int expected;
    };
    // CD-ROM and audio CDs and DVDs are told by type; every other kind by its
    // size in whole megabytes; a failing medium query and a drive that is not
    // ready have their own values.
    const Case cases[] = {{'E', -4}, {'F', -4}, {'H', -5}, {'I', 700}, {'J', 23866},
                          {'K', 0},  {'L', -2}, {'M', -1}, {'N', -1}};
    // Each index is checked before use, so a missing drive fails here rather than querying index
    // -100.
    for (const Case& c : cases) {
        const int index = listIndexOf(fox, QChar::fromLatin1(c.letter));
        ASSERT_GE(index, 0) << c.letter;
        EXPECT_EQ(drive::getMediaInfo(fox, index), c.expected) << "drive " << c.letter;
    }
}

TEST(DriveEngine, ImageDeviceComesFirstAndDrivesBeginWithTheirLetter) {
    test::writeBay(mediaBay, {"cd"});
    TFoxBurnerSDK fox;
    activate(fox);
    // One image device plus the nine bay drives, E to N.
    ASSERT_EQ(fox.DeviceCount(), 10);
    EXPECT_FALSE(fox.deviceName(1).isEmpty());
    const QString letters = QStringLiteral("EFHIJKLMN");
    for (int i = 2; i <= fox.DeviceCount(); ++i) {
        EXPECT_EQ(fox.deviceName(i).at(0), letters.at(i - 2));
        EXPECT_LE(fox.deviceName(i).size(), 50);
    }
    // Device numbers outside 1 to DeviceCount give an empty name rather than failing.
    EXPECT_TRUE(fox.deviceName(0).isEmpty());
    EXPECT_TRUE(fox.deviceName(11).isEmpty());
}

TEST(DriveEngine, TrayControlChangesReadiness) {
    test::writeBay(mediaBay, {"cd"});
    TFoxBurnerSDK fox;
    activate(fox);
    // The tray calls take device numbers, which are the drive index plus 2.
    const int e = listIndexOf(fox, u'E') + 2;
    EXPECT_TRUE(fox.IsDeviceReady(e));
    fox.EjectDevice(e);
    // With BurnDevice set, device number 0 is expected to mean that drive.
    fox.BurnDevice = e;
    EXPECT_FALSE(fox.IsDeviceReady(0));
    fox.CloseDevice(e);
    EXPECT_TRUE(fox.IsDeviceReady(0));
}

TEST(DriveEngine, RootAndLabelByLetterInEitherCase) {
    test::writeBay(mediaBay, {"cd"});
    TFoxBurnerSDK fox;
    activate(fox);
    // A lowercase letter finds the same drive, and the root is expected to hold the disc folder's
    // files.
    const QString root = fox.driveRoot(u'e');
    EXPECT_TRUE(QFile::exists(root + QStringLiteral("/readme.txt"))) << root.toStdString();
    EXPECT_EQ(fox.volumeLabel(u'E'), QStringLiteral("DATA CD"));
    EXPECT_TRUE(fox.driveRoot(u'N').isEmpty()); // no disc
    EXPECT_TRUE(fox.driveRoot(u'Z').isEmpty()); // no such drive
}

// The error codes come in order: 4097 when no library file is found in the folder, and 4098 when
// one is loaded but lacks the functions.
TEST(DriveEngine, ActivationFailuresGiveTheLibraryTexts) {
    test::TempDir empty;
    {
        TFoxBurnerSDK fox;
        fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
        fox.setLibraryFolder(test::qpath(empty.path()));
        fox.setActive(true);
        EXPECT_EQ(fox.LastError(), 4097);
        EXPECT_EQ(fox.LastErrorText(), QStringLiteral("SDK DLL file not found"));
        // After a failed activation the device list stays unfilled and no drive reports ready.
        EXPECT_FALSE(fox.GetDevices());
        EXPECT_FALSE(fox.IsDeviceReady(0));
    }
    {
        // A library of that name that lacks the engine's functions.
        ASSERT_TRUE(QFile::copy(platform::programFolder() + QStringLiteral("libKQRobots20.so"),
                                test::qpath(empty / "libFoxSDKU32w.so")));
        TFoxBurnerSDK fox;
        fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
        fox.setLibraryFolder(test::qpath(empty.path()));
        fox.setActive(true);
        EXPECT_EQ(fox.LastError(), 4098);
        EXPECT_EQ(fox.LastErrorText(), QStringLiteral("Structure error in SDK DLL: functions not found"));
    }
    // An engine that was never activated still has an error text.
    TFoxBurnerSDK inactive;
    EXPECT_EQ(inactive.LastErrorText(), QStringLiteral("SDK DLL is not initialized"));
}

TEST(DriveInfo, SpaceOfDriveLettersAndFolders) {
    test::writeBay(mediaBay, {"cd"});
    TFoxBurnerSDK fox;
    activate(fox);
    // A lowercase drive letter with a backslash path is measured on that drive's disc.
    const drive::DiskSpace disc = drive::diskSpace(fox, QStringLiteral("e:\\Restore"));
    EXPECT_GT(disc.totalBytes, 0);
    EXPECT_GE(disc.totalBytes, disc.freeBytes);

    // Missing drives, relative and empty paths count as zero.
    for (const char* path : {"Z:\\Restore", "N:\\", "relative/path", "", "   "}) {
        const drive::DiskSpace none = drive::diskSpace(fox, QString::fromLatin1(path));
        EXPECT_EQ(none.freeBytes, 0) << path;
        EXPECT_EQ(none.totalBytes, 0) << path;
    }
    // A folder that does not exist yet is measured on its nearest existing parent.
    test::TempDir dir;
    const drive::DiskSpace folder = drive::diskSpace(fox, test::qpath(dir / "not" / "yet"));
    EXPECT_GT(folder.totalBytes, 0);
}
