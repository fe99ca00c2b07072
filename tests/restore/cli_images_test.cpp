// Discs that are image files, restored by velmora-restore end to end through
// the disc reader: bay discs holding images in every destination mode, a robot
// stack of them, --images over a row of image files, and images a reader must
// not trust.
#include "bay/bay.h"
#include "platform/filecopy.h"
#include "restore/clifixture.h"
#include "support/baytext.h"
#include "support/craftediso.h"
#include "support/discimages.h"
#include "support/mounts.h"

#include <QProcess>
#include <QThread>
#include <csignal>
#include <fstream>
#include <random>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

class CliImages : public test::Cli {
protected:
    void SetUp() override {
        Cli::SetUp();
        if (const std::string why = test::fuseUnavailable(); !why.empty())
            GTEST_SKIP() << why;
    }
    // Makes the bay's disc id an image of its folder (Rock Ridge and Joliet).
    void makeImageDisc(const std::string& id, const std::string& label = "") {
        const fs::path image = dir / (id + ".iso");
        ASSERT_EQ(test::makeIso(disc(id), image, test::IsoForm::RockRidgeJoliet, label.empty() ? id : label),
                  "");
        bay::Bay b;
        ASSERT_EQ(bay::load(test::dataFolder() / "bay.ini", b), bay::LoadResult::Ok);
        bay::Disc* d = b.disc(id);
        ASSERT_NE(d, nullptr);
        d->folder.clear();
        d->image = image.string();
        ASSERT_TRUE(bay::save(test::dataFolder() / "bay.ini", b));
    }
    void writeSettings(const std::string& text) { test::writeFile(settings, "[korvoForm]\r\n" + text); }
};

