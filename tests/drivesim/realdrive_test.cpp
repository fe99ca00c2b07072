// The real-drive path, run whole against an emulated optical drive: the
// drive engine (libcdio, readiness, medium, tray), the disc reader on the
// drive's block device and the served folder, as they would meet /dev/sr0.
// The drive is a block device node over a read-only loop device; the preload
// library (set for this program by the test's environment) answers its
// ioctls and MMC commands, and velmora-drivesim loads, ejects and unplugs it.
#include "devices/devicelib.h"
#include "discreader/disctree.h"
#include "driveengine_api.h"
#include "drivesim/emulateddrive.h"
#include "support/discimages.h"
#include "support/privatebus.h"
#include "support/tempdir.h"
#include "support/udisksstandin.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sstream>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace velmora::test {
namespace {

class EmulatedDrive : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib = std::make_unique<DeviceLibrary>("libFoxSDKU32w.so"); }
    static void TearDownTestSuite() { lib.reset(); }

    void SetUp() override {
        drive = std::make_unique<EmulatedDriveNode>(programFolder());
        if (!drive->unavailable().empty())
            GTEST_SKIP() << drive->unavailable();
        node = drive->node();
        // E: the emulated drive; F: a virtual drive with a disc, beside it.
        writeFile(home.data() / "discs" / "plain" / "file.txt", "plain");
        home.writeBay("[bay]\nrealDrives = no\n\n[drive E]\nname = Emulated DVD\ndevice = " + node.string() +
                      "\n\n[drive F]\nname = Virtual\ntray = closed\ndisc = plain\n\n[disc plain]\nlabel = "
                      "PLAIN\nmedium = 3\nsize = 1000\nfolder = discs/plain\n");
        FoxSettings s{};
        s.autoGetDeviceInfo = 1;
        s.blankBadSectors = 1; // salvage: a disc taken out must still not become zeros
        ASSERT_EQ(fox<int32_t(const FoxSettings*)>("FoxInitialize")(&s), FOX_OK);
        int32_t n = 0;
        ASSERT_EQ(fox<int32_t(int32_t*)>("FoxGetDevices")(&n), FOX_OK);
        ASSERT_EQ(n, 2);
        created = true;
    }
    void TearDown() override {
        if (created)
            fox<void()>("FoxShutdown")();
        drive.reset();
    }

    template <typename F> F* fox(const char* name) { return lib->fn<F>(name); }
    int drivesim(const std::vector<std::string>& args, std::string* out = nullptr) {
        return drive->run(args, out);
    }
    // A disc image of one capacity whatever its files: each holds one file
    // of its own name and bytes, of one size.
    fs::path image(const std::string& name, std::size_t size = 300 * 1024) {
        const fs::path tree = work.path() / ("tree-" + name);
        std::string content(size, '\0');
        for (std::size_t i = 0; i < content.size(); ++i)
            content[i] = char((i * 7 + name.size() * 131 + std::size_t(name.back())) % 251);
        writeFile(tree / (name + ".bin"), content);
        contents[name] = content;
        const fs::path iso = work.path() / (name + ".iso");
        EXPECT_EQ(makeIso(tree, iso, IsoForm::RockRidgeJoliet, "SET"), "");
        return iso;
    }
    int32_t ready(int32_t device = 1) {
        int32_t r = -1;
        EXPECT_EQ(fox<decltype(FoxIsDeviceReady)>("FoxIsDeviceReady")(device, &r), FOX_OK);
        return r;
    }
    std::string root() {
        std::array<char, 4096> buffer{};
        if (fox<decltype(FoxGetDriveRoot)>("FoxGetDriveRoot")(1, buffer.data(), int32_t(buffer.size())) !=
            FOX_OK)
            return {};
        return buffer.data();
    }
    std::string notReadyText() {
        return fox<decltype(FoxGetErrorText)>("FoxGetErrorText")(FOX_ERR_NOT_READY);
    }

    static std::unique_ptr<DeviceLibrary> lib;
    TempDir work;
    DataHome home;
    std::unique_ptr<EmulatedDriveNode> drive;
    fs::path node;
    bool created = false;
    std::map<std::string, std::string> contents;
};
std::unique_ptr<DeviceLibrary> EmulatedDrive::lib;

