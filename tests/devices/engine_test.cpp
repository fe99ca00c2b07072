// The drive engine library as the program uses it: loaded from the program
// folder, devices listed from the device bay, readiness, medium facts and trays.
#include "devicelib.h"

#include "driveengine_api.h"
#include "support/discimages.h"

#include <fstream>
#include <signal.h>
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>

namespace velmora::test {
namespace {

// Returns true as soon as any entry in /dev has a name starting with "sr". If /dev cannot be
// opened, the error goes into ec, the loop runs zero times and the answer is false, with no
// exception.
bool machineHasOpticalDrive() {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
        if (e.path().filename().string().starts_with("sr"))
            return true;
    return false;
}

// The library is loaded once for the whole suite and kept in a static member, so every test shares
// one loaded copy. Each test must leave the engine shut down. TearDown does this for the last
// session, and tests that loop call FoxShutdown at the end of each pass so the next init starts
// over.
class DriveEngine : public ::testing::Test {
protected:
    static void SetUpTestSuite() { lib = std::make_unique<DeviceLibrary>("libFoxSDKU32w.so"); }
    static void TearDownTestSuite() { lib.reset(); }

    // Runs after every test, including CallsBeforeInitializeFailCleanly, which never initializes,
    // and looping tests whose last pass has already shut down.
    void TearDown() override { fox<void()>("FoxShutdown")(); }

    // Looks up the named export and casts it to F, so F must match the library's real signature.
    // Many calls use decltype of the header declaration to keep the two in step.
    template <typename F> F* fox(const char* name) { return lib->fn<F>(name); }

    // Device numbers start at 1. With imageDevice set, device 1 is "Image Writer" and the bay's
    // drives follow it. Without it, the first drive is device 1.
    int32_t init(bool imageDevice = true) {
        FoxSettings s{};
        s.enableImageDevice = imageDevice ? 1 : 0;
        s.autoGetDeviceInfo = 1;
        s.errorCorrection = 1;
        s.blankBadSectors = 1;
        s.hardwareRetryCount = 5;
        s.softwareRetryCount = 5;
        return fox<int32_t(const FoxSettings*)>("FoxInitialize")(&s);
    }
    // The -1 start value stays if the call writes nothing. A failed call is recorded as a test
    // failure but does not stop the test.
    int32_t count() {
        int32_t n = -1;
        EXPECT_EQ(fox<int32_t(int32_t*)>("FoxGetDevices")(&n), FOX_OK);
        return n;
    }
    // The buffer has room for FOX_MAX_NAME characters plus the terminator. A longer name must come
    // back cut to exactly FOX_MAX_NAME characters (see device 4 below).
    std::string name(int32_t index) {
        std::array<char, FOX_MAX_NAME + 1> buffer{};
        EXPECT_EQ(
            fox<decltype(FoxGetDeviceName)>("FoxGetDeviceName")(index, buffer.data(), int32_t(buffer.size())),
            FOX_OK);
        return buffer.data();
    }
    // Returns -1 if the engine never writes r, so neither 0 nor 1 can pass by accident.
    int32_t ready(int32_t index) {
        int32_t r = -1;
        EXPECT_EQ(fox<decltype(FoxIsDeviceReady)>("FoxIsDeviceReady")(index, &r), FOX_OK);
        return r;
    }
    // Returns only the result code. Callers read type and size only when that code is FOX_OK.
    int32_t medium(int32_t index, int32_t& type, int64_t& size) {
        return fox<decltype(FoxGetMediumInformation)>("FoxGetMediumInformation")(index, &type, &size);
    }
    // Calls any export with the shape (index, char*, size). It is used for FoxGetDeviceName,
    // FoxGetDriveRoot and FoxGetVolumeLabel. The buffer starts zeroed, so out is empty when a
    // failing call writes nothing.
    int32_t text(const char* function, int32_t index, std::string& out) {
        std::array<char, 4096> buffer{};
        int32_t rc =
            fox<int32_t(int32_t, char*, int32_t)>(function)(index, buffer.data(), int32_t(buffer.size()));
        out = buffer.data();
        return rc;
    }

