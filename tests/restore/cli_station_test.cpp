// velmora-restore as an unattended station runs it: the next disc of every
// kind taken, an exit status that tells the truth, its own report and JSON
// results (read back by Python's json module), one progress line on a narrow
// terminal, and its version.
#include "bay/bay.h"
#include "restore/clifixture.h"
#include "support/baytext.h"
#include "support/mounts.h"

#include <QRegularExpression>
#include <QThread>
#include <csignal>

using namespace velmora;

namespace fs = std::filesystem;

namespace {

using test::Result;

class Station : public test::Cli {
protected:
    // Waits until the process has written text to its standard error; what it
    // wrote so far is kept in err.
    static bool waitForError(QProcess& process, const QString& text, QString& err) {
        // Polls at most 300 times, waiting up to 100 ms for output each time, so the wait lasts
        // about 30 seconds at most. Standard error is read before the state is checked, so text
        // written just before the process exits is still seen once. A process that has ended
        // without writing the text gives false at once.
        for (int i = 0; i < 300; ++i) {
            process.waitForReadyRead(100);
            // err grows across passes, so text that arrives split over two reads is still found.
            err += QString::fromLocal8Bit(process.readAllStandardError());
            if (err.contains(text))
                return true;
            if (process.state() != QProcess::Running)
                return false;
        }
        return false;
    }
    // readAllStandardError in waitForError takes that text out of the process's buffer, so it is
    // put back in front of what finish collects; later checks then see the whole of standard error
    // in order.
    Result finishWith(QProcess& process, const QString& errSoFar) {
        Result result = finish(process);
        result.err.prepend(errSoFar);
        return result;
    }
    // Runs a Python program on the given arguments; its standard output.
    static Result python(const QString& code, const QStringList& args) {
        QProcess process;
        // With -c the code runs as a program and the arguments that follow it become sys.argv[1:].
        process.start(QStringLiteral("/usr/bin/python3"), QStringList{QStringLiteral("-c"), code} + args);
        // Waits at most 60 seconds; a program still running after that gives whatever exit code
        // and output Qt holds at that point.
        process.waitForFinished(60000);
        return {process.exitCode(), QString::fromUtf8(process.readAllStandardOutput()),
                QString::fromUtf8(process.readAllStandardError())};
    }
};

} // namespace

