#include "discreader/blockreader.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace velmora::discreader {

namespace {

// Direct I/O wants its buffers aligned to the device's block, at most a page.
constexpr std::size_t directAlignment = 4096;

// Where the sectors of a request are read: straight into out when the
// request is whole sectors and out is aligned for direct I/O, else into the
// reader's own buffer (one per thread; copied to out afterwards).
char* sectorBuffer(std::uint64_t offset, std::size_t size, char* out, std::uint64_t count) {
    if (offset % blockSize == 0 && size % blockSize == 0 &&
        reinterpret_cast<std::uintptr_t>(out) % directAlignment == 0)
        return out;
    thread_local AlignedBuffer buffer;
    return buffer.get(count * blockSize);
}

// The furthest a forward pass skips after a failure, in sectors (128 KiB).
constexpr std::uint64_t longestSkip = 64;

// Calls act(i, end) for each longest run [i, end) of 0..count whose sectors
// all satisfy in(k); stops early, giving false, when act does.
template <typename In, typename Act> bool forEachRun(std::uint64_t count, In in, Act act) {
    for (std::uint64_t i = 0; i < count;) {
        if (!in(i)) {
            ++i;
            continue;
        }
        std::uint64_t end = i;
        while (end < count && in(end))
            ++end;
        if (!act(i, end))
            return false;
        i = end;
    }
    return true;
}

bool gaveUp(const std::function<bool()>& interrupted) {
    return interrupted && interrupted();
}

} // namespace

BlockReader::BlockReader(const SectorSource& source, ReadPolicy policy)
    : source_(source), policy_(policy), map_(source.blocks()) {
    if (source_.drive())
        drive_ = std::make_unique<DriveQueue>(
            DriveQueue::Disc{source_,
                             [this](std::uint64_t first, std::uint64_t count, bool ok) {
                                 std::lock_guard lock(mutex_);
                                 tried(first, count, ok);
                             },
                             [this](std::uint64_t first, std::uint64_t end) {
                                 std::lock_guard lock(mutex_);
                                 return map_.firstGivenUp(first, end);
                             }});
}

BlockReader::~BlockReader() = default;

void BlockReader::tried(std::uint64_t first, std::uint64_t count, bool ok) {
    ++reads_;
    // A read that failed because the disc or the drive went says nothing of the disc.
    if (ok || !source_.gone())
        map_.tried(first, count, ok);
}

ReadOutcome BlockReader::readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact,
                                     std::uint64_t aheadUntil, const std::function<bool()>& interrupted) {
    if (source_.gone())
        return ReadOutcome::Gone;
    {
        std::lock_guard lock(mutex_);
        if (map_.firstGivenUp(first, first + count) != first + count)
            return ReadOutcome::Failed;
    }
    ReadOutcome outcome = ReadOutcome::Failed;
    if (drive_) {
        outcome = drive_->read(first, count, out, exact, aheadUntil, interrupted);
    } else {
        // An image file is read by as many reads at once as come.
        const bool ok = source_.readSectors(first, count, out, exact);
        std::lock_guard lock(mutex_);
        tried(first, count, ok);
        outcome = ok ? ReadOutcome::Read : ReadOutcome::Failed;
    }
    return outcome == ReadOutcome::Failed && source_.gone() ? ReadOutcome::Gone : outcome;
}

std::vector<SectorRange> BlockReader::damage() const {
    std::lock_guard lock(mutex_);
    return map_.givenUp();
}

std::uint64_t BlockReader::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

bool BlockReader::readOnce(std::uint64_t offset, std::size_t size, char* out, std::uint64_t aheadUntil,
                           const std::function<bool()>& interrupted) {
    if (size == 0)
        return true;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t last = (offset + size - 1) / blockSize;
    if (last >= source_.blocks())
        return false;
    char* sectors = sectorBuffer(offset, size, out, last - first + 1);
    if (!sectors || readSectors(first, last - first + 1, sectors, false,
                                (aheadUntil + blockSize - 1) / blockSize, interrupted) != ReadOutcome::Read)
        return false;
    if (sectors != out)
        std::memcpy(out, sectors + (offset - first * blockSize), size);
    return true;
}