    static std::unique_ptr<DeviceLibrary> lib;
    // Each test gets its own DataHome. Its bay() is the bay file the engine reads.
    DataHome home;
};

std::unique_ptr<DeviceLibrary> DriveEngine::lib;

// The drives are written out of order (G, e, H), with a lowercase e and a trailing "; a comment".
// The listing must still come out as E, G, H after the Image Writer, with the letter upper-cased
// and the comment dropped.
TEST_F(DriveEngine, ListsImageDeviceThenVirtualDrivesInLetterOrder) {
    home.writeBay("[bay]\nrealDrives = no\n"
                  "[drive G]\nname = Second Drive\n"
                  "[drive e]\nname = Virtual DVD-ROM ; a comment\n"
                  "[drive H]\nname = A drive name far longer than fifty characters in all, really\n");
    ASSERT_EQ(init(), FOX_OK);
    ASSERT_EQ(count(), 4);
    EXPECT_EQ(name(1), "Image Writer");
    EXPECT_EQ(name(2), "E: Virtual DVD-ROM");
    EXPECT_EQ(name(3), "G: Second Drive");
    // The name of H is longer than the name limit, so the engine cuts it to exactly FOX_MAX_NAME
    // characters. Its start must stay intact.
    EXPECT_EQ(name(4).size(), size_t(FOX_MAX_NAME));
    EXPECT_TRUE(name(4).starts_with("H: A drive name"));

    std::string out;
    // The four devices use indexes 1 to 4, so 0 and 5 are just outside that range on each side.
    EXPECT_EQ(text("FoxGetDeviceName", 0, out), FOX_ERR_BAD_DEVICE);
    EXPECT_EQ(text("FoxGetDeviceName", 5, out), FOX_ERR_BAD_DEVICE);
    // Four bytes cannot hold "E: Virtual DVD-ROM" plus its terminator, so the call reports
    // FOX_ERR_BUFFER instead of cutting the name short.
    std::array<char, 4> small{};
    EXPECT_EQ(fox<decltype(FoxGetDeviceName)>("FoxGetDeviceName")(2, small.data(), int32_t(small.size())),
              FOX_ERR_BUFFER);
}

TEST_F(DriveEngine, WithoutImageDeviceTheFirstDriveIsDeviceOne) {
    home.writeBay("[bay]\nrealDrives = no\n[drive E]\nname = Only\n");
    ASSERT_EQ(init(false), FOX_OK);
    ASSERT_EQ(count(), 1);
    EXPECT_EQ(name(1), "E: Only");
}

TEST_F(DriveEngine, MissingOrEmptyBayLeavesOnlyTheImageDevice) {
    // None of these bays sets realDrives = no. On a machine with a /dev/sr* drive, the count of 1
    // would not hold.
    if (machineHasOpticalDrive())
        GTEST_SKIP() << "this machine has an optical drive";
    const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
        {"missing", std::nullopt},
        {"empty", ""},
        {"comments only", "; nothing here yet\n"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        // Removing the bay first makes the "missing" case real. The other cases write their text
        // afresh.
        std::filesystem::remove(home.bay());
        if (text)
            home.writeBay(*text);
        ASSERT_EQ(init(), FOX_OK);
        ASSERT_EQ(count(), 1);
        EXPECT_EQ(name(1), "Image Writer");
        // The image device is listed but has no medium: it reports not ready, and the medium query
        // fails.
        EXPECT_EQ(ready(1), 0);
        int32_t type = 0;
        int64_t size = 0;
        EXPECT_NE(medium(1, type, size), FOX_OK);
        fox<void()>("FoxShutdown")();
    }
}

// A damaged bay is no machine without drives: listing fails with the bay
// error, whose text names the bay file and the line at fault.
TEST_F(DriveEngine, DamagedBayFailsTheListingNamingFileAndLine) {
    struct Case {
        const char* what;
        std::string text;
        const char* says;
    };
    // The garbage string is built with an explicit length because it contains a NUL byte, which
    // would end a plain literal early. An empty text marks the one case that puts a folder where
    // the bay file should be.
    const Case cases[] = {
        {"binary garbage", std::string("\x00\xff\xfe[\x01]\n=\x80", 9), "line 1:"},
        {"unknown section", "[drive E]\nname = x\n[garage 1]\n", "line 3:"},
        {"bad value", "[drive E]\ntray = ajar\n", "line 2:"},
        {"unterminated header", "[bay]\n[drive E\n", "line 2:"},
        {"a drive naming an unknown disc", "[drive E]\ndisc = nothere\n", "line 2:"},
        {"one disc in two drives", "[drive E]\ndisc = a\n[drive F]\ndisc = a\n[disc a]\n", "line 4:"},
        {"a folder in place of the file", "", "is a folder"},
    };
    auto getDevices = fox<int32_t(int32_t*)>("FoxGetDevices");
    auto errorText = fox<decltype(FoxGetErrorText)>("FoxGetErrorText");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // remove_all rather than remove, because the folder case leaves a directory behind for the
        // next pass.
        std::filesystem::remove_all(home.bay());
        if (c.text.empty())
            std::filesystem::create_directories(home.bay());
        else
            home.writeBay(c.text);
        // Initializing does not read the bay. The fault only surfaces when the devices are listed.
        ASSERT_EQ(init(), FOX_OK) << "the fault is reported by the listing that follows";
        int32_t n = -1;
        ASSERT_EQ(getDevices(&n), FOX_ERR_BAY);
        // A failed listing still writes 0 to the count, not the caller's -1.
        EXPECT_EQ(n, 0);
        // The FOX_ERR_BAY text carries the details of the last bay fault: the bay path, and for
        // parse errors "line N:".
        const std::string text = errorText(FOX_ERR_BAY);
        EXPECT_NE(text.find(home.bay().string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        fox<void()>("FoxShutdown")();
    }
}

TEST_F(DriveEngine, AHeldBayLockEndsTheTrayCallWithTheHolder) {
    home.makeDisc("cd");
    home.writeBay("[bay]\nrealDrives = no\n[drive E]\ndisc = cd\n[disc cd]\nfolder = discs/cd\n");
    ASSERT_EQ(init(), FOX_OK);
    ASSERT_EQ(count(), 2);
    // Taken before the lock so the file can be shown unchanged after the refused eject.
    const std::string before = readFile(home.bay());
    BayHolder holder(home.bay());
    // While another process holds the bay, a tray call fails with FOX_ERR_BAY. The error text
    // names the holder and its pid.
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(2), FOX_ERR_BAY);
    const std::string text = fox<decltype(FoxGetErrorText)>("FoxGetErrorText")(FOX_ERR_BAY);
    EXPECT_NE(
        text.find("the bay is locked by velmora-bayholder (pid " + std::to_string(holder.holderPid()) + ")"),
        std::string::npos)
        << text;
    // Readiness still answers while the lock is held, because reading the bay does not take the
    // lock.
    EXPECT_EQ(ready(2), 1) << "readers do not wait for the lock";
    holder.release();
    // The refused eject wrote nothing. Once the lock is released, the same eject succeeds.
    EXPECT_EQ(readFile(home.bay()), before);
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(2), FOX_OK);
}

// One virtual drive E in each state a drive and its disc can be in.
TEST_F(DriveEngine, ReadinessAndMediumFollowTrayAndDisc) {
    home.makeDisc("dvd");
    struct Case {
        const char* what;
        const char* drive;
        const char* disc;
        int32_t ready;
        int32_t mediumResult;
    };
    // "disc folder gone" points the disc at discs/gone, which is never created. "query fails"
    // keeps the drive ready but makes the medium query fail. The cases with no tray line show that
    // a missing tray line still leaves the drive ready.
    const Case cases[] = {
        {"closed with disc", "tray = closed\ndisc = dvd\n", "folder = discs/dvd\n", 1, FOX_OK},
        {"open with disc", "tray = open\ndisc = dvd\n", "folder = discs/dvd\n", 0, FOX_ERR_NOT_READY},
        {"closed, empty", "tray = closed\ndisc =\n", "folder = discs/dvd\n", 0, FOX_ERR_NO_MEDIUM},
        {"disc folder gone", "disc = dvd\n", "folder = discs/gone\n", 0, FOX_ERR_NOT_READY},
        {"query fails", "disc = dvd\n", "folder = discs/dvd\nquery = fail\n", 1, FOX_ERR_MEDIUM_QUERY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The label is quoted to keep its leading and trailing spaces, and to keep the ';' from
        // starting a comment. It must come back exactly as " My Disc; 2 ". The value medium = 6
        // must be reported as FOX_MEDIUM_DVD.
        home.writeBay(std::string("[bay]\nrealDrives = no\n[drive E]\nname = V\n") + c.drive +
                      "[disc dvd]\nlabel = \" My Disc; 2 \"\nmedium = 6\nsize = 4700372992\n" + c.disc);
        ASSERT_EQ(init(), FOX_OK);
        ASSERT_EQ(count(), 2);
        EXPECT_EQ(ready(2), c.ready);
        int32_t type = -1;
        int64_t size = -1;
        EXPECT_EQ(medium(2, type, size), c.mediumResult);
        if (c.mediumResult == FOX_OK) {
            EXPECT_EQ(type, FOX_MEDIUM_DVD);
            EXPECT_EQ(size, 4700372992);
        }
        std::string root, label;
        const int32_t rootResult = text("FoxGetDriveRoot", 2, root);
        const int32_t labelResult = text("FoxGetVolumeLabel", 2, label);
        // Root and label follow readiness, not the medium result. In the "query fails" case both
        // succeed even though the medium query failed.
        if (c.ready) {
            EXPECT_EQ(rootResult, FOX_OK);
            // For a folder disc, the drive root is its folder under the data home.
            EXPECT_EQ(std::filesystem::path(root), home.data() / "discs" / "dvd");
            EXPECT_EQ(labelResult, FOX_OK);
            EXPECT_EQ(label, " My Disc; 2 ");
        } else {
            EXPECT_NE(rootResult, FOX_OK);
            EXPECT_NE(labelResult, FOX_OK);
        }
        fox<void()>("FoxShutdown")();
    }
}

TEST_F(DriveEngine, EjectOpensTheTrayAndCloseMakesTheDiscReadyAgain) {
    home.makeDisc("cd");
    home.writeBay("[bay]\nrealDrives = no\n[drive E]\ndisc = cd\n"
                  "[disc cd]\nlabel = CD\nmedium = 0\nsize = 681574400\nfolder = discs/cd\n");
    ASSERT_EQ(init(), FOX_OK);
    ASSERT_EQ(count(), 2);
    ASSERT_EQ(ready(2), 1);

    // Ejecting rewrites the bay with "tray = open" but keeps the disc line, so closing the tray
    // makes the same disc ready again.
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(2), FOX_OK);
    EXPECT_EQ(ready(2), 0);
    const std::string opened = readFile(home.bay());
    EXPECT_NE(opened.find("tray = open"), std::string::npos);
    EXPECT_NE(opened.find("disc = cd"), std::string::npos) << "the disc stays in the open tray";

    EXPECT_EQ(fox<decltype(FoxCloseDevice)>("FoxCloseDevice")(2), FOX_OK);
    EXPECT_EQ(ready(2), 1);
    // Ejecting device 1 succeeds even though it has no tray. Device 3 does not exist here, since
    // only 2 devices were listed.
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(1), FOX_OK) << "the image device has no tray";
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(3), FOX_ERR_BAD_DEVICE);
}

