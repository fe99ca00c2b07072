#include "blockreader.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/aio_abi.h>
#include <memory>
#include <sys/syscall.h>
#include <unistd.h>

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

// The kernel's own queue of reads (direct I/O only), taken in the order they
// are given: a drive then has its next read as soon as it ends one.
class AsyncReads {
public:
    AsyncReads() {
        if (::syscall(SYS_io_setup, 4, &context_) != 0)
            context_ = 0;
    }
    ~AsyncReads() {
        // Waits for the reads still queued: their buffers outlive this.
        if (context_)
            ::syscall(SYS_io_destroy, context_);
    }
    AsyncReads(const AsyncReads&) = delete;
    AsyncReads& operator=(const AsyncReads&) = delete;
    bool ready() const { return context_ != 0; }
    bool submit(int fd, char* buffer, std::size_t size, std::uint64_t offset, std::uint64_t tag) {
        iocb request{};
        request.aio_data = tag;
        request.aio_lio_opcode = IOCB_CMD_PREAD;
        request.aio_fildes = std::uint32_t(fd);
        request.aio_buf = reinterpret_cast<std::uintptr_t>(buffer);
        request.aio_nbytes = size;
        request.aio_offset = std::int64_t(offset);
        iocb* requests[1] = {&request};
        return ::syscall(SYS_io_submit, context_, 1, requests) == 1;
    }
    // Waits up to timeout for a read to end: its tag and result (bytes or -errno).
    bool reap(std::chrono::milliseconds timeout, std::uint64_t& tag, std::int64_t& result) {
        io_event event{};
        timespec wait{0, long(std::chrono::nanoseconds(timeout).count())};
        if (::syscall(SYS_io_getevents, context_, 1, 1, &event, &wait) != 1)
            return false;
        tag = event.data;
        result = event.res;
        return true;
    }

private:
    aio_context_t context_ = 0;
};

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

BlockReader::BlockReader(const BlockSource& source, ReadPolicy policy) : source_(source), policy_(policy) {
    if (source_.drive())
        streamer_ = std::thread([this] { stream(); });
}

BlockReader::~BlockReader() {
    if (!streamer_.joinable())
        return;
    {
        std::lock_guard lock(turnMutex_);
        stopping_ = true;
    }
    turn_.notify_all();
    streamer_.join();
}

void BlockReader::takeTurn(std::unique_lock<std::mutex>& lock, std::uint64_t first) {
    // The read that continues where the last one ended goes first; the
    // lowest other one goes when none such has come for a moment.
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

bool BlockReader::readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact,
                              std::uint64_t aheadUntil) {
    if (!source_.drive()) {
        {
            std::lock_guard lock(mutex_);
            ++reads_;
        }
        return source_.readSectors(first, count, out, exact);
    }
    std::unique_lock lock(turnMutex_);
    bool ok = true;
    if (fromStream(lock, first, count, out, aheadUntil, ok)) {
        lastEnd_ = first + count;
        return ok;
    }
    stopStream();
    const bool follows = first == lastEnd_;
    takeTurn(lock, first);
    lock.unlock();
    {
        std::lock_guard counting(mutex_);
        ++reads_;
    }
    ok = source_.readSectors(first, count, out, exact);
    lock.lock();
    reading_ = false;
    if (ok && !exact)
        keep(first, count, out);
    head_ = first + count;
    lastEnd_ = first + count;
    if (ok && follows && aheadUntil > first + count) {
        streaming_ = true;
        ++generation_;
        streamNext_ = first + count;
        takenUpTo_ = streamNext_;
        wantedUpTo_ = 0;
        streamLimit_ = std::min(aheadUntil, source_.blocks());
    }
    lock.unlock();
    turn_.notify_all();
    return ok;
}

BlockReader::Chunk* BlockReader::spareChunk() {
    Chunk* spare = nullptr;
    for (Chunk& c : chunks_) {
        if (c.state == Chunk::State::Empty)
            return &c;
        if (c.state == Chunk::State::Ready && c.taken && (!spare || c.first < spare->first))
            spare = &c;
    }
    return spare;
}

BlockReader::Chunk* BlockReader::holding(std::uint64_t sector) {
    for (Chunk& c : chunks_)
        if (c.state != Chunk::State::Empty && c.first <= sector && sector < c.first + c.count)
            return &c;
    return nullptr;
}