TEST_F(CliImages, AnImageDiscIsRestoredInEveryDestinationMode) {
    writeBay("d1", {{"d1", "ARCHIVE 2014"}});
    test::writeFile(disc("d1") / "中文資料" / "說明.txt", "說明\n");
    test::writeFile(disc("d1") / (std::string(100, 'n') + ".txt"), "long name\n");
    test::writeFile(disc("d1") / "empty.txt", "");
    fs::create_symlink("中文資料/說明.txt", disc("d1") / "link");
    makeImageDisc("d1", "ARCHIVE 2014");
    const auto source = test::describeTree(disc("d1"));
    struct Case {
        const char* what;
        std::string settings;
        fs::path landing; // where the disc's tree lands
    } cases[] = {
        {"one folder", "path1.Text=" + (dest / "one").string() + "\r\ndiscCheck.Checked=False\r\n",
         dest / "one"},
        {"one folder, a folder per disc",
         "path1.Text=" + (dest / "per").string() + "\r\ndiscCheck.Checked=True\r\nop1.Checked=True\r\n",
         dest / "per" / "ARCHIVE 2014"},
        {"a folder per kind",
         "r2.Checked=True\r\npath2.Text=" + (dest / "cd").string() +
             "\r\npath3.Text=" + (dest / "dvd").string() + "\r\npath4.Text=" + (dest / "bd").string() +
             "\r\ndiscCheck.Checked=False\r\n",
         dest / "dvd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* folder : {"one", "per", "cd", "dvd", "bd"})
            fs::create_directories(dest / folder);
        writeSettings(c.settings);
        const test::Result result = restore({QStringLiteral("G")});
        EXPECT_EQ(result.status, 0) << result.err.toStdString() << result.out.toStdString();
        EXPECT_TRUE(result.out.contains(QStringLiteral("Volume Label: ARCHIVE 2014")));
        EXPECT_EQ(test::describeTree(c.landing), source);
        bayTool({"insert", "G", "d1"});
    }

    // By the disc's index: the demo's index disc made into an image.
    bayTool({"demo", "--force", test::dataFolder().string()});
    makeImageDisc("dvd1");
    bayTool({"insert", "G", "dvd1"});
    writeSettings("path5.Text=" + (dest / "index").string() + "\r\nr3.Checked=True\r\n");
    fs::create_directories(dest / "index");
    const test::Result result = restore({QStringLiteral("G")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString() << result.out.toStdString();
    EXPECT_TRUE(fs::exists(dest / "index" / "C" / "Users" / "Anna" / "plan.xls"));
    EXPECT_TRUE(fs::exists(dest / "index" / "C" / "使用者" / "文件" / "報告.doc"));
}

TEST_F(CliImages, ARobotRestoresAStackOfImageDiscs) {
    writeRobotBay("d1 d2 d3");
    for (const char* id : {"d1", "d2", "d3"})
        makeImageDisc(id);
    const test::Result result = restore({QStringLiteral("E")});
    EXPECT_EQ(result.status, 0) << result.err.toStdString() << result.out.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 3);
    EXPECT_EQ(robotState().output, (std::vector<std::string>{"d1", "d2", "d3"}));
    for (int n = 1; n <= 3; ++n)
        EXPECT_EQ(test::readFile(dest / ("file" + std::to_string(n) + ".txt")), "disc " + std::to_string(n));
}

TEST_F(CliImages, ImagesAreRestoredInTurnWithASplitSetJoinedAcrossThem) {
    writeBay("", {});
    const std::string first(300000, 'a'), second(200000, 'b');
    test::writeFile(dir / "one" / "video" / "film.mkv.2.1", first);
    test::writeFile(dir / "one" / "notes.txt", "disc one");
    test::writeFile(dir / "two" / "film.mkv.2.2", second);
    ASSERT_EQ(test::makeIso(dir / "one", dir / "one.iso", test::IsoForm::RockRidgeJoliet, "ONE"), "");
    ASSERT_EQ(test::makeIso(dir / "two", dir / "two.iso", test::IsoForm::JolietOnly, "TWO"), "");
    const std::string udf = test::udfFixture("udf-2.50.udf").string();
    writeSettings("path1.Text=" + dest.string() + "\r\ndiscCheck.Checked=True\r\nop1.Checked=True\r\n");
    const test::Result result = restore({QStringLiteral("--images"), test::qpath(dir / "one.iso"),
                                         test::qpath(dir / "two.iso"), QString::fromStdString(udf)});
    EXPECT_EQ(result.status, 0) << result.err.toStdString() << result.out.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 3) << result.out.toStdString();
    for (const char* line : {"Image 1 of 3: ", "Image 2 of 3: ", "Image 3 of 3: "})
        EXPECT_TRUE(result.err.contains(QString::fromLatin1(line))) << result.err.toStdString();
    // The set joins in the folder of its first part.
    EXPECT_TRUE(test::readFile(dest / "ONE" / "video" / "film.mkv") == first + second);
    EXPECT_FALSE(fs::exists(dest / "TWO" / "film.mkv.2.2"));
    test::unpackUdfTree(dir / "udftree");
    EXPECT_EQ(test::describeTree(dest / "UDF 2.50"), test::describeTree(dir / "udftree"));
    // The user's own bay is left alone.
    EXPECT_EQ(test::readFile(test::dataFolder() / "bay.ini").find("image"), std::string::npos);
}

TEST_F(CliImages, ImagesThatCannotBeTrustedAreNotCountedAsRestored) {
    writeBay("", {});
    // Names no entry may be restored under: one holding "/" whose last part is
    // a genuine file's name, two entries of one name, one too long to be held.
    // Each fails under a name of ours, its report line says the name the disc
    // gave it, and no restored file holds another entry's bytes.
    const auto file = [](const std::string& name, const std::string& data) {
        test::CraftedEntry e;
        e.name = name;
        e.data = data;
        return e;
    };
    test::writeFile(dir / "crafted.iso",
                    test::craftIso({file("ok.txt", "good"), file("x/ok.txt", "EVIL"), file("dup.txt", "one"),
                                    file("dup.txt", "two"), file(std::string(300, 'n'), "long")}));
    writeSettings("path1.Text=" + dest.string() + "\r\ndiscCheck.Checked=False\r\n");

    test::Result result = restore({QStringLiteral("--images"), test::qpath(dir / "crafted.iso")});
    EXPECT_EQ(result.status, 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Failed Files: 4"))) << result.out.toStdString();
    for (const QString& line :
         {QStringLiteral(
              "(name not allowed 1) (\"x/ok.txt\" on the disc: a name that cannot be a file name here)"),
          QStringLiteral("(same name 3) (\"dup.txt\" on the disc: 2 entries of this name in one folder)"),
          QStringLiteral("(same name 4) (\"dup.txt\" on the disc: 2 entries of this name in one folder)"),
          QStringLiteral("(name too long 2) (\"%1\" on the disc: a name longer than 255 bytes)")
              .arg(QString(300, u'n'))})
        EXPECT_TRUE(result.out.contains(line)) << line.toStdString() << "\n" << result.out.toStdString();
    EXPECT_EQ(test::readFile(dest / "ok.txt"), "good");
    EXPECT_EQ(test::describeTree(dest).size(), 1u) << "only the genuine file is restored";

    // A disc whose Rock Ridge side loops: read from its Joliet side, whole,
    // and the report says so.
    test::writeFile(dir / "loop" / "SUB" / "INNER" / "DEEP.TXT", "deep");
    ASSERT_EQ(test::makeIso(dir / "loop", dir / "loop.iso", test::IsoForm::RockRidgeJoliet, "LOOP"), "");
    std::string looped = test::readFile(dir / "loop.iso");
    ASSERT_TRUE(test::loopInnerToSub(looped));
    test::writeFile(dir / "loop.iso", looped);
    result = restore({QStringLiteral("--to"), test::qpath(dir / "looped"), QStringLiteral("--images"),
                      test::qpath(dir / "loop.iso")});
    EXPECT_EQ(result.status, 0) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral(
        "\nNote: the ISO 9660 Rock Ridge file system could not be read (the disc's folders loop "
        "back into themselves); read as ISO 9660 Joliet\n")))
        << result.out.toStdString();
    EXPECT_EQ(test::readFile(dir / "looped" / "SUB" / "INNER" / "DEEP.TXT"), "deep");

    // An image that is no disc at all: the report says why, in the reader's own
    // words, and the next image goes on.
    test::writeFile(dir / "garbage.iso", std::string(100000, 'g'));
    test::writeFile(dir / "good" / "good.txt", "good");
    ASSERT_EQ(test::makeIso(dir / "good", dir / "good.iso", test::IsoForm::RockRidgeJoliet, "GOOD"), "");
    result = restore(
        {QStringLiteral("--images"), test::qpath(dir / "garbage.iso"), test::qpath(dir / "good.iso")});
    EXPECT_EQ(result.status, 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("garbage.iso: no readable ISO 9660 file system")))
        << result.out.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 1) << result.out.toStdString();
    EXPECT_EQ(test::readFile(dest / "good.txt"), "good");
    EXPECT_TRUE(result.err.contains(QStringLiteral("1 disc(s) not fully restored")))
        << result.err.toStdString();

    // A file that is gone takes its turn as any unreadable image does.
    result = restore(
        {QStringLiteral("--images"), test::qpath(dir / "missing.iso"), test::qpath(dir / "good.iso")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("Image 1 of 2: ") + test::qpath(dir / "missing.iso")));
    EXPECT_TRUE(result.err.contains(QStringLiteral("the disc image ") + test::qpath(dir / "missing.iso") +
                                    QStringLiteral(" is missing")))
        << result.err.toStdString();
    EXPECT_FALSE(result.err.contains(QStringLiteral("drive")))
        << "image words for images: " << result.err.toStdString();
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 1) << result.out.toStdString();
}