TEST_F(DriveEngine, SeesBayChangesWithoutListingAgainAndSurvivesDamage) {
    home.makeDisc("cd");
    const std::string discs = "[disc cd]\nfolder = discs/cd\n";
    home.writeBay("[bay]\nrealDrives = no\n[drive E]\n" + discs);
    ASSERT_EQ(init(), FOX_OK);
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(ready(2), 0);

    // The engine reads the bay again on each call, so a disc written in after listing shows up
    // without calling FoxGetDevices.
    home.writeBay("[bay]\nrealDrives = no\n[drive E]\ndisc = cd\n" + discs); // an operator inserts the disc
    EXPECT_EQ(ready(2), 1);

    // The unknown key damages the bay. From then on, readiness, medium and eject all fail with
    // FOX_ERR_BAY, and readiness reports 0.
    home.writeBay("[drive E]\ndisc = cd\nsmell = burnt\n");
    int32_t r = -1, type = 0;
    int64_t size = 0;
    EXPECT_EQ(fox<decltype(FoxIsDeviceReady)>("FoxIsDeviceReady")(2, &r), FOX_ERR_BAY);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(medium(2, type, size), FOX_ERR_BAY);
    EXPECT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(2), FOX_ERR_BAY);
    // The engine does not rewrite or repair a bay it cannot parse.
    EXPECT_EQ(readFile(home.bay()), "[drive E]\ndisc = cd\nsmell = burnt\n") << "a damaged bay is left alone";
}

