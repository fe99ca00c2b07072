// Split-file reassembly against real files: parts arrive as the copy worker
// writes them, the registry gathers them into sets and joins a complete set into
// the folder of its first part. Faults come from the kernel: missing entries,
// symbolic links, a tmpfs that fills up or is read-only, a disc mirror whose file
// stops reading.
#include "restore/splitfiles.h"

#include "platform/displaytext.h"
#include "report/reportlist.h"
#include "support/mounts.h"
#include "support/tempdir.h"

#include <QStringList>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <set>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velmora::report::ReportList;
using velmora::restore::SplitContext;
using velmora::restore::SplitRegistry;
using velmora::test::qpath;
using velmora::test::readFile;
using velmora::test::TempDir;
using velmora::test::TmpfsMount;
using velmora::test::writeFile;

namespace {

// Distinct, non-repeating content for each part, of a different length each.
std::string partData(int part, std::size_t size = 0) {
    if (size == 0)
        size = 5000 + static_cast<std::size_t>(part) * 777;
    std::string data(size, '\0');
    unsigned seed = static_cast<unsigned>(part) * 2654435761u + 1;
    for (char& c : data) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
    return data;
}

// Whether a file holds exactly these bytes; tells the sizes and the first
// difference instead of printing binary data.
::testing::AssertionResult holds(const fs::path& file, const std::string& expected) {
    if (!fs::is_regular_file(fs::symlink_status(file)))
        return ::testing::AssertionFailure() << file << " is no file";
    const std::string actual = readFile(file);
    if (actual == expected)
        return ::testing::AssertionSuccess();
    const auto first = std::mismatch(actual.begin(), actual.end(), expected.begin(), expected.end()).first;
    return ::testing::AssertionFailure()
           << file << " holds " << actual.size() << " bytes instead of " << expected.size()
           << ", first difference at byte " << (first - actual.begin());
}

std::set<std::string> entries(const fs::path& folder) {
    std::set<std::string> names;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

// The lines of a set opened by a part, and of a further part joining it.
QStringList opened(const QString& base, int count) {
    return {QStringLiteral("Split fileCount : %1").arg(count), QStringLiteral("Split fileName : ") + base};
}
QStringList added(const QString& base, int count) {
    return {QStringLiteral("Split fileName : ") + base, QStringLiteral("Split fileCount : %1").arg(count)};
}
QString mergeLine(const fs::path& target) {
    return QStringLiteral("merge file : ") + qpath(target);
}
// The lines of a join that was tried and failed.
QStringList failedJoin(const fs::path& target, const QString& reason) {
    return {mergeLine(target),
            QStringLiteral("merge failed : ") + qpath(target) + QStringLiteral(" (") + reason + u')'};
}
QString partAtFault(const fs::path& part) {
    return QStringLiteral("part ") + qpath(part) + QStringLiteral(" is missing, changed or unreadable");
}

// One registry with its run report, fed as the copy worker feeds it.
struct Scene {
    TempDir dir;
    ReportList report;
    SplitRegistry registry;
    int policy = 0;
    int joinsStarted = 0;
    std::function<void()> onJoin; // runs when a join begins, after its name is chosen

    SplitContext context() {
        return {report,
                policy,
                [this] {
                    ++joinsStarted;
                    if (onJoin)
                        onJoin();
                },
                nullptr,
                {}};
    }
    // A destination path the copy worker tried to write (the file may be missing).
    void arrive(const fs::path& path) { registry.checkSplitPart(path, context()); }
    // A part the copy worker wrote.
    void arrive(const fs::path& path, const std::string& data) {
        writeFile(path, data);
        arrive(path);
    }
    QStringList lines() const { return report.lines(); }
    QStringList incomplete() const {
        ReportList out;
        registry.reportIncomplete(out);
        return out.lines();
    }
};

} // namespace

TEST(SplitPartNames, OnlyPartNamesOpenASet) {
    struct Case {
        const char* name;
        const char* base; // nullptr: no part name
        int count;
    };
    const Case cases[] = {
        {"movie.avi.3.2", "movie.avi", 3},
        {"movie.avi.03.01", "movie.avi", 3},
        {"x.y.z.0.0", "x.y.z", 0},
        {".a.2.1", ".a", 2},
        {"a..2.1", "a.", 2},
        {"a.b.2147483647.9223372036854775807", "a.b", 2147483647},
        {"notes.rev2", nullptr, 0},
        {"photo.2014", nullptr, 0},
        {"data.bin.x.1", nullptr, 0},
        {"movie.3.1", nullptr, 0}, // three segments
        {"a.b..1", nullptr, 0},    // empty count
        {"a.b.2.", nullptr, 0},    // empty part number
        {"a.b.+2.1", nullptr, 0},  // digits only
        {"a.b.2.1x", nullptr, 0},
        {"a.b.\xd9\xa3.1", nullptr, 0}, // an Arabic-Indic digit is no decimal digit here
        {"a.b.2147483648.1", nullptr, 0},
        {"a.b.2.9223372036854775808", nullptr, 0},
        {"a.b.99999999999999999999999999.1", nullptr, 0},
        {"..2.1", nullptr, 0},  // the folder itself
        {"...2.1", nullptr, 0}, // its parent
        {"track12", nullptr, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene viaRegister, viaCheck;
        const fs::path path = viaRegister.dir / "sub" / c.name;
        writeFile(path, "data");
        EXPECT_EQ(viaRegister.registry.registerSplitSet(path, viaRegister.context()), c.base != nullptr);
        viaCheck.arrive(path);
        const QStringList expected = c.base ? opened(QString::fromUtf8(c.base), c.count) : QStringList{};
        EXPECT_EQ(viaRegister.lines(), expected);
        EXPECT_EQ(viaCheck.lines(), expected);
        EXPECT_EQ(viaCheck.registry.openSets(), c.base ? 1u : 0u);
        // Opening a set writes nothing, and nothing ever lands beside the part's folder.
        EXPECT_EQ(entries(path.parent_path()), std::set<std::string>{c.name});
        EXPECT_EQ(entries(viaRegister.dir.path()), std::set<std::string>{"sub"});
    }
}

TEST(SplitPartNames, ComparePartNumbers) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    const Case cases[] = {
        {"movie.avi.3.10", "movie.avi.3.9", 1},
        {"movie.avi.3.2", "movie.avi.3.2", 0},
        {"/x/movie.avi.3.02", "movie.avi.3.12", -1},
        {"a.0", "a.1", -1},
        // Beyond the integer range: compared as the largest value, without overflow.
        {"a.99999999999999999999999", "a.9223372036854775807", 0},
        {"a.99999999999999999999999", "a.0", 1},
        {"a.0", "a.99999999999999999999999", -1},
    };
    for (const Case& c : cases) {
        const std::int64_t d =
            SplitRegistry::comparePartNumbers(QString::fromUtf8(c.a), QString::fromUtf8(c.b));
        EXPECT_EQ((d > 0) - (d < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(SplitJoin, JoinsInPartOrderWhateverTheArrivalOrder) {
    const std::vector<std::vector<int>> orders = {{1, 2, 3}, {3, 1, 2}, {2, 3, 1}, {3, 2, 1}};
    for (const std::vector<int>& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        Scene s;
        const fs::path folder = s.dir / "out";
        const auto part = [&](int n) { return folder / ("movie.avi.3." + std::to_string(n)); };
        QStringList expected;
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_FALSE(fs::exists(folder / "movie.avi"));
            s.arrive(part(order[i]), partData(order[i]));
            expected += i == 0 ? opened("movie.avi", 3) : added("movie.avi", 3);
        }
        expected += mergeLine(folder / "movie.avi");
        EXPECT_EQ(s.lines(), expected);
        EXPECT_TRUE(holds(folder / "movie.avi", partData(1) + partData(2) + partData(3)));
        EXPECT_EQ(entries(folder), std::set<std::string>{"movie.avi"}); // parts gone, no temporary left
        EXPECT_EQ(s.joinsStarted, 1);
        EXPECT_EQ(s.registry.openSets(), 0u);
    }
}

TEST(SplitJoin, JoinsPartsFromTwoFoldersIntoTheFolderOfTheFirstPart) {
    // On two file systems the kernel cannot move the data between them itself.
    for (const bool twoFileSystems : {false, true}) {
        SCOPED_TRACE(twoFileSystems ? "two file systems" : "one file system");
        Scene s;
        std::optional<TmpfsMount> tmpfs;
        if (twoFileSystems) {
            tmpfs.emplace(s.dir / "a", 1 << 20);
            if (!tmpfs->ok())
                GTEST_SKIP() << tmpfs->error();
        }
        const fs::path a = s.dir / "a", b = s.dir / "b";
        s.arrive(b / "movie.avi.3.2", partData(2));
        s.arrive(a / "movie.avi.3.1", partData(1));
        s.arrive(b / "movie.avi.3.3", partData(3));
        EXPECT_EQ(s.lines(), opened("movie.avi", 3) + added("movie.avi", 3) + added("movie.avi", 3) +
                                 QStringList{mergeLine(a / "movie.avi")});
        EXPECT_TRUE(holds(a / "movie.avi", partData(1) + partData(2) + partData(3)));
        EXPECT_EQ(entries(a), std::set<std::string>{"movie.avi"});
        EXPECT_EQ(entries(b), std::set<std::string>{});
    }
}

// Parts of tens of MiB: the join moves them in several stretches and has the disk
// write the joined file while it copies.
TEST(SplitJoin, LargeSetJoinsWhole) {
    constexpr int blocks = 70; // MiB per part
    // Block i of a part: one MiB of its pseudo-random bytes, marked with i.
    const auto block = [](const std::string& base, int i) {
        std::string data = base;
        std::memcpy(data.data(), &i, sizeof i);
        return data;
    };
    const std::string base[2] = {partData(1, std::size_t{1} << 20), partData(2, std::size_t{1} << 20)};
    Scene s;
    const fs::path folder = s.dir / "out";
    for (const int part : {2, 1}) {
        const fs::path path = folder / ("big.iso.2." + std::to_string(part));
        fs::create_directories(folder);
        std::ofstream out(path, std::ios::binary);
        for (int i = 0; i < blocks; ++i)
            out << block(base[part - 1], i);
        ASSERT_TRUE(out.flush());
        out.close();
        s.arrive(path);
    }
    EXPECT_EQ(entries(folder), std::set<std::string>{"big.iso"});
    ASSERT_EQ(fs::file_size(folder / "big.iso"), 2u * blocks << 20);
    std::ifstream in(folder / "big.iso", std::ios::binary);
    std::string read(std::size_t{1} << 20, '\0');
    for (int part = 1; part <= 2; ++part) {
        for (int i = 0; i < blocks; ++i) {
            in.read(read.data(), static_cast<std::streamsize>(read.size()));
            ASSERT_TRUE(read == block(base[part - 1], i)) << "part " << part << ", MiB " << i;
        }
    }
}

TEST(SplitJoin, LeadingZerosInTheNumbers) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "movie.avi.003.0002", partData(2));
    s.arrive(folder / "movie.avi.03.01", partData(1));
    s.arrive(folder / "movie.avi.3.3", partData(3));
    EXPECT_EQ(s.lines(), opened("movie.avi", 3) + added("movie.avi", 3) + added("movie.avi", 3) +
                             QStringList{mergeLine(folder / "movie.avi")});
    EXPECT_TRUE(holds(folder / "movie.avi", partData(1) + partData(2) + partData(3)));
    EXPECT_EQ(entries(folder), std::set<std::string>{"movie.avi"});
}

// The first part is recorded with plain numbers: the same name again is the same
// part, and so is the same path again (the file restored there once more),
// which a join must not take twice.
TEST(SplitJoin, SameFileEnteredTwiceIsNotJoinedTwice) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "movie.avi.03.01", partData(1));
    writeFile(folder / "movie.avi.3.1", "another file");
    s.arrive(folder / "movie.avi.3.1");
    EXPECT_EQ(s.lines(), opened("movie.avi", 3));
    s.arrive(folder / "movie.avi.03.01");
    EXPECT_EQ(s.lines(), opened("movie.avi", 3));
    s.arrive(folder / "movie.avi.3.2", partData(2));
    const fs::path target = folder / "movie.avi";
    EXPECT_EQ(s.lines(), opened("movie.avi", 3) + added("movie.avi", 3));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi.03.01", "movie.avi.3.1", "movie.avi.3.2"}));
    EXPECT_EQ(s.incomplete(), QStringList{"Split incomplete : movie.avi (2/3)"});

