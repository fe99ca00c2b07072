// Disc image files restored as a stack of discs (velmora-restore --images and
// the main window's "Restore disc image files"): a device bay of the run's
// own, with one virtual drive that holds each image in turn. The drive engine
// reads it as it reads any drive, through the disc reader, so an image is
// restored exactly as the disc it was made from.
#pragma once

#include "restore/restorerun.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <functional>
#include <memory>

namespace velmora::restore {

class ImageStack {
public:
    static constexpr char driveLetter = 'I';

    ImageStack() = default;
    // The device libraries read the bay they read before.
    ~ImageStack();
    ImageStack(const ImageStack&) = delete;
    ImageStack& operator=(const ImageStack&) = delete;

    // Lays out the bay in a private folder under dataFolder with the first image
    // in the drive, and points the device libraries at it ($VELMORA_BAY).
    // False with *error when the bay cannot be written. An image that is
    // missing or unreadable is put into the drive in its turn all the same.
    bool open(const QStringList& images, const QString& dataFolder, QString* error);
    int count() const { return int(images_.size()); }
    // Puts the next image into the drive; false when every image has had its turn.
    bool next();
    // The image in the drive and its number (from 1).
    QString current() const { return images_.value(position_); }
    int number() const { return position_ + 1; }

private:
    std::unique_ptr<QTemporaryDir> folder_;
    bool pointed_ = false; // $VELMORA_BAY names our bay
    bool hadBay_ = false;  // and named this one before
    QByteArray bayBefore_;
    QStringList images_;
    int position_ = 0;
};

// Restores the stack through the run, each image as the next disc (the run's
// operator takes readable images from the stack at its disc prompt). An image
// that holds no readable disc is reported by the run and counts as a disc not
// restored; nextImage puts the image after it into the drive (false when none
// is left) and the run goes on with it.
RunOutcome restoreImages(RestoreRun& run, const std::function<bool()>& nextImage);

} // namespace velmora::restore