TEST_F(DriveEngine, CallsBeforeInitializeFailCleanly) {
    int32_t n = 0, r = 0;
    // Before FoxInitialize, the calls return FOX_ERR_NOT_INITIALIZED instead of reading the bay.
    EXPECT_EQ(fox<int32_t(int32_t*)>("FoxGetDevices")(&n), FOX_ERR_NOT_INITIALIZED);
    EXPECT_EQ(fox<decltype(FoxIsDeviceReady)>("FoxIsDeviceReady")(1, &r), FOX_ERR_NOT_INITIALIZED);
    std::string out;
    EXPECT_EQ(text("FoxGetDeviceName", 1, out), FOX_ERR_NOT_INITIALIZED);
}

TEST_F(DriveEngine, EveryErrorCodeHasItsOwnText) {
    auto errorText = fox<decltype(FoxGetErrorText)>("FoxGetErrorText");
    std::set<std::string> texts;
    // This loop treats the codes from FOX_OK to FOX_ERR_IO as one unbroken range. The size check
    // below assumes FOX_OK is 0 and each code has a distinct text.
    for (int32_t code = FOX_OK; code <= FOX_ERR_IO; ++code) {
        ASSERT_NE(errorText(code), nullptr);
        EXPECT_FALSE(std::string(errorText(code)).empty());
        texts.insert(errorText(code));
    }
    EXPECT_EQ(texts.size(), size_t(FOX_ERR_IO + 1));
    // Codes outside the range still get a text. The text for -1 must differ from every known
    // code's text.
    ASSERT_NE(errorText(12345), nullptr);
    EXPECT_EQ(texts.count(errorText(-1)), 0u);
}

