/*
 * Reads the support settings from an ini file. The administrator's system file is used when that
 * path names an existing regular file, and the packaged support.ini in the program folder
 * otherwise. Text that is not an http or https URL with a host becomes an empty address. A
 * time-out that is not a positive number of seconds up to one hour keeps its default. One connect
 * limit is given to both web and mail requests.
 */
#include "support/supportserver.h"

#include "platform/profileini.h"

#include <QFileInfo>
#include <QUrl>
#include <cmath>

namespace velmora::support {

namespace {

const QString section = QStringLiteral("support");

// A web address the program may ask: http or https with a host.
QString webAddress(const QString& text) {
    // StrictMode makes QUrl refuse malformed text instead of correcting it, so a doubtful address
    // is dropped rather than altered.
    const QUrl url(text.trimmed(), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
        return {};
    return url.toString(QUrl::FullyEncoded);
}

// Seconds as milliseconds; a value that is not a positive number keeps the default.
int milliseconds(const platform::ProfileIni& ini, const char* key, int fallback) {
    bool ok = false;
    const double seconds = ini.value(section, QString::fromLatin1(key)).trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(seconds) || seconds <= 0 || seconds > 3600)
        return fallback;
    // Rounds to whole milliseconds and never gives less than 1. For example, 2.5 gives 2500, and
    // 0.0004 gives lround(0.4) = 0, which is raised to 1.
    return std::max(1, static_cast<int>(std::lround(seconds * 1000)));
}

} // namespace

QString SupportServer::mailSettingsUrl() const {
    return server.isEmpty() ? QString() : server + QStringLiteral("/haldor/help/troubleReport.txt");
}

QString SupportServer::versionUrl() const {
    return server.isEmpty() ? QString() : server + QStringLiteral("/haldor/help/vmx_version.txt");
}

SupportServer readSupportServer(const QString& programFolder, const QString& systemFile) {
    SupportServer result;
    QString folder = programFolder;
    if (!folder.isEmpty() && !folder.endsWith(u'/'))
        folder += u'/';
    const QString packaged = folder + QStringLiteral("support.ini");
    // An empty systemFile, or a path that is not an existing file, falls back to the packaged
    // file.
    const bool administered = !systemFile.isEmpty() && QFileInfo(systemFile).isFile();
    platform::ProfileIni ini(administered ? systemFile : packaged);
    // A file that cannot be loaded leaves every default in place, with the server and the download
    // page empty.
    if (!ini.load())
        return result;
    result.server = webAddress(ini.value(section, QStringLiteral("server")));
    // Trailing slashes are dropped because the URL builders append paths that begin with "/".
    while (result.server.endsWith(u'/'))
        result.server.chop(1);
    result.downloadPage = webAddress(ini.value(section, QStringLiteral("download")));
    const int connect = milliseconds(ini, "connectTimeout", result.http.connectMs);
    result.http.connectMs = connect;
    result.mail.connectMs = connect;
    result.http.totalMs = milliseconds(ini, "httpTimeout", result.http.totalMs);
    result.mail.totalMs = milliseconds(ini, "mailTimeout", result.mail.totalMs);
    return result;
}

} // namespace velmora::support
