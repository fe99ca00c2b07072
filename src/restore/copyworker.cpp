#include "restore/copyworker.h"

#include "platform/destination.h"
#include "platform/displaytext.h"
#include "platform/filecopy.h"
#include "report/reportlist.h"

#include <QCoreApplication>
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
using platform::FileHandle;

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

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entries of an open folder in the order the file system reports them,
// each with its kind (and its size, withSizes) as the entry itself has them
// (links never followed). A folder below the disc's root also lists its "."
// and ".." entries first, as the disc enumeration always has. Returns 0, or
// the errno value of a folder that could not be read whole; the entries read
// before the failure are kept.
int listFolder(int folder, bool withDotEntries, bool withSizes, std::vector<Entry>& entries) {
    entries.clear();
    if (withDotEntries) {
        entries.push_back({".", EntryKind::Dot, 0});
        entries.push_back({"..", EntryKind::Dot, 0});
    }
    const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!dir) {
        const int err = errno;
        if (listFd >= 0)
            ::close(listFd);
        return err;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* d = ::readdir(dir);
        if (!d) {
            error = errno;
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
        if (::fstatat(folder, d->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0) {
            entry.kind = kindOf(info.st_mode);
            // A folder entry counts no bytes of its own.
            entry.size = entry.kind == EntryKind::Folder ? 0 : static_cast<std::int64_t>(info.st_size);
        }
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    return error;
}

// The extension of a name: from its last "." on, or empty.
std::string_view extensionOf(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

bool isFolderAt(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(info.st_mode);
}

bool existsAt(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0;
}

// A folder that was removed while open: nothing can be created in it any more.
bool removedFolder(int folder) {
    struct stat info {};
    return ::fstat(folder, &info) == 0 && info.st_nlink == 0;
}

// Errors that say the destination as a whole cannot take the disc.
bool destinationUnusable(int err) {
    return err == ENOSPC || err == EDQUOT || err == EROFS;
}

bool endsWithDigit(const std::string& name) {
    return !name.empty() && name.back() >= '0' && name.back() <= '9';
}

// A destination folder of the walk, open, and where it lies below the disc's folder.
struct DestFolder {
    fs::path relative;
    FileHandle fd;
    int error = 0; // why it could not be opened
};

class Walker {
public:
    Walker(const CopyJob& job, CopyTotals& totals) : job_(job), totals_(totals) {}

    bool cancelled() const { return job_.cancelFlag->load(std::memory_order_relaxed) != 0; }

    // Opens the disc's root; false (with the failure reported) when it cannot be read.
    bool openRoot(FileHandle& root) {
        root.reset(::open(job_.sourceRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root)
            failed(job_.sourceRoot, errno);
        return static_cast<bool>(root);
    }
    void countFolder(int folder, bool isRoot);
    void copyFolder(int source, const fs::path& relative);

private:
    static platform::CopyProgressResult copyProgress(std::int64_t total, std::int64_t transferred,
                                                     platform::CopyReason reason, void* context);
    void openDestination(DestFolder& folder);
    // Copies one entry into the destination folder (which may not be usable).
    void copyEntry(int source, const fs::path& sourceFolder, const Entry& entry, DestFolder& folder);
    int attempt(int source, const Entry& entry, int folder, const std::string& name);
    void failed(const fs::path& source, int error) {
        ++totals_.failedFiles;
        if (destinationUnusable(error) && totals_.destinationError == 0)
            totals_.destinationError = error;
        CopyTotals::Failure failure{platform::displayPath(source),
                                    QString::fromStdString(platform::failureText(error))};
        job_.report->append(QStringLiteral("Copy Error: ") + failure.path + QStringLiteral(" (") +
                            failure.reason + u')');
        totals_.failures.push_back(std::move(failure));
    }

    const CopyJob& job_;
    CopyTotals& totals_;
    int percent_ = 0;            // what the percentage bar shows
    std::int64_t bytesDone_ = 0; // bytes of the files copied whole
    DestFolder indexFolder_;     // index mode: the folder the last entry went to
};

void Walker::countFolder(int folder, bool isRoot) {
    ++totals_.totalFolders;
    std::vector<Entry> entries;
    listFolder(folder, !isRoot, true, entries);
    for (const Entry& entry : entries) {
        if (cancelled())
            return;
        if (extensionOf(entry.name) != ".mdkb") {
            ++totals_.totalFiles;
            totals_.totalSize += entry.size;
        }
        if (entry.kind == EntryKind::Folder) {
            const FileHandle child(::openat(folder, entry.name.c_str(), folderFlags));
            if (child)
                countFolder(child.get(), false);
            else
                ++totals_.totalFolders; // counted as visited; the copy reports it
        }
    }
}

void Walker::openDestination(DestFolder& folder) {
    folder.error = job_.destination->openFolder(folder.relative, folder.fd);
    if (folder.error == ENOENT && totals_.destinationError == 0)
        totals_.destinationError = ENOENT; // the operator's folder is gone
}

void Walker::copyFolder(int source, const fs::path& relative) {
    const fs::path sourceFolder = job_.sourceRoot / relative;
    // In index mode a disc folder is created only when an entry goes there.
    DestFolder mirrored{relative, FileHandle(), 0};
    bool mirroredTried = false;
    if (!job_.indexMode) {
        openDestination(mirrored);
        mirroredTried = true;
    }

    std::vector<Entry> entries;
    if (const int err = listFolder(source, !relative.empty(), false, entries))
        failed(sourceFolder, err); // what could not be listed is not restored
    for (const Entry& entry : entries) {
        if (entry.kind == EntryKind::Dot) {
            // "." and ".." name no entry of the disc: they are counted and stepped only.
            job_.progress->stepFiles();
        } else if (job_.indexMode && entry.name == job_.dbName.toStdString()) {
            // The disc's index database is not restored.
        } else {
            std::optional<fs::path> listed;
            if (job_.indexMode && job_.lookupSourcePath)
                listed = job_.lookupSourcePath(QString::fromStdString(entry.name));
            bool done = false;
            if (listed) {
                if (indexFolder_.relative != *listed || !indexFolder_.fd) {
                    indexFolder_.relative = *listed;
                    openDestination(indexFolder_);
                }
                if (indexFolder_.fd) {
                    copyEntry(source, sourceFolder, entry, indexFolder_);
                    done = true;
                }
            }
            if (!done) {
                // The disc's own folder (made here the first time in index mode).
                if (!mirroredTried) {
                    openDestination(mirrored);
                    mirroredTried = true;
                }
                copyEntry(source, sourceFolder, entry, mirrored);
            }
        }
        if (cancelled())
            return;
        if (entry.kind == EntryKind::Folder) {
            const FileHandle child(::openat(source, entry.name.c_str(), folderFlags));
            if (child)
                copyFolder(child.get(), relative / entry.name);
            else
                failed(sourceFolder / entry.name, errno);
        }
        if (cancelled())
            return;
    }
}

int Walker::attempt(int source, const Entry& entry, int folder, const std::string& name) {
    const int policy = job_.policy;
    // Plain permissions come with the copy itself; fail-if-exists tells a
    // collision; large files start on their way to the disk while copied (the
    // disc is flushed at its end).
    const unsigned flags = platform::CopyArchiveOnly | platform::CopyWriteBehind |
                           (policy == Overwrite ? platform::CopyNone : platform::CopyFailIfExists);
    switch (entry.kind) {
    case EntryKind::File:
        return platform::copyFileAt(source, entry.name, folder, name, &Walker::copyProgress, this,
                                    job_.cancelFlag, flags);
    case EntryKind::Link:
        // A link is restored as the same link, never followed.
        return platform::copyLinkAt(source, entry.name, folder, name, flags);
    case EntryKind::Folder:
        // The folder itself is made when the walk enters it; a file of its name
        // is renamed around as a copy would be.
        return policy == RenameNew && existsAt(folder, name) && !isFolderAt(folder, name) ? EEXIST : 0;
    case EntryKind::Dot:
    case EntryKind::Other:
        break;
    }
    // A device, socket or pipe holds no data that could be restored.
    return platform::NotRestorable;
}

void Walker::copyEntry(int source, const fs::path& sourceFolder, const Entry& entry, DestFolder& folder) {
    if (!folder.fd) {
        // No safe folder to write into: nothing is attempted there.
        if (entry.kind != EntryKind::Folder)
            failed(sourceFolder / entry.name, folder.error);
        job_.progress->stepFiles();
        return;
    }
    std::string name = entry.name;
    int error = attempt(source, entry, folder.fd.get(), name);
    if (error == ENOENT && removedFolder(folder.fd.get())) {
        // The folder was removed under the run: it is made again.
        openDestination(folder);
        if (folder.fd)
            error = attempt(source, entry, folder.fd.get(), name);
    }
    const int policy = job_.policy;
    if (error == EEXIST && policy == RenameNew && !isFolderAt(folder.fd.get(), name)) {
        name = platform::freeCopyName(folder.fd.get(), entry.name);
        error = attempt(source, entry, folder.fd.get(), name);
    }
    if (error != 0) {
        const bool keptOnPurpose =
            error == EEXIST && policy == KeepExisting && !isFolderAt(folder.fd.get(), name);
        if (error != ECANCELED && !keptOnPurpose && entry.kind != EntryKind::Folder)
            failed(sourceFolder / entry.name, error);
    }
    if (error != 0 || entry.kind == EntryKind::Folder)
        platform::setArchiveOnlyAt(folder.fd.get(), name);
    job_.progress->stepFiles();
    // A part of a split file joins its set only when this run restored it.
    struct stat written {};
    if (error == 0 && entry.kind == EntryKind::File && endsWithDigit(name) && job_.checkSplitPart &&
        ::fstatat(folder.fd.get(), name.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0) {
        const fs::path destination = job_.destination->path() / folder.relative / name;
        if (job_.checkSplitPart(destination, PartFile{written.st_dev, written.st_ino}) == SplitCheck::Failed)
            ++totals_.failedJoins;
    }
}

platform::CopyProgressResult Walker::copyProgress(std::int64_t total, std::int64_t transferred,
                                                  platform::CopyReason reason, void* context) {
    auto* walker = static_cast<Walker*>(context);
    if (reason != platform::CopyReason::ChunkFinished)
        return platform::CopyProgressResult::Continue;
    // An empty file is whole as soon as it is opened. Halves go to the even neighbour.
    walker->job_.progress->bytesCopied(walker->bytesDone_ + transferred);
    if (transferred == total) {
        walker->bytesDone_ += total;
        walker->totals_.bytesCopied = walker->bytesDone_;
    }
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
    // After Cancel the worker may still finish the entry it is on (a read the
    // disc holds up): the program's windows stay responsive meanwhile, as they
    // do during a pause.
    while (finishedFuture_.wait_for(10ms) != std::future_status::ready) {
        job_.progress->pump();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    thread_->wait();
    // A close request the worker sent after the window was gone changes nothing now.
    job_.progress->pump();
}

void TfileScan::execute() {
    try {
        Walker walker(job_, totals_);
        FileHandle root;
        if (walker.openRoot(root))
            walker.countFolder(root.get(), true);
        job_.progress->totalsKnown(totals_.totalFiles, totals_.totalSize);
        if (root && !walker.cancelled())
            walker.copyFolder(root.get(), {});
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