    s.arrive(folder / "movie.avi.3.3", partData(3));
    EXPECT_TRUE(holds(target, partData(1) + partData(2) + partData(3)));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi", "movie.avi.3.1"}));
    EXPECT_EQ(readFile(folder / "movie.avi.3.1"), "another file");
}

TEST(SplitJoin, SetOfOnePartIsNeverJoined) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "movie.avi.1.1", partData(1));
    s.arrive(folder / "movie.avi.1.2", partData(2));
    EXPECT_EQ(s.lines(), opened("movie.avi", 1) + added("movie.avi", 1));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi.1.1", "movie.avi.1.2"}));
    EXPECT_EQ(s.joinsStarted, 0);
    EXPECT_EQ(s.incomplete(), QStringList{"Split incomplete : movie.avi (2/1)"});
}

// File names are bytes: a name that is no UTF-8 (here Latin-1) is shown with
// its bytes escaped, and the joined file carries the parts' own bytes.
TEST(SplitJoin, NamesThatAreNoUtf8KeepTheirBytes) {
    for (const int policy : {0, 1}) {
        SCOPED_TRACE(policy);
        Scene s;
        s.policy = policy;
        const fs::path folder = s.dir / "out";
        writeFile(folder / "caf\xe9.avi", "existing");
        s.arrive(folder / "caf\xe9.avi.2.1", partData(1));
        s.arrive(folder / "CAF\xc9.avi.2.2", partData(2));
        const fs::path target = folder / (policy == 1 ? "caf\xe9.avi" : "Copy1_caf\xe9.avi");
        EXPECT_EQ(s.lines(),
                  opened(QStringLiteral("caf\\xe9.avi"), 2) + added(QStringLiteral("CAF\\xc9.avi"), 2) +
                      QStringList{QStringLiteral("merge file : ") + velmora::platform::displayPath(target)});
        EXPECT_TRUE(holds(target, partData(1) + partData(2)));
        EXPECT_EQ(entries(folder).size(), policy == 1 ? 1u : 2u);
    }
}

