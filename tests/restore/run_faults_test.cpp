// What a run does when the machine, the disc or the operator does not behave:
// a disc folder removed under the run, a source
// that changes while it is copied, a destination that fills up or is a link, a
// tree deeper than a path can be long, names that would forge report lines,
// split sets that are not what they seem, Cancel during a join, and discs that
// are not fully restored on a robot. Every fault is a real one: files removed
// and changed from the copy's own thread, a real tmpfs, real pipes and links.
#include "restore/runfixture.h"

#include "platform/destination.h"
#include "support/baytext.h"
#include "support/mounts.h"

#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace velmora;
using restore::RunEnd;

namespace fs = std::filesystem;

namespace {

using RunFaults = test::RunFixture;

// Filler like that of the manifest tests, with a step of 13 and a shift every 4096 bytes: with
// seed 3, byte 0 is 3 and byte 1 is 16.
std::string bytes(std::size_t count, char seed) {
    std::string out(count, '\0');
    for (std::size_t i = 0; i < count; ++i)
        out[i] = static_cast<char>(seed + i * 13 + (i >> 12));
    return out;
}

// Every name below a folder, temporaries of the destination writer included.
std::set<std::string> allNames(const fs::path& folder) {
    // Hidden entries are listed too, so a leftover temporary would appear; the iterator throws if
    // the folder is missing.
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        names.insert(fs::relative(entry.path(), folder).string());
    return names;
}

bool holdsTemporaries(const fs::path& folder) {
    for (const std::string& name : allNames(folder)) {
        // Only the last component is tested, so a temporary in any subfolder also counts.
        if (fs::path(name).filename().string().starts_with(".velmora-"))
            return true;
    }
    return false;
}

} // namespace

TEST_F(RunFaults, ADiscFolderRemovedMidFileIsMadeAgain) {
    writeBay("d1", {{"d1", "GONE"}});
    // Three chunks plus 100 bytes give several progress calls, so at least one falls strictly
    // between 0 and the full size.
    const std::string large = bytes(3 * platform::copyChunkSize + 100, 3);
    test::writeFile(disc("d1") / "a" / "large.bin", large);
    test::writeFile(disc("d1") / "z" / "later.txt", "after the removal");
    // The folder goes while large.bin is part-way through its copy.
    bool removed = false;
    ui.onBytes = [&](std::int64_t done) {
        // The flag makes the removal happen once; later progress calls, those of the recopy
        // included, leave the folder alone.
        if (!removed && done > 0 && done < static_cast<std::int64_t>(large.size())) {
            removed = true;
            fs::remove_all(dest / "GONE");
        }
    };
    const restore::RunOutcome outcome = run(options(dest));
    ASSERT_TRUE(removed);
    // Compared with == so that a mismatch does not print megabytes of bytes.
    EXPECT_TRUE(test::readFile(dest / "GONE" / "a" / "large.bin") == large) << "copied again, whole";
    EXPECT_EQ(test::readFile(dest / "GONE" / "z" / "later.txt"), "after the removal");
    EXPECT_TRUE(outcome.clean()) << report.lines().join(u'\n').toStdString();
}

