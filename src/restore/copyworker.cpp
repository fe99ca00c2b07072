#include "restore/copyworker.h"

#include "platform/filecopy.h"
#include "report/reportlist.h"

#include <QThread>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace velmora::restore {

namespace fs = std::filesystem;

namespace {

enum class EntryKind { Dot, Folder, File, Link, Other };

struct Entry {
    std::string name;
    EntryKind kind = EntryKind::Other;
    std::int64_t size = 0;
};

EntryKind kindOf(mode_t mode) {
    if (S_ISDIR(mode))
        return EntryKind::Folder;
    if (S_ISREG(mode))
        return EntryKind::File;
    if (S_ISLNK(mode))
        return EntryKind::Link;
    return EntryKind::Other;
}

// The entries of a folder in the order the file system reports them, each
// with its kind (and its size, withSizes) as the entry itself has them (links
// never followed).
// A folder below the disc's root also lists its "." and ".." entries first,
// as the disc enumeration always has. False when the folder cannot be read
// whole; the entries read before the failure are kept.
bool listFolder(const fs::path& folder, bool withDotEntries, bool withSizes, std::vector<Entry>& entries) {
    entries.clear();
    if (withDotEntries) {
        entries.push_back({".", EntryKind::Dot, 0});
        entries.push_back({"..", EntryKind::Dot, 0});
    }
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return false;
    const int fd = ::dirfd(dir);
    bool ok = true;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            ok = errno == 0;
            break;
        }
        const std::string_view name = d->d_name;
        if (name == "." || name == "..")
            continue;
        Entry entry{std::string(name), EntryKind::Other, 0};
        // The kind the folder reports is enough where no size is needed.
        if (!withSizes && d->d_type != DT_UNKNOWN) {
            entry.kind = d->d_type == DT_DIR   ? EntryKind::Folder
                         : d->d_type == DT_REG ? EntryKind::File
                         : d->d_type == DT_LNK ? EntryKind::Link
                                               : EntryKind::Other;
            entries.push_back(std::move(entry));
            continue;
        }
        struct stat info {};
        if (::fstatat(fd, d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = kindOf(info.st_mode);
            // A folder entry counts no bytes of its own.
            entry.size = entry.kind == EntryKind::Folder ? 0 : static_cast<std::int64_t>(info.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return ok;
}

// The extension of a name: from its last "." on, or empty.
std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isFolder(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool entryExists(const fs::path& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0;
}

// Makes sure root/relative is a folder, creating what is missing, one level
// at a time. Every level must be a real folder: a symbolic link on the way
// (a link restored from an earlier disc, say) could lead outside the
// destination, so it makes the folder unusable.
bool ensureFolder(const fs::path& root, const fs::path& relative) {
    fs::path current = root;
    for (const fs::path& segment : relative) {
        current /= segment;
        struct stat info {};
        if (::lstat(current.c_str(), &info) == 0) {
            if (!S_ISDIR(info.st_mode))
                return false;
            continue;
        }
        if (errno != ENOENT)
            return false;
        if (::mkdir(current.c_str(), 0755) != 0 && !(errno == EEXIST && isFolder(current)))
            return false;
    }
    return isFolder(current);
}

// The first name "Copy" + n + "_" + name (n = 1, 2, ...) under which nothing
// exists in the folder.
fs::path freeCopyName(const fs::path& folder, const std::string& name) {
    for (unsigned long n = 1;; ++n) {
        fs::path candidate = folder / ("Copy" + std::to_string(n) + "_" + name);
        if (!entryExists(candidate))
            return candidate;
    }
}

// The line that names an entry that could not be restored.
QString copyErrorLine(const std::filesystem::path& source) {
    return QStringLiteral("Copy Error: ") + QString::fromStdString(source.string());
}

bool endsWithDigit(const fs::path& path) {
    const std::string& text = path.native();
    return !text.empty() && text.back() >= '0' && text.back() <= '9';
}

class Walker {
public:
    Walker(const CopyJob& job, CopyTotals& totals) : job_(job), totals_(totals) {}

    bool cancelled() const { return job_.cancelFlag->load(std::memory_order_relaxed) != 0; }

    void countFolder(const fs::path& relative);
    void copyFolder(const fs::path& relative);

private:
    static platform::CopyProgressResult copyProgress(std::int64_t total, std::int64_t transferred,
                                                     platform::CopyReason reason, void* context);
    // Copies one entry into destPath / relativeFolder, which is ready (a real folder) or not.
    void copyEntry(const fs::path& source, const Entry& entry, const fs::path& relativeFolder,
                   bool folderReady);
    void failed(const fs::path& source) {
        ++totals_.failedFiles;
        job_.report->append(copyErrorLine(source));
    }

    const CopyJob& job_;
    CopyTotals& totals_;
    int percent_ = 0;            // what the percentage bar shows
    std::int64_t bytesDone_ = 0; // bytes of the files copied whole
};

void Walker::countFolder(const fs::path& relative) {
    ++totals_.totalFolders;
    std::vector<Entry> entries;
    listFolder(job_.sourceRoot / relative, !relative.empty(), true, entries);
    for (const Entry& entry : entries) {
        if (cancelled())
            return;
        if (extensionOf(entry.name) != ".mdkb") {
            ++totals_.totalFiles;
            totals_.totalSize += entry.size;
        }
        if (entry.kind == EntryKind::Folder)
            countFolder(relative / entry.name);
    }
}

void Walker::copyFolder(const fs::path& relative) {
    const fs::path sourceFolder = job_.sourceRoot / relative;
    // In index mode a disc folder is created only when an entry goes there.
    bool mirroredReady = !job_.indexMode && ensureFolder(job_.destPath, relative);

    std::vector<Entry> entries;
    if (!listFolder(sourceFolder, !relative.empty(), false, entries))
        failed(sourceFolder); // what could not be listed is not restored
    for (const Entry& entry : entries) {
        const fs::path source = sourceFolder / entry.name;
        if (entry.kind == EntryKind::Dot) {
            // "." and ".." name no entry of the disc: they are counted and stepped only.
            job_.progress->stepFiles();
        } else if (job_.indexMode && entry.name == job_.dbName.toStdString()) {
            // The disc's index database is not restored.
        } else {
            fs::path folder = relative;
            bool ready = false;
            if (job_.indexMode) {
                std::optional<fs::path> listed;
                if (job_.lookupSourcePath)
                    listed = job_.lookupSourcePath(QString::fromStdString(entry.name));
                if (listed && ensureFolder(job_.destPath, *listed)) {
                    folder = *listed;
                    ready = true;
                }
            }
            if (!ready) {
                // The disc's own folder (made here the first time in index mode).
                if (!mirroredReady)
                    mirroredReady = ensureFolder(job_.destPath, relative);
                ready = mirroredReady;
            }
            copyEntry(source, entry, folder, ready);
        }
        if (cancelled())
            return;
        if (entry.kind == EntryKind::Folder)
            copyFolder(relative / entry.name);
        if (cancelled())
            return;
    }
}

void Walker::copyEntry(const fs::path& source, const Entry& entry, const fs::path& relativeFolder,
                       bool folderReady) {
    if (!folderReady) {
        // No safe folder to write into: nothing is attempted there.
        if (entry.kind != EntryKind::Folder)
            failed(source);
        job_.progress->stepFiles();
        return;
    }
    const fs::path folder = job_.destPath / relativeFolder;
    fs::path destination = folder / entry.name;
    const int policy = job_.policy;
    // Plain permissions come with the copy itself; fail-if-exists tells a
    // collision; large files start on their way to the disk while copied (the
    // disc is flushed at its end).
    const unsigned flags = platform::CopyArchiveOnly | platform::CopyWriteBehind |
                           (policy == Overwrite ? platform::CopyNone : platform::CopyFailIfExists);
    int error = 0;
    const auto attempt = [&] {
        switch (entry.kind) {
        case EntryKind::File:
            return platform::copyFileEx(source, destination, &Walker::copyProgress, this, job_.cancelFlag,
                                        flags, &error);
        case EntryKind::Link:
            // A link is restored as the same link, never followed.
            return platform::copyLink(source, destination, flags, &error);
        case EntryKind::Folder:
            // The folder itself is made when the walk enters it; a file of its name
            // is renamed around as a copy would be.
            error = policy == RenameNew && entryExists(destination) && !isFolder(destination) ? EEXIST : 0;
            return error == 0;
        case EntryKind::Dot:
        case EntryKind::Other:
            break;
        }
        // A device, socket or pipe holds no data that could be restored.
        error = EINVAL;
        return false;
    };

    bool copied = attempt();
    if (!copied && error == ENOENT && ensureFolder(job_.destPath, relativeFolder))
        copied = attempt(); // the folder had gone missing: made again
    if (!copied && error == EEXIST && policy == RenameNew && !isFolder(destination)) {
        destination = freeCopyName(folder, entry.name);
        copied = attempt();
    }
    if (!copied) {
        const bool keptOnPurpose = error == EEXIST && policy == KeepExisting && !isFolder(destination);
        if (error != ECANCELED && !keptOnPurpose && entry.kind != EntryKind::Folder)
            failed(source);
    }
    if (!copied || entry.kind == EntryKind::Folder)
        platform::setArchiveOnly(destination);
    job_.progress->stepFiles();
    if (endsWithDigit(destination) && job_.checkSplitPart)
        job_.checkSplitPart(destination);
}

platform::CopyProgressResult Walker::copyProgress(std::int64_t total, std::int64_t transferred,
                                                  platform::CopyReason reason, void* context) {
    auto* walker = static_cast<Walker*>(context);
    if (reason != platform::CopyReason::ChunkFinished)
        return platform::CopyProgressResult::Continue;
    // An empty file is whole as soon as it is opened. Halves go to the even neighbour.
    walker->job_.progress->bytesCopied(walker->bytesDone_ + transferred);
    if (transferred == total)
        walker->bytesDone_ += total;
    const int percent = total > 0 ? static_cast<int>(std::nearbyint(static_cast<double>(transferred) /
                                                                    static_cast<double>(total) * 100.0))
                                  : 100;
    if (percent != walker->percent_) {
        walker->percent_ = percent;
        walker->job_.progress->setPercent(percent);
    }
    return platform::CopyProgressResult::Continue;
}

} // namespace

TfileScan::TfileScan(CopyJob job) : job_(std::move(job)), finishedFuture_(finished_.get_future()) {}

TfileScan::~TfileScan() {
    if (thread_) {
        if (!done())
            job_.cancelFlag->store(1);
        join();
    }
}

void TfileScan::start() {
    thread_.reset(QThread::create([this] { execute(); }));
    thread_->start();
}

void TfileScan::join() {
    if (!thread_)
        return;
    using namespace std::chrono_literals;
    while (finishedFuture_.wait_for(10ms) != std::future_status::ready)
        job_.progress->pump();
    thread_->wait();
    // A close request the worker sent after the window was gone changes nothing now.
    job_.progress->pump();
}

void TfileScan::execute() {
    try {
        Walker walker(job_, totals_);
        walker.countFolder({});
        job_.progress->totalsKnown(totals_.totalFiles, totals_.totalSize);
        if (!walker.cancelled())
            walker.copyFolder({});
        // The window stays a moment on its full bars. After Cancel it is closed already.
        using namespace std::chrono;
        using namespace std::chrono_literals;
        const auto until = steady_clock::now() + milliseconds(job_.closeDelayMs);
        while (!walker.cancelled() && steady_clock::now() < until)
            std::this_thread::sleep_for(std::min<steady_clock::duration>(until - steady_clock::now(), 50ms));
    } catch (const std::exception& error) {
        totals_.error = QString::fromLocal8Bit(error.what());
    } catch (...) {
        totals_.error = QStringLiteral("unexpected error in the copy worker");
    }
    // Done before the window hears of it: the run tells a window the worker
    // closed from one that closed without it.
    done_.store(true, std::memory_order_release);
    job_.progress->finished();
    finished_.set_value();
}

} // namespace velmora::restore
