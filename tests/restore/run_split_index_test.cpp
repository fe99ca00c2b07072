// Split files and index discs through whole restore runs: parts joined as
// their last part arrives, on one disc, across discs and across runs; and
// the third destination mode putting every file of an index disc back under
// the folder it was backed up from.
#include "restore/runfixture.h"

#include "support/baytext.h"
#include "support/mounts.h"

#include <QDirIterator>
#include <map>
#include <sys/stat.h>

using namespace velmora;
using restore::RunEnd;

namespace fs = std::filesystem;

namespace {

using SplitRun = test::RunFixture;
using IndexRun = test::RunFixture;

std::string content(const std::string& what, std::size_t size) {
    // The text is repeated until the size is reached and then cut: content("third", 123) is 24
    // full repeats followed by "thi".
    std::string out;
    while (out.size() < size)
        out += what;
    out.resize(size);
    return out;
}

// Every file of a tree, relative path -> content.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> files;
    // Only regular files are kept, so folders leave no entry, and a linked folder is not descended
    // into.
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file())
            files[fs::relative(entry.path(), root).string()] = test::readFile(entry.path());
    }
    return files;
}

// The split lines of the report, in order.
QStringList splitLines(const QStringList& lines) {
    // Lines starting with "Split " or "merge ", kept in report order.
    QStringList split;
    for (const QString& line : lines) {
        if (line.startsWith(QLatin1String("Split ")) || line.startsWith(QLatin1String("merge ")))
            split.append(line);
    }
    return split;
}

fs::path fixture(const std::string& name) {
    return test::indexFixture(name);
}

} // namespace

TEST_F(SplitRun, PartsOnOneDiscAreJoinedWhateverTheirOrder) {
    writeBay("d1", {{"d1", "MOVIE"}});
    // Parts of 70000, 70000 and 123 bytes; the joined file must be a + b + c in part-number order.
    const std::string a = content("first ", 70000), b = content("second ", 70000), c = content("third", 123);
    test::writeFile(disc("d1") / "videos" / "movie.avi.3.1", a);
    test::writeFile(disc("d1") / "videos" / "movie.avi.3.2", b);
    test::writeFile(disc("d1") / "videos" / "movie.avi.3.3", c);
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    run(o);

    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"videos/movie.avi", a + b + c}}));
    // Whichever part comes first opens the set; the others follow; the last joins it.
    const QString target = test::qpath(dest / "videos" / "movie.avi");
    EXPECT_EQ(splitLines(block(0)),
              QStringList({"Split fileCount : 3", "Split fileName : movie.avi", "Split fileName : movie.avi",
                           "Split fileCount : 3", "Split fileName : movie.avi", "Split fileCount : 3",
                           QStringLiteral("merge file : ") + target}));
    // The merge line comes before the disc's success line, so the join finishes within that disc.
    EXPECT_LT(block(0).indexOf(QStringLiteral("merge file : ") + target),
              block(0).indexOf(QStringLiteral("Success Discs: 1")));
    EXPECT_EQ(ui.statuses, QStringList{QStringLiteral("message 190")}) << "the status line tells of the join";
    // After the join the registry holds no open set.
    EXPECT_EQ(splits.openSets(), 0u);
}

TEST_F(SplitRun, PartsAcrossDiscsAndRunsJoinInTheFolderOfTheFirstPart) {
    writeBay("d1", {{"d1", "PART ONE"}, {"d2", "PART TWO"}, {"d3", "THREE"}, {"d4", "FOUR"}});
    test::writeFile(disc("d1") / "holiday.mp4.2.1", "first half,");
    test::writeFile(disc("d2") / "holiday.mp4.2.2", "second half");
    // The notes parts go in separate runs, part 2 first, so the set spans runs and arrives out of
    // order.
    test::writeFile(disc("d3") / "notes.txt.2.2", "later");
    test::writeFile(disc("d4") / "notes.txt.2.1", "earlier ");

    // Two discs of one run, each in its own folder.
    ui.prompts = {insert("d2")};
    run(options(dest));
    EXPECT_EQ(tree(dest),
              (std::map<std::string, std::string>{{"PART ONE/holiday.mp4", "first half,second half"}}));

    // Two runs: the set stays open in between and is reported so.
    bayTool({"insert", "G", "d3"});
    run(options(dest));
    EXPECT_TRUE(report.lines().contains(QStringLiteral("Split incomplete : notes.txt (1/2)")));
    bayTool({"insert", "G", "d4"});
    run(options(dest));
    EXPECT_EQ(test::readFile(dest / "FOUR" / "notes.txt"), "earlier later")
        << "joined in the folder of part 1";
    // Once joined, part 2 no longer stays in THREE's folder.
    EXPECT_FALSE(fs::exists(dest / "THREE" / "notes.txt.2.2"));
    EXPECT_EQ(splits.openSets(), 0u);
}