TEST_F(RunFaults, ASourceThatChangesWhileCopiedIsNoCopy) {
    struct Case {
        const char* change;
        // apply runs from the progress callback, on the copy's own thread, after the first chunk.
        void (*apply)(const fs::path& file);
    } const cases[] = {
        {"rewritten",
         [](const fs::path& file) {
             const int fd = ::open(file.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "XXXX", 4, 0), 4);
             ::close(fd);
             // Some file systems keep the time coarse: make the change visible.
             const struct timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
             ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         }},
        {"grown", [](const fs::path& file) { test::appendFile(file, "more data"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.change);
        // The report grows across cases; before marks where this case's lines start.
        const qsizetype before = report.size();
        fs::remove_all(dest);
        fs::create_directories(dest);
        writeBay("d1", {{"d1", "LIVE"}});
        const fs::path source = disc("d1") / "live.bin";
        test::writeFile(source, bytes(2 * platform::copyChunkSize + 10, 9));
        test::writeFile(disc("d1") / "steady.txt", "steady");
        bool changed = false;
        ui.onBytes = [&](std::int64_t done) {
            // The file is two chunks plus 10 bytes, so a change right after the first chunk lands
            // mid-copy.
            if (!changed && done == platform::copyChunkSize) {
                changed = true;
                c.apply(source);
            }
        };
        restore::RunOptions o = options(dest);
        o.discCheck = false;
        const restore::RunOutcome outcome = run(o);
        ASSERT_TRUE(changed);
        // The destination must hold neither the old nor the new bytes of live.bin.
        EXPECT_FALSE(fs::exists(dest / "live.bin")) << "neither the old nor the new version";
        EXPECT_EQ(test::readFile(dest / "steady.txt"), "steady");
        const QStringList lines = report.lines().mid(before);
        EXPECT_TRUE(lines.contains(test::copyError(source, "changed while it was copied")))
            << lines.join(u'\n').toStdString();
        EXPECT_TRUE(lines.contains(QStringLiteral("Error: Disc not fully restored")));
        EXPECT_EQ(outcome.discsNotRestored, 1);
        EXPECT_FALSE(outcome.clean());
    }
}

TEST_F(RunFaults, ADestinationThatIsALinkIsTheOperatorsChoice) {
    // The operator's folder is a link to the real folder; the disc goes in it whole.
    const fs::path real = dir / "real";
    fs::create_directories(real);
    // The destination handed to the run is the symlink, not the real folder.
    fs::create_directory_symlink(real, dir / "link");
    writeBay("d1", {{"d1", "LINKED"}});
    test::writeFile(disc("d1") / "root.txt", "in the root");
    test::writeFile(disc("d1") / "sub" / "deep.txt", "in a folder");
    restore::RunOptions o = options(dir / "link");
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);
    EXPECT_TRUE(outcome.clean()) << report.lines().join(u'\n').toStdString();
    EXPECT_EQ(test::readFile(real / "root.txt"), "in the root");
    EXPECT_EQ(test::readFile(real / "sub" / "deep.txt"), "in a folder");
}

TEST_F(RunFaults, ATreeDeeperThanAPathCanBeLongIsRestored) {
    // 25 folders of 200-byte names: over 5,000 bytes, beyond PATH_MAX.
    writeBay("d1", {{"d1", "DEEP"}});
    // to_string(i).append(level, 2) adds 198 'n's, so names are 199 bytes for i below 10 and 200
    // from 10 on, over 4,900 bytes in all.
    const std::string level(200, 'n');
    // The tree is built with mkdirat and openat from an open handle, because path-based calls fail
    // once the full path passes PATH_MAX.
    int folder = ::open(disc("d1").c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    for (int i = 0; i < 25; ++i) {
        const std::string name = std::to_string(i).append(level, 2);
        ASSERT_EQ(::mkdirat(folder, name.c_str(), 0755), 0);
        const int child = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        // The child handle is assigned before the check; the parent handle has already been
        // closed, so a failure leaks nothing.
        ASSERT_GE(folder = child, 0);
    }
    const int file = ::openat(folder, "bottom.txt", O_WRONLY | O_CREAT, 0644);
    ASSERT_EQ(::write(file, "at the bottom", 13), 13);
    ::close(file);
    ::close(folder);

    restore::RunOptions o = options(dest);
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);
    EXPECT_TRUE(outcome.clean()) << report.lines().join(u'\n').toStdString();
    folder = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY);
    // The restored tree is read back level by level in the same way; a missing level makes folder
    // -1 and ends the loop.
    for (int i = 0; i < 25 && folder >= 0; ++i) {
        const int child =
            ::openat(folder, std::to_string(i).append(level, 2).c_str(), O_RDONLY | O_DIRECTORY);
        ::close(folder);
        folder = child;
    }
    ASSERT_GE(folder, 0) << "every level restored";
    // The zeroed 32-byte buffer keeps a terminator after the 13 bytes read, so EXPECT_STREQ can
    // compare it.
    char text[32] = {};
    const int restored = ::openat(folder, "bottom.txt", O_RDONLY);
    ASSERT_GE(restored, 0);
    EXPECT_EQ(::read(restored, text, sizeof text), 13);
    EXPECT_STREQ(text, "at the bottom");
    ::close(restored);
    ::close(folder);
    // Folder removal by path fails beyond PATH_MAX; the bay's disc folder goes by handles.
    test::removeDeepTree(disc("d1"));
    test::removeDeepTree(dest);
}

