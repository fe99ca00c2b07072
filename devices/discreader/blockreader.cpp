#include "blockreader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmora::discreader {

// Direct I/O wants its buffers aligned to the device's block, at most a page.
constexpr std::size_t directAlignment = 4096;

char* AlignedBuffer::get(std::size_t size) {
    if (capacity_ < size) {
        buffer_.reset(static_cast<char*>(std::aligned_alloc(
            directAlignment, (size + directAlignment - 1) / directAlignment * directAlignment)));
        capacity_ = buffer_ ? size : 0;
    }
    return buffer_.get();
}

namespace {

// The reader's own buffer, one per thread.
char* alignedBuffer(std::size_t size) {
    thread_local AlignedBuffer buffer;
    return buffer.get(size);
}

// Where the sectors of a request are read: straight into out when the
// request is whole sectors and out is aligned for direct I/O, else into the
// reader's own buffer (copied to out afterwards).
char* sectorBuffer(std::uint64_t offset, std::size_t size, char* out, std::uint64_t count) {
    if (offset % blockSize == 0 && size % blockSize == 0 &&
        reinterpret_cast<std::uintptr_t>(out) % directAlignment == 0)
        return out;
    return alignedBuffer(count * blockSize);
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

} // namespace

bool BlockReader::readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact) {
    {
        std::lock_guard lock(mutex_);
        ++reads_;
    }
    if (!source_.drive())
        return source_.readSectors(first, count, out, exact);
    {
        // The read that continues where the last one ended goes first; the
        // lowest other one goes when none such has come for a moment.
        std::unique_lock lock(turnMutex_);
        const auto mine = waiting_.insert(first);
        const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(5);
        for (;;) {
            if (!reading_) {
                const auto next = waiting_.find(head_);
                if (next == mine)
                    break;
                if (next == waiting_.end() && waiting_.begin() == mine) {
                    if (std::chrono::steady_clock::now() >= patience)
                        break;
                    turn_.wait_until(lock, patience);
                    continue;
                }
            }
            turn_.wait(lock);
        }
        waiting_.erase(mine);
        reading_ = true;
    }
    const bool ok = source_.readSectors(first, count, out, exact);
    {
        std::lock_guard lock(turnMutex_);
        reading_ = false;
        head_ = first + count;
    }
    turn_.notify_all();
    return ok;
}

bool BlockReader::knownBad(std::uint64_t sector) const {
    auto it = bad_.upper_bound(sector);
    if (it == bad_.begin())
        return false;
    --it;
    return sector < it->first + it->second;
}

void BlockReader::giveUp(std::uint64_t first, std::uint64_t count) {
    std::lock_guard lock(mutex_);
    std::uint64_t end = first + count;
    // Merged with the ranges it touches.
    auto it = bad_.upper_bound(first);
    if (it != bad_.begin() && std::prev(it)->first + std::prev(it)->second >= first)
        --it;
    while (it != bad_.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->first + it->second);
        it = bad_.erase(it);
    }
    bad_[first] = end - first;
}

std::vector<SectorRange> BlockReader::damage() const {
    std::lock_guard lock(mutex_);
    std::vector<SectorRange> ranges;
    for (const auto& [first, count] : bad_)
        ranges.push_back({first, count});
    return ranges;
}

std::uint64_t BlockReader::reads() const {
    std::lock_guard lock(mutex_);
    return reads_;
}

bool BlockReader::readOnce(std::uint64_t offset, std::size_t size, char* out) {
    if (size == 0)
        return true;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t last = (offset + size - 1) / blockSize;
    if (last >= source_.blocks())
        return false;
    {
        // A sector given up is never read again.
        std::lock_guard lock(mutex_);
        const auto it = bad_.lower_bound(first);
        if (knownBad(first) || (it != bad_.end() && it->first <= last))
            return false;
    }
    char* sectors = sectorBuffer(offset, size, out, last - first + 1);
    if (!sectors || !readSectors(first, last - first + 1, sectors, false))
        return false;
    if (sectors != out)
        std::memcpy(out, sectors + (offset - first * blockSize), size);
    return true;
}

