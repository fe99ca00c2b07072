// The Debian package: built with CPack from this build tree, checked with
// lintian, desktop-file-validate and appstreamcli, unpacked with dpkg-deb into
// a temporary root and run from there as an installed program is run.
#include "support/launch.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

// Every entry under a folder with its kind, size, permissions and time, to
// tell whether anything was written there.
// Every entry below a folder with its mode, size and change time; the bay's
// lock file, which every reader of the bay writes its name into, left out.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
    // Each key is the full path as a string, so keys from two snapshots of the same folder line
    // up. Each value joins mode, size and modification time into one string, so comparing two maps
    // shows any added, removed or changed entry at once.
    std::map<std::string, std::string> entries;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(folder)) {
        if (e.path().filename() == "bay.ini.lock")
            continue;
        // lstat describes a symbolic link itself rather than what it points to, so the links in
        // usr/bin are recorded as links and their targets are not counted twice.
        struct stat st {};
        ::lstat(e.path().c_str(), &st);
        // The mode is printed in decimal, so a regular file with mode 0755 shows as 33261. The
        // nanoseconds are appended after a dot, so two writes within the same second still give
        // different values.
        entries[e.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                                     std::to_string(st.st_mtim.tv_sec) + "." +
                                     std::to_string(st.st_mtim.tv_nsec);
    }
    return entries;
}

// Every test shares one package, built and unpacked in SetUpTestSuite. SetUp stops each test early
// with the build output when no package came out.
class Package : public ::testing::Test {
protected:
    // The package is built once for all the checks.
    static void SetUpTestSuite() {
        // The folder is held through a static pointer for the whole suite and deleted in
        // TearDownTestSuite, so the package and its unpacked root stay on disk across all the
        // tests.
        work = new test::TempDir;
        // VELMORA_BUILD_DIR names the build tree, whose CPackConfig.cmake describes the package to
        // build.
        const QString buildDir = qEnvironmentVariable("VELMORA_BUILD_DIR");
        // Runs cpack with -G DEB and --config pointing at the build tree, with -B sending the .deb
        // and cpack's own files into work/out.
        const test::Finished built =
            test::runProgram(qEnvironmentVariable("VELMORA_CPACK"),
                             {QStringLiteral("-G"), QStringLiteral("DEB"), QStringLiteral("--config"),
                              buildDir + QStringLiteral("/CPackConfig.cmake"), QStringLiteral("-B"),
                              test::qpath(*work / "out")});
        // The output is kept even when cpack succeeds, so a later unpacking error can be shown
        // after it.
        failure = built.out + built.err;
        // On a failed build, deb stays empty and each test fails in SetUp with this output.
        if (built.status != 0)
            return;
        // Any .deb file in the output folder is taken. If there is none, deb stays empty and the
        // tests fail in SetUp.
        for (const fs::directory_entry& e : fs::directory_iterator(*work / "out"))
            if (e.path().extension() == ".deb")
                deb = e.path();
        // dpkg-deb -x only extracts the package's files into work/root. It runs no maintainer
        // scripts and touches no dpkg database, so no root rights are needed.
        const test::Finished unpacked =
            test::runProgram(QStringLiteral("dpkg-deb"),
                             {QStringLiteral("-x"), test::qpath(deb), test::qpath(*work / "root")});
        // Clearing deb turns a failed unpack into the same SetUp failure as a failed build, with
        // dpkg-deb's error added to the message.
        if (unpacked.status != 0) {
            failure += unpacked.err;
            deb.clear();
        }
        root = *work / "root";
    }
    static void TearDownTestSuite() {
        delete work;
        work = nullptr;
    }
    // An ASSERT in SetUp ends the test before its body runs, so no test body ever sees an empty
    // deb or a half-unpacked root.
    void SetUp() override { ASSERT_FALSE(deb.empty()) << "no package was built:\n" << failure.toStdString(); }

    // Maps a path inside the package to its unpacked place, so "usr/bin/velmora" becomes
    // work/root/usr/bin/velmora.
    static QString installed(const std::string& path) { return test::qpath(root / path); }

    // An operator's home with the per-user data folder in it, and the
    // environment of a session in it.
    struct Home {
        // Each Home is a new temporary folder, so no test sees another's settings or demo bay.
        test::TempDir dir;
        fs::path data = dir / ".local/share";
        // Starts from the test's own environment, so PATH and the display stay as they are. Only
        // HOME and XDG_DATA_HOME are moved into the temporary home, keeping the operator's real
        // home out of reach.
        QProcessEnvironment env() const {
            QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
            e.insert(QStringLiteral("HOME"), test::qpath(dir.path()));
            e.insert(QStringLiteral("XDG_DATA_HOME"), test::qpath(data));
            return e;
        }
    };

