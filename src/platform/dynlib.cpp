/*
 * Turns a Windows library name into this platform's "lib<name>.so" in one folder and loads it
 * through QLibrary, keeping the text of the last failure in error_. load() checks for the file
 * itself before QLibrary sees the path, so missing_ tells an absent file from one that fails to
 * load; resolve() needs a successful load() first.
 */
#include "platform/dynlib.h"

#include "platform/paths.h"

#include <QDir>
#include <QFileInfo>

namespace velmora::platform {

QString libraryFileName(const QString& windowsName) {
    // Backslashes become slashes first so that QFileInfo keeps only the last part:
    // "C:\sdk\Fox.DLL" gives "Fox.DLL", then "Fox", then "libFox.so".
    QString base = QFileInfo(QString(windowsName).replace(QLatin1Char('\\'), QLatin1Char('/'))).fileName();
    if (base.endsWith(QLatin1String(".dll"), Qt::CaseInsensitive))
        base.chop(4);
    return QStringLiteral("lib") + base + QStringLiteral(".so");
}

QString DynamicLibrary::filePath(const QString& windowsName, const QString& folder) {
    return QDir(folder.isEmpty() ? programFolder() : folder).filePath(libraryFileName(windowsName));
}

bool DynamicLibrary::fileExists(const QString& windowsName, const QString& folder) {
    return QFileInfo(filePath(windowsName, folder)).isFile();
}

bool DynamicLibrary::load(const QString& windowsName, const QString& folder) {
    unload();
    // Reset on every call, so missing() describes only this load().
    missing_ = false;
    const QString path = filePath(windowsName, folder);
    // Checked first so that QLibrary never goes looking for other names elsewhere.
    if (!QFileInfo(path).isFile()) {
        missing_ = true;
        error_ = QStringLiteral("Cannot find the library %1").arg(path);
        return false;
    }
    library_.setFileName(path);
    if (!library_.load()) {
        error_ = library_.errorString();
        return false;
    }
    // A successful load clears the text of any earlier failure.
    error_.clear();
    return true;
}

QFunctionPointer DynamicLibrary::resolve(const char* symbol) {
    if (!library_.isLoaded()) {
        error_ = QStringLiteral("No library is loaded");
        return nullptr;
    }
    QFunctionPointer function = library_.resolve(symbol);
    // QLibrary leaves its error text alone when a symbol is missing: say it here.
    if (!function)
        error_ = QStringLiteral("Cannot resolve symbol \"%1\" in %2")
                     .arg(QString::fromLatin1(symbol), library_.fileName());
    return function;
}

void DynamicLibrary::unload() {
    if (library_.isLoaded())
        library_.unload();
}

} // namespace velmora::platform
