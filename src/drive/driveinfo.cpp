/*
 * Measures free and total bytes for a path: diskSpace sends a drive-letter path to the engine's
 * root for that drive, walks an absolute path up to its nearest existing folder, and hands the
 * folder to statvfs through diskSpaceOfFolder.
 */
#include "drive/driveinfo.h"

#include "drive/foxburner.h"

#include <QDir>
#include <QFileInfo>
#include <sys/statvfs.h>

namespace velmora::drive {

DiskSpace diskSpaceOfFolder(const QString& folder) {
    struct statvfs fs {};
    if (folder.isEmpty() || statvfs(QFile::encodeName(folder).constData(), &fs) != 0)
        return {};
    // Sizes use the fragment size, or the block size when that is 0; e.g. 1000 available fragments
    // of 4096 bytes give 4096000 free bytes.
    const auto unit = static_cast<std::int64_t>(fs.f_frsize ? fs.f_frsize : fs.f_bsize);
    return {static_cast<std::int64_t>(fs.f_bavail) * unit, static_cast<std::int64_t>(fs.f_blocks) * unit};
}

int deviceIndexOf(const TFoxBurnerSDK& fox, QChar letter) {
    // Engine device 1 is the image device, so the scan starts at 2 and position 0 of the list is
    // device 2.
    for (int device = 2; device <= fox.DeviceCount(); ++device) {
        const QString name = fox.deviceName(device);
        if (!name.isEmpty() && name.at(0).toUpper() == letter.toUpper())
            return device - 2;
    }
    return -1;
}

DiskSpace diskSpace(const TFoxBurnerSDK& fox, const QString& path) {
    const QString trimmed = path.trimmed();
    // For "e:…" the engine's root of drive E is measured; an unknown drive gives an empty root and
    // so zeros.
    if (trimmed.size() >= 2 && trimmed.at(0).isLetter() && trimmed.at(1) == u':')
        return diskSpaceOfFolder(fox.driveRoot(trimmed.at(0).toUpper()));
    if (trimmed.isEmpty() || !QDir::isAbsolutePath(trimmed))
        return {};
    QFileInfo at(QDir::cleanPath(trimmed));
    // Climbs until a folder or "/" is reached; e.g. "/media/disc/a/b.txt" with only /media/disc
    // present measures /media/disc.
    while (!at.isDir() && !at.isRoot())
        at.setFile(at.absolutePath());
    return at.isDir() ? diskSpaceOfFolder(at.absoluteFilePath()) : DiskSpace{};
}

} // namespace velmora::drive