    // Lays out the demo bay with the package's own velmora-bay.
    static void layOutDemo(const Home& home) {
        // Runs the packaged velmora-bay with "demo" and the Velmora folder under the temporary
        // data folder, in the home's environment.
        const test::Finished demo =
            test::runProgram(installed("usr/bin/velmora-bay"),
                             {QStringLiteral("demo"), test::qpath(home.data / "Velmora")}, home.env());
        ASSERT_EQ(demo.status, 0) << demo.err.toStdString();
    }

    static inline test::TempDir* work = nullptr;
    static inline fs::path deb;
    static inline fs::path root;
    static inline QString failure;
};

// The file name must read velmora_<version>_<architecture>.deb. The architecture is whatever dpkg
// on this machine prints for --print-architecture, trimmed of its newline.
TEST_F(Package, FileNameAndControlFields) {
    const test::Finished arch =
        test::runProgram(QStringLiteral("dpkg"), {QStringLiteral("--print-architecture")});
    EXPECT_EQ(deb.filename().string(),
              std::string("velmora_") + VELMORA_VERSION + "_" + arch.out.trimmed().toStdString() + ".deb");

    // With -f, dpkg-deb prints each named control field as a "Name: value" line, and these lines
    // are searched as one text.
    const test::Finished fields = test::runProgram(
        QStringLiteral("dpkg-deb"),
        {QStringLiteral("-f"), test::qpath(deb), QStringLiteral("Package"), QStringLiteral("Version"),
         QStringLiteral("Section"), QStringLiteral("Priority"), QStringLiteral("Maintainer"),
         QStringLiteral("Depends"), QStringLiteral("Description")});
    ASSERT_EQ(fields.status, 0) << fields.err.toStdString();
    const std::string text = fields.out.toStdString();
    // Each expected line keeps its trailing newline, so a longer value fails. The Maintainer check
    // stops at "<", so the address itself is not tested.
    for (const char* expected : {"Package: velmora\n", "Section: utils\n", "Priority: optional\n",
                                 "Maintainer: Velmora Developers <",
                                 "Description: restore archived optical discs to this computer\n"})
        EXPECT_NE(text.find(expected), std::string::npos) << expected << " in\n" << text;
    EXPECT_NE(text.find(std::string("Version: ") + VELMORA_VERSION + "\n"), std::string::npos) << text;
    // The libraries the binaries link come from dpkg-shlibdeps; the toolkit's
    // platform plugins, loaded at run time, are named by hand.
    const QString depends = fields.out.section(QStringLiteral("Depends: "), 1).section(u'\n', 0, 0);
    // Each name is matched as a substring of the Depends value, so a prefix such as "libcdio"
    // passes for any package name that contains it.
    for (const char* package :
         {"libc6", "libqt6widgets6", "libqt6network6", "libcdio", "libmdb", "qt6-qpa-plugins"})
        EXPECT_TRUE(depends.contains(QString::fromLatin1(package)))
            << package << " in " << depends.toStdString();
}

// Only lintian lines starting with "E:" fail the first check, so warnings pass. A nonzero exit
// status still fails the second.
TEST_F(Package, DebianToolsFindNoErrors) {
    const test::Finished lintian = test::runProgram(QStringLiteral("lintian"), {test::qpath(deb)});
    const QStringList findings = lintian.out.split(u'\n', Qt::SkipEmptyParts);
    for (const QString& line : findings)
        EXPECT_FALSE(line.startsWith(QStringLiteral("E:"))) << line.toStdString();
    EXPECT_EQ(lintian.status, 0) << lintian.out.toStdString() << lintian.err.toStdString();

    const test::Finished desktop =
        test::runProgram(QStringLiteral("desktop-file-validate"),
                         {installed("usr/share/applications/org.velmora.Velmora.desktop")});
    // desktop-file-validate prints nothing for a clean file, so any output at all, even a hint,
    // fails the test.
    EXPECT_EQ(desktop.status, 0) << desktop.out.toStdString() << desktop.err.toStdString();
    EXPECT_EQ(desktop.out + desktop.err, QString()) << "no warnings either";

    // --no-net keeps appstreamcli from reaching the network, so the check gives the same answer
    // offline.
    const test::Finished metainfo = test::runProgram(
        QStringLiteral("appstreamcli"), {QStringLiteral("validate"), QStringLiteral("--no-net"),
                                         installed("usr/share/metainfo/org.velmora.Velmora.metainfo.xml")});
    EXPECT_EQ(metainfo.status, 0) << metainfo.out.toStdString() << metainfo.err.toStdString();
}

