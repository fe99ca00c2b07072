// Measures whole disc restores beside their peer, cp -a of the same tree
// followed by sync -f on the destination, in the same run: a disc of large
// files and a disc of many small files restored by velmora-restore, the small
// disc once more through the real progress window (restorewindowbench), and
// the peak resident memory of velmora-restore on the large disc. Ratios are
// our time divided by the peer's, the median of the repetitions each.
//
// restorebench [--reps N] [--large-mib N] [--small-files N] [--small-folders N] [--small-kib N]
#include "support/benchsupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velmora::bench;

namespace {

// A bay with drive G holding the large disc and drive H the small one.
void writeBay(const fs::path& dataHome, const fs::path& large, const fs::path& small) {
    fs::create_directories(dataHome / "Velmora");
    std::ofstream bay(dataHome / "Velmora" / "bay.ini");
    bay << "[bay]\nrealDrives = no\n\n"
        << "[drive G]\nname = Large Disc\ndisc = large\n\n"
        << "[drive H]\nname = Small Disc\ndisc = small\n\n"
        << "[disc large]\nlabel = LARGE\nmedium = 7\nsize = 25025314816\nfolder = " << large.string()
        << "\n\n"
        << "[disc small]\nlabel = SMALL\nmedium = 7\nsize = 25025314816\nfolder = " << small.string() << "\n";
}

} // namespace

int main(int argc, char** argv) {
    const SampleDiscs options = parseSampleDiscs(argc, argv);
    try {
        const WorkFolder work("velmora-restorebench");
        const fs::path dir = work.path();
        const fs::path large = dir / "discs" / "large", small = dir / "discs" / "small";
        const fs::path dataHome = dir / "data", out = dir / "out", peer = dir / "out.cp";
        std::fprintf(stderr, "preparing data in %s\n", dir.c_str());
        writeSampleDiscs(options, large, small);
        writeBay(dataHome, large, small);
        const fs::path settings = dir / "settings.ini";
        std::ofstream(settings) << "[korvoForm]\r\npath1.Text=" << out.string()
                                << "\r\ndiscCheck.Checked=False\r\n";

        const std::string program = (programFolder() / "velmora-restore").string();
        const std::string windowProgram = (programFolder() / "restorewindowbench").string();
        const std::string home = "XDG_DATA_HOME=" + dataHome.string();
        const std::string settingsArg = "--settings=" + settings.string();
        // A restore leaves its drive's tray open; the disc goes back in before the next.
        const std::string bayTool = (programFolder() / "velmora-bay").string();
        const std::string bayData = (dataHome / "Velmora").string();
        const auto closeTray = [&](const char* drive) {
            runOrThrow({bayTool, "--data", bayData, "close", drive});
        };
        const auto ours = [&](const char* drive, long* peakKiB, const char* extra = nullptr) {
            closeTray(drive);
            return timed(out, [&] {
                fs::create_directories(out);
                std::vector<std::string> command{program, settingsArg};
                if (extra)
                    command.push_back(extra);
                command.push_back(drive);
                const CommandResult result = runCommand(command, {home});
                if (result.status != 0)
                    throw std::runtime_error("velmora-restore failed with " + std::to_string(result.status));
                if (peakKiB)
                    *peakKiB = std::max(*peakKiB, result.peakRssKiB);
            });
        };
        const auto cp = [&](const fs::path& disc) {
            return timed(peer, [&] {
                runOrThrow(
                    {"sh", "-c", "cp -a \"$0\" \"$1\" && sync -f \"$1\"", disc.string(), peer.string()});
            });
        };
        const auto window = [&] {
            closeTray("H");
            clearAway(out);
            fs::create_directories(out);
            sync();
            const fs::path result = dir / "window.txt";
            runOrThrow({"sh", "-c", "\"$0\" H \"$1\" > \"$2\"", windowProgram, out.string(), result.string()},
                       {home, "QT_QPA_PLATFORM=offscreen"});
            double seconds = 0;
            std::ifstream(result) >> seconds;
            return seconds;
        };

        Samples largeOurs, largeCp, smallOurs, smallCp, smallWindow, largeManifest, largeVerify;
        long peakKiB = 0;
        for (long rep = 0; rep < options.reps; ++rep) {
            // Alternate who goes first, so neither always meets a busier disk.
            const bool oursFirst = rep % 2 == 0;
            for (int turn = 0; turn < 2; ++turn) {
                if ((turn == 0) == oursFirst) {
                    largeOurs.add(ours("G", &peakKiB));
                    largeManifest.add(ours("G", nullptr, "--manifest"));
                    largeVerify.add(ours("G", nullptr, "--verify"));
                    smallOurs.add(ours("H", nullptr));
                    smallWindow.add(window());
                } else {
                    largeCp.add(cp(large));
                    smallCp.add(cp(small));
                }
            }
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        std::printf("repetitions: %ld\n", options.reps);
        std::printf("restore_large_bytes: %lld\n", static_cast<long long>(options.largeMiB) << 20);
        largeOurs.print("restore_large_ours_s");
        largeCp.print("restore_large_cp_s");
        printRatio("restore_large_vs_cp", largeOurs, largeCp);
        std::printf("restore_small_files: %ld\n", options.smallFiles);
        smallOurs.print("restore_small_ours_s");
        smallCp.print("restore_small_cp_s");
        printRatio("restore_small_vs_cp", smallOurs, smallCp);
        smallWindow.print("restore_small_window_s");
        printRatio("restore_small_window_vs_cp", smallWindow, smallCp);
        std::printf("restore_peak_rss_mib: %.1f\n", static_cast<double>(peakKiB) / 1024.0);
        largeManifest.print("restore_large_manifest_s");
        printRatio("restore_large_manifest_vs_plain", largeManifest, largeOurs);
        largeVerify.print("restore_large_verify_s");
        printRatio("restore_large_verify_vs_plain", largeVerify, largeOurs);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "restorebench: %s\n", e.what());
        return 1;
    }
    return 0;
}