ssize_t BlockReader::read(std::uint64_t offset, std::size_t size, char* out,
                          const std::function<void(std::uint64_t, std::uint64_t)>& unreadable,
                          const std::function<bool()>& interrupted, std::uint64_t aheadUntil) {
    if (size == 0)
        return 0;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t end = (offset + size - 1) / blockSize + 1;
    if (end > source_.blocks())
        return -EIO;
    char* sectors = sectorBuffer(offset, size, out, end - first);
    if (!sectors)
        return -ENOMEM;

    // The runs of sectors not yet given up, each read whole first and taken
    // apart where that fails.
    std::vector<SectorMap::Run> runs;
    {
        std::lock_guard lock(mutex_);
        runs = map_.runs(first, end);
    }
    for (std::size_t r = 0; r < runs.size();) {
        if (runs[r].state == SectorState::GivenUp) {
            ++r;
            continue;
        }
        const std::uint64_t from = runs[r].first;
        while (r < runs.size() && runs[r].state != SectorState::GivenUp)
            ++r;
        const std::uint64_t to = runs[r - 1].end;
        char* const at = sectors + (from - first) * blockSize;
        const ReadOutcome outcome =
            readSectors(from, to - from, at, false, (aheadUntil + blockSize - 1) / blockSize, interrupted);
        if (outcome == ReadOutcome::Interrupted)
            return -EINTR;
        if (outcome == ReadOutcome::Gone)
            return -source_.gone();
        if (outcome == ReadOutcome::Failed)
            if (const int error = rescue(from, to, at, interrupted))
                return -error;
    }

    // Zeros where the disc could not be read, and the caller told where.
    std::lock_guard lock(mutex_);
    for (const SectorMap::Run& run : map_.runs(first, end)) {
        if (run.state != SectorState::GivenUp)
            continue;
        std::memset(sectors + (run.first - first) * blockSize, 0, (run.end - run.first) * blockSize);
        const std::uint64_t from = std::max(offset, run.first * blockSize);
        const std::uint64_t to = std::min(offset + size, run.end * blockSize);
        if (unreadable)
            unreadable(from, to - from);
    }
    if (sectors != out)
        std::memcpy(out, sectors + (offset - first * blockSize), size);
    return ssize_t(size);
}

