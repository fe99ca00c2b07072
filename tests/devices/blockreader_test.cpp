// The block reader over a scripted disc: a source whose bad sectors and
// whose reads are known exactly, as a drive (one read at a time, a stream
// ahead) and as an image file. No FUSE and no loop device: what is checked
// is the reader's own logic, read by read.
#include "discreader/blockreader.h"
#include "discreader/sectormap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <ostream>
#include <set>
#include <thread>

namespace velmora::discreader {
void PrintTo(const SectorRange& range, std::ostream* out) {
    *out << range.first << "+" << range.count;
}
} // namespace velmora::discreader

namespace velmora::test {
namespace {

using discreader::BlockReader;
using discreader::blockSize;
using discreader::ReadPolicy;
using discreader::SectorMap;
using discreader::SectorRange;
using discreader::SectorState;

// A disc of blocks sectors, each filled with bytes of its own; a read that
// touches a bad sector fails as a whole, as a drive's read command does.
class ScriptedDisc : public discreader::SectorSource {
public:
    ScriptedDisc(std::uint64_t blocks, std::set<std::uint64_t> bad, bool drive)
        : blocks_(blocks), bad_(std::move(bad)), drive_(drive) {}
    std::uint64_t blocks() const override { return blocks_; }
    bool drive() const override { return drive_; }
    int directFd() const override { return -1; }
    int gone() const override { return gone_; }
    // From now on every read fails as the drive does once its tray opened
    // (ENOMEDIUM) or it was unplugged (ENODEV).
    void goneWith(int error) { goneNext_ = error; }
    bool readSectors(std::uint64_t first, std::uint64_t count, char* buffer, bool) const override {
        {
            std::lock_guard lock(mutex_);
            reads_.push_back({first, count});
        }
        if (goneNext_ != 0) {
            gone_ = goneNext_.load();
            return false;
        }
        if (first + count > blocks_ || bad_.lower_bound(first) != bad_.lower_bound(first + count))
            return false;
        for (std::uint64_t s = first; s < first + count; ++s)
            fill(s, buffer + (s - first) * blockSize);
        return true;
    }
    static void fill(std::uint64_t sector, char* out) {
        for (std::uint32_t i = 0; i < blockSize; ++i)
            out[i] = char((sector * 7 + i * 13) % 251 + 1);
    }
    std::vector<SectorRange> reads() const {
        std::lock_guard lock(mutex_);
        return reads_;
    }

private:
    const std::uint64_t blocks_;
    const std::set<std::uint64_t> bad_;
    const bool drive_;
    std::atomic<int> goneNext_{0};
    mutable std::atomic<int> gone_{0};
    mutable std::mutex mutex_;
    mutable std::vector<SectorRange> reads_;
};

std::set<std::uint64_t> sectors(std::uint64_t first, std::uint64_t end) {
    std::set<std::uint64_t> s;
    for (std::uint64_t k = first; k < end; ++k)
        s.insert(k);
    return s;
}

std::vector<SectorRange> rangesOf(const std::set<std::uint64_t>& set) {
    std::vector<SectorRange> ranges;
    for (std::uint64_t s : set) {
        if (!ranges.empty() && ranges.back().first + ranges.back().count == s)
            ++ranges.back().count;
        else
            ranges.push_back({s, 1});
    }
    return ranges;
}

std::string text(const std::vector<SectorRange>& ranges) {
    std::string t;
    for (const SectorRange& r : ranges)
        t += std::to_string(r.first) + "+" + std::to_string(r.count) + " ";
    return t;
}

// A disc and its reader, kept alive by a read that does not return (so that
// a hang fails its test instead of the whole run).
struct Rig {
    Rig(std::uint64_t blocks, const std::set<std::uint64_t>& bad, bool drive, ReadPolicy policy)
        : disc(blocks, bad, drive), reader(disc, policy) {}
    ScriptedDisc disc;
    BlockReader reader;
};

// One request of the copy: sectors [first, first+count) of a file that ends at sector fileEnd.
struct Request {
    std::uint64_t first, count, fileEnd;
};

// Reads a request within a bound: its bytes and the sectors told unreadable;
// false when it did not return in time.
bool readWithin(const std::shared_ptr<Rig>& rig, const Request& r, std::string& got,
                std::set<std::uint64_t>& lost) {
    struct Outcome {
        std::mutex mutex;
        bool done = false;
        std::string bytes;
        std::set<std::uint64_t> told;
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread([rig, r, outcome] {
        std::string bytes(r.count * blockSize, '\0');
        std::set<std::uint64_t> told;
        const ssize_t n = rig->reader.read(
            r.first * blockSize, bytes.size(), bytes.data(),
            [&](std::uint64_t offset, std::uint64_t length) {
                for (std::uint64_t s = offset / blockSize; s < (offset + length) / blockSize; ++s)
                    told.insert(s);
            },
            {}, r.fileEnd * blockSize);
        if (n != ssize_t(bytes.size()))
            bytes = "failed: " + std::to_string(n);
        std::lock_guard lock(outcome->mutex);
        outcome->bytes = std::move(bytes);
        outcome->told = std::move(told);
        outcome->done = true;
    }).detach();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        {
            std::lock_guard lock(outcome->mutex);
            if (outcome->done) {
                got = outcome->bytes;
                lost = outcome->told;
                return true;
            }
        }
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The requests that read a file of the whole disc in requests of size
// sectors, in the order the copy asks for them.
enum class Order { InOrder, ReadAheadOutOfOrder, BehindTheStream, TwicePast };
std::vector<Request> requests(std::uint64_t blocks, std::uint64_t size, Order order) {
    std::vector<Request> in;
    for (std::uint64_t s = 0; s < blocks; s += size)
        in.push_back({s, std::min(size, blocks - s), blocks});
    std::vector<Request> out;
    switch (order) {
    case Order::InOrder:
        return in;
    case Order::ReadAheadOutOfOrder:
        // The kernel's read-ahead now and then sends the later of two requests first.
        for (std::size_t k = 0; k < in.size(); k += 2) {
            if (k + 1 < in.size())
                out.push_back(in[k + 1]);
            out.push_back(in[k]);
        }
        return out;
    case Order::BehindTheStream:
        // A page let go is asked for again three requests later.
        for (std::size_t k = 0; k < in.size(); ++k) {
            out.push_back(in[k]);
            if (k >= 3)
                out.push_back(in[k - 3]);
        }
        return out;
    case Order::TwicePast:
        // The file read again once its damage is known: reads next to and
        // across given-up sectors, and a stream that meets them.
        out = in;
        out.insert(out.end(), in.begin(), in.end());
        return out;
    }
    return out;
}

TEST(BlockReader, GivesUpExactlyTheBadSectorsInBoundedReadsWhateverTheOrder) {
    constexpr std::uint64_t blocks = 4096; // 8 MiB
    struct Layout {
        const char* name;
        std::set<std::uint64_t> bad;
    };
    const std::vector<Layout> layouts = {
        {"one sector", {500}},
        {"an area across a chunk's edge", sectors(1000, 1040)},
        {"a chunk whose only bad sector is its last", {1535}},
        {"two areas in one request", {3000, 3001, 3040}},
        {"the whole second half", sectors(2048, blocks)},
    };
    const std::vector<std::pair<const char*, Order>> orders = {
        {"in order", Order::InOrder},
        {"read-ahead out of order", Order::ReadAheadOutOfOrder},
        {"a read behind the stream", Order::BehindTheStream},
        {"read twice, past given-up sectors", Order::TwicePast},
    };
    ReadPolicy policy;
    policy.retries = 2;
    policy.retryTime = std::chrono::minutes(10);
    policy.rescueTime = std::chrono::minutes(10);
    for (const bool drive : {true, false}) {
        for (const Layout& layout : layouts) {
            for (const auto& [orderName, order] : orders) {
                for (const std::uint64_t size : {64u, 256u}) {
                    SCOPED_TRACE(std::string(drive ? "drive, " : "image, ") + layout.name + ", " + orderName +
                                 ", requests of " + std::to_string(size) + " sectors");
                    auto rig = std::make_shared<Rig>(blocks, layout.bad, drive, policy);
                    const std::vector<Request> asked = requests(blocks, size, order);
                    for (const Request& r : asked) {
                        std::string got;
                        std::set<std::uint64_t> lost;
                        ASSERT_TRUE(readWithin(rig, r, got, lost))
                            << "a read of " << r.first << "+" << r.count << " did not return";
                        ASSERT_EQ(got.size(), r.count * blockSize) << got.substr(0, 40);
                        // Every byte the disc's own, the lost ones zeros and told.
                        std::set<std::uint64_t> badHere;
                        std::string want(got.size(), '\0');
                        for (std::uint64_t s = r.first; s < r.first + r.count; ++s) {
                            if (layout.bad.count(s))
                                badHere.insert(s);
                            else
                                ScriptedDisc::fill(s, want.data() + (s - r.first) * blockSize);
                        }
                        EXPECT_EQ(lost, badHere) << r.first;
                        EXPECT_TRUE(got == want) << "bytes of " << r.first << "+" << r.count;
                    }
                    EXPECT_EQ(rig->reader.damage(), rangesOf(layout.bad))
                        << text(rig->reader.damage()) << "| bad " << text(rangesOf(layout.bad));

                    // Each bad sector is read alone at most once and then
                    // once for each further try, and within at most three
                    // larger reads (the stream's chunk, its request's own
                    // read, one read of the rest of a request past a bad
                    // area); a good sector is read alone only for a request
                    // that holds a bad one.
                    std::map<std::uint64_t, int> alone, within;
                    std::set<std::uint64_t> aloneForNothing;
                    for (const SectorRange& read : rig->disc.reads()) {
                        if (read.count == 1) {
                            ++alone[read.first];
                            const std::uint64_t start = read.first / size * size;
                            if (layout.bad.lower_bound(start) == layout.bad.lower_bound(start + size))
                                aloneForNothing.insert(read.first);
                        } else {
                            for (auto it = layout.bad.lower_bound(read.first);
                                 it != layout.bad.lower_bound(read.first + read.count); ++it)
                                ++within[*it];
                        }
                    }
                    EXPECT_TRUE(aloneForNothing.empty())
                        << "read alone in requests with no bad sector: " << text(rangesOf(aloneForNothing));
                    for (std::uint64_t s : layout.bad) {
                        EXPECT_LE(alone[s], 1 + policy.retries) << "sector " << s;
                        EXPECT_LE(within[s], 3) << "sector " << s;
                    }
                    if (HasFailure())
                        return;
                }
            }
        }
    }
}

// With no time left for finding the edges of bad areas, a read that fails
// gives up what it asked for, and nothing more: a request without a bad
// sector never loses a byte, even where the drive's stream failed on it.
TEST(BlockReader, WithoutTimeForRescueOnlyRequestsHoldingABadSectorLoseBytes) {
    constexpr std::uint64_t blocks = 2048, size = 64;
    const std::set<std::uint64_t> bad = {500, 1300, 1301};
    ReadPolicy policy;
    policy.rescueTime = std::chrono::milliseconds(0);
    for (const bool drive : {true, false}) {
        SCOPED_TRACE(drive ? "drive" : "image");
        auto rig = std::make_shared<Rig>(blocks, bad, drive, policy);
        for (const Request& r : requests(blocks, size, Order::InOrder)) {
            std::string got;
            std::set<std::uint64_t> lost;
            ASSERT_TRUE(readWithin(rig, r, got, lost));
        }
        EXPECT_EQ(rig->reader.damage(), (std::vector<SectorRange>{{448, 64}, {1280, 64}}))
            << text(rig->reader.damage());
    }
}

// A read waiting for the drive's stream returns when the stream ends before
// a sector given up.
TEST(BlockReader, NoReadIsLeftWaitingOnTheStream) {
    ReadPolicy policy;
    auto rig = std::make_shared<Rig>(4096, std::set<std::uint64_t>{1200}, true, policy);
    std::string got;
    std::set<std::uint64_t> lost;
    // Sector 1200 given up; then a file read in order from 1024: the stream
    // starts at 1152 and its next chunk holds 1200.
    ASSERT_TRUE(readWithin(rig, {1200, 1, 4096}, got, lost));
    ASSERT_EQ(lost, std::set<std::uint64_t>{1200});
    for (const Request& r : {Request{1024, 64, 4096}, Request{1088, 64, 4096}, Request{1160, 40, 4096}}) {
        ASSERT_TRUE(readWithin(rig, r, got, lost)) << "a read of " << r.first << "+" << r.count << " waits";
        EXPECT_TRUE(lost.empty());
    }
}

// A disc taken out of the drive (or a drive unplugged) mid-read is no
// damage: the read fails with that errno at once, nothing is taken apart or
// given up, and no later read tries the disc.
TEST(BlockReader, ADiscGoneFromTheDriveEndsItsReadsWithoutDamage) {
    for (const bool drive : {true, false}) {
        for (const int error : {ENOMEDIUM, ENODEV}) {
            SCOPED_TRACE(std::string(drive ? "drive, " : "image, ") + std::strerror(error));
            auto rig = std::make_shared<Rig>(2048, std::set<std::uint64_t>{700}, drive, ReadPolicy{});
            std::string got;
            std::set<std::uint64_t> lost;
            ASSERT_TRUE(readWithin(rig, {0, 64, 2048}, got, lost));
            ASSERT_EQ(got.size(), 64u * blockSize);
            rig->disc.goneWith(error);
            const std::size_t before = rig->disc.reads().size();
            for (const Request& r :
                 {Request{64, 64, 2048}, Request{640, 128, 2048}, Request{1024, 64, 2048}}) {
                ASSERT_TRUE(readWithin(rig, r, got, lost));
                EXPECT_EQ(got, "failed: " + std::to_string(-error)) << r.first;
                EXPECT_TRUE(lost.empty());
            }
            const std::vector<SectorRange> reads = rig->disc.reads();
            EXPECT_TRUE(std::none_of(reads.begin() + std::ptrdiff_t(before), reads.end(),
                                     [](const SectorRange& r) { return r.count == 1; }))
                << "a read taken apart after the disc was gone";
            EXPECT_TRUE(rig->reader.damage().empty()) << text(rig->reader.damage());
        }
    }
}

TEST(SectorMap, EveryReadChangesExactlyTheSectorsItTried) {
    SectorMap map(100);
    map.tried(0, 50, true);
    map.tried(40, 20, false); // a large read over read sectors fails: they are its again
    map.tried(45, 1, false);
    map.giveUp(46, 2);
    map.tried(40, 20, true); // given up stays given up
    using Run = SectorMap::Run;
    EXPECT_EQ(map.runs(0, 100), (std::vector<Run>{{0, 46, SectorState::Read},
                                                  {46, 48, SectorState::GivenUp},
                                                  {48, 60, SectorState::Read},
                                                  {60, 100, SectorState::Untried}}));
    EXPECT_EQ(map.firstGivenUp(10, 100), 46u);
    EXPECT_EQ(map.firstGivenUp(48, 100), 100u);
    EXPECT_EQ(map.givenUp(), (std::vector<SectorRange>{{46, 2}}));
    map.tried(99, 1, false);
    EXPECT_EQ(map.at(99), SectorState::FailedSector);
    EXPECT_EQ(map.runs(95, 200).back(), (Run{99, 100, SectorState::FailedSector}));
}

} // namespace
} // namespace velmora::test
