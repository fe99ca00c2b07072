// Giving back a disc the desktop mounted before the tray opens: the drive
// engine's calls to UDisks2, against a private D-Bus bus started here with a
// small stand-in service that answers them and writes down what it was asked.
#include "driveengine/udisks.h"
#include "driveengine_api.h"
#include "support/discimages.h"
#include "support/privatebus.h"
#include "support/tempdir.h"
#include "support/udisksstandin.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace velmora::test {
namespace {

class UDisks : public ::testing::Test {
protected:
    void SetUp() override {
        if (!bus.start())
            GTEST_SKIP() << "no dbus-daemon to start a private bus";
        setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    }
    void TearDown() override { unsetenv("DBUS_SYSTEM_BUS_ADDRESS"); }
    void startService() {
        ASSERT_TRUE(bus.startStandIn("org.freedesktop.UDisks2", udisksStandIn, dir.path()))
            << "the stand-in for UDisks2 did not start";
    }
    // Opens the tray of /dev/sr0 as the engine does, the eject writing itself down.
    int eject(bool mounted, std::string* reason) {
        return fox::ejectReleased(
            "/dev/sr0", [mounted] { return mounted; },
            [this] {
                appendFile(dir / "log", "eject\n");
                return true;
            },
            reason);
    }
    std::string log() const { return std::filesystem::exists(dir / "log") ? readFile(dir / "log") : ""; }

    TempDir dir;
    PrivateBus bus;
};

TEST_F(UDisks, TheDiscIsUnmountedBeforeTheTrayOpens) {
    startService();
    std::string reason;
    EXPECT_EQ(eject(true, &reason), FOX_OK) << reason;
    EXPECT_EQ(log(), "unmount /org/freedesktop/UDisks2/block_devices/sr0\neject\n");

    // Nothing mounted: nothing is asked.
    std::filesystem::remove(dir / "log");
    EXPECT_EQ(eject(false, &reason), FOX_OK);
    EXPECT_EQ(log(), "eject\n");
}

TEST_F(UDisks, ARefusalKeepsTheTrayShutAndSaysWhy) {
    startService();
    writeFile(dir / "refuse", "");
    std::string reason;
    EXPECT_EQ(eject(true, &reason), FOX_ERR_IO);
    EXPECT_EQ(reason, "the system could not unmount the disc: Error unmounting /dev/sr0: target is busy");
    EXPECT_EQ(log(), "unmount /org/freedesktop/UDisks2/block_devices/sr0\n") << "no eject after a refusal";
}

TEST_F(UDisks, NoUDisksOrNoBusLeavesTheEjectAsItWas) {
    // A bus without UDisks2 on it.
    std::string reason;
    EXPECT_EQ(eject(true, &reason), FOX_OK) << reason;
    EXPECT_EQ(log(), "eject\n");
    // No bus at all.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus").string()).c_str(), 1);
    std::filesystem::remove(dir / "log");
    EXPECT_EQ(eject(true, &reason), FOX_OK) << reason;
    EXPECT_EQ(log(), "eject\n");
}

TEST(UDisksObjects, ABlockDeviceIsNamedByItsKernelName) {
    TempDir dir;
    writeFile(dir / "sr1", "");
    std::filesystem::create_symlink("sr1", dir / "cdrom");
    EXPECT_EQ(fox::udisksBlockObject("/dev/sr0"), "/org/freedesktop/UDisks2/block_devices/sr0");
    EXPECT_EQ(fox::udisksBlockObject((dir / "cdrom").string()), "/org/freedesktop/UDisks2/block_devices/sr1");
    EXPECT_EQ(fox::udisksBlockObject("/dev/odd-name"), "/org/freedesktop/UDisks2/block_devices/odd_2dname");
}

} // namespace
} // namespace velmora::test
