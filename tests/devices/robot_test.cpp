// The robot library as the program uses it: discovery calls, then loading and
// unloading discs between the input stack, the drives and the bins.
#include "devicelib.h"

#include "bay/bay.h"
#include "driveengine_api.h"
#include "robot_api.h"

#include <array>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace velmora::test {
namespace {

// Robot 1001 serves E and F and has d1 then d2 on its input stack, so d1 is loaded first. Robot
// 2002 is marked unusable and serves G.
const char* const twoRobots = "[bay]\nrealDrives = no\n"
                              "[drive E]\n[drive F]\n[drive G]\n"
                              "[disc d1]\nfolder = discs/d1\n"
                              "[disc d2]\nfolder = discs/d2\n"
                              "[robot 1001]\ndrives = E F\ninput = d1 d2\n"
                              "[robot 2002]\nusable = no\ndrives = G\n";

// The robot library is loaded once per suite. Each test points the data folder property at its own
// DataHome, and TearDown passes nullptr so the library falls back to its default folder.
class Robot : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib = std::make_unique<DeviceLibrary>("libKQRobots20.so"); }
    static void TearDownTestSuite() { lib.reset(); }

    void SetUp() override {
        home.makeDisc("d1");
        home.makeDisc("d2");
        setProperty(KQ_PROPERTY_DATA_FOLDER, home.data().c_str());
    }
    void TearDown() override { setProperty(KQ_PROPERTY_DATA_FOLDER, nullptr); }

    template <typename F> F* kq(const char* name) { return lib->fn<F>(name); }
    int32_t setProperty(int32_t p, const char* v) {
        return kq<decltype(KQ_Robots_SetProperty)>("KQ_Robots_SetProperty")(p, v);
    }
    // The letter is the only argument that varies. The log test shows the call as "(E, 0, 1, 0)".
    int32_t load(char letter) {
        return kq<decltype(KQ_Robots_LoadDrive)>("KQ_Robots_LoadDrive")(letter, 0, 1, 0);
    }
    int32_t unload(char letter, int32_t kind = KQ_UNLOAD) {
        return kq<decltype(KQ_Robots_UnloadDrive)>("KQ_Robots_UnloadDrive")(letter, 0, kind, 0);
    }
    int32_t initLib() { return kq<decltype(KQ_Robots_Init)>("KQ_Robots_Init")(0); }
    // Reads the bay with the program's own loader to check what the robot library wrote back.
    bay::Bay readBay() {
        bay::Bay b;
        EXPECT_EQ(bay::load(home.bay(), b), bay::LoadResult::Ok);
        return b;
    }

    static std::unique_ptr<DeviceLibrary> lib;
    DataHome home;
};

std::unique_ptr<DeviceLibrary> Robot::lib;

TEST_F(Robot, InitNeedsABayWithARobot) {
    // Each init reads the bay again. Here it fails with no bay, with a drive but no robot, and
    // with a robot whose id is "x".
    EXPECT_NE(initLib(), KQ_OK) << "no bay";
    home.writeBay("[drive E]\n");
    EXPECT_NE(initLib(), KQ_OK) << "no robot";
    home.writeBay("[robot 7]\ndrives = E\n[robot x]\n");
    EXPECT_NE(initLib(), KQ_OK) << "damaged bay";
    home.writeBay(twoRobots);
    EXPECT_EQ(initLib(), KQ_OK);
}

TEST_F(Robot, DataFolderPropertyWinsOverTheDefaultFolder) {
    TempDir elsewhere;
    writeFile(elsewhere / "bay.ini", "[drive E]\n[robot 5]\ndrives = E\n");
    // The property still points at the home data folder, where no bay has been written.
    EXPECT_NE(initLib(), KQ_OK) << "the default folder holds no bay";
    setProperty(KQ_PROPERTY_DATA_FOLDER, elsewhere.path().c_str());
    EXPECT_EQ(initLib(), KQ_OK);
    // With the property set to nullptr, init uses the default folder again, which has no bay.
    setProperty(KQ_PROPERTY_DATA_FOLDER, nullptr);
    EXPECT_NE(initLib(), KQ_OK);
}