// Discs that are image files, read by the disc reader (velmora-discreader) and
// served as a private folder under $XDG_RUNTIME_DIR/velmora.
class ImageDrive : public DriveEngine {
protected:
    // Gives each test a private runtime folder with mode 0700. The engine serves image discs under
    // XDG_RUNTIME_DIR/velmora.
    void SetUp() override {
        runtime = home.home() / "run";
        std::filesystem::create_directories(runtime);
        ::chmod(runtime.c_str(), 0700);
        setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }
    void TearDown() override {
        // Shuts the engine down before XDG_RUNTIME_DIR is removed, so the shutdown still sees the
        // same runtime folder.
        DriveEngine::TearDown();
        unsetenv("XDG_RUNTIME_DIR");
    }
    // Writes one drive E holding an image disc. An empty label leaves "label = " with no value,
    // and the volume's own label is used instead.
    void writeImageBay(const std::filesystem::path& image, const std::string& label = "") {
        home.writeBay("[bay]\nrealDrives = no\n[drive E]\nname = Image drive\ndisc = img\n"
                      "[disc img]\nlabel = " +
                      label + "\nmedium = 6\nsize = 1000\nimage = " + image.string() + "\n");
    }
    // Reads /proc/self/mounts: the first two fields of each line are the source and the mount
    // point, and the rest of the line is skipped. Only an exact string match on the mount point
    // counts.
    static bool mounted(const std::filesystem::path& folder) {
        std::ifstream in("/proc/self/mounts");
        std::string device, point, rest;
        while (in >> device >> point && std::getline(in, rest))
            if (point == folder.string())
                return true;
        return false;
    }
    std::filesystem::path runtime;
};

TEST_F(ImageDrive, AnImageDiscIsServedUntilItsTrayOpens) {
    // fuseUnavailable returns the reason as text, and an empty text means FUSE can be used.
    if (const std::string why = fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir work;
    // The tree has a non-ASCII path, an empty file and a relative symlink. describeTree must find
    // all three unchanged on the served disc.
    writeFile(work / "tree" / "中文" / "報告.txt", "report\n");
    writeFile(work / "tree" / "empty.txt", "");
    std::filesystem::create_symlink("中文/報告.txt", work / "tree" / "link");
    ASSERT_EQ(makeIso(work / "tree", work / "disc.iso", IsoForm::RockRidgeJoliet, "HOLIDAY"), "");
    writeImageBay(work / "disc.iso");
    ASSERT_EQ(init(), FOX_OK);
    ASSERT_EQ(count(), 2);
    EXPECT_EQ(ready(2), 1);
    std::string root, label;
    ASSERT_EQ(text("FoxGetDriveRoot", 2, root), FOX_OK);
    // The served root is a folder directly inside runtime/velmora, and it must be a live mount
    // point.
    EXPECT_EQ(std::filesystem::path(root).parent_path(), runtime / "velmora");
    EXPECT_TRUE(mounted(root));
    EXPECT_EQ(describeTree(root, true), describeTree(work / "tree", true));
    // No label in the bay: the volume's own.
    ASSERT_EQ(text("FoxGetVolumeLabel", 2, label), FOX_OK);
    EXPECT_EQ(label, "HOLIDAY");

    // The tray opens: the disc is no longer served.
    ASSERT_EQ(fox<decltype(FoxEjectDevice)>("FoxEjectDevice")(2), FOX_OK);
    EXPECT_FALSE(mounted(root));
    // Opening the tray unmounts the disc and removes its folder.
    EXPECT_FALSE(std::filesystem::exists(root));
    ASSERT_EQ(fox<decltype(FoxCloseDevice)>("FoxCloseDevice")(2), FOX_OK);
    EXPECT_EQ(ready(2), 1);
    // The root is fetched again after closing, because the disc is served anew.
    ASSERT_EQ(text("FoxGetDriveRoot", 2, root), FOX_OK);
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(root) / "link"));

    // The program ends: nothing stays mounted.
    fox<void()>("FoxShutdown")();
    // FoxShutdown unmounts any disc still served.
    EXPECT_FALSE(mounted(root));
}

