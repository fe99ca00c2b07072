// What is known of each sector of a disc, as a data-rescue tool keeps it:
// every read changes the state of exactly the sectors it tried, and the
// phases that take a failed read apart work from these states. The damage
// of the disc is a view of it.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace velmora::discreader {

// A run of sectors of the disc.
struct SectorRange {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    bool operator==(const SectorRange&) const = default;
};

// A set of positions kept as merged, disjoint ranges [first, end): ranges
// that overlap or touch become one.
class RangeSet {
public:
    void add(std::uint64_t first, std::uint64_t end);
    const std::map<std::uint64_t, std::uint64_t>& ranges() const { return ranges_; } // first -> end
    bool empty() const { return ranges_.empty(); }

private:
    std::map<std::uint64_t, std::uint64_t> ranges_;
};

enum class SectorState : unsigned char {
    Untried,      // not read yet
    Read,         // read whole
    FailedLarge,  // a read of several sectors holding it failed: it may still read alone
    FailedSector, // a read of it alone failed
    GivenUp,      // never read again; its bytes are lost
};

class SectorMap {
public:
    explicit SectorMap(std::uint64_t sectors);

    // The outcome of a read of [first, first+count): Read where it read;
    // where it failed, FailedSector for a read of one sector, else
    // FailedLarge. A sector given up stays given up.
    void tried(std::uint64_t first, std::uint64_t count, bool ok);
    void giveUp(std::uint64_t first, std::uint64_t count);

    SectorState at(std::uint64_t sector) const;
    struct Run {
        std::uint64_t first = 0, end = 0;
        SectorState state = SectorState::Untried;
        bool operator==(const Run&) const = default;
    };
    // The runs of one state that make up [first, end), in order.
    std::vector<Run> runs(std::uint64_t first, std::uint64_t end) const;
    // The first sector of [first, end) that is given up; end when none is.
    std::uint64_t firstGivenUp(std::uint64_t first, std::uint64_t end) const;
    // Every run given up, in order.
    std::vector<SectorRange> givenUp() const;

private:
    // Sets [first, end) to state, leaving what is given up as it is.
    void set(std::uint64_t first, std::uint64_t end, SectorState state);
    // A run starts at each key and lasts until the next one (the last, until
    // the disc's end); neighbours never share a state.
    std::map<std::uint64_t, SectorState> starts_;
    std::uint64_t sectors_;
};

} // namespace velmora::discreader