ssize_t BlockReader::read(std::uint64_t offset, std::size_t size, char* out,
                          const std::function<void(std::uint64_t, std::uint64_t)>& unreadable,
                          const std::function<bool()>& interrupted) {
    if (size == 0)
        return 0;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t last = (offset + size - 1) / blockSize;
    if (last >= source_.blocks())
        return -EIO;
    const std::uint64_t count = last - first + 1;
    char* sectors = sectorBuffer(offset, size, out, count);
    if (!sectors)
        return -ENOMEM;

    // The runs of sectors not yet given up, each read whole first.
    std::vector<bool> bad(count);
    {
        std::lock_guard lock(mutex_);
        for (std::uint64_t i = 0; i < count; ++i)
            bad[i] = knownBad(first + i);
    }
    const bool whole = forEachRun(
        count, [&](std::uint64_t k) { return !bad[k]; },
        [&](std::uint64_t i, std::uint64_t end) {
            if (readSectors(first + i, end - i, sectors + i * blockSize, false))
                return true;
            std::lock_guard rescuing(rescueMutex_);
            bool spent = false;
            {
                std::lock_guard lock(mutex_);
                spent = rescueSpent_ >= policy_.rescueTime;
            }
            if (spent) {
                giveUp(first + i, end - i);
                return true;
            }
            const auto began = std::chrono::steady_clock::now();
            const bool done = rescue(first + i, end - i, sectors + i * blockSize, interrupted);
            std::lock_guard lock(mutex_);
            rescueSpent_ += std::chrono::steady_clock::now() - began;
            return done;
        });
    if (!whole)
        return -EINTR;

    // Zeros where the disc could not be read, and the caller told where.
    std::lock_guard lock(mutex_);
    forEachRun(
        count, [&](std::uint64_t k) { return knownBad(first + k); },
        [&](std::uint64_t i, std::uint64_t end) {
            std::memset(sectors + i * blockSize, 0, (end - i) * blockSize);
            const std::uint64_t from = std::max(offset, (first + i) * blockSize);
            const std::uint64_t to = std::min(offset + size, (first + end) * blockSize);
            if (unreadable)
                unreadable(from, to - from);
            return true;
        });
    if (sectors != out)
        std::memcpy(out, sectors + (offset - first * blockSize), size);
    return ssize_t(size);
}

bool BlockReader::rescue(std::uint64_t first, std::uint64_t count, char* out,
                         const std::function<bool()>& interrupted) {
    enum State : unsigned char { Untried, Good, Failed };
    std::vector<State> state(count, Untried);
    const auto stop = [&] { return interrupted && interrupted(); };
    const auto tryOne = [&](std::uint64_t i) {
        const bool ok = readSectors(first + i, 1, out + i * blockSize);
        state[i] = ok ? Good : Failed;
        return ok;
    };

    // Forward, one try per sector (a failed read costs the drive's time-out, a
    // good one little); after a failure the next try lies further ahead each
    // time, and once past the bad area the rest is read whole again.
    std::uint64_t skip = 1;
    bool pastFailure = false;
    for (std::uint64_t i = 0; i < count;) {
        if (stop())
            return false;
        if (tryOne(i)) {
            ++i;
            if (pastFailure && i < count && readSectors(first + i, count - i, out + i * blockSize)) {
                std::fill(state.begin() + std::ptrdiff_t(i), state.end(), Good);
                break;
            }
            skip = 1;
            pastFailure = false;
            continue;
        }
        pastFailure = true;
        i += skip;
        skip = std::min(skip * 2, longestSkip);
    }

    // Back over each stretch that is not read yet: inwards from its trailing
    // edge, then from its leading edge, each until a sector fails.
    const auto unread = [&](std::uint64_t k) { return state[k] != Good; };
    const bool trimmed = forEachRun(count, unread, [&](std::uint64_t i, std::uint64_t end) {
        for (std::uint64_t k = end; k > i && state[k - 1] == Untried;) {
            if (stop())
                return false;
            if (!tryOne(--k))
                break;
        }
        for (std::uint64_t k = i; k < end && state[k] == Untried; ++k) {
            if (stop())
                return false;
            if (!tryOne(k))
                break;
        }
        return true;
    });
    if (!trimmed)
        return false;

    // Further tries of what is still unread, while the disc's time for them lasts.
    const auto timeLeft = [this] {
        std::lock_guard lock(mutex_);
        return retrySpent_ < policy_.retryTime;
    };
    for (int round = 0; round < policy_.retries && timeLeft(); ++round) {
        for (std::uint64_t i = 0; i < count && timeLeft(); ++i) {
            if (state[i] == Good)
                continue;
            if (stop())
                return false;
            const auto began = std::chrono::steady_clock::now();
            tryOne(i);
            std::lock_guard lock(mutex_);
            retrySpent_ += std::chrono::steady_clock::now() - began;
        }
    }

    forEachRun(count, unread, [&](std::uint64_t i, std::uint64_t end) {
        giveUp(first + i, end - i);
        return true;
    });
    return true;
}

} // namespace velmora::discreader