int BlockReader::rescue(std::uint64_t first, std::uint64_t end, char* out,
                        const std::function<bool()>& interrupted) {
    // Another read's rescue may hold the drive for a while: waiting for it
    // ends when this read's caller gives up.
    {
        std::unique_lock lock(rescueMutex_);
        while (rescuing_) {
            if (gaveUp(interrupted))
                return EINTR;
            rescueEnded_.wait_for(lock, DriveQueue::lookAgain);
        }
        rescuing_ = true;
    }
    struct Done {
        BlockReader& reader;
        ~Done() {
            {
                std::lock_guard lock(reader.rescueMutex_);
                reader.rescuing_ = false;
            }
            reader.rescueEnded_.notify_all();
        }
    } done{*this};
    // A disc that left the drive meanwhile is not taken apart.
    const auto stop = [&] { return source_.gone() ? source_.gone() : gaveUp(interrupted) ? EINTR : 0; };
    const std::uint64_t count = end - first;
    const auto began = std::chrono::steady_clock::now();
    const auto state = [&](std::uint64_t k) {
        std::lock_guard lock(mutex_);
        return map_.at(first + k);
    };
    const auto timeLeft = [&](std::chrono::steady_clock::duration spent, std::chrono::milliseconds allowed) {
        return spent + (std::chrono::steady_clock::now() - began) < allowed;
    };
    {
        std::lock_guard lock(mutex_);
        if (!timeLeft(rescueSpent_, policy_.rescueTime)) {
            // No time is left for finding the edges: what this read asked for
            // and did not read is given up.
            map_.giveUp(first, count);
            return 0;
        }
    }
    const auto spend = [&] {
        std::lock_guard lock(mutex_);
        rescueSpent_ += std::chrono::steady_clock::now() - began;
    };

    // Which sectors this request holds in out; the map says what the disc
    // gave, and a sector read meanwhile by another request is read again here.
    std::vector<bool> have(count);
    const auto tryOne = [&](std::uint64_t k) {
        have[k] = readSectors(first + k, 1, out + k * blockSize, true, 0, {}) == ReadOutcome::Read;
        return bool(have[k]);
    };
    const auto unread = [&](std::uint64_t k) { return !have[k] && state(k) != SectorState::GivenUp; };
    // Not yet tried alone: a large read holding it failed, or none tried it.
    const auto untriedAlone = [&](std::uint64_t k) {
        const SectorState s = state(k);
        return !have[k] && (s == SectorState::Untried || s == SectorState::FailedLarge);
    };
    const auto finish = [&](int error) {
        spend();
        return error;
    };

    // Forward, one try per sector (a failed read costs the drive's time-out, a
    // good one little); after a failure the next try lies further ahead each
    // time, and once past the bad area the rest is read whole again.
    std::uint64_t skip = 1;
    bool pastFailure = false;
    for (std::uint64_t k = 0; k < count;) {
        if (const int error = stop())
            return finish(error);
        if (state(k) == SectorState::GivenUp) {
            ++k;
            continue;
        }
        if (!tryOne(k)) {
            pastFailure = true;
            k += skip;
            skip = std::min(skip * 2, longestSkip);
            continue;
        }
        ++k;
        skip = 1;
        if (!pastFailure || k == count)
            continue;
        pastFailure = false;
        std::uint64_t rest = k;
        while (rest < count && state(rest) != SectorState::GivenUp)
            ++rest;
        if (rest > k &&
            readSectors(first + k, rest - k, out + k * blockSize, true, 0, {}) == ReadOutcome::Read) {
            std::fill(have.begin() + std::ptrdiff_t(k), have.begin() + std::ptrdiff_t(rest), true);
            k = rest;
        }
    }

    // Back over each stretch that is not read yet: inwards from its trailing
    // edge, then from its leading edge, each until a sector fails.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> stretches;
    forEachRun(count, unread, [&](std::uint64_t i, std::uint64_t to) {
        stretches.emplace_back(i, to);
        return true;
    });
    for (const auto& [i, to] : stretches) {
        for (std::uint64_t k = to; k > i && untriedAlone(k - 1);) {
            if (const int error = stop())
                return finish(error);
            if (!tryOne(--k))
                break;
        }
        for (std::uint64_t k = i; k < to && untriedAlone(k); ++k) {
            if (const int error = stop())
                return finish(error);
            if (!tryOne(k))
                break;
        }
    }

    // Further tries while the disc's time for them lasts: first one of each
    // sector not yet tried alone, then each sector still unread again, as
    // many rounds as the retry count.
    const auto retryLeft = [this] {
        std::lock_guard lock(mutex_);
        return retrySpent_ < policy_.retryTime;
    };
    for (int round = 0; round <= policy_.retries && retryLeft(); ++round) {
        for (std::uint64_t k = 0; k < count && retryLeft(); ++k) {
            if (round == 0 ? !untriedAlone(k) : !unread(k) || state(k) == SectorState::Read)
                continue;
            if (const int error = stop())
                return finish(error);
            const auto tryBegan = std::chrono::steady_clock::now();
            tryOne(k);
            std::lock_guard lock(mutex_);
            retrySpent_ += std::chrono::steady_clock::now() - tryBegan;
        }
    }

    // A sector another request read meanwhile is read into this one; what is
    // still unread is given up, unless the disc left the drive.
    for (std::uint64_t k = 0; k < count; ++k)
        if (unread(k) && state(k) == SectorState::Read)
            tryOne(k);
    if (const int error = stop())
        return finish(error);
    std::lock_guard lock(mutex_);
    forEachRun(
        count, [&](std::uint64_t k) { return !have[k]; },
        [&](std::uint64_t i, std::uint64_t to) {
            map_.giveUp(first + i, to - i);
            return true;
        });
    rescueSpent_ += std::chrono::steady_clock::now() - began;
    return 0;
}

} // namespace velmora::discreader