// Each expected path must be a regular file with exactly the given permissions and a size above
// zero.
TEST_F(Package, LaysOutTheProgramFolderTheCommandsAndTheDesktopFiles) {
    struct Entry {
        std::string path;
        fs::perms mode;
    };
    // The shared libraries are expected with the data mode 0644, not 0755.
    constexpr fs::perms program = fs::perms(0755), data = fs::perms(0644);
    std::vector<Entry> entries = {
        {"usr/lib/velmora/velmora", program},
        {"usr/lib/velmora/velmora-restore", program},
        {"usr/lib/velmora/velmora-bay", program},
        {"usr/lib/velmora/velmora-indexreader", program},
        {"usr/lib/velmora/velmora-discreader", program},
        {"usr/lib/velmora/libFoxSDKU32w.so", data},
        {"usr/lib/velmora/libKQRobots20.so", data},
        {"usr/lib/velmora/Language.txt", data},
        {"usr/lib/velmora/manual/manual.chm", data},
        {"usr/lib/velmora/manual/index.html", data},
        {"usr/lib/velmora/support.ini", data},
        {"etc/velmora/support.ini", data},
        {"usr/lib/velmora/demo/backup.mdkb", data},
        {"usr/share/applications/org.velmora.Velmora.desktop", data},
        {"usr/share/metainfo/org.velmora.Velmora.metainfo.xml", data},
        {"usr/share/icons/hicolor/scalable/apps/org.velmora.Velmora.svg", data},
        {"usr/share/man/man1/velmora.1.gz", data},
        {"usr/share/man/man1/velmora-restore.1.gz", data},
        {"usr/share/man/man1/velmora-bay.1.gz", data},
        {"usr/share/doc/velmora/copyright", data},
        {"usr/share/doc/velmora/changelog.gz", data},
    };
    // One PNG icon per size, so "48" gives
    // usr/share/icons/hicolor/48x48/apps/org.velmora.Velmora.png.
    for (const char* size : {"16", "22", "24", "32", "48", "64", "128", "256"})
        entries.push_back(
            {std::string("usr/share/icons/hicolor/") + size + "x" + size + "/apps/org.velmora.Velmora.png",
             data});
    // Every language the list names has its file.
    const QStringList languages = QString::fromUtf8(test::readFile(root / "usr/lib/velmora/Language.txt"))
                                      .split(u'\n', Qt::SkipEmptyParts);
    // At least three language lines are needed before their files are checked.
    EXPECT_GE(languages.size(), 3);
    // Each line is trimmed, so a line ending in a carriage return still names <language>.txt in
    // the program folder.
    for (const QString& language : languages)
        entries.push_back({"usr/lib/velmora/" + language.trimmed().toStdString() + ".txt", data});

    for (const Entry& e : entries) {
        SCOPED_TRACE(e.path);
        // symlink_status does not follow links, so a link standing where a file is expected fails
        // is_regular_file. The permissions are compared whole, so any extra bit fails too.
        const fs::file_status status = fs::symlink_status(root / e.path);
        EXPECT_TRUE(fs::is_regular_file(status));
        EXPECT_EQ(status.permissions(), e.mode);
        EXPECT_GT(fs::file_size(root / e.path), 0u);
    }

    // The administrator's support settings survive an upgrade.
    const test::Finished conffiles = test::runProgram(
        QStringLiteral("dpkg-deb"), {QStringLiteral("-I"), test::qpath(deb), QStringLiteral("conffiles")});
    EXPECT_EQ(conffiles.out.trimmed(), QStringLiteral("/etc/velmora/support.ini"))
        << conffiles.err.toStdString();

    // The commands on PATH are relative links into the program folder, so they
    // hold in any root.
    for (const std::string name : {"velmora", "velmora-restore", "velmora-bay"}) {
        SCOPED_TRACE(name);
        const fs::path link = root / "usr/bin" / name;
        // ASSERT stops at the first command that is not a link, before read_symlink would throw on
        // it.
        ASSERT_TRUE(fs::is_symlink(link));
        // The link text itself is compared, so an absolute link into the build machine's root
        // fails even when it happens to resolve.
        EXPECT_EQ(fs::read_symlink(link), fs::path("../lib/velmora") / name);
        // canonical resolves the link inside the unpacked root, proving that it reaches the
        // program there.
        EXPECT_EQ(fs::canonical(link), fs::canonical(root / "usr/lib/velmora" / name));
    }
}

