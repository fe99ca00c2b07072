#include "platform/paths.h"

#include <QCoreApplication>
#include <QDir>
#include <filesystem>
#include <system_error>

namespace velmora::platform {

QString programFolder() {
    // The kernel's link to the running executable names its real file, so a
    // program started through a link (as from <prefix>/bin) still finds the
    // folder its libraries and data files lie in.
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
    if (!ec)
        return QString::fromStdString(self.parent_path().string()) + QLatin1Char('/');
    return QCoreApplication::applicationDirPath() + QLatin1Char('/');
}

QString appDataFolder() {
    const QString xdg = qEnvironmentVariable("XDG_DATA_HOME");
    if (!xdg.isEmpty() && QDir::isAbsolutePath(xdg))
        return QDir::cleanPath(xdg);
    return QDir::cleanPath(QDir::homePath() + QStringLiteral("/.local/share"));
}

QString userDataFolder() {
    return appDataFolder() + QStringLiteral("/Velmora");
}

QString robotLogFolder() {
    return appDataFolder() + QStringLiteral("/HALDOR");
}

} // namespace velmora::platform
