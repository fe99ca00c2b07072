// Split-file reassembly: a file too large for one disc arrives as numbered
// parts named base + "." + count + "." + part (movie.avi.3.1, movie.avi.3.2,
// movie.avi.3.3). The copy worker hands every destination path that ends in
// a digit to checkSplitPart; parts are gathered into sets that live as long
// as the program (across discs and runs), and a set is joined into one file
// named base in the folder of its lowest part as soon as it holds all parts.
// Only files the run restored are taken as parts (each is known by its file
// identity, so a file that came in its place is never joined or deleted), and a
// set is joined only when parts 1 to its count are each there exactly once. A
// join writes a new file beside its target that gets its name only once it is
// complete and on the disk, and deletes the parts only after that; a join that
// fails or is cancelled keeps every part and leaves nothing behind, and never
// replaces an existing entry unless the run replaces existing files (and then
// never a folder).
#pragma once

#include <QString>
#include <QStringList>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <sys/types.h>
#include <vector>

namespace velmora::report {
class ReportList;
}

namespace velmora::restore {

// The file a part's name stood for when the run restored it.
struct PartFile {
    dev_t dev = 0;
    ino_t ino = 0;
};

// One open set of parts.
class TsplitObj {
public:
    TsplitObj(const QString& name, const std::filesystem::path& path, const PartFile& file, std::int64_t part,
              std::int32_t count);

    QString objName;                             // the base name
    std::int32_t objCount;                       // the count, from the first part seen
    QStringList nameList;                        // names of the parts seen, sorted by part number
    std::vector<std::filesystem::path> pathList; // their destination paths, in the same order
    std::vector<PartFile> fileList;              // the files restored under them, in the same order
    // objName as the file system spells it: the bytes of the first part's name
    // before its last two extensions (objName shows bytes that are no UTF-8 as
    // replacement characters; the joined file must carry the original bytes).
    std::filesystem::path objFileName;
};

// What a check needs from the disc being copied.
struct SplitContext {
    report::ReportList& report;
    // Collision policy of the run (0 rename, 1 overwrite, 2 keep): decides the
    // joined file's name when a file of the base name is already there.
    int policy = 0;
    // Called on the worker when a join begins (the progress window's status line).
    // It runs while the registry is locked and must not call back into it.
    std::function<void()> mergeStarted;
    // The disc's cancel flag: a join stops between chunks once it is set.
    const std::atomic<std::int32_t>* cancel = nullptr;
    // Called when a join has ended (Joined, Failed or Cancelled) with the joined file's path.
    std::function<void(const std::filesystem::path& target, int result)> joinEnded;
};

// What a check led to.
enum class SplitCheck { None, Joined, Failed, Cancelled };

// The registry of open sets (splitList), searched by base name without regard to case.
class SplitRegistry {
public:
    SplitRegistry();
    ~SplitRegistry();
    SplitRegistry(const SplitRegistry&) = delete;
    SplitRegistry& operator=(const SplitRegistry&) = delete;

    // Takes one file the copying pass restored, as file (taken when it was
    // restored). The first form takes the file at path as it is now.
    SplitCheck checkSplitPart(const std::filesystem::path& path, const PartFile& file,
                              const SplitContext& context);
    SplitCheck checkSplitPart(const std::filesystem::path& path, const SplitContext& context);
    // Opens a new set from its first part; false when the name is no part name
    // or no file is there.
    bool registerSplitSet(const std::filesystem::path& path, const SplitContext& context);
    // Order of two part names or paths: the number after the last "." of a minus that of b.
    static std::int64_t comparePartNumbers(const QString& a, const QString& b);

    // At the end of a run: "Split incomplete : " + base + " (" + parts + "/" + count + ")"
    // for every set still open, in registration order.
    void reportIncomplete(report::ReportList& report) const;
    // The sets still open, as "base (parts/count)".
    QStringList incompleteSets() const;
    std::size_t openSets() const;

private:
    // The public operations take mutex_ once and then work through these.
    bool registerLocked(const std::filesystem::path& path, const PartFile& file, const SplitContext& context);
    SplitCheck mergeFile(std::size_t index, const SplitContext& context);

    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<TsplitObj>> sets_; // in registration order
};

} // namespace velmora::restore
