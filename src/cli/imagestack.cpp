/*
 * Prepares a run over disc image files by describing them in a bay file of its own. open checks
 * each file, makes a temporary folder under the data folder and writes a bay.ini there with one
 * drive, driveLetter, holding the first image, and one disc per image; it then points VELMORA_BAY
 * at that file. next swaps the drive's disc to the following image while holding the bay file's
 * lock, so open must come first.
 */
#include "cli/imagestack.h"

#include "bay/bay.h"

#include <QDir>
#include <QFileInfo>
#include <cstdlib>

namespace velmora::cli {

namespace {

// Disc ids count from 1: position 0 gives "image1", position 2 gives "image3".
std::string discId(int position) {
    return "image" + std::to_string(position + 1);
}

} // namespace

bool ImageStack::open(const QStringList& images, const QString& dataFolder, QString* error) {
    for (const QString& image : images) {
        const QFileInfo info(image);
        if (!info.isFile() || !info.isReadable()) {
            *error = QStringLiteral("no readable image file %1").arg(image);
            return false;
        }
        images_.append(info.absoluteFilePath());
    }
    QDir().mkpath(dataFolder);
    // The folder lives as long as folder_; a QTemporaryDir removes its folder by default when it
    // is destroyed.
    folder_ = std::make_unique<QTemporaryDir>(dataFolder + QStringLiteral("/image-run-XXXXXX"));
    if (!folder_->isValid()) {
        *error = QStringLiteral("cannot make a folder in %1: %2").arg(dataFolder, folder_->errorString());
        return false;
    }
    bay::Bay b;
    b.realDrives = false;
    b.drives.push_back({driveLetter, "Image file", false, discId(0)});
    for (int i = 0; i < images_.size(); ++i) {
        const QFileInfo info(images_.at(i));
        bay::Disc disc;
        disc.id = discId(i);
        // No label: the drive shows the one of the image's file system.
        disc.medium = bay::mediumOfImageSize(info.size());
        disc.size = info.size();
        disc.image = images_.at(i).toStdString();
        b.discs.push_back(disc);
    }
    const std::filesystem::path file =
        QDir(folder_->path()).filePath(QStringLiteral("bay.ini")).toStdString();
    std::string why;
    if (!bay::save(file, b, &why)) {
        *error = QStringLiteral("cannot write %1: %2")
                     .arg(QString::fromStdString(file.string()), QString::fromStdString(why));
        return false;
    }
    ::setenv("VELMORA_BAY", file.c_str(), 1);
    return true;
}

bool ImageStack::next() {
    // At the last image (three images, position_ 2) there is no next one, and the bay file is left
    // as it is.
    if (position_ + 1 >= images_.size())
        return false;
    ++position_;
    const std::filesystem::path file = bay::currentBayFile();
    bay::Lock lock(file);
    bay::Bay b;
    if (!lock.held() || bay::load(file, b) != bay::LoadResult::Ok || !b.drive(driveLetter))
        return false;
    b.drive(driveLetter)->disc = discId(position_);
    b.drive(driveLetter)->trayOpen = false;
    return bay::save(file, b);
}

} // namespace velmora::cli