// What bsdtar extracts of an image, each mode as a restore gives it (the
// owner's write bit added, under the umask), and the groups of names that
// are one file.
struct Extracted {
    std::map<std::string, std::string> tree;
    std::set<std::set<std::string>> hardLinks;
};
Extracted extracted(const fs::path& root, bool asRestored) {
    Extracted e;
    e.tree = test::describeTree(root, true);
    std::map<ino_t, std::set<std::string>> byInode;
    for (auto& [path, what] : e.tree) {
        struct stat st {};
        EXPECT_EQ(::lstat((root / path).c_str(), &st), 0) << path;
        if (S_ISREG(st.st_mode) && st.st_nlink > 1)
            byInode[st.st_ino].insert(path);
        if (asRestored && !S_ISLNK(st.st_mode))
            what = std::to_string(platform::archiveMode(st.st_mode)) + what.substr(what.find(' '));
    }
    for (const auto& [inode, names] : byInode)
        e.hardLinks.insert(names);
    return e;
}

// Discs as Debian's tools make them, restored from their image and compared
// with what bsdtar extracts: zisofs files decompressed, links spelled as
// recorded, modes kept, hard links kept, the Rock Ridge side of a bridge disc,
// the boot catalogue of a bootable disc.
TEST_F(CliImages, DiscsAreRestoredAsThePeersExtractThem) {
    writeBay("", {});
    const fs::path src = dir / "src";
    std::string text, noise(300000, '\0');
    for (int i = 0; i < 20000; ++i)
        text += "line " + std::to_string(i % 97) + " of an archive\n";
    std::mt19937 random(7);
    for (char& c : noise)
        c = char(random());
    test::writeFile(src / "text.txt", text);
    test::writeFile(src / "noise.bin", noise);
    test::writeFile(src / "zeros", std::string(70000, '\0'));
    test::writeFile(src / "empty", "");
    test::writeFile(src / "run.sh", "#!/bin/sh\n");
    test::writeFile(src / "sub" / "readonly.txt", "read only\n");
    test::writeFile(src / "sub" / (std::string(100, 'n') + ".txt"), "a long name\n");
    test::writeFile(src / "boot.img", std::string(2048 * 4, 'b'));
    fs::permissions(src / "run.sh", fs::perms(0755));
    fs::permissions(src / "sub" / "readonly.txt", fs::perms(0444));
    fs::create_hard_link(src / "text.txt", src / "sub" / "same text.txt");
    for (const auto& [name, target] :
         {std::pair{"dotted", ".///text.txt"}, std::pair{"up", "/tmp//../"}, std::pair{"plain", "text.txt"}})
        fs::create_symlink(target, src / "sub" / name);

    struct Case {
        const char* what;
        std::string program;
        std::vector<std::string> args;
    } cases[] = {
        {"zisofs",
         "xorriso",
         {"-outdev", "IMAGE", "-hardlinks", "on", "-zisofs", "level=6", "-map", src.string(), "/",
          "-set_filter_r", "--zisofs", "/", "--"}},
        {"Rock Ridge with hard links",
         "xorriso",
         {"-outdev", "IMAGE", "-hardlinks", "on", "-map", src.string(), "/"}},
        {"a bridge disc made on Linux",
         "genisoimage",
         {"-quiet", "-udf", "-R", "-J", "-joliet-long", "-cache-inodes", "-o", "IMAGE", src.string()}},
        {"a bootable disc",
         "xorriso",
         {"-as", "mkisofs", "-quiet", "-R", "-J", "-b", "boot.img", "-no-emul-boot", "-c", "boot.cat", "-o",
          "IMAGE", src.string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path image = dir / "image.iso", ours = dir / "ours", theirs = dir / "theirs";
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        std::vector<std::string> args = c.args;
        std::replace(args.begin(), args.end(), std::string("IMAGE"), image.string());
        fs::remove(image);
        std::string said;
        ASSERT_EQ(test::runProgram(c.program, args, &said), 0) << said;
        ASSERT_EQ(test::runProgram("bsdtar", {"-xf", image.string(), "-C", theirs.string()}, &said), 0)
            << said;
        const test::Result result = restore(
            {QStringLiteral("--to"), test::qpath(ours), QStringLiteral("--images"), test::qpath(image)});
        EXPECT_EQ(result.status, 0) << result.out.toStdString() << result.err.toStdString();
        const Extracted want = extracted(theirs, true), got = extracted(ours, false);
        EXPECT_EQ(got.tree, want.tree);
        EXPECT_EQ(got.hardLinks, want.hardLinks);
        if (std::string(c.what) != "a bootable disc")
            EXPECT_EQ(got.hardLinks.size(), 1u) << "the hard link pair is one file";
        else
            EXPECT_EQ(got.tree.count("boot.cat"), 1u);
    }
}

// Debian's bootable images, as its packages install them: every file bsdtar
// extracts, the boot catalogue too, restored identical.
TEST_F(CliImages, DebiansBootableImagesAreRestoredWhole) {
    writeBay("", {});
    int tried = 0;
    for (const char* image : {"/usr/lib/grub-rescue/grub-rescue-cdrom.iso", "/usr/lib/ipxe/ipxe.iso"}) {
        if (!fs::exists(image))
            continue;
        SCOPED_TRACE(image);
        ++tried;
        const fs::path ours = dir / "ours", theirs = dir / "theirs";
        fs::remove_all(ours);
        fs::remove_all(theirs);
        fs::create_directories(theirs);
        std::string said;
        ASSERT_EQ(test::runProgram("bsdtar", {"-xf", image, "-C", theirs.string()}, &said), 0) << said;
        const test::Result result =
            restore({QStringLiteral("--to"), test::qpath(ours), QStringLiteral("--images"), QString(image)});
        EXPECT_EQ(result.status, 0) << result.out.toStdString() << result.err.toStdString();
        EXPECT_EQ(extracted(ours, false).tree, extracted(theirs, true).tree);
    }
    if (tried == 0)
        GTEST_SKIP() << "neither grub-rescue-pc nor ipxe is installed (scripts/setup installs them)";
}

// An image rewritten while it is restored (through a slow mirror, as a file
// on a network share may be): its files stay, but the disc is not counted as
// restored and the report says why.
TEST_F(CliImages, AnImageRewrittenWhileItIsReadIsNotCountedAsRestored) {
    writeBay("", {});
    test::writeFile(dir / "tree" / "a.bin", std::string(1 << 20, 'A'));
    test::writeFile(dir / "tree" / "b.bin", std::string(1 << 20, 'B'));
    fs::create_directories(dir / "images");
    const fs::path backing = dir / "images" / "disc.iso";
    ASSERT_EQ(test::makeIso(dir / "tree", backing, test::IsoForm::RockRidgeJoliet, "CHANGING"), "");
    test::FaultFs mirror(dir / "images", dir / "mirror", {}, 1 << 20);
    ASSERT_TRUE(mirror.ok()) << mirror.error();

    QProcess process;
    start(process, {QStringLiteral("--to"), test::qpath(dir / "out"), QStringLiteral("--images"),
                    test::qpath(mirror / "disc.iso")});
    QThread::msleep(500);
    {
        // Rewritten in place: the same size, other bytes.
        std::string image = test::readFile(backing);
        std::replace(image.begin(), image.end(), 'B', 'C');
        std::fstream file(backing, std::ios::in | std::ios::out | std::ios::binary);
        file.write(image.data(), std::streamsize(image.size()));
    }
    const test::Result result = finish(process);
    EXPECT_EQ(result.status, 1) << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Error: the image ") + test::qpath(mirror / "disc.iso") +
                                    QStringLiteral(" changed while it was read\n")))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Error: Disc not fully restored")));
    EXPECT_FALSE(result.out.contains(QStringLiteral("Success Discs:")));
    EXPECT_EQ(fs::file_size(dir / "out" / "a.bin"), 1u << 20);
    EXPECT_EQ(fs::file_size(dir / "out" / "b.bin"), 1u << 20);
}

