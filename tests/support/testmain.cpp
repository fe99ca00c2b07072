// Entry point of every test program: a Qt application object exists for the
// whole run (a QApplication where the program links Qt Widgets), and
// XDG_DATA_HOME points at a fresh temporary folder so that no test touches the
// operator's own data folder.
//
// The programs a test starts (the disc reader helper, the fault file system, the
// command line, the application) write a sanitizer's report into a folder of
// this run rather than onto a standard error that may go nowhere; a report found
// there fails the test that was running, so that a leak or a race of ours in a
// helper is never missed.
#include "support/helperreports.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace velmora::test {
// Set by the GUI test support to create a QApplication instead.
std::unique_ptr<QCoreApplication> (*makeApplication)(int& argc, char** argv) = nullptr;

namespace {

namespace fs = std::filesystem;

// The marks of the helper crashes the running test expects.
std::vector<std::vector<std::string>>& expectedCrashes() {
    static std::vector<std::vector<std::string>> marks;
    return marks;
}

// Reports that say nothing of our code. ThreadSanitizer, told to ignore what
// uninstrumented libraries do, notes a thread of libfuse's (its session loop's
// workers, which libfuse cancels) that ends inside libfuse.
const std::vector<std::vector<std::string>> notOurs{{"finished with ignores enabled", "libfuse3.so"}};

// Whether the report holds every mark of one of the lists.
bool matches(const std::string& report, const std::vector<std::vector<std::string>>& lists) {
    return std::any_of(lists.begin(), lists.end(), [&report](const std::vector<std::string>& marks) {
        return std::all_of(marks.begin(), marks.end(), [&report](const std::string& mark) {
            return report.find(mark) != std::string::npos;
        });
    });
}

bool expected(const std::string& report) {
    return matches(report, notOurs) || matches(report, expectedCrashes());
}

// Adds log_path to each sanitizer's options for the programs started from here.
void sendReportsTo(const fs::path& folder) {
    for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const char* old = std::getenv(name);
        std::string options = old ? old : "";
        if (!options.empty())
            options += ':';
        options += "log_path=" + (folder / "report").string();
        setenv(name, options.c_str(), 1);
    }
}

// The reports in folder, each removed once read; empty when there are none.
std::string takeReports(const fs::path& folder) {
    std::string all;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        const std::string text = readFile(entry.path());
        fs::remove(entry.path(), error);
        if (!text.empty() && !expected(text))
            all += entry.path().filename().string() + ":\n" + text + "\n";
    }
    return all;
}

// The folder the programs started from here write their reports into.
fs::path& reportsFolder() {
    static fs::path folder;
    return folder;
}

// Fails the running test with the reports written so far that it does not expect.
void checkReports() {
    if (reportsFolder().empty())
        return;
    const std::string reports = takeReports(reportsFolder());
    if (!reports.empty())
        ADD_FAILURE() << "a program started by this test reported an error (the pid is in the file name):\n"
                      << reports;
}

class HelperReports : public ::testing::EmptyTestEventListener {
public:
    void OnTestEnd(const ::testing::TestInfo&) override { checkReports(); }
};

} // namespace

ExpectedHelperCrash::ExpectedHelperCrash(std::vector<std::string> marks) {
    expectedCrashes().push_back(std::move(marks));
}

ExpectedHelperCrash::~ExpectedHelperCrash() {
    // The crashes it expects are known only while it lasts: what came so far is looked at now.
    checkReports();
    expectedCrashes().pop_back();
}

} // namespace velmora::test

int main(int argc, char** argv) {
    using namespace velmora::test;
    TempDir dataHome;
    setenv("XDG_DATA_HOME", dataHome.path().c_str(), 1);
    TempDir reports;
    sendReportsTo(reports.path());
    reportsFolder() = reports.path();
    std::unique_ptr<QCoreApplication> app =
        makeApplication ? makeApplication(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new HelperReports);
    int status = RUN_ALL_TESTS();
    // A helper that outlived the last test may report only now.
    const std::string late = takeReports(reports.path());
    reportsFolder().clear();
    if (!late.empty()) {
        std::fprintf(stderr, "A program started by the tests reported an error after they ended:\n%s",
                     late.c_str());
        status = 1;
    }
    return status;
}
