// velmora-restore run as a program by the tests: the bay and destination of a
// run fixture, a settings file that restores into the destination, and the
// program started with arguments of the test's choosing.
#pragma once

#include "platform/paths.h"
#include "restore/runfixture.h"

#include <QProcess>
#include <QProcessEnvironment>

namespace velmora::test {

struct Result {
    int status = -1;
    QString out;
    QString err;
};

class Cli : public test::RunFixture {
protected:
    void SetUp() override {
        RunFixture::SetUp();
        settings = dir / "settings.ini";
        test::writeFile(settings, "[korvoForm]\r\npath1.Text=" + dest.string() +
                                      "\r\nlanCombo.ItemIndex=2\r\ndiscCheck.Checked=False\r\n");
    }

    static QString program() { return platform::programFolder() + QStringLiteral("velmora-restore"); }

    // Starts velmora-restore with these arguments (the settings file first unless told otherwise).
    void start(QProcess& process, QStringList args, bool withSettings = true) {
        if (withSettings)
            args.prepend(QStringLiteral("--settings=") + test::qpath(settings));
        process.setProcessEnvironment(QProcessEnvironment::systemEnvironment());
        process.start(program(), args);
        ASSERT_TRUE(process.waitForStarted());
    }
    Result finish(QProcess& process) {
        EXPECT_TRUE(process.waitForFinished(60000));
        return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1,
                QString::fromLocal8Bit(process.readAllStandardOutput()),
                QString::fromLocal8Bit(process.readAllStandardError())};
    }
    Result restore(const QStringList& args, bool withSettings = true) {
        QProcess process;
        start(process, args, withSettings);
        return finish(process);
    }

    std::filesystem::path settings;
};

} // namespace velmora::test
