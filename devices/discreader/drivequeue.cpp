#include "discreader/drivequeue.h"

#include <algorithm>
#include <cstring>
#include <linux/aio_abi.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace velmora::discreader {

namespace {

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
        timespec wait{long(timeout.count() / 1000), long(timeout.count() % 1000 * 1'000'000)};
        if (::syscall(SYS_io_getevents, context_, 1, 1, &event, &wait) != 1)
            return false;
        tag = event.data;
        result = event.res;
        return true;
    }

private:
    aio_context_t context_ = 0;
};

bool gaveUp(const std::function<bool()>& interrupted) {
    return interrupted && interrupted();
}

} // namespace

DriveQueue::DriveQueue(Disc disc) : disc_(std::move(disc)) {
    streamer_ = std::thread([this] { stream(); });
}

DriveQueue::~DriveQueue() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    streamer_.join();
}

ReadOutcome DriveQueue::read(std::uint64_t first, std::uint64_t count, char* out, bool exact,
                             std::uint64_t aheadUntil, const std::function<bool()>& interrupted) {
    std::unique_lock lock(mutex_);
    std::uint64_t at = first;
    if (!exact) {
        const ReadOutcome served = fromStream(lock, first, count, out, aheadUntil, interrupted, at);
        if (served != ReadOutcome::Failed)
            return served;
    }
    return ownRead(lock, at, first + count - at, out + (at - first) * blockSize, exact, aheadUntil,
                   interrupted);
}

ReadOutcome DriveQueue::ownRead(std::unique_lock<std::mutex>& lock, std::uint64_t first, std::uint64_t count,
                                char* out, bool exact, std::uint64_t aheadUntil,
                                const std::function<bool()>& interrupted) {
    stopStream();
    const bool follows = first == lastEnd_;
    if (!takeTurn(lock, first, !exact, interrupted))
        return ReadOutcome::Interrupted;
    lock.unlock();
    const bool ok = disc_.source.readSectors(first, count, out, exact);
    lock.lock();
    disc_.tried(first, count, ok);
    reading_ = false;
    if (ok && !exact)
        keep(first, count, out);
    head_ = first + count;
    lastEnd_ = first + count;
    if (ok && !exact && follows && aheadUntil > first + count) {
        streaming_ = true;
        ++generation_;
        streamNext_ = first + count;
        takenUpTo_ = streamNext_;
        wantedUpTo_ = 0;
        streamLimit_ = std::min(aheadUntil, disc_.source.blocks());
    }
    changed_.notify_all();
    return ok ? ReadOutcome::Read : ReadOutcome::Failed;
}

bool DriveQueue::takeTurn(std::unique_lock<std::mutex>& lock, std::uint64_t first, bool patient,
                          const std::function<bool()>& interrupted) {
    // The read that continues where the last one ended goes first; the
    // lowest other one goes when none such has come for a moment (a read
    // that takes a failure apart knows where it goes, and waits for none).
    const auto mine = waiting_.insert(first);
    const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(patient ? 5 : 0);
    for (;;) {
        if (!reading_) {
            const auto next = waiting_.find(head_);
            if (next == mine)
                break;
            if (next == waiting_.end() && waiting_.begin() == mine) {
                if (std::chrono::steady_clock::now() >= patience)
                    break;
                changed_.wait_until(lock, patience);
                continue;
            }
        }
        if (gaveUp(interrupted)) {
            waiting_.erase(mine);
            changed_.notify_all();
            return false;
        }
        changed_.wait_for(lock, lookAgain);
    }
    waiting_.erase(mine);
    reading_ = true;
    return true;
}

DriveQueue::Chunk* DriveQueue::spareChunk() {
    Chunk* spare = nullptr;
    for (Chunk& c : chunks_) {
        if (c.state == Chunk::State::Empty)
            return &c;
        if (c.state == Chunk::State::Ready && c.taken && (!spare || c.first < spare->first))
            spare = &c;
    }
    return spare;
}

DriveQueue::Chunk* DriveQueue::holding(std::uint64_t sector) {
    for (Chunk& c : chunks_)
        if (c.state != Chunk::State::Empty && c.first <= sector && sector < c.first + c.count)
            return &c;
    return nullptr;
}