// With --json - standard output is JSON Lines alone, one object per image
// (named by its file, with the reason where it could not be read), and the
// report goes to standard error.
TEST_F(CliImages, JsonOnStandardOutputIsReadByAJsonParser) {
    writeBay("", {});
    test::writeFile(dir / "good" / "good.txt", "good");
    ASSERT_EQ(test::makeIso(dir / "good", dir / "good.iso", test::IsoForm::RockRidgeJoliet, "GOOD"), "");
    test::writeFile(dir / "bad.iso", std::string(100000, 'x'));
    const QString command =
        QStringLiteral("'%1' --to '%2' --json - --images '%3' '%4' '%5' | python3 -c '"
                       "import json, sys\n"
                       "for line in sys.stdin:\n"
                       "    o = json.loads(line)\n"
                       "    print(o[\"type\"], o.get(\"source\", \"\"), o.get(\"outcome\", \"\"), "
                       "o.get(\"discsNotRestored\", \"\"), bool(o.get(\"reason\")))\n'")
            .arg(program(), test::qpath(dest / "new"), test::qpath(dir / "good.iso"),
                 test::qpath(dir / "bad.iso"), test::qpath(dir / "missing.iso"));
    QProcess process;
    process.start(QStringLiteral("bash"),
                  {QStringLiteral("-o"), QStringLiteral("pipefail"), QStringLiteral("-c"), command});
    const test::Result result = finish(process);
    EXPECT_EQ(result.status, 1) << "the run's own status: " << result.err.toStdString();
    const QStringList objects = result.out.split(u'\n', Qt::SkipEmptyParts);
    EXPECT_EQ(
        objects,
        (QStringList{
            QStringLiteral("disc ") + test::qpath(dir / "good.iso") + QStringLiteral(" restored  False"),
            QStringLiteral("disc ") + test::qpath(dir / "bad.iso") + QStringLiteral(" no medium  True"),
            QStringLiteral("disc ") + test::qpath(dir / "missing.iso") + QStringLiteral(" no medium  True"),
            QStringLiteral("run   2 False")}))
        << result.err.toStdString();
    EXPECT_TRUE(result.err.contains(QStringLiteral("Success Discs: 1"))) << "the report on standard error";
    EXPECT_EQ(test::readFile(dest / "new" / "GOOD" / "good.txt"), "good");
}