bool BlockReader::fromStream(std::unique_lock<std::mutex>& lock, std::uint64_t first, std::uint64_t count,
                             char* out, std::uint64_t aheadUntil, bool& ok) {
    const auto copy = [&](const Chunk& chunk, std::uint64_t at, std::uint64_t end) {
        std::memcpy(out + (at - first) * blockSize, chunk.buffer.data() + (at - chunk.first) * blockSize,
                    (end - at) * blockSize);
    };
    // A request a little ahead of the stream (the kernel's read-ahead now and
    // then asks out of order) waits for the stream to come to it; the
    // sectors in between are kept for the requests that follow.
    const bool reachable = first + count <= takenUpTo_ + chunks_.size() / 2 * chunkSectors;
    if (!streaming_ || first < takenUpTo_ || !reachable) {
        // Behind the stream (a page the kernel let go and asks for again):
        // served from what the stream read, where it holds all of it (else
        // the caller reads the whole request into out anew).
        for (std::uint64_t at = first; at < first + count;) {
            const Chunk* chunk = holding(at);
            if (!chunk || chunk->state != Chunk::State::Ready)
                return false;
            const std::uint64_t end = std::min(first + count, chunk->first + chunk->count);
            copy(*chunk, at, end);
            at = end;
        }
        ok = true;
        return true;
    }
    // The stream's next sectors. The next file's extent may follow this
    // one's on the disc.
    streamLimit_ = std::max(streamLimit_, std::min(aheadUntil, source_.blocks()));
    if (first + count > streamLimit_)
        return false;
    wantedUpTo_ = std::max(wantedUpTo_, first + count);
    turn_.notify_all(); // the stream may go on past its old limit
    for (std::uint64_t at = first; at < first + count;) {
        Chunk* chunk = holding(at);
        const bool coming = streaming_ && at >= streamNext_ && at < streamLimit_;
        if (!chunk && !coming) {
            // Stopped meanwhile (by a read elsewhere, or before a sector given
            // up): the rest is read anew.
            stopStream();
            lock.unlock();
            ok = readSectors(at, first + count - at, out + (at - first) * blockSize, false);
            lock.lock();
            return true;
        }
        if (!chunk || chunk->state == Chunk::State::Reading) {
            turn_.wait(lock);
            continue;
        }
        if (chunk->state == Chunk::State::Failed) {
            // The disc did not read there: the caller takes the request apart.
            chunk->state = Chunk::State::Empty;
            stopStream();
            ok = false;
            return true;
        }
        const std::uint64_t end = std::min(first + count, chunk->first + chunk->count);
        copy(*chunk, at, end);
        at = end;
        takenUpTo_ = std::max(takenUpTo_, at);
    }
    // The chunks the copy has passed may take the stream's next sectors.
    for (Chunk& c : chunks_)
        if (c.state == Chunk::State::Ready && c.first + c.count <= takenUpTo_)
            c.taken = true;
    turn_.notify_all();
    ok = true;
    return true;
}

void BlockReader::keep(std::uint64_t first, std::uint64_t count, const char* data) {
    Chunk* const chunk = count <= chunkSectors ? spareChunk() : nullptr;
    if (!chunk || !chunk->buffer.get(count * blockSize))
        return;
    std::memcpy(chunk->buffer.data(), data, count * blockSize);
    chunk->state = Chunk::State::Ready;
    chunk->taken = true;
    chunk->first = first;
    chunk->count = count;
}

void BlockReader::stopStream() {
    if (!streaming_)
        return;
    streaming_ = false;
    ++generation_;
    // What it read stays, for reads behind it; a failure is told once.
    for (Chunk& c : chunks_) {
        if (c.state == Chunk::State::Ready)
            c.taken = true;
        else if (c.state == Chunk::State::Failed)
            c.state = Chunk::State::Empty;
    }
    turn_.notify_all();
}