TEST_F(SplitRun, NamesPoliciesAndIncompleteSets) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> disc;     // the disc's files
        std::map<std::string, std::string> existing; // already in the destination
        int policy;
        std::map<std::string, std::string> expected; // the destination afterwards
        QStringList tail;                            // the report's last split lines
    } const cases[] = {
        {"leading zeros: the first part is recorded as m.bin.2.1, so 02.01 comes again as new",
         {{"m.bin.02.01", "a"}, {"m.bin.2.2", "b"}},
         {},
         0,
         {{"m.bin", "ab"}},
         {}},
        {"a set of one part is never joined",
         {{"file.txt.1.1", "only"}},
         {},
         0,
         {{"file.txt.1.1", "only"}},
         {"Split incomplete : file.txt (1/1)"}},
        {"a missing part leaves the set open and every part in place",
         {{"x.dat.3.1", "1"}, {"x.dat.3.3", "3"}},
         {},
         0,
         {{"x.dat.3.1", "1"}, {"x.dat.3.3", "3"}},
         {"Split incomplete : x.dat (2/3)"}},
        {"a renamed part opens a set of its own",
         {{"v.mp4.2.1", "new1"}, {"v.mp4.2.2", "new2"}},
         {{"v.mp4.2.1", "old1"}},
         0,
         {{"v.mp4.2.1", "old1"}, {"Copy1_v.mp4.2.1", "new1"}, {"v.mp4.2.2", "new2"}},
         {"Split incomplete : Copy1_v.mp4 (1/2)", "Split incomplete : v.mp4 (1/2)"}},
        {"rename keeps an existing file of the whole name",
         {{"w.iso.2.1", "A"}, {"w.iso.2.2", "B"}},
         {{"w.iso", "existing"}},
         0,
         {{"w.iso", "existing"}, {"Copy1_w.iso", "AB"}},
         {}},
        {"overwrite replaces it",
         {{"w.iso.2.1", "A"}, {"w.iso.2.2", "B"}},
         {{"w.iso", "existing"}},
         1,
         {{"w.iso", "AB"}},
         {}},
        {"keep keeps it too",
         {{"w.iso.2.1", "A"}, {"w.iso.2.2", "B"}},
         {{"w.iso", "existing"}},
         2,
         {{"w.iso", "existing"}, {"Copy1_w.iso", "AB"}},
         {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SplitRun::TearDown();
        fs::remove_all(dest);
        fs::create_directories(dest);
        writeBay("d", {{"d", "SPLIT"}});
        for (const auto& [name, text] : c.disc)
            test::writeFile(disc("d") / name, text);
        for (const auto& [name, text] : c.existing)
            test::writeFile(dest / name, text);
        // A new registry per case, so a set left open by one case cannot take parts of the next.
        restore::SplitRegistry fresh;
        restore::RunOptions o = options(dest);
        o.discCheck = false;
        o.policy = c.policy;
        restore::RestoreRun run(
            {fox, report, messages, counters, fresh, test::qpath(reportFile), {}, 0, {}, {}, {}}, o, ui,
            robot);
        run.startBtnClick();
        EXPECT_EQ(tree(dest), c.expected);
        // n counts the report blocks, one per case, since the report grows across cases.
        const QStringList lines = block(n++);
        // Sets are reported in the order they were opened, which follows the disc's order.
        QStringList tail = lines.mid(lines.size() - c.tail.size());
        QStringList expectedTail = c.tail;
        tail.sort();
        expectedTail.sort();
        EXPECT_EQ(tail, expectedTail);
    }
}

TEST_F(SplitRun, AJoinThatCannotReadOrWriteDeletesNothing) {
    // Part 2 lies on a scratched spot of its disc.
    const fs::path backing = dir / "scratched";
    test::writeFile(backing / "big.bin.3.1", content("1", 4000));
    test::writeFile(backing / "big.bin.3.2", content("2", 200000));
    test::writeFile(backing / "big.bin.3.3", content("3", 4000));
    // test::FaultFs serves the backing folder at dir/mnt with a fault set for big.bin.3.2; the
    // test is skipped where it cannot be mounted.
    test::FaultFs scratched(backing, dir / "mnt", {{"big.bin.3.2", 100000}});
    if (!scratched.ok())
        GTEST_SKIP() << scratched.error();
    writeBay("s", {{"s", "SCRATCHED", 6, 4700000000, false, scratched.path()}});
    restore::RunOptions o = options(dest);
    o.discCheck = false;
    run(o);
    // The part that could not be restored is no part of the set: it waits for it.
    EXPECT_TRUE(report.lines().contains(QStringLiteral("Split incomplete : big.bin (2/3)")))
        << report.lines().join(u'\n').toStdString();
    // No merge line at all: no join was attempted.
    EXPECT_FALSE(report.lines().join(u'\n').contains(QStringLiteral("merge")));
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"big.bin.3.1", content("1", 4000)},
                                                              {"big.bin.3.3", content("3", 4000)}}));

    // A destination with room for the parts but not for the joined file.
    test::TmpfsMount small(dir / "small", 512 * 1024);
    if (!small.ok())
        GTEST_SKIP() << small.error();
    writeBay("f", {{"f", "FULL"}});
    for (int part = 1; part <= 3; ++part)
        test::writeFile(disc("f") / ("whole.bin.3." + std::to_string(part)),
                        content(std::to_string(part), 120000));
    o = options(small.path());
    o.discCheck = false;
    run(o);
    EXPECT_TRUE(block(1).contains(QStringLiteral("merge failed : ") + test::qpath(small / "whole.bin") +
                                  QStringLiteral(" (no space left on device)")))
        << block(1).join(u'\n').toStdString();
    // A disc whose join failed is not fully restored.
    EXPECT_TRUE(block(1).contains(QStringLiteral("Failed Joins: 1")));
    EXPECT_TRUE(block(1).contains(QStringLiteral("Error: Disc not fully restored")));
    std::map<std::string, std::string> parts;
    for (int part = 1; part <= 3; ++part)
        parts["whole.bin.3." + std::to_string(part)] = content(std::to_string(part), 120000);
    // tree lists hidden regular files too, so a partial joined file or a temporary would show
    // here.
    EXPECT_EQ(tree(small.path()), parts) << "every part stays, no partial or temporary file";
}

