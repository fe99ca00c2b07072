// velmora-restore stopped and run twice at once, as real processes: killed or
// told to stop in the middle of a file or of a join, then run again under each
// policy; two runs on one drive; two runs on the two drives of one robot
// claiming folders for discs of one label.
#include "bay/bay.h"
#include "restore/clifixture.h"
#include "support/baytext.h"
#include "support/discimages.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <QThread>
#include <csignal>
#include <map>
#include <set>
#include <unistd.h>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

using test::Result;

class CliFaults : public test::Cli {
protected:
    // Waits until the process has a file below folder open (a copy or a join
    // under way there), or gives up after about ten seconds.
    static bool writingBelow(const QProcess& process, const fs::path& folder, const std::string& name = {}) {
        const fs::path fds = fs::path("/proc") / std::to_string(process.processId()) / "fd";
        for (int i = 0; i < 10000; ++i) {
            std::error_code ec;
            for (const auto& fd : fs::directory_iterator(fds, ec)) {
                const std::string target = fs::read_symlink(fd.path(), ec).string();
                if (!ec && target.starts_with(folder.string() + "/") &&
                    (name.empty() || fs::path(target).filename() == name))
                    return true;
            }
            if (process.state() != QProcess::Running)
                return false;
            QThread::usleep(500);
        }
        return false;
    }
    static std::set<std::string> names(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& entry : fs::recursive_directory_iterator(folder))
            out.insert(fs::relative(entry.path(), folder).string());
        return out;
    }
    void writeSettings(const std::string& extra) {
        test::writeFile(settings, "[korvoForm]\r\npath1.Text=" + dest.string() +
                                      "\r\nlanCombo.ItemIndex=2\r\n" + extra);
    }
};

std::string bytes(std::size_t count, char seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(seed + i * 31 + (i >> 10));
    return out;
}

const char* const policies[] = {"rename", "overwrite", "keep"};

} // namespace