// Ctrl-C on a terminal, or a stop sent to the run's process group, cancels
// the disc as Cancel does: the disc reader, in a group of its own, is not cut
// off under the copy, so the file being copied is dropped without an error line.
TEST_F(CliImages, AStopToTheProcessGroupCancelsTheDiscCleanly) {
    writeBay("", {});
    test::writeFile(dir / "tree" / "large.bin", std::string(24 << 20, 'x'));
    fs::create_directories(dir / "slow");
    ASSERT_EQ(
        test::makeIso(dir / "tree", dir / "slow" / "large.iso", test::IsoForm::RockRidgeJoliet, "LARGE"), "");
    test::FaultFs slow(dir / "slow", dir / "mnt", {}, 4 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        const fs::path target = dest / std::to_string(signal);
        QProcess process;
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        start(process,
              {QStringLiteral("--to"), test::qpath(target), QStringLiteral("--json"),
               test::qpath(dir / "run.jsonl"), QStringLiteral("--images"),
               test::qpath(slow.path() / "large.iso")},
              false);
        // Stopped once the copy of the large file (six seconds at the mirror's
        // rate) has gone on for a while: the disc's folder is made just before it.
        bool copying = false;
        for (int i = 0; i < 300 && !copying; ++i) {
            QThread::msleep(50);
            copying = fs::exists(target / "LARGE");
        }
        EXPECT_TRUE(copying);
        QThread::msleep(1500);
        ::kill(-static_cast<pid_t>(process.processId()), signal);
        const test::Result result = finish(process);
        EXPECT_EQ(result.status, 1) << result.err.toStdString();
        EXPECT_TRUE(result.out.contains(QStringLiteral("Error: User Canceled."))) << result.out.toStdString();
        EXPECT_FALSE(result.out.contains(QStringLiteral("Copy Error"))) << result.out.toStdString();
        EXPECT_FALSE(fs::exists(target / "LARGE" / "large.bin"));
        EXPECT_FALSE(test::hasTemporary(target / "LARGE"));
        const std::string json = test::readFile(dir / "run.jsonl");
        EXPECT_NE(json.find("\"outcome\":\"cancelled\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"discsNotRestored\":1"), std::string::npos) << json;
    }
}

