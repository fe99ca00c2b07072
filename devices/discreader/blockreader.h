// Reading a disc that may be damaged. Healthy areas are read in large reads;
// a read that fails is taken apart sector by sector as a data-rescue tool
// does: one try per sector going forward, skipping further ahead after each
// failure, then back to trim the edges of the bad area from both sides, then
// a bounded number of further tries of each sector still unread while the
// disc's time for retries lasts. What stays unreadable is filled with zeros
// and recorded, and never read again. Reads go around the kernel's cache
// (direct I/O) where the device allows it, so that the kernel does not retry
// a bad area on its own.
#pragma once

#include "disctree.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace velmora::discreader {

// A run of sectors of the disc.
struct SectorRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const SectorRange&) const = default;
};

struct ReadPolicy {
    // Further tries of a sector that failed once, as the drive's retry count says.
    int retries = 5;
    // Time the disc may spend on those further tries, all of its bad areas together.
    std::chrono::milliseconds retryTime{std::chrono::seconds(30)};
    // Time the disc may spend on its bad areas in all (finding their edges
    // and the tries above). Once it is spent, a read that fails gives up the
    // sectors it asked for at once, so that a disc whose second half is
    // unreadable still ends.
    std::chrono::milliseconds rescueTime{std::chrono::seconds(120)};
};

// A buffer aligned for direct I/O, grown as needed. The reader reads straight
// into a caller's buffer of this kind where the request covers whole sectors,
// rather than into its own and copying.
class AlignedBuffer {
public:
    char* get(std::size_t size);
    char* data() const { return buffer_.get(); }

private:
    struct Freer {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Freer> buffer_;
    std::size_t capacity_ = 0;
};

class BlockReader {
public:
    BlockReader(const BlockSource& source, ReadPolicy policy);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Reads size bytes at a byte offset of the disc. Sectors that cannot be
    // read are zeros in out and are passed to unreadable (as byte offset and
    // length within the disc, clipped to the request). interrupted is asked
    // between reads; when it says yes the read ends with -EINTR. Returns size,
    // or -errno for a request past the disc's end or an interruption.
    // A drive may read on ahead of a request that follows the one before, up
    // to the byte offset aheadUntil (the end of the file's extent).
    ssize_t read(std::uint64_t offset, std::size_t size, char* out,
                 const std::function<void(std::uint64_t offset, std::uint64_t length)>& unreadable,
                 const std::function<bool()>& interrupted = {}, std::uint64_t aheadUntil = 0);
    // One try of the whole request, nothing rescued: false when any of it fails
    // or was given up before (then without reading). A drive may read on
    // ahead as read does.
    bool readOnce(std::uint64_t offset, std::size_t size, char* out, std::uint64_t aheadUntil = 0);

    // Every sector given up so far.
    std::vector<SectorRange> damage() const;
    // Reads of the disc made so far (each pread counts once).
    std::uint64_t reads() const;

private:
    // One read of count sectors from first into out (2048 bytes each); exact
    // for the reads that take a failed one apart. A drive's read may be served
    // by its stream, and may start one up to aheadUntil (a sector).
    bool readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact = true,
                     std::uint64_t aheadUntil = 0);
    // Waits for a drive's turn for one read of its own, under turnMutex_.
    void takeTurn(std::unique_lock<std::mutex>& lock, std::uint64_t first);
    // Serves a read from the stream, under turnMutex_: true when it was, with
    // ok telling whether the disc read; false when the stream does not hold it.
    bool fromStream(std::unique_lock<std::mutex>& lock, std::uint64_t first, std::uint64_t count, char* out,
                    std::uint64_t aheadUntil, bool& ok);
    void stopStream(); // under turnMutex_
    struct Chunk;
    Chunk* holding(std::uint64_t sector); // the chunk that holds a sector, under turnMutex_
    // An empty chunk, else the one passed longest ago; none while all are the
    // stream's. Under turnMutex_.
    Chunk* spareChunk();
    // Keeps a drive's read of its own among the chunks, for reads behind it.
    void keep(std::uint64_t first, std::uint64_t count, const char* data); // under turnMutex_
    void stream();                                                         // the streaming thread
    // Rescues sectors [first, first+count) into out; false when interrupted.
    bool rescue(std::uint64_t first, std::uint64_t count, char* out,
                const std::function<bool()>& interrupted);
    void giveUp(std::uint64_t first, std::uint64_t count);
    bool knownBad(std::uint64_t sector) const;                      // under mutex_
    bool anyGivenUp(std::uint64_t first, std::uint64_t last) const; // under mutex_

    const BlockSource& source_;
    const ReadPolicy policy_;
    // A drive takes one read at a time, the one that follows the last first,
    // else the lowest: it serves one command at a time, and the kernel's
    // read-ahead sends several requests at once, which taken in any order
    // would make it jump to and fro at a jump's cost each. An image file is
    // read by as many reads at once as come.
    std::mutex turnMutex_;
    std::condition_variable turn_;
    std::multiset<std::uint64_t> waiting_;
    bool reading_ = false;
    std::uint64_t head_ = 0; // the sector after the last one read
    // A drive streams: once a read follows the one before it, the next
    // sectors up to the end of the file's extent (or, after a batch of small
    // files, on through the next folders' files) are read on ahead in chunks,
    // mostAhead at most before the copy takes them, so that the drive is
    // never idle between the kernel's requests (each of which would otherwise
    // cost the drive a turn of waiting for the next). A read that is neither
    // the stream's next nor held by it stops it. The chunks the copy has
    // passed are kept until the stream needs them again: the kernel now and
    // then lets pages go before the copy has them and asks for them again,
    // up to twice its read-ahead (8 MiB) behind the stream, which would
    // otherwise send the drive back and forth. 16 MiB in all.
    static constexpr int mostAhead = 4;
    // Chunks of 512 KiB, the size of the kernel's requests for a large file.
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
    std::uint64_t streamNext_ = 0;       // the first sector the stream reads next
    std::uint64_t streamLimit_ = 0;      // the stream reads up to here
    std::uint64_t takenUpTo_ = 0;        // the copy has taken the stream's sectors up to here
    std::uint64_t wantedUpTo_ = 0;       // a request waits for the stream up to here
    std::uint64_t generation_ = 0;       // a new stream's chunks are told apart from the last one's
    std::uint64_t lastEnd_ = UINT64_MAX; // the sector after the last read asked for
    bool stopping_ = false;
    std::thread streamer_;
    mutable std::mutex mutex_; // the record, the time spent and the counters
    std::mutex rescueMutex_;   // one rescue at a time: two would read the same bad area twice
    std::map<std::uint64_t, std::uint64_t> bad_; // first sector -> count, merged
    std::chrono::steady_clock::duration retrySpent_{};
    std::chrono::steady_clock::duration rescueSpent_{};
    std::uint64_t reads_ = 0;
};

} // namespace velmora::discreader
