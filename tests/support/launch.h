// Runs the programs as an operator starts them: as processes of their own, from
// a folder of programs (the build's or an installed one), with a chosen
// environment.
#pragma once

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

namespace velmora::test {

struct Finished {
    int status = -1; // the exit status; -1 when it crashed or had to be ended
    QString out;
    QString err;
};

// Runs a program to its end (ended after two minutes) and collects its output.
Finished runProgram(const QString& program, const QStringList& args,
                    const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

// The environment without a display: a toolkit that tried to connect to one
// would fail to start.
QProcessEnvironment withoutDisplay(QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// Starts velmora on the offscreen platform with its start-up log on and waits
// until the main window is shown. Returns the source drives it listed then;
// on failure nothing, with what the program printed in *errors. The program
// keeps running; the caller ends it.
QStringList startShowingDrives(QProcess& process, const QString& program, QString* errors,
                               QProcessEnvironment env = QProcessEnvironment::systemEnvironment());

// Ends a program started by the test and waits for it.
void endProgram(QProcess& process);

} // namespace velmora::test