TEST_F(IndexRun, EveryFileGoesBackUnderItsFormerFolder) {
    writeBay("i", {{"i", "INDEX"}});
    // basic.mdkb is the index that gives each file's former folder, for example C/Users/Anna for
    // plan.xls.
    fs::copy_file(fixture("basic.mdkb"), disc("i") / "backup.mdkb");
    for (const char* name :
         {"plan.xls", "root.txt", "e.txt", "報告.doc", "space name.txt", "deep.bin", "dup.txt"})
        test::writeFile(disc("i") / name, name);
    // A second dup.txt meets the first under C/First and is renamed with Copy1_; unlisted.txt is
    // not in the index and keeps its place on the disc.
    test::writeFile(disc("i") / "second" / "dup.txt", "the other dup.txt");
    test::writeFile(disc("i") / "second" / "unlisted.txt", "not in the index");
    // PLAN.XLS matches the index entry for plan.xls and goes to the same folder with its own case.
    test::writeFile(disc("i") / "PLAN.XLS", "names are matched without regard to case");
    restore::RunOptions o = options(dest);
    o.mode = 3;
    o.paths.at(4) = test::qpath(dest);
    const restore::RunOutcome outcome = run(o);

    EXPECT_TRUE(outcome.clean());
    const std::map<std::string, std::string> expected{
        {"C/Users/Anna/plan.xls", "plan.xls"},
        {"C/Users/Anna/PLAN.XLS", "names are matched without regard to case"},
        {"C/root.txt", "root.txt"},
        {"E/Data/e.txt", "e.txt"},
        {"C/使用者/文件/報告.doc", "報告.doc"},
        {"C/Program Files/My App/space name.txt", "space name.txt"},
        {"C/a/b/c/d/e/f/g/deep.bin", "deep.bin"},
        {"C/First/dup.txt", "dup.txt"},
        {"C/First/Copy1_dup.txt", "the other dup.txt"},
        {"second/unlisted.txt", "not in the index"},
    };
    auto found = tree(dest);
    // Which dup.txt comes first depends on the disc's order.
    if (found["C/First/dup.txt"] == "the other dup.txt")
        std::swap(found["C/First/dup.txt"], found["C/First/Copy1_dup.txt"]);
    EXPECT_EQ(found, expected);
    // The index database is neither counted nor restored.
    EXPECT_TRUE(block(0).contains(QStringLiteral("Total Files: 13")));
}

