// Measures the disc index on the 50,000-row index database: loading fileTable
// and looking up every one of its names, beside mdb-export (mdbtools) writing
// the same table to /dev/null, in the same run. Prints "name: value" lines; the
// ratio is our time divided by mdb-export's, best of the repetitions each.
//
// indexbench [--reps N] [--database FILE]
// FILE defaults to tests/fixtures/index/large.mdkb of the source tree; another
// file must hold the same names (f00000.bin ... f49999.bin).
#include "restore/discindex.h"
#include "support/benchsupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora::bench;
using velmora::restore::DiscIndex;

namespace {

struct Options {
    long reps = 5;
    std::string database = (fs::path(VELMORA_SOURCE_DIR) / "tests/fixtures/index/large.mdkb").string();
};

Options parse(int argc, char** argv) {
    Options o;
    parseOptions(argc, argv, {{"--reps", &o.reps}, {"--database", nullptr, &o.database}});
    return o;
}

double millisecondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    try {
        // The names of large.mdkb: f00000.bin ... f49999.bin.
        constexpr int rows = 50000;
        std::vector<QString> names;
        names.reserve(rows);
        for (int i = 0; i < rows; ++i) {
            char name[16];
            std::snprintf(name, sizeof name, "f%05d.bin", i);
            names.push_back(QString::fromLatin1(name));
        }
        double ours = std::numeric_limits<double>::max(), peer = ours;
        for (long rep = 0; rep < options.reps; ++rep) {
            // Alternate who goes first, so that neither always meets a busier machine.
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == (rep % 2 == 0)) {
                    int found = 0;
                    ours = std::min(ours, millisecondsOf([&] {
                                        DiscIndex index;
                                        QString error;
                                        if (!index.connectIndex(options.database, &error))
                                            throw std::runtime_error(error.toStdString());
                                        for (const QString& name : names)
                                            found += index.lookupSourcePath(name).has_value();
                                    }));
                    if (found != rows)
                        throw std::runtime_error("only " + std::to_string(found) + " names found");
                } else {
                    peer = std::min(peer, millisecondsOf([&] {
                                        runOrThrow({"mdb-export", options.database, "fileTable"});
                                    }));
                }
            }
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        std::printf("repetitions: %ld\n", options.reps);
        std::printf("index_rows: %d\n", rows);
        std::printf("index_lookup_ms: %.2f\n", ours);
        std::printf("mdb_export_ms: %.2f\n", peer);
        std::printf("index_lookup_vs_mdb_export: %.3f\n", ours / peer);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "indexbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
