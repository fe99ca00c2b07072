/*
 * Helpers the disc benchmarks share: option parsing, reproducible sample data, running and timing
 * child commands, and the work folder. A benchmark parses its options with parseSampleDiscs,
 * creates a WorkFolder and writes the sample trees with writeSampleDiscs. Each timed run goes
 * through timed, which clears the destination with clearAway and calls sync before the clock
 * starts. Child commands go through runCommand, whose wait4 also yields their peak resident
 * memory. Samples collect the seconds of each run and print their median beside every run, and
 * printRatio divides two medians.
 */
#include "support/benchsupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::bench {

namespace fs = std::filesystem;

namespace {
// Steps a linear congruential state from seed and keeps bits 16 to 23 of each state as one byte,
// so the same seed always gives the same bytes.
void fill(std::vector<char>& block, unsigned seed) {
    for (char& c : block) {
        seed = seed * 1103515245u + 12345u;
        c = static_cast<char>(seed >> 16);
    }
}
} // namespace

// Arguments are taken in pairs from argv[1], so a value is never read as an option name. Numbers
// go through strtol and are raised to at least 1: "--reps 0", "--reps -4" and "--reps abc" all
// give 1.
void parseOptions(int argc, char** argv, const std::vector<Option>& options) {
    for (int i = 1; i < argc; i += 2) {
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& o) { return std::string(o.name) == argv[i]; });
        if (option == options.end() || i + 1 >= argc) {
            std::fprintf(stderr, "%s %s\n", option == options.end() ? "unknown option" : "no value for",
                         argv[i]);
            std::exit(2);
        }
        if (option->number)
            *option->number = std::max(1L, std::strtol(argv[i + 1], nullptr, 10));
        else
            *option->text = argv[i + 1];
    }
}

void writeData(const fs::path& file, long long size, unsigned seed) {
    // One buffer of at most 8 MiB is filled once and written again and again, so a 512 MiB file is
    // the same 8 MiB block 64 times; a size of 0 writes an empty file.
    std::vector<char> block(static_cast<std::size_t>(std::min<long long>(size, 8LL << 20)));
    fill(block, seed);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (long long left = size; left > 0;) {
        const auto n =
            static_cast<std::streamsize>(std::min<long long>(left, static_cast<long long>(block.size())));
        out.write(block.data(), n);
        left -= n;
    }
    // Write errors are checked once, at the end, because the stream keeps its failure state
    // through the loop.
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

std::string numbered(const char* prefix, long number, const char* suffix) {
    char name[64];
    // snprintf cuts a name longer than 63 characters short rather than writing past the buffer.
    std::snprintf(name, sizeof name, "%s%ld%s", prefix, number, suffix);
    return name;
}

CommandResult runCommand(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment) {
    std::vector<char*> args;
    for (const std::string& arg : command)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = fork();
    // The argument array was built before fork, so the child only redirects output, adds the
    // environment entries and execs. putenv keeps pointers into environment's strings, which live
    // on in the child's copy of memory until execvp replaces it.
    if (pid == 0) {
        // The benchmarks print their own figures; what a command prints goes nowhere.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, STDOUT_FILENO);
        for (const std::string& entry : environment)
            putenv(const_cast<char*>(entry.c_str()));
        execvp(args[0], args.data());
        // A command that cannot be started ends with 127, which the parent reads as that exit
        // status.
        _exit(127);
    }
    CommandResult result;
    int status = 0;
    struct rusage usage {};
    // A failed fork or wait leaves status -1 and peakRssKiB 0, and a command ended by a signal
    // gets status -1; ru_maxrss comes from the waited child, in kilobytes on Linux.
    if (pid > 0 && wait4(pid, &status, 0, &usage) == pid) {
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        result.peakRssKiB = usage.ru_maxrss;
    }
    return result;
}

void runOrThrow(const std::vector<std::string>& command, const std::vector<std::string>& environment) {
    const CommandResult result = runCommand(command, environment);
    if (result.status != 0)
        throw std::runtime_error("command failed (" + std::to_string(result.status) + "): " + command[0]);
}

void clearAway(const fs::path& folder) {
    // Counting stops at 1000 entries, so even a huge tree costs at most a thousand steps to
    // classify; a missing or unreadable folder sets ec, stops the count and goes to remove_all.
    constexpr int many = 1000;
    int entries = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(folder, ec);
         !ec && it != fs::recursive_directory_iterator() && entries < many; it.increment(ec))
        ++entries;
    if (entries < many) {
        fs::remove_all(folder);
        return;
    }
    // Each move takes the first free number, so .spent/0, .spent/1 and so on gather one folder per
    // run beside folder.
    const fs::path spent = folder.parent_path() / ".spent";
    fs::create_directories(spent);
    for (long n = 0;; ++n) {
        const fs::path aside = spent / numbered("", n);
        if (!fs::exists(aside)) {
            fs::rename(folder, aside);
            return;
        }
    }
}

