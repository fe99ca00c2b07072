// A drive's reads. A drive serves one command at a time, and jumping costs
// it a seek: its reads are taken one at a time, the one that follows the last
// first, and once reads follow one another the drive streams on ahead of the
// copy, within what the copy said it will read. Every change of the queue's
// state wakes those waiting on it, and every wait is bounded and asks
// whether its caller gave up.
#pragma once

#include "discreader/disctree.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace velmora::discreader {

// Gone: the disc or the drive is gone (the source's gone()); nothing was given up.
enum class ReadOutcome { Read, Failed, Interrupted, Gone };

class DriveQueue {
public:
    // What the queue is told of, and asks of, the disc's reader.
    struct Disc {
        const SectorSource& source;
        // Each read of the drive, once it ended: [first, first+count) and
        // whether it read. Called with the queue's lock held.
        std::function<void(std::uint64_t first, std::uint64_t count, bool ok)> tried;
        // The first sector of [first, end) given up, else end; never read
        // again. Called with the queue's lock held.
        std::function<std::uint64_t(std::uint64_t first, std::uint64_t end)> firstGivenUp;
    };
    explicit DriveQueue(Disc disc);
    ~DriveQueue();
    DriveQueue(const DriveQueue&) = delete;
    DriveQueue& operator=(const DriveQueue&) = delete;

    // Reads count sectors from first into out. A read that is not exact may
    // be served from the stream, and may start one up to the sector
    // aheadUntil (the end of what the copy reads there). A read the stream
    // failed on is read anew by the caller's own read, so that it is charged
    // only with what it asked for.
    ReadOutcome read(std::uint64_t first, std::uint64_t count, char* out, bool exact,
                     std::uint64_t aheadUntil, const std::function<bool()>& interrupted);

    // Longest a waiting read sleeps before it looks again (and asks whether
    // its caller gave up).
    static constexpr std::chrono::milliseconds lookAgain{50};

private:
    struct Chunk;
    // Serves what the stream holds or will read: Read when all of the request
    // was; Failed when the caller is to read from at on itself.
    ReadOutcome fromStream(std::unique_lock<std::mutex>& lock, std::uint64_t first, std::uint64_t count,
                           char* out, std::uint64_t aheadUntil, const std::function<bool()>& interrupted,
                           std::uint64_t& at);
    ReadOutcome ownRead(std::unique_lock<std::mutex>& lock, std::uint64_t first, std::uint64_t count,
                        char* out, bool exact, std::uint64_t aheadUntil,
                        const std::function<bool()>& interrupted);
    // Waits for the drive's turn for one read; false when the caller gave up meanwhile.
    bool takeTurn(std::unique_lock<std::mutex>& lock, std::uint64_t first, bool patient,
                  const std::function<bool()>& interrupted);
    void stopStream();
    Chunk* holding(std::uint64_t sector);
    // An empty chunk, else the one passed longest ago; none while all are the stream's.
    Chunk* spareChunk();
    // Keeps a drive's read of its own among the chunks, for reads behind it.
    void keep(std::uint64_t first, std::uint64_t count, const char* data);
    // A chunk's read ended.
    void finish(Chunk& chunk, bool ok);
    void stream(); // the streaming thread

    Disc disc_;
    // All below under mutex_; changed, it wakes changed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::multiset<std::uint64_t> waiting_; // first sectors of the reads waiting for a turn
    bool reading_ = false;                 // a read has the drive
    std::uint64_t head_ = 0;               // the sector after the last one read
    std::uint64_t lastEnd_ = UINT64_MAX;   // the sector after the last read asked for
    // The stream reads chunks of 512 KiB (the size of the kernel's requests
    // for a large file), mostAhead at most before the copy takes them. The
    // chunks the copy has passed are kept until the stream needs them again:
    // the kernel now and then lets pages go before the copy has them and asks
    // for them again, up to twice its read-ahead (8 MiB) behind the stream,
    // which would otherwise send the drive back and forth. 16 MiB in all.
    static constexpr int mostAhead = 4;
    static constexpr std::uint64_t chunkSectors = 256;
    struct Chunk {
        enum class State { Empty, Reading, Ready, Failed };
        State state = State::Empty;
        bool taken = false; // passed by the copy (or no longer the stream's): may be read into again
        std::uint64_t first = 0;
        std::uint64_t count = 0;
        std::uint64_t generation = 0; // of the stream it was read for
        AlignedBuffer buffer;
    };
    std::array<Chunk, 32> chunks_;
    bool streaming_ = false;
    std::uint64_t streamNext_ = 0;  // the first sector the stream reads next
    std::uint64_t streamLimit_ = 0; // the stream reads up to here, no further
    std::uint64_t takenUpTo_ = 0;   // the copy has taken the stream's sectors up to here
    std::uint64_t wantedUpTo_ = 0;  // a request waits for the stream up to here
    std::uint64_t generation_ = 0;  // a new stream's chunks are told apart from the last one's
    bool stopping_ = false;
    std::thread streamer_;
};

} // namespace velmora::discreader