ReadOutcome DriveQueue::fromStream(std::unique_lock<std::mutex>& lock, std::uint64_t first,
                                   std::uint64_t count, char* out, std::uint64_t aheadUntil,
                                   const std::function<bool()>& interrupted, std::uint64_t& at) {
    const std::uint64_t end = first + count;
    const auto copy = [&](const Chunk& chunk, std::uint64_t from, std::uint64_t to) {
        std::memcpy(out + (from - first) * blockSize, chunk.buffer.data() + (from - chunk.first) * blockSize,
                    (to - from) * blockSize);
    };
    at = first;
    // A request a little ahead of the stream (the kernel's read-ahead now and
    // then asks out of order) waits for the stream to come to it; the
    // sectors in between are kept for the requests that follow.
    const bool reachable = end <= takenUpTo_ + chunks_.size() / 2 * chunkSectors;
    if (!streaming_ || first < takenUpTo_ || !reachable) {
        // Behind the stream (a page the kernel let go and asks for again):
        // served from what the stream read, where it holds all of it; else
        // the whole request is read anew.
        for (std::uint64_t from = first; from < end;) {
            const Chunk* chunk = holding(from);
            if (!chunk || chunk->state != Chunk::State::Ready)
                return ReadOutcome::Failed;
            const std::uint64_t to = std::min(end, chunk->first + chunk->count);
            copy(*chunk, from, to);
            from = to;
        }
        return ReadOutcome::Read;
    }
    // The stream's next sectors. The next file's extent may follow this
    // one's on the disc: the stream may go on into it.
    streamLimit_ = std::max(streamLimit_, std::min(aheadUntil, disc_.source.blocks()));
    if (end > streamLimit_)
        return ReadOutcome::Failed;
    wantedUpTo_ = std::max(wantedUpTo_, end);
    changed_.notify_all();
    while (at < end) {
        Chunk* chunk = holding(at);
        const bool coming = streaming_ && at >= streamNext_ && at < streamLimit_;
        if (!chunk && !coming) {
            // The stream stopped meanwhile (a read elsewhere, or the stream
            // met a sector given up): the rest is read anew.
            stopStream();
            return ReadOutcome::Failed;
        }
        if (!chunk || chunk->state == Chunk::State::Reading) {
            if (gaveUp(interrupted))
                return ReadOutcome::Interrupted;
            changed_.wait_for(lock, lookAgain);
            continue;
        }
        if (chunk->state == Chunk::State::Failed) {
            // The drive did not read the chunk: the caller reads what it asked
            // for itself, and takes that apart if it fails too.
            chunk->state = Chunk::State::Empty;
            stopStream();
            return ReadOutcome::Failed;
        }
        const std::uint64_t to = std::min(end, chunk->first + chunk->count);
        copy(*chunk, at, to);
        at = to;
        takenUpTo_ = std::max(takenUpTo_, at);
    }
    // The chunks the copy has passed may take the stream's next sectors.
    for (Chunk& c : chunks_)
        if (c.state == Chunk::State::Ready && c.first + c.count <= takenUpTo_)
            c.taken = true;
    changed_.notify_all();
    return ReadOutcome::Read;
}

void DriveQueue::keep(std::uint64_t first, std::uint64_t count, const char* data) {
    Chunk* const chunk = count <= chunkSectors ? spareChunk() : nullptr;
    if (!chunk || !chunk->buffer.get(count * blockSize))
        return;
    std::memcpy(chunk->buffer.data(), data, count * blockSize);
    chunk->state = Chunk::State::Ready;
    chunk->taken = true;
    chunk->first = first;
    chunk->count = count;
}

void DriveQueue::stopStream() {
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
    changed_.notify_all();
}

void DriveQueue::finish(Chunk& chunk, bool ok) {
    disc_.tried(chunk.first, chunk.count, ok);
    if (chunk.generation != generation_) {
        // Read for a stream stopped meanwhile: kept for reads behind.
        chunk.state = ok ? Chunk::State::Ready : Chunk::State::Empty;
        chunk.taken = true;
    } else {
        chunk.state = ok ? Chunk::State::Ready : Chunk::State::Failed;
        if (!ok)
            streamLimit_ = std::min(streamLimit_, streamNext_);
    }
    changed_.notify_all();
}

void DriveQueue::stream() {
    // Two chunks in the drive's queue at once where reads can be queued, so
    // that the drive has the next one as soon as it ends one.
    AsyncReads async;
    const int fd = disc_.source.directFd();
    const int mostQueued = async.ready() && fd >= 0 ? 2 : 1;
    int queued = 0;
    // The chunk the stream reads next; none while mostAhead are read and not
    // yet taken, unless a request further on waits for the stream.
    const auto nextChunk = [this]() -> Chunk* {
        int ahead = 0;
        for (const Chunk& c : chunks_)
            if (c.state == Chunk::State::Reading || (c.state != Chunk::State::Empty && !c.taken))
                ++ahead;
        return ahead < mostAhead || streamNext_ < wantedUpTo_ ? spareChunk() : nullptr;
    };
    std::unique_lock lock(mutex_);
    for (;;) {
        // Not while a read of another caller has the drive or waits for it.
        while (!stopping_ && streaming_ && waiting_.empty() && streamNext_ < streamLimit_ &&
               queued < mostQueued && (queued > 0 || !reading_)) {
            Chunk* const next = nextChunk();
            if (!next)
                break;
            Chunk& chunk = *next;
            const std::uint64_t first = streamNext_;
            // A sector given up is never read again: the stream ends before it.
            const std::uint64_t end = disc_.firstGivenUp(first, std::min(first + chunkSectors, streamLimit_));
            char* const buffer = end > first ? chunk.buffer.get((end - first) * blockSize) : nullptr;
            if (!buffer) {
                streamLimit_ = first;
                changed_.notify_all();
                break;
            }
            chunk.state = Chunk::State::Reading;
            chunk.taken = false;
            chunk.first = first;
            chunk.count = end - first;
            chunk.generation = generation_;
            streamNext_ = end;
            reading_ = true;
            head_ = end;
            changed_.notify_all();
            if (mostQueued > 1 && async.submit(fd, buffer, chunk.count * blockSize, first * blockSize,
                                               std::uint64_t(&chunk - chunks_.data()))) {
                ++queued;
                continue;
            }
            lock.unlock();
            const bool ok = disc_.source.readSectors(first, chunk.count, buffer, false);
            lock.lock();
            reading_ = queued > 0;
            finish(chunk, ok);
        }
        if (queued == 0) {
            if (stopping_)
                return;
            changed_.wait_for(lock, lookAgain);
            continue;
        }
        lock.unlock();
        std::uint64_t tag = 0;
        std::int64_t result = 0;
        const bool ended = async.reap(lookAgain, tag, result);
        lock.lock();
        if (ended && tag < chunks_.size()) {
            --queued;
            reading_ = queued > 0;
            finish(chunks_[tag], result == std::int64_t(chunks_[tag].count * blockSize));
        }
    }
}

} // namespace velmora::discreader
