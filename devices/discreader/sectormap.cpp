/*
 * Keeps one state per sector as a map from run starts to states, read by finding the last key at
 * or before a sector. Every change goes through set, which asks runs for the pieces of the range,
 * rewrites the keys around each piece and merges equal neighbours. Key 0, set by the constructor,
 * is begin and so is never erased.
 */
#include "discreader/sectormap.h"

#include <algorithm>
#include <iterator>

namespace velmora::discreader {

// Touching counts as overlapping: adding [5,8) to {[0,5),[8,10)} steps back to [0,5), whose end
// reaches 5, then absorbs [8,10), leaving [0,10).
void RangeSet::add(std::uint64_t first, std::uint64_t end) {
    if (first >= end)
        return;
    auto it = ranges_.upper_bound(first);
    if (it != ranges_.begin() && std::prev(it)->second >= first)
        --it;
    while (it != ranges_.end() && it->first <= end) {
        first = std::min(first, it->first);
        end = std::max(end, it->second);
        it = ranges_.erase(it);
    }
    ranges_[first] = end;
}

SectorMap::SectorMap(std::uint64_t sectors) : sectors_(sectors) {
    starts_[0] = SectorState::Untried;
}

SectorState SectorMap::at(std::uint64_t sector) const {
    return std::prev(starts_.upper_bound(sector))->second;
}

std::vector<SectorMap::Run> SectorMap::runs(std::uint64_t first, std::uint64_t end) const {
    std::vector<Run> runs;
    end = std::min(end, sectors_);
    if (first >= end)
        return runs;
    // Starts at the run holding first and clips each run to the range: keys 0 Untried and 10 Read
    // on a 20-sector disc give runs(5,15) = [5,10) Untried, [10,15) Read.
    for (auto it = std::prev(starts_.upper_bound(first)); it != starts_.end() && it->first < end; ++it) {
        const auto next = std::next(it);
        const std::uint64_t runEnd = next == starts_.end() ? sectors_ : next->first;
        runs.push_back({std::max(first, it->first), std::min(end, runEnd), it->second});
    }
    return runs;
}

std::uint64_t SectorMap::firstGivenUp(std::uint64_t first, std::uint64_t end) const {
    for (const Run& run : runs(first, end))
        if (run.state == SectorState::GivenUp)
            return run.first;
    return end;
}

std::vector<SectorRange> SectorMap::givenUp() const {
    std::vector<SectorRange> ranges;
    for (const Run& run : runs(0, sectors_))
        if (run.state == SectorState::GivenUp)
            ranges.push_back({run.first, run.end - run.first});
    return ranges;
}

void SectorMap::tried(std::uint64_t first, std::uint64_t count, bool ok) {
    set(first, first + count,
        ok           ? SectorState::Read
        : count == 1 ? SectorState::FailedSector
                     : SectorState::FailedLarge);
}

void SectorMap::giveUp(std::uint64_t first, std::uint64_t count) {
    set(first, first + count, SectorState::GivenUp);
}

void SectorMap::set(std::uint64_t first, std::uint64_t end, SectorState state) {
    // runs returns a copy, so erasing keys inside the loop leaves the pieces valid. For example,
    // set(10,20,Read) on {0 Untried} adds key 20 Untried to keep the tail and sets key 10 to Read,
    // giving {0 Untried, 10 Read, 20 Untried}.
    for (const Run& run : runs(first, end)) {
        if (run.state == SectorState::GivenUp || run.state == state)
            continue;
        // The run's own bounds become keys, then everything between them is one run.
        if (run.end < sectors_)
            starts_.emplace(run.end, at(run.end));
        starts_.erase(starts_.upper_bound(run.first), starts_.lower_bound(run.end));
        starts_[run.first] = state;
        // Neighbours of one state are one run.
        const auto self = starts_.find(run.first);
        if (const auto next = std::next(self); next != starts_.end() && next->second == state)
            starts_.erase(next);
        if (self != starts_.begin() && std::prev(self)->second == state)
            starts_.erase(self);
    }
}

} // namespace velmora::discreader