// Each case asks for two discs: the first is restored, the program asks for the next disc, and
// "hand", described by the case's medium value and size, must be restored with status 0.
TEST_F(Station, TheNextDiscIsTakenWhateverItsMediumValue) {
    constexpr std::int64_t MB = 1048576;
    struct Case {
        const char* kind;
        int medium;
        std::int64_t size;
        bool robot; // the robot's stack ran out and the disc comes by hand
    } const cases[] = {
        {"CD-ROM (-4)", 0, 650 * MB, false},
        {"audio CD (-4)", 2, 700 * MB, false},
        {"DVD (-5)", 6, 4700 * MB, false},
        {"BD of size 0 (0)", 7, 0, false},
        {"BD of 25 GB", 7, 25000 * MB, false},
        {"CD-ROM after the stack ran out", 0, 650 * MB, true},
        {"DVD after the stack ran out", 6, 4700 * MB, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // Emptying dest stops two.txt left by an earlier case from satisfying this case's check.
        fs::remove_all(dest);
        fs::create_directories(dest);
        if (c.robot) {
            // The robot bay's stack holds only d1, so when the program asks for the second disc
            // the stack is empty.
            writeRobotBay("d1", "", "", 1);
            // The disc given by hand: a second disc of the bay, not in any stack.
            test::writeFile(disc("hand") / "two.txt", "2");
            bayTool({"add-disc", "hand", disc("hand").string(), "--medium", std::to_string(c.medium),
                     "--size", std::to_string(c.size)});
        } else {
            // Both discs are listed in the bay here, and "hand" carries the case's medium value
            // and size.
            writeBay("d1", {{"d1", "FIRST"}, {"hand", "SECOND", c.medium, c.size}});
            test::writeFile(disc("d1") / "one.txt", "1");
            test::writeFile(disc("hand") / "two.txt", "2");
        }
        QProcess process;
        // --discs=2 makes the program ask for a second disc after d1. Robot cases use drive E, the
        // others drive G.
        start(process, {QStringLiteral("--discs=2"), QString::fromLatin1(c.robot ? "E" : "G")});
        QString err;
        // The disc is inserted only after the prompt appears, so the program is already waiting
        // for it; without the prompt the test stops and prints what was read.
        ASSERT_TRUE(waitForError(process, QStringLiteral("Insert the next disc"), err)) << err.toStdString();
        bayTool({"insert", c.robot ? "E" : "G", "hand"});
        const Result result = finishWith(process, err);
        EXPECT_EQ(result.status, 0) << result.err.toStdString();
        EXPECT_EQ(test::readFile(dest / "two.txt"), "2");
    }
}

TEST_F(Station, AnythingNotRestoredExitsWithOneAndSaysWhy) {
    // A join that fails: the destination has room for the parts, not for the whole.
    {
        SCOPED_TRACE("failed join");
        // A 512 KiB tmpfs (524288 bytes). The two 200000-byte parts take 400000 bytes, and a
        // joined file of another 400000 bytes does not fit beside them.
        test::TmpfsMount small(dir / "small", 512 * 1024);
        // The case is skipped when the mount cannot be made, and the reason is printed.
        if (!small.ok())
            GTEST_SKIP() << small.error();
        test::writeFile(settings, "[korvoForm]\r\npath1.Text=" + small.path().string() +
                                      "\r\ndiscCheck.Checked=False\r\n");
        writeBay("d", {{"d", "PARTS"}});
        for (int part = 1; part <= 2; ++part)
            test::writeFile(disc("d") / ("whole.bin.2." + std::to_string(part)), std::string(200000, 'p'));
        const Result result = restore({QStringLiteral("G")});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(
            result.err.contains(QStringLiteral("not everything was restored: 1 disc(s) not fully restored, "
                                               "1 split file(s) not joined; the last disc is in the tray")))
            << result.err.toStdString();
        EXPECT_TRUE(result.out.contains(QStringLiteral("merge failed : ")));
    }
    // An index database that cannot be read: the files go to their disc paths.
    {
        SCOPED_TRACE("unreadable index");
        // These settings replace the first case's settings and send the files to dest.
        test::writeFile(settings, "[korvoForm]\r\npath5.Text=" + dest.string() + "\r\nr3.Checked=True\r\n");
        writeBay("i", {{"i", "INDEXED"}});
        // Plain text under the index database's name gives an index that cannot be read.
        test::writeFile(disc("i") / "backup.mdkb", "not a database");
        test::writeFile(disc("i") / "file.txt", "restored as it is");
        const Result result = restore({QStringLiteral("G")});
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(
            result.err.contains(QStringLiteral("index database(s) unreadable, files restored to their disc "
                                               "paths")))
            << result.err.toStdString();
        // The fallback still restores the file, at its disc path under dest, even though the exit
        // status is 1.
        EXPECT_EQ(test::readFile(dest / "file.txt"), "restored as it is");
    }
}

TEST_F(Station, StopsAndFailedMovesOfARobotExitWithOne) {
    // Told to stop while the robot loads the first disc: the load finishes, the
    // report says where the disc is, and the report file is written.
    writeRobotBay("d1 d2", "", "load:hold", 2);
    const fs::path held = bay::holdFile(test::dataFolder() / "bay.ini");
    const fs::path report = dir / "stopped.txt";
    QProcess process;
    start(process, {QStringLiteral("--report=") + test::qpath(report), QStringLiteral("E")});
    // Waits up to 1000 × 10 ms, about 10 seconds, for the hold file to appear; its presence shows
    // the load of d1 is under way.
    for (int i = 0; i < 1000 && !fs::exists(held); ++i)
        QThread::msleep(10);
    ASSERT_TRUE(fs::exists(held));
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    // The pause gives the program time to receive SIGTERM while the load is still held, so the
    // stop falls inside the movement.
    QThread::msleep(100);
    // Removing the hold file lets the held load finish, so the program can then report where the
    // disc is.
    fs::remove(held);
    Result result = finish(process);
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(
        result.err.contains(QStringLiteral("stopped during a robot movement; the last disc is in the drive")))
        << result.err.toStdString();
    EXPECT_EQ(discInDrive(), "d1");
    const QString line =
        QStringLiteral("Error: Run stopped during a robot movement; the disc stays in drive E");
    EXPECT_TRUE(result.out.contains(line)) << result.out.toStdString();
    // The report file must carry the same error line as standard output.
    EXPECT_NE(test::readFile(report).find(line.toStdString()), std::string::npos);

    // The last disc asked for cannot be unloaded: it stays in the drive.
    writeRobotBay("d1 d2 d3", "", "unload:0 unload:5", 3);
    result = restore({QStringLiteral("--discs=2"), QStringLiteral("E")});
    EXPECT_EQ(result.status, 1);
    EXPECT_TRUE(result.err.contains(QStringLiteral("a robot movement failed; the last disc is in the drive")))
        << result.err.toStdString();
    // Two "Success Discs" lines mean both discs were restored even though the movement failed.
    EXPECT_EQ(result.out.count(QStringLiteral("Success Discs: ")), 2);
    EXPECT_EQ(discInDrive(), "d2");
}

TEST_F(Station, TwoRunsKeepTheirOwnReportsAndResults) {
    test::writeFile(settings, "[korvoForm]\r\npath1.Text=" + dest.string() +
                                  "\r\ndiscCheck.Checked=True\r\nop1.Checked=True\r\n");
    // Six discs in one stack serve two drives, E and F, so the two runs draw from the same stack.
    writeRobotBay("d1 d2 d3 d4 d5 d6", "", "", 6, "E F");
    // Movements that take a while, as a robot's do, so that neither run empties
    // the stack before the other has started.
    setRobotDelay(50);
    // mkfifo returns 0 on success; the named pipe in d4 is what leaves that disc not fully
    // restored.
    ASSERT_EQ(::mkfifo((disc("d4") / "pipe").c_str(), 0644), 0); // one disc not fully restored
    QProcess e, f;
    start(e, {QStringLiteral("--report=") + test::qpath(dir / "E.txt"),
              QStringLiteral("--json=") + test::qpath(dir / "E.jsonl"), QStringLiteral("E")});
    start(f, {QStringLiteral("--report=") + test::qpath(dir / "F.txt"),
              QStringLiteral("--json=") + test::qpath(dir / "F.jsonl"), QStringLiteral("F")});
    // Both processes are started before either is finished, so the runs overlap.
    const Result onE = finish(e), onF = finish(f);
    // Which drive gets d4 depends on timing, so only the sum is checked: one run gives 0 and the
    // other 1.
    EXPECT_EQ(onE.status + onF.status, 1) << "only the run that met disc 4 failed";

    // Python reads every line as JSON and holds each disc object against the
    // block of the same disc in the same run's report.
    const QString check = QStringLiteral(R"(
import json, sys
labels = {}
for drive in sys.argv[1:]:
    text = open(drive + '.txt', encoding='utf-8').read().replace('\r\n', '\n')
    blocks = text.split('*' * 45 + '\n')[1:]
    objects = [json.loads(line) for line in open(drive + '.jsonl', encoding='utf-8')]
    discs = [o for o in objects if o['type'] == 'disc']
    runs = [o for o in objects if o['type'] == 'run']
    assert len(runs) == 1 and objects[-1] is runs[0], 'one run object, last'
    assert len(discs) == len(blocks), (len(discs), len(blocks))
    for disc, block in zip(discs, blocks):
        lines = dict(l.split(': ', 1) for l in block.splitlines() if ': ' in l)
        assert disc['label'] == lines['Volume Label'], (disc, lines)
        assert disc['drive'] == lines['Devive']
        assert disc['entries'] == int(lines['Total Files'])
        assert (disc['outcome'] == 'restored') == ('Success Discs' in lines)
        assert disc['failedEntries'] == int(lines.get('Failed Files', 0))
        assert len(disc['failed']) == disc['failedEntries']
        for failure in disc['failed']:
            assert 'Copy Error: %s (%s)' % (failure['path'], failure['reason']) in block
        assert disc['disc'] == ('output bin' if disc['outcome'] == 'restored' else 'reject bin')
        assert disc['folder'].startswith('/')
        assert disc['start'] <= disc['end']
        labels[disc['label']] = labels.get(disc['label'], 0) + 1
    run = runs[0]
    assert run['exitStatus'] == (1 if any(d['outcome'] != 'restored' for d in discs) else 0), run
    assert run['discsRestored'] == sum(d['outcome'] == 'restored' for d in discs)
    assert run['report'].endswith(drive + '.txt')
print(' '.join('%s=%d' % (k, labels[k]) for k in sorted(labels)))
)");
    // The script adds ".txt" and ".jsonl" to each base path, then prints each label and how often
    // it appeared across both runs.
    const Result checked = python(check, {test::qpath(dir / "E"), test::qpath(dir / "F")});
    EXPECT_EQ(checked.status, 0) << checked.err.toStdString();
    // Each label appears exactly once: no disc was restored by both runs, and none was missed.
    EXPECT_EQ(checked.out.trimmed(), QStringLiteral("DISC1=1 DISC2=1 DISC3=1 DISC4=1 DISC5=1 DISC6=1"))
        << "every disc in the results once";
}

TEST_F(Station, OneProgressLineOnANarrowTerminal) {
    const fs::path backing = dir / "slow";
    // Progress comes after every 4 MiB: three steps of a second each.
    test::writeFile(backing / "large.bin", std::string(12 << 20, 'x'));
    test::FaultFs slow(backing, dir / "mnt", {}, 4 << 20);
    if (!slow.ok())
        GTEST_SKIP() << slow.error();
    // The label is longer than the 40-column terminal, so the progress line must be shortened to
    // fit.
    writeBay("s", {{"s", "A LONG VOLUME LABEL THAT DOES NOT FIT", 6, 4700000000, false, slow.path()}});
    // The process id in the session name gives each test run its own tmux server through -L.
    const QString session = QStringLiteral("velmora-%1").arg(::getpid());
    const auto tmux = [&](const QStringList& args) {
        QProcess process;
        process.start(QStringLiteral("tmux"), QStringList{QStringLiteral("-L"), session} + args);
        process.waitForFinished(10000);
        return QString::fromLocal8Bit(process.readAllStandardOutput());
    };
    const QString command = program() + QStringLiteral(" --settings=") + test::qpath(settings) +
                            QStringLiteral(" G; echo ended; sleep 60");
    // A detached 40 × 12 session is the narrow terminal.
    tmux({QStringLiteral("new-session"), QStringLiteral("-d"), QStringLiteral("-x"), QStringLiteral("40"),
          QStringLiteral("-y"), QStringLiteral("12"), command});
    // Matches lines such as "Disc 1: 37%, 0:08 left"; "--:--" stands where no time left is known
    // yet.
    const QRegularExpression progress(QStringLiteral(R"(^Disc 1: (\d+)%, (\d+:\d\d|--:--) left)"));
    int withTimeLeft = 0;
    QString screen;
    QStringList seen;
    // Captures the screen every 100 ms for at most 200 passes (20 seconds), stopping once "ended"
    // is shown.
    for (int i = 0; i < 200 && !screen.contains(QStringLiteral("ended")); ++i) {
        QThread::msleep(100);
        screen = tmux({QStringLiteral("capture-pane"), QStringLiteral("-p")});
        const QStringList lines = screen.split(u'\n');
        // At most one line starting "Disc " on any capture shows that progress is redrawn on one
        // line rather than scrolled.
        EXPECT_LE(lines.filter(QRegularExpression(QStringLiteral("^Disc "))).size(), 1)
            << screen.toStdString();
        for (const QString& line : lines) {
            const QRegularExpressionMatch match = progress.match(line);
            if (!match.hasMatch())
                continue;
            EXPECT_LE(line.size(), 40) << line.toStdString();
            seen.append(line);
            EXPECT_LE(match.captured(1).toInt(), 100);
            // Counts lines that give a real time left before 100%, as the copy runs.
            if (match.captured(1).toInt() < 100 && match.captured(2) != QLatin1String("--:--"))
                ++withTimeLeft;
        }
    }
    // Stopping the server ends the session and its sleep, whatever state the loop left it in.
    tmux({QStringLiteral("kill-server")});
    EXPECT_TRUE(screen.contains(QStringLiteral("ended"))) << screen.toStdString();
    EXPECT_GT(withTimeLeft, 0) << "a time left while the copy ran\n" << seen.join(u'\n').toStdString();
}

TEST_F(Station, TellTheirVersion) {
    // The version is the VELMORA_VERSION macro given to this build; both programs must print it
    // after their own names.
    const QString version = QStringLiteral(VELMORA_VERSION);
    EXPECT_EQ(restore({QStringLiteral("--version")}, false).out,
              QStringLiteral("velmora-restore ") + version + u'\n');
    QProcess bay;
    // velmora-bay is looked for in the same program folder.
    bay.start(platform::programFolder() + QStringLiteral("velmora-bay"), {QStringLiteral("--version")});
    bay.waitForFinished();
    EXPECT_EQ(QString::fromLocal8Bit(bay.readAllStandardOutput()),
              QStringLiteral("velmora-bay ") + version + u'\n');
}
