#include "restore/imagestack.h"

#include "bay/bay.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::restore {

namespace {

std::string discId(int position) {
    return "image" + std::to_string(position + 1);
}

// The bytes of an image file, or of a block device holding a disc (a drive, a
// loop device over an image); -1 for anything else or what cannot be read.
qint64 imageBytes(const QString& path) {
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    struct stat st {};
    qint64 bytes = -1;
    std::uint64_t device = 0;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        bytes = st.st_size;
    else if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &device) == 0)
        bytes = qint64(device);
    ::close(fd);
    return bytes;
}

} // namespace

bool ImageStack::open(const QStringList& images, const QString& dataFolder, QString* error) {
    // A file that is missing or cannot be opened still takes its turn: the
    // drive then reads no disc from it, which is reported as for any image that
    // is no disc, and the images after it go on.
    for (const QString& image : images)
        images_.append(QFileInfo(image).absoluteFilePath());
    QDir().mkpath(dataFolder);
    folder_ = std::make_unique<QTemporaryDir>(dataFolder + QStringLiteral("/image-run-XXXXXX"));
    if (!folder_->isValid()) {
        *error = QStringLiteral("cannot make a folder in %1: %2").arg(dataFolder, folder_->errorString());
        return false;
    }
    bay::Bay b;
    b.realDrives = false;
    b.drives.push_back({driveLetter, "Image file", false, discId(0), {}});
    for (int i = 0; i < images_.size(); ++i) {
        const qint64 bytes = imageBytes(images_.at(i));
        bay::Disc disc;
        disc.id = discId(i);
        // No label: the drive shows the one of the image's file system.
        disc.medium = bay::mediumOfImageSize(std::max<qint64>(bytes, 0));
        disc.size = std::max<qint64>(bytes, 0);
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
    if (!pointed_) {
        hadBay_ = qEnvironmentVariableIsSet("VELMORA_BAY");
        bayBefore_ = qgetenv("VELMORA_BAY");
        pointed_ = true;
    }
    ::setenv("VELMORA_BAY", file.c_str(), 1);
    return true;
}

ImageStack::~ImageStack() {
    if (!pointed_)
        return;
    if (hadBay_)
        ::setenv("VELMORA_BAY", bayBefore_.constData(), 1);
    else
        ::unsetenv("VELMORA_BAY");
}

bool ImageStack::next() {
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

RunOutcome restoreImages(RestoreRun& run, const std::function<bool()>& nextImage) {
    RunOutcome outcome = run.startBtnClick();
    // An image that cannot be read is reported and the next one goes on: an
    // archive of images is not held up by one bad file.
    int unreadableImages = 0;
    while (outcome.end == RunEnd::NoMedia && nextImage()) {
        ++unreadableImages;
        const RunOutcome before = outcome;
        outcome = run.startBtnClick();
        outcome.discsRestored += before.discsRestored;
        outcome.discsNotRestored += before.discsNotRestored;
        outcome.failedFiles += before.failedFiles;
        outcome.failedJoins += before.failedJoins;
        outcome.indexesUnreadable += before.indexesUnreadable;
        outcome.flushFailed = outcome.flushFailed || before.flushFailed;
    }
    if (outcome.end == RunEnd::NoMedia) {
        // The last image could not be read either: the run still went through
        // every image, one more of which was not restored.
        ++unreadableImages;
        outcome.end = RunEnd::OperatorStopped;
    }
    outcome.discsNotRestored += unreadableImages;
    return outcome;
}

} // namespace velmora::restore
