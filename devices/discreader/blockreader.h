// Reading a disc that may be damaged. Healthy areas are read in large reads;
// a read that fails is taken apart sector by sector as a data-rescue tool
// does: one try per sector going forward, skipping further ahead after each
// failure, then back to trim the edges of the bad area from both sides, then
// one try of each sector not yet tried alone and a bounded number of further
// tries of each sector still unread while the disc's time for retries lasts.
// One sector map records what every read found; what stays unreadable is
// given up there, filled with zeros and never read again. Reads go around
// the kernel's cache (direct I/O) where the device allows it, so that the
// kernel does not retry a bad area on its own.
#pragma once

#include "discreader/disctree.h"
#include "discreader/drivequeue.h"
#include "discreader/sectormap.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::discreader {

struct ReadPolicy {
    // Further tries of a sector that failed once, as the drive's retry count says.
    int retries = 5;
    // Time the disc may spend on tries of sectors after the edges of its bad
    // areas are found (the first try of a sector not yet read alone, then the
    // further ones), all of its bad areas together.
    std::chrono::milliseconds retryTime{std::chrono::seconds(30)};
    // Time the disc may spend on its bad areas in all (finding their edges
    // and the tries above). Once it is spent, a read of its own that fails
    // gives up the sectors it asked for at once, so that a disc whose second
    // half is unreadable still ends.
    std::chrono::milliseconds rescueTime{std::chrono::seconds(120)};
};

class BlockReader {
public:
    BlockReader(const SectorSource& source, ReadPolicy policy);
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // Reads size bytes at a byte offset of the disc. Sectors that cannot be
    // read are zeros in out and are passed to unreadable (as byte offset and
    // length within the disc, clipped to the request). interrupted is asked
    // while the read waits or takes a failure apart; when it says yes the
    // read ends with -EINTR. Returns size, or -errno for a request past the
    // disc's end, an interruption, or the disc or the drive gone (-ENOMEDIUM,
    // -ENODEV, -ENXIO: then nothing is given up or filled with zeros). A drive may read on ahead of a request
    // that follows the one before, up to the byte offset aheadUntil (the end
    // of what the copy reads there).
    ssize_t read(std::uint64_t offset, std::size_t size, char* out,
                 const std::function<void(std::uint64_t offset, std::uint64_t length)>& unreadable,
                 const std::function<bool()>& interrupted = {}, std::uint64_t aheadUntil = 0);
    // One try of the whole request, nothing rescued: false when any of it fails
    // or was given up before (then without reading). A drive may read on
    // ahead as read does.
    bool readOnce(std::uint64_t offset, std::size_t size, char* out, std::uint64_t aheadUntil = 0,
                  const std::function<bool()>& interrupted = {});

    // Every sector given up so far.
    std::vector<SectorRange> damage() const;
    // Reads of the disc made so far (each read of the source counts once).
    std::uint64_t reads() const;

private:
    // One read of count sectors from first into out (2048 bytes each),
    // through the drive's queue for a drive. Never reads a sector given up.
    ReadOutcome readSectors(std::uint64_t first, std::uint64_t count, char* out, bool exact,
                            std::uint64_t aheadUntil, const std::function<bool()>& interrupted);
    // Takes the failed read of [first, end) apart into out: 0, or EINTR when
    // the caller gave up, or the errno of a disc or drive gone.
    int rescue(std::uint64_t first, std::uint64_t end, char* out, const std::function<bool()>& interrupted);
    void tried(std::uint64_t first, std::uint64_t count, bool ok); // under mutex_

    const SectorSource& source_;
    const ReadPolicy policy_;
    mutable std::mutex mutex_; // the map, the time spent and the counters
    SectorMap map_;
    std::chrono::steady_clock::duration retrySpent_{};
    std::chrono::steady_clock::duration rescueSpent_{};
    std::uint64_t reads_ = 0;
    // One rescue at a time: two would read the same bad area twice.
    std::mutex rescueMutex_;
    std::condition_variable rescueEnded_;
    bool rescuing_ = false;
    // Last: its streaming thread reports to the map, and ends first.
    std::unique_ptr<DriveQueue> drive_;
};

} // namespace velmora::discreader