// A part that collided with an existing file arrives as Copy1_movie.avi.2.1: a
// set of its own, joined on its own.
TEST(SplitJoin, CopyNamesOpenTheirOwnSet) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "movie.avi.2.1", partData(1));
    s.arrive(folder / "Copy1_movie.avi.2.1", partData(3));
    s.arrive(folder / "Copy1_movie.avi.2.2", partData(4));
    s.arrive(folder / "movie.avi.2.2", partData(2));
    EXPECT_EQ(s.lines(), opened("movie.avi", 2) + opened("Copy1_movie.avi", 2) + added("Copy1_movie.avi", 2) +
                             QStringList{mergeLine(folder / "Copy1_movie.avi")} + added("movie.avi", 2) +
                             QStringList{mergeLine(folder / "movie.avi")});
    EXPECT_TRUE(holds(folder / "movie.avi", partData(1) + partData(2)));
    EXPECT_TRUE(holds(folder / "Copy1_movie.avi", partData(3) + partData(4)));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi", "Copy1_movie.avi"}));
}

TEST(SplitJoin, KnownPartsAndNonPartNamesAddNothing) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "Movie.Avi.3.1", partData(1));
    const char* names[] = {
        "Movie.Avi.3.1", // the same part again
        "MOVIE.AVI.3.1", // names compare without regard to case
        "movie.avi.x.2", // the set's base, but no part numbers
        "movie.avi.3.x", "movie.avi.2", "notes.rev2", "photo.2014", "data.bin.x.1", "track12",
    };
    for (const char* name : names)
        s.arrive(folder / name);
    EXPECT_EQ(s.lines(), opened("Movie.Avi", 3));
    EXPECT_EQ(s.incomplete(), QStringList{"Split incomplete : Movie.Avi (1/3)"});
    // A part in other case joins the set; the joined file takes the set's spelling.
    s.arrive(folder / "MOVIE.AVI.3.2", partData(2));
    s.arrive(folder / "movie.avi.3.3", partData(3));
    EXPECT_TRUE(holds(folder / "Movie.Avi", partData(1) + partData(2) + partData(3)));
}