TEST_F(EmulatedDrive, DiscsOfOneCapacityAreToldApartAndEachIsReadWhole) {
    const std::vector<std::string> names = {"first", "second", "third"};
    std::vector<fs::path> images;
    for (const std::string& n : names)
        images.push_back(image(n));
    ASSERT_EQ(fs::file_size(images[0]), fs::file_size(images[1]));
    ASSERT_EQ(fs::file_size(images[1]), fs::file_size(images[2]));
    EXPECT_EQ(ready(), 0) << "an empty drive";
    for (std::size_t k = 0; k < names.size(); ++k) {
        SCOPED_TRACE(names[k]);
        ASSERT_EQ(drivesim({"insert", node.string(), images[k].string()}), 0);
        ASSERT_EQ(ready(), 1) << notReadyText();
        int32_t type = 0;
        int64_t size = 0;
        ASSERT_EQ(fox<decltype(FoxGetMediumInformation)>("FoxGetMediumInformation")(1, &type, &size), FOX_OK);
        EXPECT_EQ(size, std::int64_t(fs::file_size(images[k])));
        const std::string folder = root();
        ASSERT_FALSE(folder.empty());
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(folder))
            files.push_back(e.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{names[k] + ".bin"}) << "the folder of another disc";
        EXPECT_TRUE(readFile(fs::path(folder) / (names[k] + ".bin")) == contents[names[k]]);
        if (k == 0) {
            // Swapped by the drive's own button: the engine is not told.
            ASSERT_EQ(drivesim({"eject", node.string()}), 0);
            continue;
        }
        ASSERT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(1), FOX_OK);
        std::string state;
        drivesim({"state", node.string()}, &state);
        EXPECT_NE(state.find("tray=open"), std::string::npos) << state;
    }
}

// After a load the drive tells of the change first, then is "becoming ready"
// while it spins up, after "no medium" for a moment: the engine waits
// through all of it, and an empty drive answers at once.
TEST_F(EmulatedDrive, ALoadIsWaitedForThroughTheDrivesAnswers) {
    const fs::path disc = image("first");
    ASSERT_EQ(
        drivesim({"insert", node.string(), disc.string(), "--settling", "800", "--becoming-ready", "2"}), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ready(), 1) << notReadyText();
    const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_GE(waited, 2.0);
    EXPECT_LT(waited, 10.0);
    ASSERT_EQ(drivesim({"eject", node.string()}), 0);
    const auto empty = std::chrono::steady_clock::now();
    EXPECT_EQ(ready(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - empty, std::chrono::seconds(1)) << "an empty drive waits";
}

// The tray opened by its button mid-file: the rest of the file fails to read
// with "no medium", and nothing is taken for damage (no zeros, even with
// salvage on).
TEST_F(EmulatedDrive, ADiscTakenOutMidFileIsNoDamage) {
    const std::size_t size = 24 * 1024 * 1024;
    ASSERT_EQ(drivesim({"insert", node.string(), image("big", size).string()}), 0);
    ASSERT_EQ(ready(), 1) << notReadyText();
    const std::string folder = root();
    ASSERT_FALSE(folder.empty());
    const int fd = ::open((fs::path(folder) / "big.bin").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    std::string buffer(1024 * 1024, '\0');
    ASSERT_EQ(::read(fd, buffer.data(), buffer.size()), ssize_t(buffer.size()));
    ASSERT_EQ(drivesim({"eject", node.string()}), 0);
    std::size_t done = buffer.size();
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n <= 0) {
            error = n < 0 ? errno : 0;
            break;
        }
        EXPECT_TRUE(std::string_view(buffer.data(), std::size_t(n)) ==
                    std::string_view(contents["big"]).substr(done, std::size_t(n)))
            << "bytes at " << done << " are not the disc's";
        done += std::size_t(n);
    }
    ::close(fd);
    EXPECT_EQ(error, ENOMEDIUM) << "read " << done << " of " << size << " bytes";
    EXPECT_LT(done, size);
    char damaged[256];
    EXPECT_LT(::getxattr(folder.c_str(), "user.velmora.damaged", damaged, sizeof damaged), 0)
        << "the disc taken out was taken for damage";
}

// A drive spinning up holds up no call for another drive, nor the error
// texts: each drive's work waits only on that drive.
TEST_F(EmulatedDrive, ADriveSpinningUpHoldsUpNoOtherDrive) {
    ASSERT_EQ(drivesim({"insert", node.string(), image("first").string(), "--becoming-ready", "4"}), 0);
    std::atomic<int32_t> spunUp{-1};
    std::thread waiting([&] { spunUp = ready(1); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the wait has begun
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ready(2), 1) << notReadyText();
    std::array<char, 256> name{};
    EXPECT_EQ(fox<decltype(FoxGetDeviceName)>("FoxGetDeviceName")(2, name.data(), int32_t(name.size())),
              FOX_OK);
    notReadyText();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, 1.0) << "the other drive waited on the one spinning up";
    waiting.join();
    EXPECT_EQ(spunUp, 1) << notReadyText();
}

