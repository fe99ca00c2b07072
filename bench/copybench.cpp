// Measures the file copy of the restore worker beside cp on the same data in the
// same run: one large file, and a tree of many small files copied file by file.
// Prints "name: value" lines; the ratios are our time divided by cp's (the median of the
// repetitions each).
//
// copybench [--reps N] [--large-mib N] [--small-files N] [--small-kib N]
// The data lies in a temporary folder under $BENCH_DIR (default /tmp), removed at the end.
#include "platform/filecopy.h"
#include "support/benchsupport.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace velmora::platform;
using namespace velmora::bench;

namespace {

struct Options {
    long reps = 3;
    long largeMiB = 1024;
    long smallFiles = 20000;
    long smallKiB = 16;
};

Options parse(int argc, char** argv) {
    Options o;
    parseOptions(argc, argv,
                 {{"--reps", &o.reps},
                  {"--large-mib", &o.largeMiB},
                  {"--small-files", &o.smallFiles},
                  {"--small-kib", &o.smallKiB}});
    return o;
}

// 10 folders of 10 subfolders each, the files spread over the 100 subfolders.
void makeTree(const fs::path& root, long files, long kib) {
    for (long i = 0; i < files; ++i) {
        const fs::path folder = root / numbered("d", i % 10) / numbered("e", i / 10 % 10);
        if (i < 100)
            fs::create_directories(folder);
        writeData(folder / numbered("file", i, ".dat"), kib * 1024, static_cast<unsigned>(i));
    }
}

CopyProgressResult progress(std::int64_t total, std::int64_t transferred, CopyReason reason, void* context) {
    // What the restore worker does: a whole-number percentage, kept when it changes.
    if (reason == CopyReason::ChunkFinished && total > 0) {
        int& percent = *static_cast<int*>(context);
        percent = static_cast<int>(transferred * 100 / total);
    }
    return CopyProgressResult::Continue;
}

std::atomic<std::int32_t> cancelFlag{0};

void copyOurs(const fs::path& source, const fs::path& destination) {
    int percent = 0;
    int error = 0;
    if (!copyFileEx(source, destination, progress, &percent, &cancelFlag, CopyFailIfExists, &error))
        throw std::runtime_error("copy of " + source.string() + " failed: " + std::strerror(error));
}

// The restore worker's walk: one folder after another, creating each destination
// folder before its files are copied into it.
void copyTreeOurs(const fs::path& source, const fs::path& destination) {
    fs::create_directory(destination);
    for (const fs::directory_entry& entry : fs::directory_iterator(source)) {
        const fs::path target = destination / entry.path().filename();
        if (entry.is_directory())
            copyTreeOurs(entry.path(), target);
        else
            copyOurs(entry.path(), target);
    }
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int status = 0;
    try {
        const WorkFolder work("velmora-copybench");
        const fs::path& dir = work.path();
        const fs::path large = dir / "large.bin", largeCopy = dir / "large.copy";
        const fs::path tree = dir / "tree", treeCopy = dir / "tree.copy";
        std::fprintf(stderr, "preparing data in %s\n", dir.c_str());
        writeData(large, static_cast<long long>(options.largeMiB) << 20, 1);
        makeTree(tree, options.smallFiles, options.smallKiB);

        Samples largeOurs, largeCp, smallOurs, smallCp;
        for (long rep = 0; rep < options.reps; ++rep) {
            // Alternate who goes first, so neither always meets a busier disk.
            const bool oursFirst = rep % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == oursFirst) {
                    largeOurs.add(timed(largeCopy, [&] { copyOurs(large, largeCopy); }));
                    smallOurs.add(timed(treeCopy, [&] { copyTreeOurs(tree, treeCopy); }));
                } else {
                    largeCp.add(timed(largeCopy, [&] { runOrThrow({"cp", large, largeCopy}); }));
                    smallCp.add(timed(treeCopy, [&] { runOrThrow({"cp", "-r", tree, treeCopy}); }));
                }
            }
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        std::printf("chunk_size_bytes: %lld\n", static_cast<long long>(copyChunkSize));
        std::printf("repetitions: %ld\n", options.reps);
        std::printf("copy_large_bytes: %lld\n", static_cast<long long>(options.largeMiB) << 20);
        largeOurs.print("copy_large_ours_s");
        largeCp.print("copy_large_cp_s");
        printRatio("copy_large_vs_cp", largeOurs, largeCp);
        std::printf("copy_small_files: %ld\n", options.smallFiles);
        smallOurs.print("copy_small_ours_s");
        smallCp.print("copy_small_cp_s");
        printRatio("copy_small_vs_cp", smallOurs, smallCp);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "copybench: %s\n", e.what());
        status = 1;
    }
    return status;
}
