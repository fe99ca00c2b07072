// Copies the small files of one disc folder ahead of the walk, on a thread of
// its own: each into an unnamed file of the destination folder, with its
// permission bits and times, so that the walk only has to name it. The walk
// still decides everything (collisions, links, the report, progress, split
// parts) in its own order; a file that was not copied ahead, or whose copy
// ahead failed, the walk copies itself as it always did.
#pragma once

#include "platform/discdamage.h"
#include "platform/filecopy.h"
#include "platform/filehandle.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace velmora::restore {

// A file of a disc image whose bytes the runs tell whole, as the copy takes it
// from the image; none where they do not (the file then goes through the reader).
std::optional<platform::ImageSource> imageSourceOf(const platform::ServedImage::FolderRuns& runs,
                                                   const struct stat& info);

class CopyAhead {
public:
    // Files copied ahead of the one the walk takes, at most; and their bytes.
    static constexpr std::size_t window = 64;
    static constexpr std::int64_t windowBytes = 64 << 20;
    // Larger files are left to the walk, which copies them chunk by chunk
    // with progress and Cancel in between.
    static constexpr std::int64_t largestFile = 1 << 20;

    // names: the folder's files in the walk's order. The folders are the walk's
    // (their handles are duplicated: the walk may close or reopen its own);
    // runs (may be null): where the bytes of the folder's files lie in a disc
    // image, whose files are copied ahead only where the runs tell it all.
    // flags: the walk's copy flags.
    CopyAhead(int sourceFolder, int destinationFolder, std::vector<std::string> names, unsigned flags,
              const platform::ServedImage::FolderRuns* runs, const std::atomic<std::int32_t>* cancel);
    // Stops the copying; what was copied ahead and not taken vanishes.
    ~CopyAhead();
    CopyAhead(const CopyAhead&) = delete;
    CopyAhead& operator=(const CopyAhead&) = delete;

    // The copy of names[index], made ahead; null where the walk is to copy it
    // itself. The walk takes its files in order: one it passes is not copied
    // ahead any more.
    std::unique_ptr<platform::PreparedCopy> take(std::size_t index);
    // Stops the copying and drops the copies not yet taken (they may hold the
    // space the walk needs); true when there were any.
    bool release();

private:
    enum class State { Waiting, Copying, Copied, Taken };
    struct Slot {
        State state = State::Waiting;
        std::unique_ptr<platform::PreparedCopy> copy;
    };

    void run();
    // Copies names[index] ahead into copy: 0, NotTakenAhead where the file is
    // the walk's to copy (a large file, one with other names), or an errno value.
    int copyOne(std::size_t index, std::unique_ptr<platform::PreparedCopy>& copy);

    const platform::FileHandle source_;
    const platform::FileHandle destination_;
    const std::vector<std::string> names_;
    const unsigned flags_;
    const platform::ServedImage::FolderRuns* const runs_;
    const std::atomic<std::int32_t>* const cancel_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Slot> slots_;
    std::size_t next_ = 0;       // the first file the walk has not taken
    std::int64_t heldBytes_ = 0; // of the copies made and not taken
    bool stop_ = false;
    std::thread thread_;
};

} // namespace velmora::restore