TEST_F(Robot, DiscoveryReportsRobotsDrivesAndNames) {
    home.writeBay(twoRobots);
    ASSERT_EQ(initLib(), KQ_OK);
    int32_t count = -1;
    std::array<int32_t, KQ_MAX_ROBOTS> ids{};
    std::array<char, KQ_CONNECT_AREA> area;
    // Filling the area with 0x55 first lets the check below prove that Connect zeroes all of it.
    area.fill('\x55');
    std::array<uint8_t, KQ_MAX_ROBOTS> usable{};
    auto connect = kq<decltype(KQ_Robots_Connect)>("KQ_Robots_Connect");
    ASSERT_EQ(connect(&count, ids.data(), area.data(), usable.data()), KQ_OK);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(ids[0], 1001);
    EXPECT_EQ(ids[1], 2002);
    EXPECT_NE(usable[0], 0);
    EXPECT_EQ(usable[1], 0);
    EXPECT_TRUE(std::all_of(area.begin(), area.end(), [](char c) { return c == 0; }));

    std::array<char, KQ_ACTIVE_AREA> a1{}, a2{};
    EXPECT_EQ(kq<decltype(KQ_Robots_Active)>("KQ_Robots_Active")(0, a1.data(), a2.data(), KQ_ACTIVE_AREA),
              KQ_OK)
        << "the program asks with identifier 0";

    int32_t driveCount = -1;
    std::array<uint8_t, KQ_MAX_DRIVES> drives{};
    auto enumDrives = kq<decltype(KQ_Robots_EnumDrives)>("KQ_Robots_EnumDrives");
    ASSERT_EQ(enumDrives(1001, &driveCount, drives.data()), KQ_OK);
    ASSERT_EQ(driveCount, 2);
    // 4242 is not a robot in the bay, so enumerating its drives fails.
    EXPECT_NE(enumDrives(4242, &driveCount, drives.data()), KQ_OK);

    auto driveName = kq<decltype(KQ_Robots_GetDriveName)>("KQ_Robots_GetDriveName");
    std::array<char, KQ_DRIVE_NAME> name{};
    ASSERT_EQ(driveName(drives[0], name.data()), KQ_OK);
    // The entries in drives are drive letters: they are passed straight to GetDriveName, and names
    // come back in the "E:\" form.
    EXPECT_STREQ(name.data(), "E:\\");
    ASSERT_EQ(driveName(drives[1], name.data()), KQ_OK);
    EXPECT_EQ(name[0], 'F');
    EXPECT_NE(driveName('Q', name.data()), KQ_OK);
    // Close is called twice in a row, so the test only passes if the second call returns.
    kq<void()>("KQ_Robots_Close")();
    kq<void()>("KQ_Robots_Close")();
}

TEST_F(Robot, LoadAndUnloadMoveDiscsBetweenStackDrivesAndBins) {
    home.writeBay(twoRobots);
    struct Step {
        const char* what;
        char letter;
        // This field holds the unload kind, so the name loses nothing.
        int32_t kind; // 1 load, else the unload kind
        int32_t expected;
    };
    // Trace: d1 goes into E. A second load to E is refused. A lowercase f still loads d2 into F.
    // The stack is then empty. Unloading E sends d1 to output. Unloading the empty E has nothing
    // to do. Rejecting F sends d2 to reject. No robot serves X.
    const Step steps[] = {
        {"load E takes d1", 'E', 1, KQ_OK},
        {"E is occupied", 'e', 1, KQ_ERR_NOT_ARRIVED},
        {"load f takes d2", 'f', 1, KQ_OK},
        {"stack empty", 'E', 1, KQ_ERR_INPUT_EMPTY},
        {"unload E to output", 'E', KQ_UNLOAD, KQ_OK},
        {"E empty now", 'E', KQ_UNLOAD, KQ_OK_NOTHING_TO_DO},
        {"reject F", 'F', KQ_REJECT, KQ_OK},
        {"drive served by no robot", 'X', 1, KQ_ERR_NOT_ARRIVED},
    };
    for (const Step& s : steps)
        EXPECT_EQ(s.kind == 1 ? load(s.letter) : unload(s.letter, s.kind), s.expected) << s.what;

    const bay::Bay b = readBay();
    const bay::Robot& r = b.robots.front();
    EXPECT_TRUE(r.input.empty());
    EXPECT_EQ(r.output, std::vector<std::string>{"d1"});
    EXPECT_EQ(r.reject, std::vector<std::string>{"d2"});
    // After unloading, E has no disc and its tray is closed.
    EXPECT_TRUE(b.drive('E')->disc.empty());
    EXPECT_FALSE(b.drive('E')->trayOpen);
}

