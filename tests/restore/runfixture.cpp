/*
 * Runs restores end to end with a scripted operator and a bay written as text. ScriptOperator
 * records what the run shows it. From the worker thread it can press Cancel at a chosen file step,
 * at a part-way percent or on a status change. pressCancel then blocks on mutex_ and changed_
 * until waitForCopy, waiting for the same condition, has stored the run's cancel flag. showWait
 * resets the per-disc state before each disc, so the worker callbacks and waitForCopy start fresh.
 * RunFixture writes bay.ini, makes the fox engine re-read its devices, and builds each RestoreRun
 * from its own report, counters, message table and fixed clock.
 */
#include "restore/runfixture.h"

#include "platform/paths.h"
#include "robot/robotworkers.h"
#include "support/baytext.h"
#include "tool/baytool.h"

#include <QLocale>
#include <sstream>

namespace velmora::test {

namespace fs = std::filesystem;

void ScriptOperator::showMessage(restore::MessageIcon icon, const QString& text) {
    // Error icons get "error: " and every other icon gets "information: ", so a test can match
    // both the kind and the text in one string.
    messages.append(
        (icon == restore::MessageIcon::Error ? QStringLiteral("error: ") : QStringLiteral("information: ")) +
        text);
}

bool ScriptOperator::waitForCopy(std::atomic<std::int32_t>& cancelFlag) {
    ++copyWindows;
    std::unique_lock lock(mutex_);
    // Wakes either when finished() sets finished_ or when pressCancel on the worker thread sets
    // cancelPressed_.
    changed_.wait(lock, [this] { return finished_ || cancelPressed_; });
    const bool cancelled = cancelPressed_;
    // The run's flag is stored before the presser is woken, so the worker step that pressed Cancel
    // resumes only once the flag is set; returning true tells the run the copy was cancelled.
    if (cancelled) {
        cancelFlag.store(1);
        cancelSeen_ = true;
        changed_.notify_all();
    }
    return cancelled;
}

void ScriptOperator::reset() {
    messages.clear();
    reportsShown = 0;
    promptsShown = 0;
    copyWindows = 0;
    waitTexts.clear();
    statuses.clear();
    robotTexts.clear();
    robotCodes.clear();
}

bool ScriptOperator::promptNextDisc() {
    // Counted even when the script has no answers left and the prompt returns false, which stops
    // the run.
    ++promptsShown;
    if (prompts.empty())
        return false;
    // The answer is copied before it is popped and then called; an answer may itself change the
    // bay through the bay tool.
    const std::function<bool()> answer = prompts.front();
    prompts.pop_front();
    return answer();
}

void ScriptOperator::showWait(const QString& text) {
    waitTexts.append(text);
    // The run shows the wait window just before each disc's worker starts.
    std::lock_guard lock(mutex_);
    // The previous disc's callbacks wrote these same fields; a finished_ still true would let
    // waitForCopy return at once for the new disc.
    finished_ = false;
    cancelPressed_ = false;
    cancelSeen_ = false;
    fBarMaximum = -1;
    fBarSteps = 0;
    percents.clear();
}

bool ScriptOperator::waitForRobot(const QString& text, robot::RobotWorker& worker) {
    robotTexts.append(text);
    // Begins the robot worker and waits for it here, then keeps its result code.
    worker.begin({});
    worker.wait();
    robotCodes.append(worker.code());
    // False only when this movement's 1-based count equals closeDuringMovement; the default -1
    // never matches.
    return robotTexts.size() != closeDuringMovement;
}

// The caller must hold mutex_ through lock; wait releases it until waitForCopy sets cancelSeen_.
void ScriptOperator::pressCancel(std::unique_lock<std::mutex>& lock) {
    cancelPressed_ = true;
    changed_.notify_all();
    changed_.wait(lock, [this] { return cancelSeen_; });
}

void ScriptOperator::totalsKnown(std::int64_t totalFiles, std::int64_t) {
    std::lock_guard lock(mutex_);
    // Only the file total is kept; the total size is ignored.
    fBarMaximum = totalFiles;
}

void ScriptOperator::stepFiles() {
    std::unique_lock lock(mutex_);
    ++fBarSteps;
    // Steps start at 1, so the default -1 never cancels; the cancelPressed_ check keeps Cancel
    // from being pressed twice on one disc.
    if (fBarSteps == cancelAtStep && !cancelPressed_)
        pressCancel(lock);
}

void ScriptOperator::setPercent(int percent) {
    std::unique_lock lock(mutex_);
    percents.push_back(percent);
    // Only strictly part-way percents press Cancel: for reports 0, 37, 100 it is pressed at 37.
    if (cancelInFile && percent > 0 && percent < 100 && !cancelPressed_)
        pressCancel(lock);
}

void ScriptOperator::bytesCopied(std::int64_t bytes) {
    // Runs without mutex_ held.
    if (onBytes)
        onBytes(bytes);
}

void ScriptOperator::setStatus(const QString& text) {
    // onStatus runs before the lock is taken, so the callback does not run under mutex_.
    if (onStatus)
        onStatus(text);
    std::unique_lock lock(mutex_);
    statuses.append(text);
    if (cancelAtJoin && !cancelPressed_)
        pressCancel(lock);
}

void ScriptOperator::finished() {
    std::lock_guard lock(mutex_);
    // Wakes waitForCopy, which ends the copy window without a cancel.
    finished_ = true;
    changed_.notify_all();
}

void RunFixture::SetUp() {
    // A fixed English locale keeps number formatting in the report and windows the same on every
    // machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    std::error_code ec;
    // The error_code overloads keep a missing folder from throwing.
    fs::remove_all(dataFolder() / "discs", ec);
    // The robot library's log of this test alone.
    fs::remove_all(dataFolder().parent_path() / "HALDOR", ec);
    reportFile = dir / "report.txt";
    QStringList lines;
    // Message table lines "message 0" to "message 310".
    for (int i = 0; i < 311; ++i)
        lines.append(QStringLiteral("message %1").arg(i));
    messages.setLines(lines);
    fs::create_directories(dest);
    fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
    fox.setLibraryFolder(platform::programFolder());
}

void RunFixture::TearDown() {
    std::error_code ec;
    fs::remove_all(dataFolder() / "discs", ec);
    // Removes the hold file that belongs to bay.ini as well as the bay itself.
    fs::remove(bay::holdFile(dataFolder() / "bay.ini"), ec);
    removeBay();
}

fs::path RunFixture::disc(const std::string& id) {
    return dataFolder() / "discs" / id;
}

namespace {
// Wraps text in double quotes and puts a backslash before every quote or backslash: a"b becomes
// "a\"b".
std::string quoted(const std::string& text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}
} // namespace

void RunFixture::writeBay(const std::string& inDrive, const std::vector<Disc>& discs) {
    std::ostringstream bay;
    bay << "[bay]\nrealDrives = no\n\n[drive G]\nname = Desk Drive\ndisc = " << inDrive << "\n";
    for (const Disc& d : discs) {
        bay << "\n[disc " << d.id << "]\nlabel = " << quoted(d.label) << "\nmedium = " << d.medium
            << "\nsize = " << d.size
            << "\nfolder = " << quoted(d.folder.empty() ? "discs/" + d.id : d.folder.string()) << "\n";
        if (d.queryFails)
            bay << "query = fail\n";
        // Only default folders are created; a disc given its own folder keeps it as it is.
        if (d.folder.empty())
            fs::create_directories(disc(d.id));
    }
    writeFile(dataFolder() / "bay.ini", bay.str());
    // The engine is activated once; each GetDevices then reads the bay just written.
    if (!fox.Active())
        fox.setActive(true);
    ASSERT_TRUE(fox.GetDevices()) << fox.LastErrorText().toStdString();
    // The bay written here is expected to give two devices.
    ASSERT_EQ(fox.DeviceCount(), 2);
}

void RunFixture::writeRobotBay(const std::string& input, const std::string& inDrive,
                               const std::string& script, int count, const std::string& drives,
                               const std::string& label) {
    std::ostringstream bay;
    bay << "[bay]\nrealDrives = no\n";
    std::istringstream letters(drives);
    for (std::string letter; letters >> letter;) {
        // Only drive E holds inDrive; every other letter listed in drives is written empty.
        bay << "\n[drive " << letter << "]\nname = Robot Drive\ndisc = " << (letter == "E" ? inDrive : "")
            << "\n";
    }
    for (int n = 1; n <= count; ++n) {
        const std::string id = std::string("d").append(std::to_string(n));
        bay << "\n[disc " << id
            << "]\nlabel = " << (label.empty() ? "DISC" + std::to_string(n) : quoted(label))
            << "\nmedium = 6\nsize = 4700000000\nfolder = discs/" << id << "\n";
        writeFile(disc(id) / ("file" + std::to_string(n) + ".txt"), "disc " + std::to_string(n));
    }
    bay << "\n[robot 1001]\ndrives = " << drives << "\ninput = " << input << "\nscript = " << script << "\n";
    writeFile(dataFolder() / "bay.ini", bay.str());
    if (!fox.Active())
        fox.setActive(true);
    ASSERT_TRUE(fox.GetDevices()) << fox.LastErrorText().toStdString();
}

namespace {
bay::Bay currentBay() {
    bay::Bay b;
    // EXPECT rather than ASSERT because the helper returns a value; a failed load is reported but
    // the bay is still returned.
    EXPECT_EQ(bay::load(dataFolder() / "bay.ini", b), bay::LoadResult::Ok);
    return b;
}
} // namespace

void RunFixture::setRobotDelay(int ms) {
    bay::Bay b = currentBay();
    // Checked before the robot is dereferenced.
    ASSERT_NE(b.robot(1001), nullptr);
    b.robot(1001)->delayMs = ms;
    ASSERT_TRUE(bay::save(dataFolder() / "bay.ini", b));
}

bay::Robot RunFixture::robotState() {
    bay::Bay b = currentBay();
    const bay::Robot* r = b.robot(1001);
    // A default Robot when the bay has no robot 1001.
    return r ? *r : bay::Robot{};
}

std::string RunFixture::discInDrive() {
    const bay::Bay b = currentBay();
    const bay::Drive* d = b.drive('E');
    // "?" when the bay has no drive E.
    return d ? d->disc : std::string("?");
}

void RunFixture::bayTool(const std::vector<std::string>& args) {
    std::vector<std::string> all{"--data", dataFolder().string()};
    all.insert(all.end(), args.begin(), args.end());
    std::ostringstream out, err;
    ASSERT_EQ(bay::runTool(all, out, err), 0) << err.str();
}

std::function<bool()> RunFixture::insert(const std::string& id) {
    // The returned answer captures this and id; it inserts the disc only when the prompt calls it,
    // then returns true to go on.
    return [this, id] {
        bayTool({"insert", "G", id});
        return true;
    };
}

restore::RunOptions RunFixture::options(const fs::path& destination) const {
    restore::RunOptions o;
    o.deviceIndex = 0;
    o.deviceEntry = fox.deviceName(2);
    o.paths.at(0) = qpath(destination);
    return o;
}

restore::RunOutcome RunFixture::run(const restore::RunOptions& options) {
    // The clock always returns the fixture's now, so report times are fixed; the run object lives
    // only for this call.
    restore::RestoreRun run(
        {
            .fox = fox,
            .report = report,
            .messages = messages,
            .counters = counters,
            .splits = splits,
            .reportFile = qpath(reportFile),
            .clock = [this] { return now; },
            .closeDelayMs = 0,
            .lockFolder = qpath(dataFolder() / "locks"),
            .discEnded = {},
            .manifestFolder = qpath(dataFolder() / "manifests"),
        },
        options, ui, robot);
    return run.startBtnClick();
}

QStringList RunFixture::block(int n) const {
    const QStringList lines = report.lines();
    int found = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // A separator of 45 asterisks opens each block, and found counts separators: for lines *,
        // a, b, *, c, block(0) is {*, a, b} and block(1) is {*, c}. With fewer blocks than n+1 the
        // result is empty.
        if (lines.at(i) == QString(45, u'*') && ++found == n) {
            qsizetype end = i + 1;
            while (end < lines.size() && lines.at(end) != QString(45, u'*'))
                ++end;
            return lines.mid(i, end - i);
        }
    }
    return {};
}

} // namespace velmora::test
