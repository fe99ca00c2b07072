/*
 * Starts the programs under test as separate QProcess children. runProgram waits for a program to
 * finish and collects its exit code and output. startShowingDrives reads a running program's
 * standard error until its start-up log line appears, then leaves it running. endProgram stops a
 * program with terminate, then kill. Every wait is bounded by patienceMs, so a hung program fails
 * a test instead of stalling it.
 */
#include "support/launch.h"

#include <QDeadlineTimer>

namespace velmora::test {

namespace {

// A guard against a program that hangs, not a measure of its speed.
constexpr int patienceMs = 120000;

const QString startupLine = QStringLiteral("velmora.startup: main window shown; source drives: ");

} // namespace

// status stays -1 unless the program exits normally within the patience. When the start fails, err
// holds only Qt's error text and out is empty.
Finished runProgram(const QString& program, const QStringList& args, const QProcessEnvironment& env) {
    QProcess process;
    process.setProcessEnvironment(env);
    process.start(program, args);
    Finished result;
    if (!process.waitForStarted(patienceMs)) {
        result.err = process.errorString();
        return result;
    }
    // Closing standard input gives a program that reads input end-of-file at once, instead of
    // waiting forever.
    process.closeWriteChannel();
    // A hung program is ended here and keeps status -1, and what it printed so far is still
    // collected below.
    if (!process.waitForFinished(patienceMs))
        endProgram(process);
    else if (process.exitStatus() == QProcess::NormalExit)
        result.status = process.exitCode();
    result.out = QString::fromLocal8Bit(process.readAllStandardOutput());
    result.err += QString::fromLocal8Bit(process.readAllStandardError());
    return result;
}

QProcessEnvironment withoutDisplay(QProcessEnvironment env) {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
        env.remove(QString::fromLatin1(name));
    return env;
}

QStringList startShowingDrives(QProcess& process, const QString& program, QString* errors,
                               QProcessEnvironment env) {
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("velmora.startup.info=true"));
    process.setProcessEnvironment(env);
    process.start(program, {});
    // canReadLine and readLine below then work on standard error, where the start-up log is
    // written.
    process.setReadChannel(QProcess::StandardError);
    QString err;
    const QDeadlineTimer deadline(patienceMs);
    if (process.waitForStarted(patienceMs)) {
        // Buffered lines are scanned before the running state is checked, so lines written just
        // before an exit are still seen. waitForReadyRead waits at most a second, so the deadline
        // is checked again regularly.
        while (!deadline.hasExpired()) {
            while (process.canReadLine()) {
                const QString line = QString::fromLocal8Bit(process.readLine()).trimmed();
                if (line.startsWith(startupLine))
                    return line.mid(startupLine.size()).split(QStringLiteral(" | "), Qt::SkipEmptyParts);
                err += line + u'\n';
            }
            if (process.state() != QProcess::Running)
                break;
            process.waitForReadyRead(1000);
        }
    }
    err += QString::fromLocal8Bit(process.readAllStandardError());
    // The process state, exit code and Qt's error text show whether the program never started,
    // crashed or was still running at the deadline.
    err += QStringLiteral("(program %1, state %2, exit %3: %4)")
               .arg(program)
               .arg(int(process.state()))
               .arg(process.exitCode())
               .arg(process.errorString());
    if (errors)
        *errors = err;
    return {};
}

// Each wait is bounded by ten seconds, and kill follows only when terminate did not end the
// program in time.
void endProgram(QProcess& process) {
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(10000)) {
        process.kill();
        process.waitForFinished(10000);
    }
}

} // namespace velmora::test