TEST_F(CliImages, ADamagedFileFailsWithWhatWasLostOrIsSalvagedOnRequest) {
    writeBay("", {});
    // A file whose 11th sector cannot be read, on a disc read through a mirror
    // that fails every read touching it.
    std::string content(600 * 1024, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
        content[i] = char(i % 251 + 1);
    content.replace(0, 12, "DAMAGED-FILE");
    test::writeFile(dir / "tree" / "scan.tif", content);
    test::writeFile(dir / "tree" / "notes.txt", "whole");
    fs::create_directories(dir / "images");
    ASSERT_EQ(
        test::makeIso(dir / "tree", dir / "images" / "disc.iso", test::IsoForm::RockRidgeJoliet, "SCANS"),
        "");
    const std::size_t start = test::readFile(dir / "images" / "disc.iso").find("DAMAGED-FILE");
    ASSERT_NE(start, std::string::npos);
    const std::size_t bad = start + 10 * 2048;
    test::FaultFs mirror(dir / "images", dir / "mirror", {}, 0,
                         {"--bad", std::to_string(bad) + "-" + std::to_string(bad + 2048)});
    ASSERT_TRUE(mirror.ok()) << mirror.error();
    writeSettings("path1.Text=" + dest.string() + "\r\ndiscCheck.Checked=True\r\nop1.Checked=True\r\n");
    const QString image = test::qpath(mirror / "disc.iso");
    const QString lost = QStringLiteral("2048 bytes in 1 range could not be read: 20480-22527");

    // By default the file fails, saying what was lost, and is not left behind in
    // part. The report names it by its place on the disc in the image's drive,
    // not by the reader's private folder, which is gone once the run is.
    test::Result result = restore({QStringLiteral("--images"), image});
    EXPECT_EQ(result.status, 1) << result.out.toStdString();
    EXPECT_TRUE(
        result.out.contains(QStringLiteral("\nCopy Error: I:/scan.tif (") + lost + QStringLiteral(")\n")))
        << result.out.toStdString();
    EXPECT_FALSE(fs::exists(dest / "SCANS" / "scan.tif"));
    EXPECT_EQ(test::readFile(dest / "SCANS" / "notes.txt"), "whole");
    EXPECT_FALSE(result.out.contains(QStringLiteral("Success Discs: ")));

    // Salvaged: zeros for the lost sector, the file named in the report, its
    // range in the damage map; the disc still not counted as restored.
    result = restore({QStringLiteral("--images"), image, QStringLiteral("--salvage")});
    EXPECT_EQ(result.status, 1) << result.out.toStdString();
    std::string salvaged = content;
    std::fill(salvaged.begin() + 20480, salvaged.begin() + 22528, '\0');
    EXPECT_TRUE(test::readFile(dest / "SCANS(1)" / "scan.tif") == salvaged) << result.out.toStdString();
    EXPECT_TRUE(
        result.out.contains(QStringLiteral("\nDamaged File: I:/scan.tif (") + lost + QStringLiteral(")\n")))
        << result.out.toStdString();
    EXPECT_TRUE(result.out.contains(QStringLiteral("Damaged Files: 1"))) << result.out.toStdString();
    EXPECT_FALSE(result.out.contains(QStringLiteral("Success Discs: ")));
    const std::string map = test::readFile(test::dataFolder() / "damage-map.txt");
    EXPECT_NE(map.find("# disc restored to: " + (dest / "SCANS(1)").string() + "\n"), std::string::npos)
        << map;
    EXPECT_NE(map.find("# file: /scan.tif\n0x00005000  0x00000800  -\n"), std::string::npos) << map;
}

// The copy of a disc image takes the disc's totals from the reader and the
// bytes of its files straight from the image, the small ones copied ahead of
// the walk where there is no manifest. Restored one step at a time
// through the reader instead (the setting for tests), the same discs give the
// same report, manifest, damage map and tree: many small files in nested
// folders, files already at the destination under each policy, a split set,
// a large and a small damaged file (failed, and salvaged: their bytes come
// through the reader after all), links, a ".mdkb" file, an empty folder, and entries the reader serves
// only as placeholders (a folder and a file of one name).
TEST_F(CliImages, TheImagePathChangesNothingOfWhatARestoreGives) {
    writeBay("", {});
    const fs::path tree = dir / "tree";
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        const std::string folder = "f" + std::to_string(i % 7) + (i % 3 == 0 ? "/deep" : "");
        const std::size_t size = i % 10 == 0 ? 150000 + i : std::size_t(random() % 9000);
        test::writeFile(tree / folder / ("file" + std::to_string(i) + ".txt"),
                        std::string(size, char('a' + i % 26)));
    }
    // Its bytes are taken from the image, where the bad sector fails them.
    std::string scan(1200 * 1024, '\0');
    for (std::size_t i = 0; i < scan.size(); ++i)
        scan[i] = char(i % 251 + 1);
    scan.replace(0, 12, "DAMAGED-FILE");
    test::writeFile(tree / "scan.tif", scan);
    // A small one among many small files, which are copied ahead of the walk.
    std::string small(200 * 1024, '\0');
    for (std::size_t i = 0; i < small.size(); ++i)
        small[i] = char(i % 241 + 3);
    small.replace(0, 11, "SMALL-WOUND");
    test::writeFile(tree / "f4" / "small.tif", small);
    for (int i = 0; i < 12; ++i)
        test::writeFile(tree / ("root" + std::to_string(i) + ".txt"), std::string(std::size_t(i * 300), 'r'));
    test::writeFile(tree / "f3" / "large.bin", std::string(3 << 20, 'L'));
    test::writeFile(tree / "film.mkv.2.1", std::string(70000, 'x'));
    test::writeFile(tree / "f2" / "film.mkv.2.2", std::string(50000, 'y'));
    test::writeFile(tree / "index.mdkb", "not counted");
    fs::create_directories(tree / "empty");
    fs::create_symlink("f1/file1.txt", tree / "link");
    fs::create_directories(dir / "images");
    ASSERT_EQ(test::makeIso(tree, dir / "images" / "disc.iso", test::IsoForm::RockRidgeJoliet, "AHEAD"), "");
    const std::size_t start = test::readFile(dir / "images" / "disc.iso").find("DAMAGED-FILE");
    ASSERT_NE(start, std::string::npos);
    const std::size_t bad = start + 10 * 2048;
    const std::size_t smallStart = test::readFile(dir / "images" / "disc.iso").find("SMALL-WOUND");
    ASSERT_NE(smallStart, std::string::npos);
    const std::size_t smallBad = smallStart + 30 * 2048;
    test::CraftedEntry folder, file, other;
    folder.name = file.name = "d";
    folder.kind = test::CraftedEntry::Kind::Folder;
    folder.children.resize(1);
    folder.children[0].name = "inner";
    folder.children[0].data = "inner";
    file.data = "file";
    other.name = "other.mdkb";
    other.data = "other";
    test::writeFile(dir / "images" / "crafted.iso", test::craftIso({folder, file, other}));
    test::FaultFs mirror(dir / "images", dir / "mirror", {}, 0,
                         {"--bad", std::to_string(bad) + "-" + std::to_string(bad + 2048), "--bad",
                          std::to_string(smallBad) + "-" + std::to_string(smallBad + 2048)});
    ASSERT_TRUE(mirror.ok()) << mirror.error();
    writeSettings("path1.Text=" + dest.string() + "\r\ndiscCheck.Checked=False\r\n");

    // What a restore gives: its report without times, its manifest, the damage map, the tree.
    struct Outcome {
        int status = -1;
        QStringList report;
        std::string manifest, damageMap;
        std::map<std::string, std::string> tree;
    };
    const auto run = [&](const char* policy, bool salvage, bool manifest, bool oneAtATime) {
        fs::remove_all(dest);
        fs::remove_all(test::dataFolder() / "manifests");
        fs::remove(test::dataFolder() / "damage-map.txt");
        // Already at the destination: a file the disc has, and one of a split part's name.
        test::writeFile(dest / "f1" / "file1.txt", "there before");
        test::writeFile(dest / "f2" / "file2.txt", "there before");
        test::writeFile(dest / "film.mkv.2.1", "there before");
        if (oneAtATime)
            qputenv("VELMORA_COPY_ONE_AT_A_TIME", "1");
        QStringList args{QStringLiteral("--policy"), QString::fromLatin1(policy), QStringLiteral("--images"),
                         test::qpath(mirror / "disc.iso"), test::qpath(mirror / "crafted.iso")};
        if (salvage)
            args << QStringLiteral("--salvage");
        if (manifest)
            args << QStringLiteral("--manifest");
        const test::Result result = restore(args);
        qunsetenv("VELMORA_COPY_ONE_AT_A_TIME");
        Outcome o;
        o.status = result.status;
        for (const QString& line : result.out.split(u'\n')) {
            if (!line.contains(QStringLiteral("Time: ")) && !line.startsWith(QStringLiteral("Manifest: ")))
                o.report << line;
        }
        std::error_code ec;
        std::vector<std::string> manifests;
        for (const auto& e : fs::directory_iterator(test::dataFolder() / "manifests", ec))
            manifests.push_back(test::readFile(e.path()));
        std::sort(manifests.begin(), manifests.end());
        for (const std::string& m : manifests)
            o.manifest += m;
        if (fs::exists(test::dataFolder() / "damage-map.txt"))
            o.damageMap = test::readFile(test::dataFolder() / "damage-map.txt");
        o.tree = test::describeTree(dest, true);
        return o;
    };
    const struct {
        const char* policy;
        bool salvage, manifest;
    } cases[] = {{"rename", false, true},
                 {"rename", false, false},
                 {"overwrite", true, true},
                 {"overwrite", true, false},
                 {"keep", false, false}};
    for (const auto& [policy, salvage, manifest] : cases) {
        SCOPED_TRACE(policy);
        const Outcome ahead = run(policy, salvage, manifest, false),
                      one = run(policy, salvage, manifest, true);
        EXPECT_EQ(ahead.status, 1);
        EXPECT_EQ(ahead.status, one.status);
        EXPECT_EQ(ahead.report, one.report);
        EXPECT_TRUE(ahead.report.contains(QStringLiteral("Total Folders: 16")))
            << ahead.report.join(u'\n').toStdString();
        EXPECT_EQ(ahead.manifest.empty(), !manifest);
        EXPECT_EQ(ahead.manifest, one.manifest);
        EXPECT_EQ(ahead.damageMap, one.damageMap);
        EXPECT_EQ(ahead.tree, one.tree);
        // The part there before takes the set's first part's place, or is replaced by it.
        EXPECT_EQ(ahead.tree.count("film.mkv"), std::string(policy) == "overwrite" ? 1u : 0u);
    }
}

} // namespace