TEST_F(ImageDrive, AnImageThatCannotBeReadIsNotReadyAndSaysWhy) {
    TempDir work;
    // 200000 bytes of 'x' is a file that exists but holds no ISO 9660 file system. The second case
    // names a file that does not exist.
    writeFile(work / "garbage.iso", std::string(200000, 'x'));
    auto errorText = fox<decltype(FoxGetErrorText)>("FoxGetErrorText");
    struct Case {
        std::filesystem::path image;
        std::string reason;
    } cases[] = {
        {work / "garbage.iso", "no readable ISO 9660 file system"},
        {work / "missing.iso", "missing"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.image.string());
        // A label is given so it does not have to come from an image that cannot be read.
        writeImageBay(c.image, "LABEL");
        ASSERT_EQ(init(), FOX_OK);
        ASSERT_EQ(count(), 2);
        EXPECT_EQ(ready(2), 0);
        // The FOX_ERR_NOT_READY text carries the reason the image could not be read.
        EXPECT_NE(std::string(errorText(FOX_ERR_NOT_READY)).find(c.reason), std::string::npos)
            << errorText(FOX_ERR_NOT_READY);
        std::string root;
        EXPECT_NE(text("FoxGetDriveRoot", 2, root), FOX_OK);
        fox<void()>("FoxShutdown")();
    }
}

TEST_F(ImageDrive, AMountLeftByAKilledReaderIsRemovedAtTheNextStart) {
    if (const std::string why = fuseUnavailable(); !why.empty())
        GTEST_SKIP() << why;
    TempDir work;
    writeFile(work / "tree" / "file.txt", "x");
    ASSERT_EQ(makeIso(work / "tree", work / "disc.iso", IsoForm::RockRidgeJoliet), "");
    // A process that is gone, and a reader of its that was killed: the folder
    // stays mounted with nobody serving it.
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    const std::filesystem::path folder = runtime / "velmora" / (std::to_string(gone) + "-E");
    std::filesystem::create_directories(folder);
    int out[2];
    // The reader's stdout goes into a pipe so the test can wait for its "ready" line, meaning the
    // folder is mounted, before killing it.
    ASSERT_EQ(pipe(out), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        dup2(out[1], 1);
        execl((programFolder() / "velmora-discreader").c_str(), "velmora-discreader",
              (work / "disc.iso").c_str(), folder.c_str(), nullptr);
        // Reached only if execl fails. 127 keeps the child from running the rest of the test.
        _exit(127);
    }
    // The parent closes its copy of the write end. Without this, read would never see end of file
    // if the reader exits without writing.
    close(out[1]);
    char line[256] = {};
    ASSERT_GT(read(out[0], line, sizeof line - 1), 0);
    close(out[0]);
    ASSERT_TRUE(std::string(line).starts_with("ready")) << line;
    // SIGKILL gives the reader no chance to unmount, so the folder stays mounted with nothing
    // serving it.
    kill(reader, SIGKILL);
    waitpid(reader, nullptr, 0);
    ASSERT_TRUE(mounted(folder));

    // Starting the engine clears the mount left by the dead process and removes its folder.
    ASSERT_EQ(init(), FOX_OK);
    EXPECT_FALSE(mounted(folder));
    EXPECT_FALSE(std::filesystem::exists(folder));
}

} // namespace
} // namespace velmora::test