// A former folder that passes through a link at the destination (an earlier
// disc left one named C) is neither followed nor exchanged for another place:
// its files fail with the reason, and the disc is not fully restored.
TEST_F(IndexRun, AFormerFolderBehindALinkIsAnErrorNotAnotherPlace) {
    writeBay("i", {{"i", "INDEX"}});
    fs::copy_file(fixture("basic.mdkb"), disc("i") / "backup.mdkb");
    for (const char* name : {"plan.xls", "root.txt", "e.txt"})
        test::writeFile(disc("i") / name, name);
    fs::create_directories(dir / "elsewhere");
    // dest/C is a link to a folder outside the destination.
    fs::create_symlink(dir / "elsewhere", dest / "C");
    restore::RunOptions o = options(dest);
    o.mode = 3;
    o.paths.at(4) = test::qpath(dest);
    const restore::RunOutcome outcome = run(o);

    EXPECT_FALSE(outcome.clean());
    // Files whose former folder avoids the link, such as e.txt under E, are still restored.
    EXPECT_EQ(test::readFile(dest / "E" / "Data" / "e.txt"), "e.txt");
    EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"E/Data/e.txt", "e.txt"}}))
        << "nothing put into another folder instead";
    for (const char* name : {"plan.xls", "root.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(
            report.lines().filter(QStringLiteral("Copy Error: ") + test::qpath(disc("i") / name)).size() == 1)
            << report.lines().join(u'\n').toStdString();
    }
    // Nothing is written through the link.
    EXPECT_TRUE(fs::is_empty(dir / "elsewhere")) << "the link is not followed";
    EXPECT_TRUE(report.lines().contains(QStringLiteral("Error: Disc not fully restored")));
}

