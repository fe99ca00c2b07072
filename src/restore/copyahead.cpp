#include "restore/copyahead.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::restore {

std::optional<platform::ImageSource> imageSourceOf(const platform::ServedImage::FolderRuns& runs,
                                                   const struct stat& info) {
    const auto found = runs.find(info.st_ino);
    if (found == runs.end() || !S_ISREG(info.st_mode))
        return std::nullopt;
    std::int64_t bytes = 0;
    for (const auto& run : found->second.runs)
        bytes += run.second;
    if (bytes != info.st_size)
        return std::nullopt;
    return platform::ImageSource{info, &found->second};
}

CopyAhead::CopyAhead(int sourceFolder, int destinationFolder, std::vector<std::string> names, unsigned flags,
                     const platform::ServedImage::FolderRuns* runs, const std::atomic<std::int32_t>* cancel)
    : source_(::fcntl(sourceFolder, F_DUPFD_CLOEXEC, 0)),
      destination_(::fcntl(destinationFolder, F_DUPFD_CLOEXEC, 0)), names_(std::move(names)), flags_(flags),
      runs_(runs), cancel_(cancel), slots_(names_.size()) {
    if (source_ && destination_)
        thread_ = std::thread([this] { run(); });
}

CopyAhead::~CopyAhead() {
    release();
}

bool CopyAhead::release() {
    std::vector<std::unique_ptr<platform::PreparedCopy>> dropped;
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
        for (Slot& slot : slots_) {
            if (slot.copy)
                dropped.push_back(std::move(slot.copy));
        }
        heldBytes_ = 0;
    }
    changed_.notify_all();
    // A copy being made now is dropped by the thread itself when it ends.
    if (thread_.joinable())
        thread_.join();
    return !dropped.empty();
}

std::unique_ptr<platform::PreparedCopy> CopyAhead::take(std::size_t index) {
    std::unique_lock lock(mutex_);
    if (index >= slots_.size())
        return nullptr;
    next_ = std::max(next_, index + 1);
    Slot& slot = slots_[index];
    // A file being copied ahead is waited for; one not begun is the walk's.
    changed_.wait(lock, [&] { return slot.state != State::Copying; });
    std::unique_ptr<platform::PreparedCopy> copy = std::move(slot.copy);
    slot.state = State::Taken;
    if (copy)
        heldBytes_ -= copy->info.st_size;
    lock.unlock();
    changed_.notify_all(); // the window moves on
    return copy;
}

void CopyAhead::run() {
    for (std::size_t index = 0; index < names_.size(); ++index) {
        {
            std::unique_lock lock(mutex_);
            // At most a window of files (and of bytes) ahead of the walk.
            changed_.wait(lock, [&] {
                return stop_ || (index < next_ + window && heldBytes_ < windowBytes) ||
                       slots_[index].state == State::Taken;
            });
            if (stop_)
                return;
            if (slots_[index].state == State::Taken)
                continue; // the walk has passed it
            slots_[index].state = State::Copying;
        }
        std::unique_ptr<platform::PreparedCopy> copy;
        // A failure ends the copying ahead: the destination may be full, the
        // walk says why, and it copies the rest of the folder itself.
        const int error = copyOne(index, copy);
        const bool failed = error != 0 && error != platform::NotTakenAhead;
        {
            std::lock_guard lock(mutex_);
            Slot& slot = slots_[index];
            slot.state = State::Copied;
            if (copy && !stop_) {
                heldBytes_ += copy->info.st_size;
                slot.copy = std::move(copy);
            }
        }
        changed_.notify_all();
        if (failed)
            return;
    }
}

int CopyAhead::copyOne(std::size_t index, std::unique_ptr<platform::PreparedCopy>& copy) {
    const std::string& name = names_[index];
    // From a disc image, only a file whose runs the reader tells, found by its inode.
    std::optional<platform::ImageSource> image;
    if (runs_) {
        struct stat info {};
        if (::fstatat(source_.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return errno;
        image = imageSourceOf(*runs_, info);
        if (!image)
            return platform::NotTakenAhead; // read through the reader, which the walk does
    }
    // A file with other names on the disc is linked by the walk; a large one
    // is copied by it with progress between its chunks.
    auto made = std::make_unique<platform::PreparedCopy>();
    if (const int err = platform::prepareCopyAt(source_.get(), name, destination_.get(), cancel_, flags_,
                                                image ? &*image : nullptr, largestFile, *made))
        return err;
    copy = std::move(made);
    return 0;
}

} // namespace velmora::restore
