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

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

private:
    struct Freer {
        void operator()(char* p) const { std::free(p); }
    };
    std::unique_ptr<char, Freer> buffer_;
    std::size_t capacity_ = 0;
};

class BlockReader {
public:
    BlockReader(const BlockSource& source, ReadPolicy policy) : source_(source), policy_(policy) {}

    // Reads size bytes at a byte offset of the disc. Sectors that cannot be
    // read are zeros in out and are passed to unreadable (as byte offset and
    // length within the disc, clipped to the request). interrupted is asked
    // between reads; when it says yes the read ends with -EINTR. Returns size,
    // or -errno for a request past the disc's end or an interruption.
    ssize_t read(std::uint64_t offset, std::size_t size, char* out,
                 const std::function<void(std::uint64_t offset, std::uint64_t length)>& unreadable,
                 const std::function<bool()>& interrupted = {});
    // One try of the whole request, nothing rescued: false when any of it fails
    // or was given up before (then without reading).
    bool readOnce(std::uint64_t offset, std::size_t size, char* out);

    // Every sector given up so far.
    std::vector<SectorRange> damage() const;
    // Reads of the disc made so far (each pread counts once).
    std::uint64_t reads() const;

private:
    // One read of count sectors from first into out (2048 bytes each); exact
    // for the reads that take a failed one apart.
    bool readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact = true);
    // Rescues sectors [first, first+count) into out; false when interrupted.
    bool rescue(std::uint64_t first, std::uint64_t count, char* out,
                const std::function<bool()>& interrupted);
    void giveUp(std::uint64_t first, std::uint64_t count);
    bool knownBad(std::uint64_t sector) const; // under mutex_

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
    std::uint64_t head_ = 0;   // the sector after the last one read
    mutable std::mutex mutex_; // the record, the time spent and the counters
    std::mutex rescueMutex_;   // one rescue at a time: two would read the same bad area twice
    std::map<std::uint64_t, std::uint64_t> bad_; // first sector -> count, merged
    std::chrono::steady_clock::duration retrySpent_{};
    std::chrono::steady_clock::duration rescueSpent_{};
    std::uint64_t reads_ = 0;
};

} // namespace velmora::discreader
