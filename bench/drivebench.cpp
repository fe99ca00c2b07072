// Measures velmora-restore --images against a simulated drive: the image behind
// velmora-faultfs, which serves it at a drive's sequential rate and charges a
// jump's time for every read that does not follow the one before (a DVD's
// figures by default), in the same run as the ideal time, the image's bytes
// at that rate:
//
// Where the machine allows it (root, loop devices), each image is read through a
// loop device with direct I/O over the mirror, so that the reader meets a block
// device and reads it as it reads a drive; "drive_device" says which was used.
//
//   disc_rate_fraction_large  ideal time / our time on a disc of large files
//   disc_rate_fraction_small  the same on a disc of many small files
//   bad_area_extra_s          the extra time a 64 KiB bad area in a large file
//                             costs when each read of a bad sector takes
//                             --bad-delay-ms, with --salvage
//   bad_area_given_up_ratio   the bytes the run's damage map gives up on that
//                             disc / the bytes really bad (1.0: none readable lost)
//
// drivebench [--reps N] [--rate BYTES_PER_S] [--seek-ms N] [--bad-delay-ms N]
//            [--large-mib N] [--small-files N] [--small-folders N] [--small-kib N]
#include "support/benchsupport.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <limits>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace velmora::bench;

namespace {

bool mounted(const fs::path& folder) {
    std::ifstream info("/proc/self/mountinfo");
    std::string line;
    std::string needle(" ");
    needle += folder.string();
    needle += ' ';
    while (std::getline(info, line))
        if (line.find(needle) != std::string::npos)
            return true;
    return false;
}

// velmora-faultfs serving folder at mountPoint with these options, while it lives.
class Drive {
public:
    Drive(const fs::path& folder, const fs::path& mountPoint, const std::vector<std::string>& options)
        : mountPoint_(mountPoint) {
        fs::create_directories(mountPoint);
        std::vector<std::string> args{(programFolder() / "velmora-faultfs").string(), folder.string(),
                                      mountPoint.string()};
        args.insert(args.end(), options.begin(), options.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        for (int i = 0; i < 500 && !mounted(mountPoint); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!mounted(mountPoint))
            throw std::runtime_error("the simulated drive did not mount at " + mountPoint.string());
    }
    ~Drive() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }

private:
    fs::path mountPoint_;
    pid_t pid_ = -1;
};

// A read-only loop device with direct I/O over an image, while it lives; the
// image itself where no loop device can be made.
class Loop {
public:
    explicit Loop(const fs::path& image) : path_(image) {
        const std::string command =
            "losetup --find --show --read-only --direct-io=on '" + image.string() + "' 2>/dev/null";
        std::string out;
        if (FILE* p = popen(command.c_str(), "r")) {
            char line[256];
            while (std::fgets(line, sizeof line, p))
                out += line;
            if (pclose(p) == 0 && out.rfind("/dev/", 0) == 0) {
                path_ = out.substr(0, out.find('\n'));
                loop_ = true;
            }
        }
    }
    ~Loop() {
        if (loop_)
            runCommand({"losetup", "-d", path_.string()});
    }
    const fs::path& path() const { return path_; }
    bool loop() const { return loop_; }

private:
    fs::path path_;
    bool loop_ = false;
};

// The bytes the damage maps under folder give up, and the maps are removed
// (each run appends to its own).
std::uint64_t givenUpBytes(const fs::path& folder) {
    std::uint64_t bytes = 0;
    std::vector<fs::path> maps;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename() == "damage-map.txt")
            maps.push_back(entry.path());
    for (const fs::path& map : maps) {
        std::ifstream in(map);
        std::string line;
        while (std::getline(in, line)) {
            unsigned long long position = 0, size = 0;
            if (!line.empty() && line[0] != '#' &&
                std::sscanf(line.c_str(), "%llx %llx", &position, &size) == 2)
                bytes += size;
        }
        fs::remove(map);
    }
    return bytes;
}

} // namespace