// A disc robot serving the emulated drive: three image discs of one capacity
// and one label, each with files of its own, restored unattended by
// velmora-restore. Each disc's folder holds that disc's files byte for byte,
// and the drive was never emptied while a reader still held it.
TEST_F(EmulatedDrive, ARobotStackOfDiscsOfOneCapacityIsRestoredDiscByDisc) {
    const std::vector<std::string> names = {"first", "second", "third"};
    std::string bay = readFile(home.bay()) + "\n[robot 1001]\ndrives = E\ninput =";
    for (const std::string& n : names) {
        bay += " " + n;
    }
    bay += "\n";
    for (const std::string& n : names)
        bay += "\n[disc " + n + "]\nlabel = SET\nmedium = 6\nsize = 0\nimage = " + image(n).string() + "\n";
    home.writeBay(bay);
    const fs::path out = work.path() / "out";
    std::string printed;
    const int status =
        runProgram((programFolder() / "velmora-restore").string(),
                   {"--to", out.string(), "--disc-folder", "serial", "--quiet", "E"}, &printed);
    EXPECT_EQ(status, 0) << printed;
    for (std::size_t k = 0; k < names.size(); ++k) {
        const fs::path folder = out / ("Disc-0000" + std::to_string(k + 1));
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(folder, ec))
            files.push_back(e.path().filename().string());
        EXPECT_EQ(files, std::vector<std::string>{names[k] + ".bin"}) << folder;
        EXPECT_TRUE(readFile(folder / (names[k] + ".bin")) == contents[names[k]]) << folder;
    }
    std::string state;
    drivesim({"state", node.string()}, &state);
    EXPECT_NE(state.find("ejectsWhileHeld=0"), std::string::npos)
        << "a reader held the disc the robot took out\n"
        << state;
}

// A scratch on the disc: reads of its sectors answer a medium error after a
// drive's delay. The file's other bytes are read, exactly the bad sectors are
// lost (zeros under salvage), and the damage is told.
TEST_F(EmulatedDrive, AMediumErrorLosesExactlyItsSectors) {
    const fs::path disc = image("scratched", 2 * 1024 * 1024);
    std::uint64_t start = 0;
    {
        discreader::BlockSource source;
        discreader::DiscTree tree;
        std::string error;
        ASSERT_TRUE(source.open(disc.string(), &error)) << error;
        ASSERT_TRUE(discreader::readDisc(source, tree, &error)) << error;
        start = tree.entry(tree.entry(0).children.at(0)).extents.at(0).lba;
    }
    const std::uint64_t first = start + 300, last = start + 309;
    ASSERT_EQ(drivesim({"insert", node.string(), disc.string()}), 0);
    ASSERT_EQ(
        drivesim({"bad", node.string(), std::to_string(first) + "-" + std::to_string(last), "--delay", "20"}),
        0);
    ASSERT_EQ(ready(), 1) << notReadyText();
    const std::string folder = root();
    ASSERT_FALSE(folder.empty());
    std::string want = contents["scratched"];
    std::fill(want.begin() + 300 * 2048, want.begin() + 310 * 2048, '\0');
    EXPECT_TRUE(readFile(fs::path(folder) / "scratched.bin") == want);
    char damaged[256] = {};
    const ssize_t n = ::getxattr(folder.c_str(), "user.velmora.damaged", damaged, sizeof damaged - 1);
    EXPECT_EQ(std::string(damaged, std::size_t(std::max<ssize_t>(n, 0))),
              "/scratched.bin\t" + std::to_string(300 * 2048) + "-" + std::to_string(310 * 2048 - 1) + "\n");
}

// The medium is what the drive's profile says (libcdio reads the drive's
// list of profiles for the one flagged current).
TEST_F(EmulatedDrive, TheMediumIsTheOneTheDriveReports) {
    const fs::path disc = image("first");
    const std::vector<std::pair<const char*, int32_t>> cases = {
        {"cd-rom", FOX_MEDIUM_CDROM}, {"cd-r", FOX_MEDIUM_CDROM}, {"dvd-rom", FOX_MEDIUM_DVD},
        {"dvd+r", FOX_MEDIUM_DVD},    {"bd-rom", FOX_MEDIUM_BD},  {"bd-re", FOX_MEDIUM_BD},
    };
    for (const auto& [profile, medium] : cases) {
        SCOPED_TRACE(profile);
        ASSERT_EQ(drivesim({"insert", node.string(), disc.string(), "--profile", profile}), 0);
        ASSERT_EQ(ready(), 1) << notReadyText();
        int32_t type = -1;
        int64_t size = 0;
        ASSERT_EQ(fox<decltype(FoxGetMediumInformation)>("FoxGetMediumInformation")(1, &type, &size), FOX_OK);
        EXPECT_EQ(type, medium);
    }
}