TEST_F(Robot, LoadedDiscIsReadyInTheDriveEngine) {
    home.writeBay(twoRobots);
    DeviceLibrary engine("libFoxSDKU32w.so");
    FoxSettings settings{};
    settings.enableImageDevice = 1;
    ASSERT_EQ(engine.fn<decltype(FoxInitialize)>("FoxInitialize")(&settings), FOX_OK);
    int32_t ready = -1;
    auto isReady = engine.fn<decltype(FoxIsDeviceReady)>("FoxIsDeviceReady");
    // The image device is device 1, so the first bay drive, E, is device 2. No FoxGetDevices call
    // comes before this, and the robot's load changes readiness without the engine listing again.
    ASSERT_EQ(isReady(2, &ready), FOX_OK); // device 2 is drive E
    EXPECT_EQ(ready, 0);
    ASSERT_EQ(load('E'), KQ_OK);
    ASSERT_EQ(isReady(2, &ready), FOX_OK);
    EXPECT_EQ(ready, 1);
    engine.fn<decltype(FoxShutdown)>("FoxShutdown")();
}

TEST_F(Robot, ScriptedCodesComeFirstAndAreConsumedOneByOne) {
    std::string text = twoRobots;
    // The script is put before [robot 2002], so it belongs to robot 1001. Each entry is used by
    // the next call of its kind and then dropped. No initLib call is needed for these calls to
    // read the bay.
    text.insert(text.find("[robot 2002]"), "script = load:423 load:400 unload:5 reject:9 enum:3 name:8\n");
    home.writeBay(text);
    EXPECT_EQ(load('E'), KQ_ERR_INPUT_EMPTY);
    // The first load returns its scripted failure and leaves both discs on the stack. The second
    // returns its scripted success code and still moves d1 into E.
    EXPECT_EQ(readBay().robots.front().input.size(), 2u) << "a scripted failure moves nothing";
    EXPECT_EQ(load('E'), KQ_OK_NOTHING_TO_DO) << "a scripted success code still moves the disc";
    EXPECT_EQ(readBay().drive('E')->disc, "d1");
    EXPECT_EQ(unload('E'), 5);
    EXPECT_EQ(unload('E', KQ_REJECT), 9);
    // The scripted codes 5 and 9 leave d1 in E. The unscripted unload after them succeeds.
    EXPECT_EQ(readBay().drive('E')->disc, "d1");
    EXPECT_EQ(unload('E'), KQ_OK);

    int32_t n = 0;
    std::array<uint8_t, KQ_MAX_DRIVES> drives{};
    auto enumDrives = kq<decltype(KQ_Robots_EnumDrives)>("KQ_Robots_EnumDrives");
    // The scripted enum and name codes are returned once each. The same calls then succeed.
    EXPECT_EQ(enumDrives(1001, &n, drives.data()), 3);
    EXPECT_EQ(enumDrives(1001, &n, drives.data()), KQ_OK);
    std::array<char, KQ_DRIVE_NAME> name{};
    auto driveName = kq<decltype(KQ_Robots_GetDriveName)>("KQ_Robots_GetDriveName");
    EXPECT_EQ(driveName('E', name.data()), 8);
    EXPECT_EQ(driveName('E', name.data()), KQ_OK);
}