int main(int argc, char** argv) {
    SampleDiscs o;
    o.reps = 1;
    o.largeMiB = 512;
    o.smallKiB = 8;
    long rate = 22'000'000, seekMs = 80, badDelayMs = 1000;
    parseOptions(argc, argv,
                 {{"--reps", &o.reps},
                  {"--rate", &rate},
                  {"--seek-ms", &seekMs},
                  {"--bad-delay-ms", &badDelayMs},
                  {"--large-mib", &o.largeMiB},
                  {"--small-files", &o.smallFiles},
                  {"--small-folders", &o.smallFolders},
                  {"--small-kib", &o.smallKiB}});
    try {
        const WorkFolder work("velmora-drivebench");
        const fs::path dir = work.path();
        const fs::path images = dir / "images", out = dir / "out", dataHome = dir / "data";
        std::fprintf(stderr, "preparing data in %s\n", dir.c_str());
        writeSampleDiscs(o, dir / "trees" / "large", dir / "trees" / "small");
        fs::create_directories(images);
        for (const char* name : {"large", "small"})
            runOrThrow({"xorriso", "-as", "mkisofs", "-quiet", "-R", "-J", "-V", name, "-o",
                        (images / (std::string(name) + ".iso")).string(), (dir / "trees" / name).string()});
        fs::remove_all(dir / "trees" / "large");
        clearAway(dir / "trees" / "small");
        fs::create_directories(dataHome);
        const fs::path settings = dir / "settings.ini";
        std::ofstream(settings) << "[korvoForm]\r\npath1.Text=" << out.string()
                                << "\r\ndiscCheck.Checked=False\r\n";

        const std::string program = (programFolder() / "velmora-restore").string();
        const std::string home = "XDG_DATA_HOME=" + dataHome.string();
        const auto restore = [&](const fs::path& image, bool salvage) {
            return timed(out, [&] {
                fs::create_directories(out);
                std::vector<std::string> command{program, "--settings=" + settings.string(), "--images",
                                                 image.string()};
                if (salvage)
                    command.push_back("--salvage");
                const CommandResult r = runCommand(command, {home});
                // A damaged disc ends with status 1: not fully restored, as it should.
                if (r.status != 0 && !(salvage && r.status == 1))
                    throw std::runtime_error("velmora-restore failed with " + std::to_string(r.status));
            });
        };
        const std::vector<std::string> drive{"--rate", std::to_string(rate), "--seek-ms",
                                             std::to_string(seekMs)};
        const double largeIdeal = double(fs::file_size(images / "large.iso")) / double(rate);
        const double smallIdeal = double(fs::file_size(images / "small.iso")) / double(rate);

        // A 64 KiB bad area in the middle of the first large file.
        const std::uint64_t middle = std::uint64_t(fs::file_size(images / "large.iso") / 8) / 2048 * 2048;
        const std::string bad = std::to_string(middle) + "-" + std::to_string(middle + 65536);

        constexpr double none = std::numeric_limits<double>::max();
        double large = none, small = none, damaged = none, givenUpRatio = 0;
        bool loops = true;
        for (long rep = 0; rep < o.reps; ++rep) {
            {
                const Drive dvd(images, dir / "drive", drive);
                const Loop largeDisc(dir / "drive" / "large.iso"), smallDisc(dir / "drive" / "small.iso");
                loops = loops && largeDisc.loop() && smallDisc.loop();
                large = std::min(large, restore(largeDisc.path(), false));
                small = std::min(small, restore(smallDisc.path(), false));
            }
            std::vector<std::string> scratched = drive;
            scratched.insert(scratched.end(), {"--bad", bad, "--bad-delay", std::to_string(badDelayMs)});
            const Drive dvd(images, dir / "drive", scratched);
            const Loop largeDisc(dir / "drive" / "large.iso");
            givenUpBytes(dataHome);
            damaged = std::min(damaged, restore(largeDisc.path(), true));
            givenUpRatio = std::max(givenUpRatio, double(givenUpBytes(dataHome)) / 65536.0);
            std::fprintf(stderr, "repetition %ld done\n", rep + 1);
        }
        std::printf("repetitions: %ld\n", o.reps);
        std::printf("drive_device: %s\n", loops ? "loop device" : "image file");
        std::printf("drive_rate_bytes_per_s: %ld\n", rate);
        std::printf("drive_seek_ms: %ld\n", seekMs);
        std::printf("large_ideal_s: %.3f\n", largeIdeal);
        std::printf("large_ours_s: %.3f\n", large);
        std::printf("disc_rate_fraction_large: %.3f\n", largeIdeal / large);
        std::printf("small_files: %ld\n", o.smallFiles);
        std::printf("small_ideal_s: %.3f\n", smallIdeal);
        std::printf("small_ours_s: %.3f\n", small);
        std::printf("disc_rate_fraction_small: %.3f\n", smallIdeal / small);
        std::printf("bad_area_delay_ms: %ld\n", badDelayMs);
        std::printf("damaged_ours_s: %.3f\n", damaged);
        std::printf("bad_area_extra_s: %.3f\n", damaged - large);
        std::printf("bad_area_given_up_ratio: %.3f\n", givenUpRatio);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "drivebench: %s\n", e.what());
        return 1;
    }
    return 0;
}