TEST_F(IndexRun, HostilePathsNeverLeaveTheDestinationRoot) {
    // The root lies three levels below dir, so a path that climbed out would land beside keep.txt
    // inside the snapshot.
    const fs::path root = dir / "a" / "b" / "c" / "restore";
    fs::create_directories(root);
    test::writeFile(dir / "a" / "keep.txt", "untouched");
    writeBay("t", {{"t", "TRAVERSAL"}});
    fs::copy_file(fixture("traversal.mdkb"), disc("t") / "t.mdkb");
    for (const char* name : {"evil1.txt", "evil2.txt", "evil3.txt", "unc.txt", "nocolon.txt", "empty.txt",
                             "nullpath.txt", "slash.txt", "ok.txt"})
        test::writeFile(disc("t") / name, name);
    const auto before = tree(dir.path());
    restore::RunOptions o = options(root);
    o.mode = 3;
    o.paths.at(4) = test::qpath(root);
    run(o);

    auto after = tree(dir.path());
    // The run writes report.txt into dir, so it is dropped before the comparison.
    after.erase("report.txt");
    std::map<std::string, std::string> inside;
    for (auto it = after.begin(); it != after.end();) {
        if (it->first.starts_with("a/b/c/restore/")) {
            // substr(14) strips "a/b/c/restore/", which is 14 characters long.
            inside[it->first.substr(14)] = it->second;
            it = after.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(after, before) << "nothing outside the destination root changed";
    EXPECT_EQ(inside, (std::map<std::string, std::string>{{"evil1.txt", "evil1.txt"},
                                                          {"evil2.txt", "evil2.txt"},
                                                          {"C../evil3.txt", "evil3.txt"},
                                                          {"server/share/unc.txt", "unc.txt"},
                                                          {"C/folder/nocolon.txt", "nocolon.txt"},
                                                          {"empty.txt", "empty.txt"},
                                                          {"nullpath.txt", "nullpath.txt"},
                                                          {"C/Users/Anna/slash.txt", "slash.txt"},
                                                          {"C/Safe/ok.txt", "ok.txt"}}));
    // The absolute targets are also checked directly, since they lie outside dir's snapshot.
    for (const char* outside : {"/etc/evil1.txt", "/evil2.txt"})
        EXPECT_FALSE(fs::exists(outside));
}

TEST_F(IndexRun, UnreadableIndexesAreReportedAndTheDiscRestoredAsIs) {
    // Each of these files is placed on the disc as its index file, and each one is expected to be
    // reported unreadable.
    const char* const broken[] = {"notable.mdkb",
                                  "wrongcols.mdkb",
                                  "garbage.mdkb",
                                  "empty.mdkb",
                                  "real/access_parser_test.mdb",
                                  "real/mdbreader_V2000_no-password.mdb",
                                  "real/mdbreader_V2000_with-password.mdb"};
    int n = 0;
    for (const char* name : broken) {
        SCOPED_TRACE(name);
        fs::remove_all(dest);
        fs::create_directories(dest);
        writeBay("b", {{"b", "BROKEN"}});
        // overwrite_existing is needed because each case writes index.mdkb into the same disc
        // folder again.
        fs::copy_file(fixture(name), disc("b") / "index.mdkb", fs::copy_options::overwrite_existing);
        test::writeFile(disc("b") / "folder" / "plan.xls", "plan");
        restore::RunOptions o = options(dest);
        o.mode = 3;
        o.paths.at(4) = test::qpath(dest);
        const restore::RunOutcome outcome = run(o);
        const QStringList lines = block(n++);
        EXPECT_TRUE(lines.contains(QStringLiteral("Error: Index File unreadable: index.mdkb")));
        // Blocks and the success count add up across cases, so after case n the report shows n
        // discs restored.
        EXPECT_TRUE(lines.contains(QStringLiteral("Success Discs: %1").arg(n))) << "the run goes on";
        // With the index unreadable, the disc is restored as it lies, folder/plan.xls included.
        EXPECT_EQ(tree(dest), (std::map<std::string, std::string>{{"folder/plan.xls", "plan"}}));
        EXPECT_EQ(outcome.end, RunEnd::OperatorStopped);
    }
}

TEST_F(IndexRun, TheIndexFileIsTheLastOfTheRootOrThereIsNone) {
    // Several index files: the one the folder scan reports last is used, the others are plain files.
    writeBay("m", {{"m", "MANY"}, {"u", "UPPER"}});
    fs::copy_file(fixture("basic.mdkb"), disc("m") / "a.mdkb");
    fs::copy_file(fixture("large.mdkb"), disc("m") / "b.mdkb");
    test::writeFile(disc("m") / "f49999.bin", "large");
    test::writeFile(disc("m") / "root.txt", "basic");
    restore::RunOptions o = options(dest);
    o.mode = 3;
    o.paths.at(4) = test::qpath(dest);
    run(o);
    std::string last;
    // The same folder listing finds which .mdkb comes last, so the checks follow the order the run
    // saw.
    for (const auto& entry : fs::directory_iterator(disc("m")))
        if (entry.path().extension() == ".mdkb")
            last = entry.path().filename().string();
    const std::string other = last == "a.mdkb" ? "b.mdkb" : "a.mdkb";
    EXPECT_TRUE(fs::exists(dest / other)) << "the other one is restored like any file";
    EXPECT_FALSE(fs::exists(dest / last));
    if (last == "b.mdkb") {
        EXPECT_EQ(test::readFile(dest / "C" / "Data" / "d499" / "f49999.bin"), "large");
        EXPECT_EQ(test::readFile(dest / "root.txt"), "basic");
    } else {
        EXPECT_EQ(test::readFile(dest / "C" / "root.txt"), "basic");
        EXPECT_EQ(test::readFile(dest / "f49999.bin"), "large");
    }

    // Only INDEX.MDKB: no index file, the tray opens and the report is shown.
    fs::copy_file(fixture("basic.mdkb"), disc("u") / "INDEX.MDKB");
    bayTool({"insert", "G", "u"});
    ui.reset();
    const restore::RunOutcome outcome = run(o);
    EXPECT_EQ(outcome.end, RunEnd::NoIndexFile);
    // Past the first five lines, the block holds only the error.
    EXPECT_EQ(block(1).mid(5), QStringList{QStringLiteral("Error: No Index File")});
    EXPECT_EQ(ui.reportsShown, 1);
    EXPECT_EQ(ui.copyWindows, 0);
    // With the tray open, the drive reports no medium.
    EXPECT_EQ(drive::getMediaInfo(fox, 0), -1) << "the tray is opened";
}
