// What the benchmarks share: data to copy, commands to time against, and the
// folder they work in.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace velmora::bench {

// One option of a benchmark's command line, "--name value": a number (at
// least 1) or a text.
struct Option {
    const char* name;
    long* number = nullptr;
    std::string* text = nullptr;
};
// Reads the command line into the options; an unknown option, or one without
// its value, ends the program with status 2.
void parseOptions(int argc, char** argv, const std::vector<Option>& options);

// The two sample discs of the disc benchmarks and how many times each side runs.
struct SampleDiscs {
    long reps = 3;
    long largeMiB = 2048;    // the large disc: four files of a quarter each
    long smallFiles = 20000; // the small disc: this many files...
    long smallFolders = 200; // ...spread over this many folders...
    long smallKiB = 16;      // ...of this size each
};
// Reads --reps, --large-mib, --small-files, --small-folders and --small-kib.
SampleDiscs parseSampleDiscs(int argc, char** argv);
// Writes the trees of the large and the small disc (reproducible data).
void writeSampleDiscs(const SampleDiscs& discs, const std::filesystem::path& large,
                      const std::filesystem::path& small);

// A file of size bytes of reproducible pseudo-random data.
void writeData(const std::filesystem::path& file, long long size, unsigned seed);

// prefix + number + suffix, as a file name.
std::string numbered(const char* prefix, long number, const char* suffix = "");

struct CommandResult {
    int status = -1;     // exit status, -1 when it did not exit normally
    long peakRssKiB = 0; // the command's peak resident memory
};

// Runs a command (found on PATH) with extra environment entries ("NAME=value")
// and waits for it; its standard output is dropped.
CommandResult runCommand(const std::vector<std::string>& command,
                         const std::vector<std::string>& environment = {});
// As runCommand, and fails with an exception unless the command exits with 0.
void runOrThrow(const std::vector<std::string>& command, const std::vector<std::string>& environment = {});

// Clears folder out of the way of a run: a folder of few entries is removed,
// one of many is moved aside (into ".spent" beside it) and goes with the work
// folder at the end. ext4 without a journal passes over inodes freed in the
// last minutes when it hands out new ones: a run that follows the removal of
// thousands of files takes several times as long, and whichever side of a
// comparison came next would be charged for the one before.
void clearAway(const std::filesystem::path& folder);

// The seconds one run of work takes, with destination cleared away and the
// disks quiet before it.
double timed(const std::filesystem::path& destination, const std::function<void()>& work);

// The times of one side of a comparison over the repetitions: the median
// counts, and every run is printed beside it.
class Samples {
public:
    void add(double value) { all_.push_back(value); }
    double median() const;
    // "name: MEDIAN" and "name_runs: A B C ..." in the order they ran.
    void print(const char* name, const char* format = "%.4f") const;

private:
    std::vector<double> all_;
};

// "name: RATIO", ours' median over the peer's.
void printRatio(const char* name, const Samples& ours, const Samples& peer);

// The folder of the running benchmark program (the program folder of the build).
std::filesystem::path programFolder();

// A new folder under $BENCH_DIR (default /tmp), removed when the object goes,
// or moved into $BENCH_SPENT when that names a folder (scripts/bench removes
// it after the last benchmark).
class WorkFolder {
public:
    explicit WorkFolder(const char* name);
    ~WorkFolder();
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

} // namespace velmora::bench