TEST_F(Package, HoldsNoPathOfTheSourceOrBuildTree) {
    // A path the build compiled in names something inside the tree, so it is
    // followed by a separator.
    std::vector<std::string> paths;
    // Both folders are made canonical and given a trailing "/". A source folder /src/velmora thus
    // gives "/src/velmora/", which a sibling such as /src/velmora-old does not match.
    for (const char* name : {"VELMORA_SOURCE_DIR", "VELMORA_BUILD_DIR"})
        paths.push_back(fs::canonical(qEnvironmentVariable(name).toStdString()).string() + "/");
    // Links are skipped because is_regular_file follows them. Each file is read once, as bytes, so
    // binaries are searched as well as text.
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file() || e.is_symlink())
            continue;
        const std::string bytes = test::readFile(e.path());
        for (const std::string& path : paths)
            EXPECT_EQ(bytes.find(path), std::string::npos) << e.path() << " names " << path;
    }
}

TEST_F(Package, StartsFromTheUnpackedRootOnTheDemoBayAndWritesOnlyTheDataFolder) {
    Home home;
    layOutDemo(home);
    // Both snapshots are taken after the demo bay is laid out, so only what starting the program
    // writes can differ.
    const std::map<std::string, std::string> before = snapshot(root);
    const std::map<std::string, std::string> dataBefore = snapshot(home.data / "Velmora");

    // From a terminal without a display.
    const test::Finished version = test::runProgram(
        installed("usr/bin/velmora"), {QStringLiteral("--version")}, test::withoutDisplay(home.env()));
    EXPECT_EQ(version.status, 0) << version.err.toStdString();
    // The whole output is compared, so any extra line, such as a toolkit warning on standard
    // output, fails.
    EXPECT_EQ(version.out.toStdString(), std::string("velmora ") + VELMORA_VERSION + "\n");

    // From the menu: the main window with the demo bay's drives in its list.
    QProcess velmora;
    QString errors;
    // The drive names are read from the running main window. The program is ended before they are
    // checked, so a failed check leaves no process behind.
    const QStringList drives =
        test::startShowingDrives(velmora, installed("usr/bin/velmora"), &errors, home.env());
    test::endProgram(velmora);
    // These are the three drives that the demo bay lays out.
    for (const char* drive : {"E: Robot DVD-RW 1", "F: Robot BD-RE 2", "G: Virtual DVD-ROM"})
        EXPECT_TRUE(drives.contains(QString::fromLatin1(drive)))
            << drive << " in " << drives.join(u',').toStdString() << "\n"
            << errors.toStdString();

    // Both maps must match entry for entry, so a new file, such as a cache or log in the program
    // folder, fails the test.
    EXPECT_EQ(snapshot(root), before) << "the installed files are left as they are";
    EXPECT_EQ(snapshot(home.data / "Velmora"), dataBefore) << "starting the program writes no settings";
}

TEST_F(Package, RestoresFromTheCommandLine) {
    const test::Finished help =
        test::runProgram(installed("usr/bin/velmora-restore"), {QStringLiteral("--help")});
    EXPECT_EQ(help.status, 0) << help.err.toStdString();
    EXPECT_TRUE(help.out.contains(QStringLiteral("--policy <policy>"))) << help.out.toStdString();

    // The demo's index disc, in the desk drive, goes back by its index: the
    // drive engine and the index reader are found in the installed program folder.
    Home home;
    layOutDemo(home);
    // velmora-bay insert G dvd1 puts the demo's disc into drive G before the command-line restore
    // reads it.
    const test::Finished inserted =
        test::runProgram(installed("usr/bin/velmora-bay"),
                         {QStringLiteral("insert"), QStringLiteral("G"), QStringLiteral("dvd1")}, home.env());
    ASSERT_EQ(inserted.status, 0) << inserted.err.toStdString();
    const fs::path dest = home.dir / "restored";
    fs::create_directories(dest);
    const fs::path settings = home.dir / "index.ini";
    // The settings are written as INI text with CRLF line ends, naming the destination folder
    // under the [korvoForm] section.
    test::writeFile(settings, "[korvoForm]\r\npath5.Text=" + dest.string() + "\r\nr3.Checked=True\r\n");
    // Only the settings file and the drive letter are given, so everything else comes from the
    // installed program folder and the temporary home.
    const test::Finished restored = test::runProgram(
        installed("usr/bin/velmora-restore"),
        {QStringLiteral("--settings"), test::qpath(settings), QStringLiteral("G")}, home.env());
    EXPECT_EQ(restored.status, 0) << restored.err.toStdString() << restored.out.toStdString();
    EXPECT_TRUE(fs::is_regular_file(dest / "C" / "Users" / "Anna" / "plan.xls"))
        << restored.out.toStdString();
    // The run's report goes into the per-user Velmora data folder, not next to the program.
    EXPECT_TRUE(fs::is_regular_file(home.data / "Velmora" / "report.txt"));
}

} // namespace
