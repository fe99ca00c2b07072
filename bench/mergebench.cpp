// Measures the join of a split set beside cat on the same parts in the same run:
// three parts of pseudo-random data handed to the split registry as the copy
// worker hands them over (the last one completes the set and joins it), against
// "cat part1 part2 part3 > whole", and against that command followed by
// "sync whole". The join writes its file to the disk before it deletes the parts;
// cat alone leaves its output to be written later, so the second comparison is
// the one of equal work. Prints "name: value" lines; the ratios are the join's
// time divided by the other's (the median of the repetitions each).
//
// The join deletes its parts, so they are written again before every run of
// either side, outside the timed section. Caches cannot be dropped here: before
// each timed run the parts are read once, so both sides read them from memory,
// and the disk is synced, so neither meets the other's write-back.
//
// mergebench [--reps N] [--part-mib N]
// The data lies in a temporary folder under $BENCH_DIR (default /tmp), removed at the end.
#include "report/reportlist.h"
#include "restore/splitfiles.h"
#include "support/benchsupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora::bench;
using velmora::report::ReportList;
using velmora::restore::SplitContext;
using velmora::restore::SplitRegistry;

namespace {

constexpr int partCount = 3;

struct Options {
    long reps = 3;
    long partMiB = 512;
};

Options parse(int argc, char** argv) {
    Options o;
    parseOptions(argc, argv, {{"--reps", &o.reps}, {"--part-mib", &o.partMiB}});
    return o;
}

// Reads a whole file once, so that it lies in the page cache.
void readOnce(const fs::path& file) {
    std::vector<char> buffer(8 << 20);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw std::runtime_error("cannot open " + file.string());
    while (::read(fd, buffer.data(), buffer.size()) > 0) {
    }
    ::close(fd);
}

class Bench {
public:
    Bench(const fs::path& dir, const Options& options) : dir_(dir), partBytes_(options.partMiB << 20) {
        for (int n = 1; n <= partCount; ++n)
            parts_.push_back(dir / ("movie.bin." + std::to_string(partCount) + "." + std::to_string(n)));
    }

    long long totalBytes() const { return partBytes_ * partCount; }

    // The join through the registry: the three parts arrive in order, the third
    // completes the set.
    double merge() {
        const fs::path whole = dir_ / "movie.bin";
        const double ms = timed(whole, [&] {
            ReportList report;
            SplitRegistry registry;
            const SplitContext context{report, 0, {}, nullptr, {}};
            for (const fs::path& part : parts_)
                registry.checkSplitPart(part, context);
            if (report.lines().filter(QStringLiteral("merge failed")).size() != 0)
                throw std::runtime_error("the join failed");
        });
        check(whole);
        for (const fs::path& part : parts_) {
            if (fs::exists(part))
                throw std::runtime_error("the join left " + part.string());
        }
        return ms;
    }

    // cat alone leaves its output in memory for the disk to write later; with
    // flush, "sync whole" then writes it, as the join writes the joined file
    // before it deletes a part.
    double cat(bool flush) {
        const fs::path whole = dir_ / "whole";
        // The paths travel as the shell's arguments, so no character in them needs quoting.
        const std::string command =
            flush ? "cat \"$1\" \"$2\" \"$3\" > \"$4\" && sync \"$4\"" : "cat \"$1\" \"$2\" \"$3\" > \"$4\"";
        const double ms = timed(whole, [&] {
            runOrThrow({"sh", "-c", command, "sh", parts_[0].string(), parts_[1].string(), parts_[2].string(),
                        whole.string()});
        });
        check(whole);
        return ms;
    }

private:
    // Parts written afresh where the join took them, cached and synced; then the work, timed.
    double timed(const fs::path& output, const std::function<void()>& work) {
        fs::remove(dir_ / "movie.bin");
        fs::remove(dir_ / "whole");
        for (int n = 0; n < partCount; ++n) {
            if (!fs::exists(parts_[static_cast<std::size_t>(n)]))
                writeData(parts_[static_cast<std::size_t>(n)], partBytes_, static_cast<unsigned>(n + 1));
        }
        for (const fs::path& part : parts_)
            readOnce(part);
        sync();
        const auto start = std::chrono::steady_clock::now();
        work();
        const auto end = std::chrono::steady_clock::now();
        if (!fs::exists(output))
            throw std::runtime_error("no " + output.string());
        return std::chrono::duration<double, std::milli>(end - start).count();
    }

    void check(const fs::path& whole) const {
        if (static_cast<long long>(fs::file_size(whole)) != totalBytes())
            throw std::runtime_error(whole.string() + " has the wrong size");
    }

    fs::path dir_;
    long long partBytes_;
    std::vector<fs::path> parts_;
};

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int status = 0;
    try {
        const WorkFolder work("velmora-mergebench");
        const fs::path& dir = work.path();
        Bench bench(dir, options);
        std::fprintf(stderr, "parts in %s\n", dir.c_str());
        Samples best[3];
        const std::function<double()> sides[3] = {
            [&] { return bench.merge(); }, [&] { return bench.cat(false); }, [&] { return bench.cat(true); }};
        for (long rep = 0; rep < options.reps; ++rep) {
            // Each repetition starts with another side, so none always meets a busier disk.
            for (int turn = 0; turn < 3; ++turn) {
                const int side = static_cast<int>((rep + turn) % 3);
                best[side].add(sides[side]());
            }
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        std::printf("merge_bytes: %lld\n", bench.totalBytes());
        std::printf("repetitions: %ld\n", options.reps);
        best[0].print("merge_ms", "%.1f");
        best[1].print("cat_ms", "%.1f");
        printRatio("merge_vs_cat", best[0], best[1]);
        best[2].print("cat_sync_ms", "%.1f");
        printRatio("merge_vs_cat_sync", best[0], best[2]);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "mergebench: %s\n", e.what());
        status = 1;
    }
    return status;
}
