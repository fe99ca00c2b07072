#include "app/manual.h"

#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <memory>

namespace velmora::app {

namespace {

// Runs a program and calls then(ok, output) once it has ended (ok: it ended
// with status 0), or at once when it cannot be started.
void run(const QString& program, const QStringList& arguments, QObject* context,
         std::function<void(bool ok, const QByteArray& output)> then) {
    auto* process = new QProcess(context);
    process->setStandardErrorFile(QProcess::nullDevice());
    // Whichever of the two signals comes first answers; the other is ignored.
    auto answered = std::make_shared<bool>(false);
    QObject::connect(process, &QProcess::finished, context,
                     [process, then, answered](int code, QProcess::ExitStatus status) {
                         if (std::exchange(*answered, true))
                             return;
                         process->deleteLater();
                         then(status == QProcess::NormalExit && code == 0, process->readAllStandardOutput());
                     });
    QObject::connect(process, &QProcess::errorOccurred, context,
                     [process, then, answered](QProcess::ProcessError error) {
                         if (error != QProcess::FailedToStart || std::exchange(*answered, true))
                             return;
                         process->deleteLater();
                         then(false, {});
                     });
    process->start(program, arguments);
}

// Hands a file to the desktop's opener; then(false) when nothing took it.
void openWithDesktop(const QString& file, QObject* context, std::function<void(bool)> then) {
    if (!QFileInfo(file).isFile()) {
        then(false);
        return;
    }
    run(QStringLiteral("xdg-open"), {file}, context, [then](bool ok, const QByteArray&) { then(ok); });
}

} // namespace

QString manualFolder(const QString& programFolder) {
    return QDir(programFolder).filePath(QStringLiteral("manual"));
}

void openManual(const QString& programFolder, QObject* context, std::function<void(bool)> done) {
    const QDir folder(manualFolder(programFolder));
    const QString compiled = folder.filePath(QStringLiteral("manual.chm"));
    const QString pages = folder.filePath(QStringLiteral("index.html"));
    const auto openPages = [pages, context, done] { openWithDesktop(pages, context, done); };
    if (!QFileInfo(compiled).isFile()) {
        openPages();
        return;
    }
    // The compiled file only where the desktop names a program for its type:
    // an opener would otherwise hand it to whatever takes any file.
    const QString type = QMimeDatabase().mimeTypeForFile(compiled, QMimeDatabase::MatchExtension).name();
    run(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), type}, context,
        [compiled, context, done, openPages](bool ok, const QByteArray& program) {
            if (!ok || program.trimmed().isEmpty()) {
                openPages();
                return;
            }
            openWithDesktop(compiled, context, [done, openPages](bool opened) {
                if (opened)
                    done(true);
                else
                    openPages();
            });
        });
}

} // namespace velmora::app
