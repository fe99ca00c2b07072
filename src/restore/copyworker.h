// The copy worker of one disc: on a thread of its own it counts the disc's
// whole tree (folders, entries, bytes), then recreates the tree under the
// disc's destination folder, copying every file under the collision policy,
// resetting what it wrote to plain permissions and reporting each entry to
// the progress surface. It waits one second at the end and closes the
// progress window. A file that cannot be restored is named in the run report
// as it happens, with the reason.
//
// Both trees are walked through open folder handles (the disc's from its root,
// the destination's through the destination writer), so a tree of any depth is
// restored and a link in the destination is never written through.
#pragma once

#include "restore/runoperator.h"
#include "restore/splitfiles.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <vector>

class QThread;

namespace velmora::platform {
class DestinationFolder;
}
namespace velmora::report {
class ReportList;
}

namespace velmora::restore {

// Collision policies of the main window: what a copy does when a file of its
// name is already at the destination.
enum CollisionPolicy : int { RenameNew = 0, Overwrite = 1, KeepExisting = 2 };

struct CopyJob {
    std::filesystem::path sourceRoot; // the root of the source drive
    // How the report names the root: its path when empty; else this name
    // ("E:") before each entry's path on the disc. A disc the reader serves
    // is named so: its folder is private and gone once the disc is.
    QString sourceName;
    platform::DestinationFolder* destination{}; // the disc's folder, claimed
    int policy = RenameNew;
    // Index mode: the name of the disc's index database, which is neither
    // copied nor stepped, and the lookup of each entry's folder.
    bool indexMode = false;
    QString dbName;
    // The folder (relative to destPath) an entry of this name belongs in, in
    // index mode; nothing when the index does not list it.
    std::function<std::optional<std::filesystem::path>(const QString& name)> lookupSourcePath;
    // Called with every file restored whose destination path ends in a digit,
    // and the file restored there (split-file parts).
    std::function<SplitCheck(const std::filesystem::path& destination, const PartFile& file)> checkSplitPart;

    std::atomic<std::int32_t>* cancelFlag = nullptr;
    report::ReportList* report = nullptr;
    CopyProgress* progress = nullptr;
    // The pause before the window closes.
    int closeDelayMs = 1000;
    // Checksums: each restored file's SHA-256 is taken as it is copied and the
    // disc's manifest written into manifestFolder; with verify every restored
    // file is read back from the disk after the flush and compared with it.
    bool manifest = false;
    bool verify = false;
    std::filesystem::path manifestFolder;
    // Damaged discs: with salvage the reader hands out damaged files with
    // zeros for what it could not read; each is then named in a "Damaged
    // File: " line and its lost ranges appended to the damage map.
    bool salvage = false;
    std::filesystem::path damageMap;
    // For tests: the disc is counted by a walk of its own and each file read
    // only when it is copied, as a copy of one step at a time would.
    bool oneAtATime = false;
};

struct CopyTotals {
    std::int64_t totalSize = 0;    // bytes of all counted entries
    std::int64_t totalFiles = 0;   // counted entries: files, folder entries, dot entries; not ".mdkb"
    std::int64_t totalFolders = 0; // folders visited, the root included
    std::int64_t failedFiles = 0;  // entries named in a "Copy Error: " line
    std::int64_t failedJoins = 0;  // split sets whose join failed
    std::int64_t damagedFiles = 0; // files restored with zeros for what could not be read (salvage)
    std::int64_t bytesCopied = 0;  // bytes of the files copied whole
    // Every entry that could not be restored, as its report line names it, and why.
    struct Failure {
        QString path;
        QString reason;
    };
    std::vector<Failure> failures;
    int flushError = 0;              // the destination's flush at the end (an errno value), or 0
    QString manifest;                // the manifest written, or empty
    int manifestError = 0;           // why no manifest could be written, or 0
    QString sourceChanged;           // why the image read may have changed meanwhile, or empty
    bool verified = false;           // the files were read back and compared
    std::int64_t verifyFailures = 0; // of which did not read back as copied
    // The destination cannot take the disc (full, read-only, gone): the first
    // such errno value, or 0.
    int destinationError = 0;
    // The disc left the drive (ENOMEDIUM) or the drive went (ENODEV, ENXIO)
    // while the disc was read: the walk ended there. 0 while it did not.
    int sourceGone = 0;
    // The worker ended on an unexpected error (its text); the disc is not restored.
    QString error;
};

class TfileScan {
public:
    explicit TfileScan(CopyJob job);
    // Joins the thread if the owner did not.
    ~TfileScan();
    TfileScan(const TfileScan&) = delete;
    TfileScan& operator=(const TfileScan&) = delete;

    // Starts the worker's thread.
    void start();
    // True once the worker has reached its end (window closed, totals final).
    bool done() const { return done_.load(std::memory_order_acquire); }
    // Waits for the thread to end. The progress surface is pumped and the
    // thread's events processed meanwhile, so a worker that waits for the
    // user-interface thread (the entries bar) can finish and the windows stay
    // responsive.
    void join();
    // The disc's totals; read after join().
    const CopyTotals& totals() const { return totals_; }

private:
    void execute();

    CopyJob job_;
    CopyTotals totals_;
    std::unique_ptr<QThread> thread_;
    std::promise<void> finished_;
    std::future<void> finishedFuture_;
    std::atomic<bool> done_{false};
};

} // namespace velmora::restore