TEST_F(Robot, BayLevelScriptFailsConnectAndActive) {
    // A script in [bay] applies to calls that are not tied to one robot: connect and active. Each
    // code is used once.
    home.writeBay("[bay]\nscript = connect:7 active:12\n[drive E]\n[robot 1]\ndrives = E\n");
    ASSERT_EQ(initLib(), KQ_OK);
    int32_t count = 0;
    std::array<int32_t, KQ_MAX_ROBOTS> ids{};
    std::array<char, KQ_CONNECT_AREA> area{};
    std::array<uint8_t, KQ_MAX_ROBOTS> usable{};
    auto connect = kq<decltype(KQ_Robots_Connect)>("KQ_Robots_Connect");
    EXPECT_EQ(connect(&count, ids.data(), area.data(), usable.data()), 7);
    EXPECT_EQ(connect(&count, ids.data(), area.data(), usable.data()), KQ_OK);
    EXPECT_EQ(count, 1);
    std::array<char, KQ_ACTIVE_AREA> a1{}, a2{};
    auto active = kq<decltype(KQ_Robots_Active)>("KQ_Robots_Active");
    EXPECT_EQ(active(0, a1.data(), a2.data(), KQ_ACTIVE_AREA), 12);
    EXPECT_EQ(active(0, a1.data(), a2.data(), KQ_ACTIVE_AREA), KQ_OK);
}

TEST_F(Robot, MovementsTakeTheirDelayAndRunOnAWorkerThread) {
    home.writeBay(
        "[drive E]\n[disc d1]\nfolder = discs/d1\n[robot 1]\ndrives = E\ninput = d1\ndelay = 150\n");
    int32_t result = -1;
    const auto start = std::chrono::steady_clock::now();
    std::thread worker([&] { result = load('E'); });
    worker.join();
    EXPECT_EQ(result, KQ_OK);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

TEST_F(Robot, EveryCallIsLogged) {
    home.writeBay(twoRobots);
    initLib();
    load('E');
    unload('E', KQ_REJECT);
    // The library writes its log into a HALDOR folder under the home folder. It must hold exactly
    // one log file.
    const auto folder = home.home() / "HALDOR";
    std::vector<std::filesystem::path> logs;
    for (const auto& e : std::filesystem::directory_iterator(folder))
        logs.push_back(e.path());
    ASSERT_EQ(logs.size(), 1u);
    const std::string name = logs[0].filename().string();
    // The file name is "KQRobots", then 8 characters, then ".log": 20 characters in all.
    EXPECT_TRUE(name.starts_with("KQRobots") && name.ends_with(".log") && name.size() == 8 + 8 + 4) << name;
    const std::string text = readFile(logs[0]);
    EXPECT_NE(text.find("KQ_Robots_Init(0) = 0"), std::string::npos) << text;
    EXPECT_NE(text.find("KQ_Robots_LoadDrive(E, 0, 1, 0) = 0"), std::string::npos) << text;
    // Each line shows the call's arguments, with the drive as its letter, then "=" and the result.
    // A rejection is logged as kind 4.
    EXPECT_NE(text.find("KQ_Robots_UnloadDrive(E, 0, 4, 0) = 0"), std::string::npos) << text;
}

// A bay the robot library cannot use answers 2 (damaged), never 1 (no robot),
// and a held bay lock ends the call after a bounded wait, moving nothing.
TEST_F(Robot, AnUnusableBayIsReportedNotTakenForNoRobot) {
    // Both of these bays are damaged rather than missing, so init answers 2, not the no-robot
    // code: a folder in place of bay.ini, and two robots sharing drive E.
    constexpr int32_t damagedBay = 2;
    std::filesystem::create_directories(home.bay());
    EXPECT_EQ(initLib(), damagedBay) << "a folder in place of bay.ini";
    std::filesystem::remove(home.bay());
    home.writeBay("[drive E]\n[robot 1]\ndrives = E\n[robot 2]\ndrives = E\n");
    EXPECT_EQ(initLib(), damagedBay) << "two robots serving one drive";

    home.writeBay(twoRobots);
    const std::string before = readFile(home.bay());
    {
        // While the holder holds the bay lock, load and init wait for a bounded time and then
        // answer 2. The holder releases the lock when it leaves this scope.
        BayHolder holder(home.bay());
        EXPECT_EQ(load('E'), damagedBay);
        EXPECT_EQ(initLib(), damagedBay);
    }
    // The refused load changed nothing in the bay. Once the lock is free, the same load puts d1
    // into E.
    EXPECT_EQ(readFile(home.bay()), before);
    EXPECT_EQ(load('E'), KQ_OK) << "once the lock is free";
    EXPECT_EQ(readBay().drive('E')->disc, "d1");
}

} // namespace
} // namespace velmora::test