TEST_F(RunFaults, ANameCannotForgeAReportLine) {
    writeBay("d1", {{"d1", "EVIL\tLabel"}});
    // The name holds a line feed, a fake Copy Error prefix, a tab, a control byte and a byte that
    // is not UTF-8; as a fifo it cannot be copied, so it must land in the report.
    const std::string name = "evil\nCopy Error: forged.txt\t\x01\xff";
    ASSERT_EQ(::mkfifo((disc("d1") / name).c_str(), 0644), 0);
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    run(o);
    const QStringList lines = report.lines();
    // One Copy Error line only: the forged text stays inside the escaped name on the same line.
    EXPECT_EQ(lines.filter(QStringLiteral("Copy Error:")).size(), 1) << lines.join(u'\n').toStdString();
    EXPECT_TRUE(
        lines.contains(QStringLiteral("Copy Error: ") + test::qpath(disc("d1")) +
                       QStringLiteral("/evil\\nCopy Error: forged.txt\\t\\x01\\xff (not a file, folder "
                                      "or link)")));
    // The tab in the volume label is escaped the same way.
    EXPECT_TRUE(lines.contains(QStringLiteral("Volume Label: EVIL\\tLabel")));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(u'\n') || line.contains(u'\t')) << line.toStdString();
}

TEST_F(RunFaults, OnlyPartsThisRunRestoredAreJoined) {
    // Keep policy: the operator's file at a part's name stays as it is and is
    // never taken as the part. Parts numbered beyond the count are no part of
    // the set: nothing is joined or deleted.
    struct Case {
        // A label for the case, shown through SCOPED_TRACE.
        const char* what;
        // Part names written to the disc.
        std::vector<std::string> onDisc;
        // Names already in the destination with the operator's content before the run.
        std::vector<std::string> existing;
        // The incomplete-set line the report must hold.
        const char* incomplete;
    } const cases[] = {
        {"kept file at a part's name",
         {"x.bin.2.1", "x.bin.2.2"},
         {"x.bin.2.1"},
         "Split incomplete : x.bin (1/2)"},
        {"parts 1, 2 and 7 of 3",
         {"x.bin.3.1", "x.bin.3.2", "x.bin.3.7"},
         {},
         "Split incomplete : x.bin (3/3)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dest);
        fs::create_directories(dest);
        // A new SplitRegistry per case keeps a set left open by one case out of the next, which is
        // why the run is built by hand instead of through run().
        restore::SplitRegistry fresh;
        writeBay("d1", {{"d1", "PARTS"}});
        fs::remove_all(disc("d1"));
        for (const std::string& name : c.onDisc)
            test::writeFile(disc("d1") / name, "disc " + name);
        for (const std::string& name : c.existing)
            test::writeFile(dest / name, "the operator's own " + name);
        restore::RunOptions o = options(dest);
        o.discCheck = false;
        // Policy 2 is the keep policy of the comment above.
        o.policy = 2;
        restore::RestoreRun run(
            {fox, report, messages, counters, fresh, test::qpath(reportFile), {}, 0, {}, {}, {}}, o, ui,
            robot);
        run.startBtnClick();
        EXPECT_FALSE(fs::exists(dest / "x.bin")) << "nothing joined";
        for (const std::string& name : c.onDisc) {
            // A name that already existed keeps the operator's content; every other part holds the
            // disc's content.
            const bool existed = std::find(c.existing.begin(), c.existing.end(), name) != c.existing.end();
            EXPECT_EQ(test::readFile(dest / name), (existed ? "the operator's own " : "disc ") + name);
        }
        EXPECT_TRUE(report.lines().contains(QString::fromLatin1(c.incomplete)))
            << report.lines().join(u'\n').toStdString();
    }
}

TEST_F(RunFaults, CancelDuringAJoinKeepsEveryPart) {
    writeBay("d1", {{"d1", "JOIN"}});
    // Two 24 MiB parts, each with its own seed so the parts differ.
    const std::string part1 = bytes(24 << 20, 1), part2 = bytes(24 << 20, 2);
    test::writeFile(disc("d1") / "movie.mkv.2.1", part1);
    test::writeFile(disc("d1") / "movie.mkv.2.2", part2);
    ui.cancelAtJoin = true;
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    const restore::RunOutcome outcome = run(o);
    EXPECT_EQ(outcome.end, RunEnd::Cancelled);
    EXPECT_EQ(ui.reportsShown, 1);
    // allNames lists hidden entries, so a leftover temporary or a joined file would make the sets
    // differ.
    EXPECT_EQ(allNames(dest), (std::set<std::string>{"movie.mkv.2.1", "movie.mkv.2.2"}))
        << "no joined file, no temporary";
    EXPECT_TRUE(test::readFile(dest / "movie.mkv.2.1") == part1);
    EXPECT_TRUE(test::readFile(dest / "movie.mkv.2.2") == part2);
    EXPECT_TRUE(report.lines().contains(QStringLiteral("merge failed : ") + test::qpath(dest / "movie.mkv") +
                                        QStringLiteral(" (cancelled)")))
        << report.lines().join(u'\n').toStdString();
}

TEST_F(RunFaults, ARobotRejectsADiscNotFullyRestoredAndGoesOn) {
    writeRobotBay("d1 d2 d3", "", "", 3);
    // Disc 2 holds an entry that cannot be restored.
    ASSERT_EQ(::mkfifo((disc("d2") / "pipe").c_str(), 0644), 0);
    restore::RunOptions o = options(dest);
    o.autoLoad = true;
    o.robotFlag = 1;
    o.robotDrive = 'E';
    o.deviceEntry = fox.deviceName(2);
    const restore::RunOutcome outcome = run(o);
    // The robot is expected to move discs 1 and 3 to its output, disc 2 to reject, and go on after
    // the failure.
    EXPECT_EQ(robotState().output, (std::vector<std::string>{"d1", "d3"}));
    EXPECT_EQ(robotState().reject, std::vector<std::string>{"d2"});
    EXPECT_EQ(outcome.discsRestored, 2);
    EXPECT_EQ(outcome.discsNotRestored, 1);
    EXPECT_FALSE(outcome.clean());
    // Block 1 is disc 2's section of the report; it has the error line and no success count.
    EXPECT_FALSE(block(1).join(u'\n').contains(QStringLiteral("Success Discs")));
    EXPECT_TRUE(block(1).contains(QStringLiteral("Error: Disc not fully restored")));
    EXPECT_TRUE(block(2).contains(QStringLiteral("Success Discs: 2")));
    EXPECT_TRUE(ui.robotTexts.contains(QStringLiteral("Reject Drive E ......")));
    EXPECT_EQ(test::readFile(dest / "DISC3" / "file3.txt"), "disc 3");
}

TEST_F(RunFaults, ADestinationThatFillsUpEndsARobotRun) {
    // A 1 MiB tmpfs holds two of the 400 KiB discs (800 KiB), so disc 3's copy runs out of space;
    // the test is skipped where it cannot be mounted.
    test::TmpfsMount small(dir / "small", 1 << 20);
    if (!small.ok())
        GTEST_SKIP() << small.error();
    writeRobotBay("d1 d2 d3 d4 d5", "", "", 5);
    for (int n = 1; n <= 5; ++n)
        test::writeFile(disc(std::string("d").append(std::to_string(n))) / "data.bin",
                        bytes(400 << 10, static_cast<char>(n)));
    restore::RunOptions o = options(small.path());
    o.autoLoad = true;
    o.robotFlag = 1;
    o.robotDrive = 'E';
    const restore::RunOutcome outcome = run(o);
    EXPECT_EQ(outcome.end, RunEnd::DestinationFailed);
    EXPECT_FALSE(outcome.clean());
    EXPECT_EQ(robotState().output, (std::vector<std::string>{"d1", "d2"}));
    EXPECT_EQ(robotState().reject, std::vector<std::string>{"d3"});
    // Discs 4 and 5 are never loaded once the destination fails.
    EXPECT_EQ(robotState().input, (std::vector<std::string>{"d4", "d5"})) << "the rest of the stack stays";
    ASSERT_EQ(ui.messages.size(), 1);
    EXPECT_TRUE(ui.messages.front().contains(test::qpath(small / "DISC3")))
        << ui.messages.front().toStdString();
    EXPECT_TRUE(ui.messages.front().contains(QStringLiteral("no space left on device")));
    EXPECT_TRUE(block(2).contains(QStringLiteral("Error: Destination unusable: ") +
                                  test::qpath(small / "DISC3") +
                                  QStringLiteral(" (no space left on device)")));
    EXPECT_EQ(ui.reportsShown, 1);
    // After the failure no temporary of the writer stays on the tmpfs.
    EXPECT_FALSE(holdsTemporaries(small.path()));
}

TEST(StaleTemporaries, OnlyThoseOfAStoppedWriterAreRemoved) {
    test::TempDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    // A writer that is killed while its file has a temporary name.
    const pid_t child = ::fork();
    // The child makes a temporary, writes into it and waits until it is killed, so it never gives
    // the file its name.
    if (child == 0) {
        platform::NewFile file;
        if (file.create(folder, false) != 0)
            ::_exit(1);
        (void)!::write(file.fd(), "partial", 7);
        ::pause();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    // Waits up to five seconds, 500 times 10 ms, for the child's temporary to appear.
    for (int i = 0; i < 500 && !test::hasTemporary(dir.path()); ++i)
        ::usleep(10000);
    ASSERT_TRUE(test::hasTemporary(dir.path()));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // A writer that lives, and an operator's file that only looks like a temporary.
    platform::NewFile living;
    ASSERT_EQ(living.create(folder, false), 0);
    // A file whose name only looks like a temporary.
    test::writeFile(dir / ".velmora-part-Abc123", "the operator's own");
    const std::set<std::string> before = allNames(dir.path());
    // Three names: the killed writer's temporary, the living writer's temporary and the lookalike.
    ASSERT_EQ(before.size(), 3u);

    // Exactly one is removed, the killed writer's; the living writer's temporary and the lookalike
    // stay.
    EXPECT_EQ(platform::removeStaleTemporaries(folder), 1);
    const std::set<std::string> after = allNames(dir.path());
    EXPECT_EQ(after.size(), 2u);
    EXPECT_TRUE(after.contains(".velmora-part-Abc123"));
    // The living writer can still place its file after the sweep, so its temporary was left
    // intact.
    EXPECT_EQ(living.place("whole.txt", false), 0);
    EXPECT_EQ(allNames(dir.path()), (std::set<std::string>{".velmora-part-Abc123", "whole.txt"}));
    ::close(folder);
}