// A part missing, a symbolic link or a folder where a part should be: nothing is
// joined and nothing deleted, and the set waits for that part to arrive again.
// Only a file the run restored is a part. One that is not a restored file (not
// there, a link, a folder) never joins the set; one that was restored and then
// replaced or removed is found out by the join, which keeps everything and
// waits for the part.
TEST(SplitJoin, UnusablePartKeepsEverythingAndWaitsForIt) {
    struct Case {
        const char* fault;
        bool restoredFirst; // the part was restored, then made what it is
        void (*make)(const fs::path& part, const fs::path& elsewhere);
    };
    const Case cases[] = {
        {"missing", false, [](const fs::path&, const fs::path&) {}},
        {"symbolic link", false,
         [](const fs::path& part, const fs::path& elsewhere) {
             writeFile(elsewhere / "real", partData(2));
             fs::create_symlink(elsewhere / "real", part);
         }},
        {"folder", false,
         [](const fs::path& part, const fs::path&) {
             fs::create_directories(part);
             writeFile(part / "inside", "x");
         }},
        {"removed after it was restored", true,
         [](const fs::path& part, const fs::path&) { fs::remove(part); }},
        {"replaced by another file", true,
         [](const fs::path& part, const fs::path& elsewhere) {
             writeFile(elsewhere / "other", "the operator's own file");
             fs::rename(elsewhere / "other", part);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        Scene s;
        const fs::path folder = s.dir / "out", elsewhere = s.dir / "elsewhere";
        const fs::path target = folder / "movie.avi";
        s.arrive(folder / "movie.avi.3.1", partData(1));
        if (c.restoredFirst)
            s.arrive(folder / "movie.avi.3.2", partData(2));
        c.make(folder / "movie.avi.3.2", elsewhere);
        if (!c.restoredFirst)
            s.arrive(folder / "movie.avi.3.2");
        s.arrive(folder / "movie.avi.3.3", partData(3));
        if (c.restoredFirst) {
            EXPECT_EQ(s.lines(), opened("movie.avi", 3) + added("movie.avi", 3) + added("movie.avi", 3) +
                                     failedJoin(target, partAtFault(folder / "movie.avi.3.2")));
        } else {
            EXPECT_EQ(s.lines(), opened("movie.avi", 3) + added("movie.avi", 3));
        }
        EXPECT_TRUE(holds(folder / "movie.avi.3.1", partData(1)));
        EXPECT_TRUE(holds(folder / "movie.avi.3.3", partData(3)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(target)));
        EXPECT_EQ(entries(folder).size(), fs::exists(fs::symlink_status(folder / "movie.avi.3.2")) ? 3u : 2u);
        if (fs::exists(elsewhere / "other") ||
            fs::is_regular_file(fs::symlink_status(folder / "movie.avi.3.2"))) {
            EXPECT_EQ(readFile(folder / "movie.avi.3.2"), "the operator's own file")
                << "never joined or deleted";
        }
        EXPECT_EQ(s.incomplete(), QStringList{"Split incomplete : movie.avi (2/3)"});

        // The operator restores that disc again: the part arrives and the set is joined.
        fs::remove_all(folder / "movie.avi.3.2");
        s.arrive(folder / "movie.avi.3.2", partData(2));
        EXPECT_TRUE(holds(target, partData(1) + partData(2) + partData(3)));
        EXPECT_EQ(entries(folder), std::set<std::string>{"movie.avi"});
        EXPECT_EQ(s.registry.openSets(), 0u);
        if (fs::exists(elsewhere / "real")) {
            EXPECT_TRUE(holds(elsewhere / "real", partData(2)));
        }
    }
}

// A part that stops reading part-way (a scratched disc mirrored by a fault file
// system): the join is dropped with the temporary file, the part leaves the set.
TEST(SplitJoin, PartThatCannotBeReadToItsEnd) {
    Scene s;
    const fs::path folder = s.dir / "out";
    writeFile(s.dir / "disc" / "movie.avi.3.2", partData(2, 300000));
    velmora::test::FaultFs disc(s.dir / "disc", s.dir / "mnt", {{"movie.avi.3.2", 70000}});
    if (!disc.ok())
        GTEST_SKIP() << disc.error();
    const fs::path target = folder / "movie.avi";
    s.arrive(folder / "movie.avi.3.1", partData(1));
    s.arrive(disc / "movie.avi.3.2");
    s.arrive(folder / "movie.avi.3.3", partData(3));
    EXPECT_EQ(s.lines().mid(6), failedJoin(target, partAtFault(disc / "movie.avi.3.2")));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi.3.1", "movie.avi.3.3"}));
    EXPECT_EQ(s.incomplete(), QStringList{"Split incomplete : movie.avi (2/3)"});

    s.arrive(folder / "movie.avi.3.2", partData(2, 300000));
    EXPECT_TRUE(holds(target, partData(1) + partData(2, 300000) + partData(3)));
    EXPECT_EQ(entries(folder), std::set<std::string>{"movie.avi"});
}

TEST(SplitJoin, ExistingFileOfTheBaseName) {
    struct Case {
        int policy;
        std::vector<std::string> existing;
        const char* joinedAs;
    };
    const Case cases[] = {
        {0, {"movie.avi"}, "Copy1_movie.avi"},
        {2, {"movie.avi"}, "Copy1_movie.avi"},
        {0, {"movie.avi", "Copy1_movie.avi", "Copy2_movie.avi"}, "Copy3_movie.avi"},
        {1, {"movie.avi"}, "movie.avi"},
        {1, {"movie.avi", "Copy1_movie.avi"}, "movie.avi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "policy " << c.policy << ", joined as " << c.joinedAs);
        Scene s;
        s.policy = c.policy;
        const fs::path folder = s.dir / "out";
        for (const std::string& name : c.existing)
            writeFile(folder / name, "existing " + name);
        s.arrive(folder / "movie.avi.2.2", partData(2));
        s.arrive(folder / "movie.avi.2.1", partData(1));
        EXPECT_EQ(s.lines().last(), mergeLine(folder / c.joinedAs));
        EXPECT_TRUE(holds(folder / c.joinedAs, partData(1) + partData(2)));
        std::set<std::string> expected(c.existing.begin(), c.existing.end());
        expected.insert(c.joinedAs);
        EXPECT_EQ(entries(folder), expected);
        for (const std::string& name : c.existing) {
            if (name != c.joinedAs) {
                EXPECT_EQ(readFile(folder / name), "existing " + name);
            }
        }
    }
}

// A file that appears under the chosen name while the join runs is never
// replaced: the join fails and every part stays.
TEST(SplitJoin, FileAppearingUnderTheNameMeanwhileIsKept) {
    for (const int policy : {0, 2}) {
        SCOPED_TRACE(policy);
        Scene s;
        s.policy = policy;
        const fs::path folder = s.dir / "out", target = folder / "movie.avi";
        s.onJoin = [&] { writeFile(target, "appeared meanwhile"); };
        s.arrive(folder / "movie.avi.2.1", partData(1));
        s.arrive(folder / "movie.avi.2.2", partData(2));
        EXPECT_EQ(s.lines().mid(4), failedJoin(target, "file exists"));
        EXPECT_EQ(readFile(target), "appeared meanwhile");
        EXPECT_TRUE(holds(folder / "movie.avi.2.1", partData(1)));
        EXPECT_TRUE(holds(folder / "movie.avi.2.2", partData(2)));
        EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi", "movie.avi.2.1", "movie.avi.2.2"}));
        EXPECT_EQ(s.registry.openSets(), 0u);
    }
}

TEST(SplitJoin, OverwritePolicyNeverReplacesAFolder) {
    Scene s;
    s.policy = 1;
    const fs::path folder = s.dir / "out", target = folder / "movie.avi";
    writeFile(target / "inside", "kept");
    s.arrive(folder / "movie.avi.2.1", partData(1));
    s.arrive(folder / "movie.avi.2.2", partData(2));
    EXPECT_EQ(s.lines().mid(4), failedJoin(target, "is a directory"));
    EXPECT_EQ(readFile(target / "inside"), "kept");
    EXPECT_EQ(entries(target), std::set<std::string>{"inside"});
    EXPECT_TRUE(holds(folder / "movie.avi.2.1", partData(1)));
    EXPECT_TRUE(holds(folder / "movie.avi.2.2", partData(2)));
    EXPECT_EQ(entries(folder), (std::set<std::string>{"movie.avi", "movie.avi.2.1", "movie.avi.2.2"}));
    // No part was at fault: the set is closed, its parts stay under their names.
    EXPECT_EQ(s.registry.openSets(), 0u);
}

// The target's file system fills up during the join, or cannot be written at all:
// every part stays, no temporary file remains, and the set is closed.
TEST(SplitJoin, FullOrReadOnlyTargetKeepsEveryPart) {
    struct Case {
        const char* what;
        const char* reason;
        std::uint64_t tmpfsBytes;
        std::size_t partBytes[3];
        int partsOnTmpfs; // the first ones lie on the tmpfs, the rest in another folder
        bool readOnly;
    };
    const Case cases[] = {
        {"all parts on the full file system",
         "no space left on device",
         1 << 20,
         {300 << 10, 300 << 10, 300 << 10},
         3,
         false},
        {"parts from another file system",
         "no space left on device",
         256 << 10,
         {16 << 10, 200 << 10, 200 << 10},
         1,
         false},
        {"read-only file system",
         "read-only file system",
         256 << 10,
         {16 << 10, 16 << 10, 16 << 10},
         1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Scene s;
        TmpfsMount tmpfs(s.dir / "small", c.tmpfsBytes);
        if (!tmpfs.ok())
            GTEST_SKIP() << tmpfs.error();
        std::vector<fs::path> parts;
        for (int i = 0; i < 3; ++i) {
            const fs::path folder = i < c.partsOnTmpfs ? tmpfs.path() : s.dir / "other";
            parts.push_back(folder / ("movie.avi.3." + std::to_string(i + 1)));
            writeFile(parts.back(), partData(i + 1, c.partBytes[i]));
        }
        if (c.readOnly) {
            ASSERT_EQ(::mount("tmpfs", tmpfs.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY, nullptr), 0);
        }
        for (const fs::path& part : parts)
            s.arrive(part);
        const fs::path target = tmpfs / "movie.avi";
        EXPECT_EQ(s.lines().mid(6), failedJoin(target, c.reason));
        for (int i = 0; i < 3; ++i)
            EXPECT_TRUE(holds(parts[i], partData(i + 1, c.partBytes[i])));
        std::set<std::string> onTmpfs;
        for (int i = 0; i < c.partsOnTmpfs; ++i)
            onTmpfs.insert(parts[i].filename().string());
        EXPECT_EQ(entries(tmpfs.path()), onTmpfs);
        EXPECT_EQ(s.registry.openSets(), 0u);
    }
}

// A join holds one part open at a time: a set of more parts than the process
// may have files open is joined all the same.
TEST(SplitJoin, MorePartsThanOpenFilesAllowed) {
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit limited = before;
    limited.rlim_cur = std::min<rlim_t>(before.rlim_max, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
    Scene s;
    const fs::path folder = s.dir / "out";
    constexpr int parts = 1100;
    std::string whole;
    for (int part = parts; part >= 1; --part)
        s.arrive(folder / ("many.bin." + std::to_string(parts) + "." + std::to_string(part)),
                 partData(part, 64));
    for (int part = 1; part <= parts; ++part)
        whole += partData(part, 64);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_TRUE(holds(folder / "many.bin", whole));
    EXPECT_EQ(entries(folder), std::set<std::string>{"many.bin"});
    EXPECT_EQ(s.registry.openSets(), 0u);
}

TEST(SplitRegistry, ReportIncompleteListsOpenSetsInRegistrationOrder) {
    Scene s;
    const fs::path folder = s.dir / "out";
    s.arrive(folder / "b.bin.2.1", partData(1));
    s.arrive(folder / "a.bin.3.2", partData(2));
    s.arrive(folder / "done.bin.2.1", partData(3));
    s.arrive(folder / "a.bin.3.3", partData(4));
    s.arrive(folder / "done.bin.2.2", partData(5));
    EXPECT_EQ(s.incomplete(),
              (QStringList{"Split incomplete : b.bin (1/2)", "Split incomplete : a.bin (2/3)"}));
}

// The copy worker feeds the registry on its own thread while the report list is
// shared with the user-interface thread; ThreadSanitizer checks the locking.
TEST(SplitRegistry, SetsFedFromTwoThreads) {
    Scene s;
    const auto feed = [&s](const std::string& base) {
        for (int n = 1; n <= 3; ++n)
            s.arrive(s.dir / base / (base + ".bin.3." + std::to_string(n)), partData(n));
    };
    std::thread first(feed, "x"), second(feed, "y");
    first.join();
    second.join();
    EXPECT_EQ(s.registry.openSets(), 0u);
    EXPECT_EQ(s.lines().size(), 14);
    EXPECT_TRUE(holds(s.dir / "x" / "x.bin", partData(1) + partData(2) + partData(3)));
    EXPECT_TRUE(holds(s.dir / "y" / "y.bin", partData(1) + partData(2) + partData(3)));
}