// The system holds the disc (mounted, and UDisks2 refuses to unmount it,
// as a desktop's file manager with a file open makes it): before the robot
// takes the disc out, the run asks for it to be let go, is refused, and the
// disc stays in the drive with the reason in the report.
TEST_F(EmulatedDrive, ADiscTheSystemKeepsStaysInTheDriveWithTheReason) {
    PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "no dbus-daemon to start a private bus";
    writeFile(work.path() / "refuse", "");
    ASSERT_TRUE(bus.startStandIn("org.freedesktop.UDisks2", udisksStandIn, work.path()));
    // The system's mount of the disc, as /proc/mounts shows it: the drive's node mounted.
    const fs::path mounted = work.path() / "mounted";
    fs::create_directories(mounted);
    if (runProgram("mount", {"-t", "tmpfs", node.string(), mounted.string()}) != 0)
        GTEST_SKIP() << "no mount can be made here";
    std::string bay = readFile(home.bay()) +
                      "\n[robot 1001]\ndrives = E\ninput = first\n\n[disc first]\nlabel = "
                      "SET\nmedium = 6\nsize = 0\nimage = " +
                      image("first").string() + "\n";
    home.writeBay(bay);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", bus.address().c_str(), 1);
    const fs::path report = work.path() / "report.txt";
    std::string printed;
    const int status = runProgram(
        (programFolder() / "velmora-restore").string(),
        {"--to", (work.path() / "out").string(), "--quiet", "--report", report.string(), "E"}, &printed);
    unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    runProgram("umount", {mounted.string()});
    EXPECT_EQ(status, 1) << printed;
    EXPECT_EQ(readFile(work.path() / "log"), "unmount /org/freedesktop/UDisks2/block_devices/sr0\n");
    const std::string text = readFile(report);
    EXPECT_NE(text.find("Drive unload Error! the disc could not be let go: "), std::string::npos) << text;
    std::string state;
    drivesim({"state", node.string()}, &state);
    EXPECT_NE(state.find("tray=closed"), std::string::npos) << state;
    EXPECT_NE(state.find("first.iso"), std::string::npos) << "the disc left the drive\n" << state;
}

// A drive the user may not open, or one unplugged, is not ready with the reason.
TEST_F(EmulatedDrive, ADriveThatCannotBeOpenedSaysWhy) {
    ASSERT_EQ(drivesim({"insert", node.string(), image("first").string()}), 0);
    ASSERT_EQ(drivesim({"deny", node.string()}), 0);
    EXPECT_EQ(ready(), 0);
    EXPECT_EQ(notReadyText(), "The device is not ready: no permission to read " + node.string() +
                                  ": add the user to the group cdrom");
    ASSERT_EQ(drivesim({"allow", node.string()}), 0);
    ASSERT_EQ(drivesim({"unplug", node.string()}), 0);
    EXPECT_EQ(ready(), 0);
    EXPECT_EQ(notReadyText(),
              "The device is not ready: the drive " + node.string() + " is gone (unplugged or switched off)");
    ASSERT_EQ(drivesim({"plug", node.string()}), 0);
    EXPECT_EQ(ready(), 1) << notReadyText();
}

// Ctrl-C while the drive spins a disc up for 30 seconds ends velmora-restore
// at once: the disc counts as cancelled and its tray opens (the eject makes
// the drive's wait give way), long before the spin-up would have ended.
TEST_F(EmulatedDrive, CtrlCEndsTheCommandLinesWaitForASpinningDisc) {
    ASSERT_EQ(drivesim({"insert", node.string(), image("first").string(), "--becoming-ready", "30"}), 0);
    const fs::path report = work.path() / "report.txt";
    const std::string program = (programFolder() / "velmora-restore").string();
    const std::vector<std::string> args{
        program, "--to", (work.path() / "out").string(), "--quiet", "--report", report.string(), "E"};
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto interrupted = std::chrono::steady_clock::now();
    kill(pid, SIGINT);
    int status = -1;
    while (waitpid(pid, &status, WNOHANG) == 0 &&
           std::chrono::steady_clock::now() - interrupted < std::chrono::seconds(20))
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - interrupted);
    if (waitpid(pid, &status, WNOHANG) == 0) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    std::printf("ctrl_c_to_exit_ms: %lld\n", (long long)took.count());
    EXPECT_LT(took.count(), 3000) << "the run waited out the spin-up";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
    const std::string text = readFile(report);
    EXPECT_NE(text.find("Error: User Canceled."), std::string::npos) << text;
    std::string state;
    drivesim({"state", node.string()}, &state);
    EXPECT_NE(state.find("tray=open"), std::string::npos) << state;
}

} // namespace
} // namespace velmora::test