double Samples::median() const {
    if (all_.empty())
        return 0;
    // The median is taken from a sorted copy so that all_ keeps the run order for print. Example:
    // 3, 1, 2 gives 2; four runs 1, 2, 3, 10 give (2 + 3) / 2 = 2.5.
    std::vector<double> sorted = all_;
    std::sort(sorted.begin(), sorted.end());
    const std::size_t mid = sorted.size() / 2;
    return sorted.size() % 2 == 1 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

void Samples::print(const char* name, const char* format) const {
    // format becomes part of the printf format string, so it must hold exactly one conversion for
    // a double.
    const std::string line = std::string(name) + ": " + format + "\n";
    std::printf(line.c_str(), median());
    std::printf("%s_runs:", name);
    const std::string each = std::string(" ") + format;
    for (const double value : all_)
        std::printf(each.c_str(), value);
    std::printf("\n");
}

void printRatio(const char* name, const Samples& ours, const Samples& peer) {
    std::printf("%s: %.3f\n", name, ours.median() / peer.median());
}

double timed(const fs::path& destination, const std::function<void()>& work) {
    clearAway(destination);
    // Pages left dirty by earlier runs are flushed before the clock starts, so their writing is
    // not charged to this run.
    sync();
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double>(end - start).count();
}

fs::path programFolder() {
    // On Linux /proc/self/exe names the running binary, so the programs it runs are found beside
    // it in the build folder, not on PATH.
    return fs::read_symlink("/proc/self/exe").parent_path();
}

WorkFolder::WorkFolder(const char* name) {
    const char* base = std::getenv("BENCH_DIR");
    // mkdtemp replaces the six X in place with a unique suffix, hence the mutable string; an empty
    // BENCH_DIR counts as unset.
    std::string pattern =
        (fs::path(base && *base ? base : "/tmp") / (std::string(name) + "-XXXXXX")).string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a folder for the benchmark's data");
    path_ = pattern;
}

WorkFolder::~WorkFolder() {
    std::error_code ec;
    // Under scripts/bench the data goes aside, into a folder removed after the
    // last benchmark: a removal here would slow the next benchmark's files.
    const char* spent = std::getenv("BENCH_SPENT");
    if (spent && *spent) {
        // The folder keeps the unique name mkdtemp gave it; if the rename fails, for instance
        // across file systems, the folder is removed here instead.
        fs::rename(path_, fs::path(spent) / path_.filename(), ec);
        if (!ec)
            return;
    }
    fs::remove_all(path_, ec);
}

SampleDiscs parseSampleDiscs(int argc, char** argv) {
    SampleDiscs d;
    parseOptions(argc, argv,
                 {{"--reps", &d.reps},
                  {"--large-mib", &d.largeMiB},
                  {"--small-files", &d.smallFiles},
                  {"--small-folders", &d.smallFolders},
                  {"--small-kib", &d.smallKiB}});
    return d;
}

void writeSampleDiscs(const SampleDiscs& discs, const fs::path& large, const fs::path& small) {
    fs::create_directories(large);
    // Four files of largeMiB / 4 each, seeded 1 to 4: 2048 MiB gives four files of 512 MiB.
    for (int i = 0; i < 4; ++i)
        writeData(large / numbered("part", i, ".bin"), (static_cast<long long>(discs.largeMiB) << 20) / 4,
                  static_cast<unsigned>(i + 1));
    // File i goes into folder i % smallFolders, and the first smallFolders files create their
    // folders because each is the first to land there. With 20000 files and 200 folders each
    // folder holds 100 files, each seeded by its own number.
    for (long i = 0; i < discs.smallFiles; ++i) {
        const fs::path folder = small / numbered("folder", i % discs.smallFolders);
        if (i < discs.smallFolders)
            fs::create_directories(folder);
        writeData(folder / numbered("file", i, ".dat"), discs.smallKiB * 1024, static_cast<unsigned>(i));
    }
}

} // namespace velmora::bench
