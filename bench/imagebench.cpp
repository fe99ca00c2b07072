// Measures disc images restored by velmora-restore --images, through the disc
// reader, beside the peers that unpack the same images, in the same run:
//
//   image_large_vs_bsdtar  an ISO 9660 image (Rock Ridge + Joliet) of large files
//                          beside bsdtar -xf followed by sync -f
//   image_small_vs_bsdtar  an image of many small files in many folders, same peer
//   udf_vs_7z              a UDF image of the large files beside 7-Zip (7zz x) + sync -f
//   reader_peak_rss_mib    the peak resident memory of the reader serving the large
//                          image while all of it is read
//
// Ratios are our time divided by the peer's, the median of the repetitions
// each (every run is printed too).
// 7-Zip here opens no UDF image with Extended File Entries ("Unsupported
// feature"), so the UDF image is the UDF 1.02 side of a bridge image made by
// genisoimage -udf, which velmora reads as UDF as it does every bridge disc.
//
// imagebench [--reps N] [--large-mib N] [--small-files N] [--small-folders N] [--small-kib N]
#include "support/benchsupport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <signal.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velmora::bench;

namespace {

// Serves an image with the reader, copies all of it out and ends the reader:
// the reader's peak resident memory in KiB.
long readerPeakKiB(const fs::path& image, const fs::path& mountPoint, const fs::path& out) {
    fs::create_directories(mountPoint);
    int status[2];
    if (pipe(status) != 0)
        throw std::runtime_error("no pipe");
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(status[1], STDOUT_FILENO);
        const std::string program = (programFolder() / "velmora-discreader").string();
        execl(program.c_str(), program.c_str(), image.c_str(), mountPoint.c_str(), nullptr);
        _exit(127);
    }
    close(status[1]);
    char line[512] = {};
    const ssize_t n = read(status[0], line, sizeof line - 1);
    close(status[0]);
    if (n <= 0 || std::string(line).rfind("ready", 0) != 0)
        throw std::runtime_error(std::string("the reader did not serve the image: ") + line);
    fs::remove_all(out);
    runOrThrow({"cp", "-a", (mountPoint / ".").string(), out.string()});
    kill(pid, SIGTERM);
    int code = 0;
    struct rusage usage {};
    wait4(pid, &code, 0, &usage);
    fs::remove_all(out);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv) {
    const SampleDiscs o = parseSampleDiscs(argc, argv);
    try {
        const WorkFolder work("velmora-imagebench");
        const fs::path dir = work.path();
        const fs::path large = dir / "trees" / "large", small = dir / "trees" / "small";
        const fs::path out = dir / "out", peer = dir / "out.peer", dataHome = dir / "data";
        std::fprintf(stderr, "preparing data in %s\n", dir.c_str());
        writeSampleDiscs(o, large, small);
        const fs::path largeIso = dir / "large.iso", smallIso = dir / "small.iso", udf = dir / "large.udf";
        runOrThrow({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "LARGE", "-o", largeIso.string(),
                    large.string()});
        runOrThrow({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", "SMALL", "-o", smallIso.string(),
                    small.string()});
        runOrThrow({"genisoimage", "-quiet", "-udf", "-V", "LARGEUDF", "-o", udf.string(), large.string()});
        // The data of the trees is no longer needed; the images hold it.
        fs::remove_all(large);
        clearAway(small);
        fs::create_directories(dataHome);
        const fs::path settings = dir / "settings.ini";
        std::ofstream(settings) << "[korvoForm]\r\npath1.Text=" << out.string()
                                << "\r\ndiscCheck.Checked=False\r\n";

        const std::string program = (programFolder() / "velmora-restore").string();
        const std::string home = "XDG_DATA_HOME=" + dataHome.string();
        const auto ours = [&](const fs::path& image) {
            return timed(out, [&] {
                fs::create_directories(out);
                const CommandResult r = runCommand(
                    {program, "--settings=" + settings.string(), "--images", image.string()}, {home});
                if (r.status != 0)
                    throw std::runtime_error("velmora-restore failed with " + std::to_string(r.status));
            });
        };
        const auto bsdtar = [&](const fs::path& image) {
            return timed(peer, [&] {
                fs::create_directories(peer);
                runOrThrow({"sh", "-c", "bsdtar -xf \"$0\" -C \"$1\" && sync -f \"$1\"", image.string(),
                            peer.string()});
            });
        };
        const auto sevenZip = [&](const fs::path& image) {
            return timed(peer, [&] {
                runOrThrow({"sh", "-c", "7zz x -y -o\"$1\" \"$0\" >/dev/null && sync -f \"$1\"",
                            image.string(), peer.string()});
            });
        };

        Samples largeOurs, largeTar, smallOurs, smallTar, udfOurs, udfSeven;
        for (long rep = 0; rep < o.reps; ++rep) {
            // Alternate who goes first, so neither always meets a busier disk.
            const bool oursFirst = rep % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == oursFirst) {
                    largeOurs.add(ours(largeIso));
                    smallOurs.add(ours(smallIso));
                    udfOurs.add(ours(udf));
                } else {
                    largeTar.add(bsdtar(largeIso));
                    smallTar.add(bsdtar(smallIso));
                    udfSeven.add(sevenZip(udf));
                }
            }
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        const long peakKiB = readerPeakKiB(largeIso, dir / "mnt", out);
        std::printf("repetitions: %ld\n", o.reps);
        std::printf("image_large_bytes: %lld\n", static_cast<long long>(o.largeMiB) << 20);
        largeOurs.print("image_large_ours_s");
        largeTar.print("image_large_bsdtar_s");
        printRatio("image_large_vs_bsdtar", largeOurs, largeTar);
        std::printf("image_small_files: %ld\n", o.smallFiles);
        smallOurs.print("image_small_ours_s");
        smallTar.print("image_small_bsdtar_s");
        printRatio("image_small_vs_bsdtar", smallOurs, smallTar);
        udfOurs.print("udf_ours_s");
        udfSeven.print("udf_7z_s");
        printRatio("udf_vs_7z", udfOurs, udfSeven);
        std::printf("reader_peak_rss_mib: %.1f\n", static_cast<double>(peakKiB) / 1024.0);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "imagebench: %s\n", e.what());
        return 1;
    }
    return 0;
}
