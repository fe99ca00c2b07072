// The copy worker of one disc: on a thread of its own it counts the disc's
// whole tree (folders, entries, bytes), then recreates the tree under the
// disc's destination folder, copying every file under the collision policy,
// resetting what it wrote to plain permissions and reporting each entry to
// the progress surface. It waits one second at the end and closes the
// progress window. A file that cannot be restored is named in the run report
// as it happens.
#pragma once

#include "restore/runoperator.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>

class QThread;

namespace velmora::report {
class ReportList;
}

namespace velmora::restore {

// Collision policies of the main window: what a copy does when a file of its
// name is already at the destination.
enum CollisionPolicy : int { RenameNew = 0, Overwrite = 1, KeepExisting = 2 };

struct CopyJob {
    std::filesystem::path sourceRoot; // the root of the source drive
    std::filesystem::path destPath;   // the destination folder of the disc
    int policy = RenameNew;
    // Index mode: the name of the disc's index database, which is neither
    // copied nor stepped, and the lookup of each entry's folder.
    bool indexMode = false;
    QString dbName;
    // The folder (relative to destPath) an entry of this name belongs in, in
    // index mode; nothing when the index does not list it.
    std::function<std::optional<std::filesystem::path>(const QString& name)> lookupSourcePath;
    // Called with every destination path that ends in a digit, after its copy
    // attempt, whatever the outcome (split-file parts).
    std::function<void(const std::filesystem::path& destination)> checkSplitPart;

    std::atomic<std::int32_t>* cancelFlag = nullptr;
    report::ReportList* report = nullptr;
    CopyProgress* progress = nullptr;
    // The pause before the window closes.
    int closeDelayMs = 1000;
};

struct CopyTotals {
    std::int64_t totalSize = 0;    // bytes of all counted entries
    std::int64_t totalFiles = 0;   // counted entries: files, folder entries, dot entries; not ".mdkb"
    std::int64_t totalFolders = 0; // folders visited, the root included
    std::int64_t failedFiles = 0;  // entries named in a "Copy Error: " line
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
    // Waits for the thread to end. The progress surface is pumped meanwhile,
    // so a worker that waits for the user-interface thread (the entries bar)
    // can finish.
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
