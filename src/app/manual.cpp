#include "app/manual.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QProcess>
#include <QUrl>

namespace velmora::app {

bool desktopHasProgramFor(const QString& mimeType) {
    QProcess query;
    query.start(QStringLiteral("xdg-mime"), {QStringLiteral("query"), QStringLiteral("default"), mimeType});
    if (!query.waitForFinished(5000)) {
        query.kill();
        query.waitForFinished();
        return false;
    }
    return query.exitStatus() == QProcess::NormalExit && query.exitCode() == 0 &&
           !query.readAllStandardOutput().trimmed().isEmpty();
}

QString manualFolder(const QString& programFolder) {
    return QDir(programFolder).filePath(QStringLiteral("manual"));
}

bool openManual(const QString& programFolder) {
    const QDir folder(manualFolder(programFolder));
    const QString compiled = folder.filePath(QStringLiteral("manual.chm"));
    if (QFileInfo(compiled).isFile() &&
        desktopHasProgramFor(
            QMimeDatabase().mimeTypeForFile(compiled, QMimeDatabase::MatchExtension).name()) &&
        QDesktopServices::openUrl(QUrl::fromLocalFile(compiled)))
        return true;
    const QString pages = folder.filePath(QStringLiteral("index.html"));
    return QFileInfo(pages).isFile() && QDesktopServices::openUrl(QUrl::fromLocalFile(pages));
}

} // namespace velmora::app