TEST_F(CliFaults, AStoppedRunLeavesNoPartialFileAndARerunCompletes) {
    // The disc is read at 8 MiB a second: its 3 MiB file takes a while.
    const fs::path backing = dir / "slow";
    const std::string large = bytes(3 << 20, 7);
    test::writeFile(backing / "large.bin", large);
    test::FaultFs slow(backing, dir / "mnt", {}, 8 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    writeBay("s", {{"s", "SLOW", 6, 4700000000, false, slow.path()}});
    for (const int signal : {SIGKILL, SIGTERM, SIGHUP}) {
        for (const char* policy : policies) {
            SCOPED_TRACE(std::string(strsignal(signal)) + ", then " + policy);
            fs::remove_all(dest);
            fs::create_directories(dest);
            bayTool({"insert", "G", "s"});
            QProcess process;
            start(process, {QStringLiteral("G")});
            if (!writingBelow(process, dest)) {
                ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
                const Result r = finish(process);
                FAIL() << "the copy of large.bin is not under way: " << r.err.toStdString()
                       << r.out.toStdString();
            }
            ::kill(static_cast<pid_t>(process.processId()), signal);
            const Result stopped = finish(process);
            EXPECT_NE(stopped.status, 0);
            EXPECT_TRUE(names(dest).empty()) << "nothing under a final name, no temporary";

            // A run told to stop opens the tray, as Cancel does: the disc goes in again.
            bayTool({"insert", "G", "s"});
            const Result again = restore({QStringLiteral("--policy=") + policy, QStringLiteral("G")});
            EXPECT_EQ(again.status, 0) << again.err.toStdString();
            EXPECT_EQ(names(dest), std::set<std::string>{"large.bin"});
            EXPECT_TRUE(test::readFile(dest / "large.bin") == large);
        }
    }
}

TEST_F(CliFaults, AKilledJoinKeepsThePartsAndARerunCompletes) {
    writeBay("d", {{"d", "PARTS"}});
    const std::string part1 = bytes(96 << 20, 1), part2 = bytes(96 << 20, 2);
    test::writeFile(disc("d") / "movie.mkv.2.1", part1);
    test::writeFile(disc("d") / "movie.mkv.2.2", part2);
    struct Case {
        const char* policy;
        std::set<std::string> after; // the destination after the rerun
    } const cases[] = {
        // The parts already there are kept; this disc's copies form a set of their own.
        {"rename", {"movie.mkv.2.1", "movie.mkv.2.2", "Copy1_movie.mkv"}},
        {"overwrite", {"movie.mkv"}},
        // Files the rerun did not restore are never joined.
        {"keep", {"movie.mkv.2.1", "movie.mkv.2.2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.policy);
        fs::remove_all(dest);
        fs::create_directories(dest);
        bayTool({"insert", "G", "d"});
        QProcess process;
        start(process, {QStringLiteral("G")});
        // The join reads the first part from the destination.
        ASSERT_TRUE(writingBelow(process, dest, "movie.mkv.2.1")) << "the join is under way";
        ::kill(static_cast<pid_t>(process.processId()), SIGKILL);
        finish(process);
        EXPECT_EQ(names(dest), (std::set<std::string>{"movie.mkv.2.1", "movie.mkv.2.2"}))
            << "no joined file, no temporary";
        EXPECT_TRUE(test::readFile(dest / "movie.mkv.2.1") == part1);
        EXPECT_TRUE(test::readFile(dest / "movie.mkv.2.2") == part2);

        bayTool({"insert", "G", "d"});
        const Result again = restore({QStringLiteral("--policy=") + c.policy, QStringLiteral("G")});
        EXPECT_EQ(again.status, 0) << again.err.toStdString();
        EXPECT_EQ(names(dest), c.after);
        const fs::path joined = dest / (c.after.contains("movie.mkv") ? "movie.mkv" : "Copy1_movie.mkv");
        if (fs::exists(joined)) {
            EXPECT_TRUE(test::readFile(joined) == part1 + part2) << "whole and in order";
        }
    }
}

// The small files of a folder disc are copied ahead of the walk, each into an
// unnamed file that the walk names in its order. Restored one file at a time
// instead (the setting for tests), the same disc gives the same report, tree
// and modes under each policy: folders of many small files with names already
// taken at the destination, split parts in two folders, a file with two
// names, a read-only file, a large file, and a file that cannot be read in the
// middle of a folder (the copying ahead ends there; the walk says why).
TEST_F(CliFaults, CopyingAheadChangesNothingOfWhatARestoreGives) {
    const fs::path backing = dir / "disc";
    for (int i = 0; i < 150; ++i) {
        const std::string folder = "f" + std::to_string(i % 3);
        test::writeFile(backing / folder / ("file" + std::to_string(i) + ".txt"),
                        bytes(std::size_t(i * 97 % 5000), char(i)));
    }
    test::writeFile(backing / "f0" / "movie.bin.2.1", bytes(30000, 1));
    test::writeFile(backing / "f1" / "movie.bin.2.2", bytes(20000, 2));
    test::writeFile(backing / "f2" / "large.bin", bytes(3 << 20, 3));
    test::writeFile(backing / "f2" / "unreadable.txt", bytes(9000, 4));
    fs::create_hard_link(backing / "f0" / "file0.txt", backing / "f1" / "again.txt");
    fs::permissions(backing / "f1" / "file1.txt", fs::perms::owner_read | fs::perms::group_read);
    test::FaultFs disc(backing, dir / "mnt", {{"f2/unreadable.txt", 4096}});
    if (!disc.ok())
        GTEST_SKIP() << disc.error();
    writeBay("s", {{"s", "AHEAD", 6, 4700000000, false, disc.path()}});

    struct Outcome {
        int status = -1;
        QStringList report;
        std::map<std::string, std::string> tree;
    };
    const auto run = [&](const char* policy, bool oneAtATime) {
        fs::remove_all(dest);
        // Already at the destination: files the disc has, and the joined file's name.
        test::writeFile(dest / "f0" / "file3.txt", "there before");
        test::writeFile(dest / "f1" / "file4.txt", "there before");
        test::writeFile(dest / "f2" / "file5.txt", "there before");
        test::writeFile(dest / "f0" / "movie.bin", "there before");
        bayTool({"insert", "G", "s"});
        if (oneAtATime)
            qputenv("VELMORA_COPY_ONE_AT_A_TIME", "1");
        const Result result = restore({QStringLiteral("--policy=") + policy, QStringLiteral("G")});
        qunsetenv("VELMORA_COPY_ONE_AT_A_TIME");
        Outcome o;
        o.status = result.status;
        for (const QString& line : result.out.split(u'\n')) {
            if (!line.contains(QStringLiteral("Time: ")))
                o.report << line;
        }
        o.tree = test::describeTree(dest, true);
        return o;
    };
    for (const char* policy : policies) {
        SCOPED_TRACE(policy);
        const Outcome ahead = run(policy, false), one = run(policy, true);
        EXPECT_EQ(ahead.status, 1);
        EXPECT_EQ(ahead.status, one.status);
        EXPECT_EQ(ahead.report, one.report);
        EXPECT_TRUE(ahead.report.join(u'\n').contains(QStringLiteral("unreadable.txt")))
            << ahead.report.join(u'\n').toStdString();
        EXPECT_EQ(ahead.tree, one.tree);
        EXPECT_EQ(ahead.tree.count("f2/file140.txt"), 1u)
            << "the folder restored on past the unreadable file";
    }
}

// A destination that fills up while small files are copied ahead: the copies
// ahead hold no room a file restored one at a time would have had (the large
// files, which the walk copies itself, among them), so the same files are
// restored and the same ones fail.
TEST_F(CliFaults, AFullDestinationGivesWhatItGivesOneFileAtATime) {
    const fs::path backing = dir / "disc";
    for (int i = 0; i < 60; ++i)
        test::writeFile(backing / "many" / ("file" + std::to_string(100 + i) + ".bin"),
                        bytes(40 << 10, char(i)));
    for (int i = 0; i < 2; ++i)
        test::writeFile(backing / "many" / ("large" + std::to_string(i) + ".bin"),
                        bytes(1600 << 10, char(i)));
    writeBay("s", {{"s", "FULL", 6, 4700000000, false, backing}});
    test::TmpfsMount small(dir / "small", 5 << 20);
    if (!small.ok())
        GTEST_SKIP() << small.error();
    const auto run = [&](bool oneAtATime) {
        fs::remove_all(small / "many");
        bayTool({"insert", "G", "s"});
        if (oneAtATime)
            qputenv("VELMORA_COPY_ONE_AT_A_TIME", "1");
        const Result result =
            restore({QStringLiteral("--to"), test::qpath(small.path()), QStringLiteral("G")});
        qunsetenv("VELMORA_COPY_ONE_AT_A_TIME");
        QStringList report;
        for (const QString& line : result.out.split(u'\n')) {
            if (!line.contains(QStringLiteral("Time: ")))
                report << line;
        }
        return std::make_pair(report, test::describeTree(small.path()));
    };
    const auto ahead = run(false), one = run(true);
    EXPECT_EQ(ahead.first, one.first);
    EXPECT_TRUE(ahead.first.join(u'\n').contains(QStringLiteral("no space left on device")))
        << ahead.first.join(u'\n').toStdString();
    EXPECT_EQ(ahead.second, one.second);
    EXPECT_GT(ahead.second.size(), 10u);
    EXPECT_FALSE(test::hasTemporary(small / "many"));
}

// A run stopped while the small files of a slow folder disc are being copied
// ahead of the walk: every file under its name is whole, no temporary stays,
// and the report says the run was cancelled.
TEST_F(CliFaults, AStopWithFilesCopiedAheadLeavesOnlyWholeFiles) {
    const fs::path backing = dir / "slow";
    for (int i = 0; i < 300; ++i)
        test::writeFile(backing / "many" / ("file" + std::to_string(i) + ".txt"), bytes(8192, char(i)));
    test::FaultFs slow(backing, dir / "mnt", {}, 1 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    writeBay("s", {{"s", "SLOW", 6, 4700000000, false, slow.path()}});
    fs::create_directories(dest);
    QProcess process;
    start(process, {QStringLiteral("G")});
    ASSERT_TRUE(writingBelow(process, dest / "many"));
    QThread::msleep(500);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    const Result stopped = finish(process);
    EXPECT_EQ(stopped.status, 1) << stopped.err.toStdString();
    EXPECT_TRUE(stopped.out.contains(QStringLiteral("Error: User Canceled."))) << stopped.out.toStdString();
    EXPECT_FALSE(stopped.out.contains(QStringLiteral("Copy Error"))) << stopped.out.toStdString();
    EXPECT_FALSE(test::hasTemporary(dest / "many"));
    const std::set<std::string> restored = names(dest / "many");
    EXPECT_LT(restored.size(), 300u) << "stopped before the end";
    for (const std::string& name : restored)
        EXPECT_TRUE(test::readFile(dest / "many" / name) == test::readFile(backing / "many" / name)) << name;
}

TEST_F(CliFaults, ASecondRunOnTheSameDriveIsRefused) {
    const fs::path backing = dir / "slow";
    test::writeFile(backing / "large.bin", bytes(2 << 20, 3));
    test::FaultFs slow(backing, dir / "mnt", {}, 2 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    writeBay("s", {{"s", "SLOW", 6, 4700000000, false, slow.path()}});
    QProcess first;
    start(first, {QStringLiteral("G")});
    ASSERT_TRUE(writingBelow(first, dest));
    const Result second = restore({QStringLiteral("G")});
    EXPECT_EQ(second.status, 1);
    EXPECT_TRUE(second.err.contains(QStringLiteral("Drive G is in use by another restore run: process %1 "
                                                   "(velmora-restore)")
                                        .arg(first.processId())))
        << second.err.toStdString();
    EXPECT_FALSE(second.out.contains(QStringLiteral("Volume Label")));
    const Result done = finish(first);
    EXPECT_EQ(done.status, 0) << done.err.toStdString();
    EXPECT_TRUE(test::readFile(dest / "large.bin") == bytes(2 << 20, 3));
}

TEST_F(CliFaults, TwoRunsOnTheTwoDrivesOfOneRobotNeverShareAFolder) {
    // Ten discs of one label, a folder per disc named by the label: the two
    // runs claim SAME, SAME(1) ... between them, each disc in a folder of its own.
    writeSettings("discCheck.Checked=True\r\nop1.Checked=True\r\n");
    constexpr int discs = 10;
    constexpr int rounds = 50;
    std::string stack;
    for (int n = 1; n <= discs; ++n)
        stack += (n > 1 ? " d" : "d") + std::to_string(n);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        fs::remove_all(dest);
        fs::create_directories(dest);
        writeRobotBay(stack, "", "", discs, "E F", "SAME");
        // Movements that take a while, as a robot's do, so that neither run
        // empties the stack before the other has started.
        setRobotDelay(50);
        QProcess e, f;
        start(e, {QStringLiteral("E")});
        start(f, {QStringLiteral("F")});
        const Result onE = finish(e), onF = finish(f);
        EXPECT_EQ(onE.status, 0) << onE.err.toStdString();
        EXPECT_EQ(onF.status, 0) << onF.err.toStdString();
        std::map<std::string, int> discOf; // folder -> disc restored into it
        std::set<int> restored;
        for (const auto& folder : fs::directory_iterator(dest)) {
            const std::set<std::string> inside = names(folder.path());
            ASSERT_EQ(inside.size(), 1u) << folder.path() << " holds one disc";
            const std::string file = *inside.begin();
            const int n = std::stoi(file.substr(4));
            EXPECT_EQ(test::readFile(folder.path() / file), "disc " + std::to_string(n));
            EXPECT_TRUE(restored.insert(n).second) << "disc " << n << " restored twice";
        }
        EXPECT_EQ(restored.size(), static_cast<std::size_t>(discs));
        EXPECT_EQ(robotState().output.size(), static_cast<std::size_t>(discs));
        if (HasFailure())
            break;
    }
}