void BlockReader::stream() {
    // Two chunks in the drive's queue at once where reads can be queued, so
    // that the drive has the next one as soon as it ends one.
    AsyncReads async;
    const int fd = source_.directFd();
    const int mostQueued = async.ready() && fd >= 0 ? 2 : 1;
    int queued = 0;
    const auto finish = [this](Chunk& chunk, bool ok) {
        if (chunk.generation != generation_) {
            // Read for a stream stopped meanwhile: kept for reads behind.
            chunk.state = ok ? Chunk::State::Ready : Chunk::State::Empty;
            chunk.taken = true;
        } else {
            chunk.state = ok ? Chunk::State::Ready : Chunk::State::Failed;
            if (!ok)
                streamLimit_ = streamNext_;
        }
        turn_.notify_all();
    };
    // The chunk the stream reads next; none while mostAhead are read and not
    // yet taken, unless a request further on waits for the stream.
    const auto nextChunk = [this]() -> Chunk* {
        int ahead = 0;
        for (const Chunk& c : chunks_)
            if (c.state == Chunk::State::Reading || (c.state != Chunk::State::Empty && !c.taken))
                ++ahead;
        return ahead < mostAhead || streamNext_ < wantedUpTo_ ? spareChunk() : nullptr;
    };
    std::unique_lock lock(turnMutex_);
    for (;;) {
        // Not while a read of another caller has the drive.
        while (!stopping_ && streaming_ && waiting_.empty() && streamNext_ < streamLimit_ &&
               queued < mostQueued && (queued > 0 || !reading_)) {
            Chunk* const next = nextChunk();
            if (!next)
                break;
            Chunk& chunk = *next;
            const std::uint64_t first = streamNext_;
            const std::uint64_t count = std::min(chunkSectors, streamLimit_ - first);
            bool givenUp = false;
            {
                std::lock_guard guard(mutex_);
                givenUp = anyGivenUp(first, first + count - 1);
                if (!givenUp)
                    ++reads_;
            }
            char* const buffer = chunk.buffer.get(count * blockSize);
            if (givenUp || !buffer) {
                // A sector given up is never read again: the stream ends before it.
                streamLimit_ = first;
                break;
            }
            chunk.state = Chunk::State::Reading;
            chunk.taken = false;
            chunk.first = first;
            chunk.count = count;
            chunk.generation = generation_;
            streamNext_ = first + count;
            reading_ = true;
            head_ = first + count;
            if (mostQueued > 1) {
                if (async.submit(fd, buffer, count * blockSize, first * blockSize,
                                 std::uint64_t(&chunk - chunks_.data())))
                    ++queued;
                else
                    finish(chunk, false);
                continue;
            }
            lock.unlock();
            const bool ok = source_.readSectors(first, count, buffer, false);
            lock.lock();
            reading_ = false;
            finish(chunk, ok);
        }
        if (queued == 0) {
            if (stopping_)
                return;
            turn_.wait(lock);
            continue;
        }
        // Short waits: a chunk the copy has taken meanwhile is queued at once.
        lock.unlock();
        std::uint64_t tag = 0;
        std::int64_t result = 0;
        const bool ended = async.reap(std::chrono::milliseconds(1), tag, result);
        lock.lock();
        if (ended && tag < chunks_.size()) {
            --queued;
            reading_ = queued > 0;
            finish(chunks_[tag], result == std::int64_t(chunks_[tag].count * blockSize));
        }
    }
}

bool BlockReader::anyGivenUp(std::uint64_t first, std::uint64_t last) const {
    const auto it = bad_.lower_bound(first);
    return knownBad(first) || (it != bad_.end() && it->first <= last);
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

bool BlockReader::readOnce(std::uint64_t offset, std::size_t size, char* out, std::uint64_t aheadUntil) {
    if (size == 0)
        return true;
    const std::uint64_t first = offset / blockSize;
    const std::uint64_t last = (offset + size - 1) / blockSize;
    if (last >= source_.blocks())
        return false;
    {
        // A sector given up is never read again.
        std::lock_guard lock(mutex_);
        if (anyGivenUp(first, last))
            return false;
    }
    char* sectors = sectorBuffer(offset, size, out, last - first + 1);
    if (!sectors ||
        !readSectors(first, last - first + 1, sectors, false, (aheadUntil + blockSize - 1) / blockSize))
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
            if (readSectors(first + i, end - i, sectors + i * blockSize, false,
                            (aheadUntil + blockSize - 1) / blockSize))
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
