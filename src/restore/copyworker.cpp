#include "restore/copyworker.h"

#include "restore/copyahead.h"

#include "platform/destination.h"
#include "platform/discdamage.h"
#include "platform/displaytext.h"
#include "platform/filecopy.h"
#include "platform/sha256.h"
#include "report/reportlist.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <optional>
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

// Errors of a read that say the disc left its drive, or the drive went.
bool sourceGone(int err) {
    return err == ENOMEDIUM || err == ENODEV || err == ENXIO;
}

bool endsWithDigit(const std::string& name) {
    return !name.empty() && name.back() >= '0' && name.back() <= '9';
}

// What becomes of an entry of the disc once its attempt at the destination
// has ended with error (0, or an errno value).
enum class Fate {
    Restored,  // in place; a folder is walked into (and told of there if it cannot be)
    Rename,    // its name is taken by an entry that is no folder: it goes under a free name
    Kept,      // its name is taken, and the operator keeps what is there
    Failed,    // named in the report with the reason
    Cancelled, // the operator cancelled: nothing is said of it
};

// nameIsFolder: a folder stands under the name; renamed: the attempt was
// under a free name already.
Fate fateOf(EntryKind kind, int error, int policy, bool nameIsFolder, bool renamed) {
    const bool taken = error == EEXIST && !nameIsFolder;
    if (kind == EntryKind::Folder)
        return taken && policy == RenameNew && !renamed ? Fate::Rename : Fate::Restored;
    if (error == 0)
        return Fate::Restored;
    if (error == ECANCELED)
        return Fate::Cancelled;
    if (taken && policy == RenameNew && !renamed)
        return Fate::Rename;
    if (taken && policy == KeepExisting)
        return Fate::Kept;
    return Fate::Failed;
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
    // The walk ends: Cancel, or the disc or its drive gone (nothing more can be read).
    bool stopped() const { return cancelled() || totals_.sourceGone != 0; }

    // Opens the disc's root; false (with the failure reported) when it cannot be read.
    bool openRoot(FileHandle& root) {
        root.reset(::open(job_.sourceRoot.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!root)
            failed(job_.sourceRoot, errno);
        // What the reader has to say of the disc as a whole (a side of it that
        // could not be read) comes first.
        for (const std::string& note : platform::discNotes(job_.sourceRoot))
            job_.report->append(QStringLiteral("Note: ") + QString::fromStdString(note));
        return static_cast<bool>(root);
    }
    void countFolder(int folder, bool isRoot);
    // Restores the disc folder at relative into the destination folder at
    // destRelative (the same path, unless a folder on the way was restored
    // under another name).
    void copyFolder(int source, const fs::path& relative, const fs::path& destRelative);
    // Steps the progress over a disc folder that is not restored; the entries
    // below it that are not folders.
    std::int64_t passOver(int source);
    // After the copy: the flush, the read-back of every restored file, the manifest.
    void finish();

private:
    static platform::CopyProgressResult copyProgress(std::int64_t total, std::int64_t transferred,
                                                     platform::CopyReason reason, void* context);
    void openDestination(DestFolder& folder);
    // Copies one entry into the destination folder (which may not be usable).
    // Restores one entry into folder; the name it stands under there (another
    // than its own after a collision's rename), which a folder's walk goes on in.
    // runs: where the bytes of the source folder's files lie in a disc image.
    // shownFolder: where sourceFolder lies on the disc, as the window shows it,
    // ending in "/".
    std::string copyEntry(int source, const fs::path& sourceFolder, const QString& shownFolder,
                          const Entry& entry, DestFolder& folder,
                          const platform::ServedImage::FolderRuns& runs);
    unsigned copyFlags() const;
    // The folder's files are copied ahead where that is safe: from a folder,
    // or from a disc image whose runs the reader tells (never through a
    // drive's reader, whose rescue of a damaged area is the walk's to wait on).
    bool mayCopyAhead() const {
        return !job_.indexMode && !job_.manifest && !job_.verify && !job_.oneAtATime &&
               (image_ ? image_->usable() : !servedByReader_);
    }
    // Drops what was copied ahead (of the entry, and of every folder being
    // walked); true when any folder's copying ahead held copies.
    bool dropCopiesAhead();
    // image: where a file's bytes lie in the disc image, when they do.
    int attempt(int source, const Entry& entry, int folder, const std::string& name,
                const platform::ImageSource* image);
    // Makes name in folder one more name of the file restored first of the
    // disc file being restored: 0, EEXIST (the name is taken), or -1 when it
    // is to be copied instead (no first name yet, or the link was refused).
    int linkToFirstName(int folder, const std::string& name);
    // Where an entry of the source lies on the disc: "/" for the root.
    fs::path onDisc(const fs::path& source) const {
        const fs::path relative = source.lexically_relative(job_.sourceRoot);
        return relative == "." ? fs::path("/") : fs::path("/") / relative;
    }
    // An entry of the source as the report names it.
    QString shown(const fs::path& source) const {
        if (job_.sourceName.isEmpty())
            return platform::displayPath(source);
        return job_.sourceName + platform::displayPath(onDisc(source));
    }
    // An entry that could not be restored, in a report line; entries: how
    // many it counts as (a folder that could not be made: what it holds).
    void failed(const fs::path& source, int error, std::int64_t entries = 1) {
        if (sourceGone(error)) {
            // Told once: no file after it is tried, none is salvaged with zeros.
            if (totals_.sourceGone != 0)
                return;
            totals_.sourceGone = error;
            job_.report->append(
                error == ENOMEDIUM ? QStringLiteral("Error: Disc removed from the drive while it was read")
                                   : QStringLiteral("Error: Drive gone while the disc was read (unplugged or "
                                                    "switched off)"));
        }
        totals_.failedFiles += entries;
        if (destinationUnusable(error) && totals_.destinationError == 0)
            totals_.destinationError = error;
        // A file of a damaged disc: the reader says how much of it was lost.
        const std::string damage = error == EIO ? platform::damageOf(source) : std::string();
        CopyTotals::Failure failure{
            shown(source), QString::fromStdString(damage.empty() ? platform::failureText(error) : damage)};
        job_.report->append(QStringLiteral("Copy Error: ") + failure.path + QStringLiteral(" (") +
                            failure.reason + u')');
        totals_.failures.push_back(std::move(failure));
    }

    void verify();
    void writeManifest();
    // Salvage: the files the reader handed out with zeros, in the report and the damage map.
    void reportDamage();

    // A file restored whole, with its checksum as copied.
    struct Restored {
        fs::path folder; // below the disc's folder
        std::string name;
        fs::path source;
        std::string sha256;
    };
    // A link restored, for the manifest's comment lines.
    struct RestoredLink {
        fs::path path; // below the disc's folder
        std::string target;
    };

    // Disc files with several names (hard links): the first name each was
    // restored under (below the disc's folder), its checksum and its inode.
    struct FirstName {
        fs::path path;
        std::string sha256;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::map<std::pair<dev_t, ino_t>, FirstName> firstNames_;
    // Of the file being restored: its inode on the disc when it has other
    // names there, the first name it was linked to, and why a link was refused.
    std::optional<std::pair<dev_t, ino_t>> shared_;
    std::optional<FirstName> linkedAs_;
    int linkFailed_ = 0;

    const CopyJob& job_;
    CopyTotals& totals_;
    std::vector<Restored> restored_;
    std::vector<RestoredLink> links_;
    int percent_ = 0;            // what the percentage bar shows
    std::int64_t bytesDone_ = 0; // bytes of the files copied whole
    DestFolder indexFolder_;     // index mode: the folder the last entry went to
    // Of the file being copied, with manifests: hashed beside the copy, not after it.
    std::unique_ptr<platform::BackgroundSha256> digestStore_ =
        job_.manifest ? std::make_unique<platform::BackgroundSha256>() : nullptr;
    // A disc image is read once: the copy lets its cache go behind it.
    const bool fromImage_ = platform::servedFromImage(job_.sourceRoot);

    // Of a disc image, the bytes of files stored as they are come straight
    // from the image (not one step at a time, for the tests to compare).
    std::unique_ptr<platform::ServedImage> image_ =
        fromImage_ && !job_.oneAtATime ? std::make_unique<platform::ServedImage>(job_.sourceRoot) : nullptr;
    const bool servedByReader_ = platform::servedByReader(job_.sourceRoot);
    // The copying ahead of each folder being walked (null where there is
    // none), the innermost last, and the copy of the entry being restored that
    // the innermost made.
    std::vector<CopyAhead*> copiesAhead_;
    std::unique_ptr<platform::PreparedCopy> copiedAhead_;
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
    // A folder that cannot be opened leaves none: never the one opened before.
    folder.fd.reset();
    folder.error = job_.destination->openFolder(folder.relative, folder.fd);
    if (folder.error == ENOENT && totals_.destinationError == 0)
        totals_.destinationError = ENOENT; // the operator's folder is gone
}

std::int64_t Walker::passOver(int source) {
    std::vector<Entry> entries;
    (void)listFolder(source, true, false, entries);
    std::int64_t files = 0;
    for (const Entry& entry : entries) {
        job_.progress->stepFiles();
        if (entry.kind == EntryKind::Folder) {
            const FileHandle child(::openat(source, entry.name.c_str(), folderFlags));
            if (child)
                files += passOver(child.get());
        } else if (entry.kind != EntryKind::Dot) {
            ++files;
        }
    }
    return files;
}

void Walker::copyFolder(int source, const fs::path& relative, const fs::path& destRelative) {
    const fs::path sourceFolder = job_.sourceRoot / relative;
    // In index mode a disc folder is created only when an entry goes there.
    DestFolder mirrored{destRelative, FileHandle(), 0};
    bool mirroredTried = false;
    if (!job_.indexMode) {
        openDestination(mirrored);
        mirroredTried = true;
        if (!mirrored.fd && !relative.empty()) {
            // The folder cannot be made (something not a folder stands in its
            // place): one line names it, and what it holds counts as failed.
            const std::int64_t inside = passOver(source);
            failed(sourceFolder, mirrored.error, std::max<std::int64_t>(1, inside));
            return;
        }
    }

    std::vector<Entry> entries;
    if (const int err = listFolder(source, !relative.empty(), false, entries))
        failed(sourceFolder, err); // what could not be listed is not restored
    // Where the bytes of the folder's files lie in a disc image.
    const platform::ServedImage::FolderRuns runs =
        image_ ? image_->runsOf(source) : platform::ServedImage::FolderRuns();
    // The folder's files, copied ahead of the walk where there are enough to gain by it.
    std::optional<CopyAhead> ahead;
    if (mirrored.fd && mayCopyAhead()) {
        std::vector<std::string> files;
        for (const Entry& entry : entries) {
            if (entry.kind == EntryKind::File)
                files.push_back(entry.name);
        }
        if (files.size() >= 8)
            ahead.emplace(source, mirrored.fd.get(), std::move(files), copyFlags(), image_ ? &runs : nullptr,
                          job_.cancelFlag);
    }
    // The walk into a folder below has copying ahead of its own; this one's
    // goes on meanwhile, within its window.
    const struct Active {
        std::vector<CopyAhead*>& all;
        explicit Active(std::vector<CopyAhead*>& list, CopyAhead* ahead) : all(list) { all.push_back(ahead); }
        ~Active() { all.pop_back(); }
    } active(copiesAhead_, ahead ? &*ahead : nullptr);
    std::size_t fileIndex = 0; // of the folder's files, the next the walk comes to
    // The window shows where each file lies on the disc (not where the disc is
    // served); the folder's part of it is made once.
    QString shownFolder = platform::displayPath(onDisc(sourceFolder));
    if (!shownFolder.endsWith(u'/'))
        shownFolder += u'/';
    for (const Entry& entry : entries) {
        // The name the entry stands under at the destination.
        std::string restoredAs = entry.name;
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
                    copyEntry(source, sourceFolder, shownFolder, entry, indexFolder_, runs);
                } else if (entry.kind != EntryKind::Folder) {
                    // Its own folder cannot be had (a link or a file stands on
                    // the way there): it is not put anywhere else.
                    failed(sourceFolder / entry.name, indexFolder_.error);
                    job_.progress->stepFiles();
                } else {
                    job_.progress->stepFiles();
                }
                done = true;
            }
            if (!done) {
                // The disc's own folder (made here the first time in index mode).
                if (!mirroredTried) {
                    openDestination(mirrored);
                    mirroredTried = true;
                }
                if (entry.kind == EntryKind::File && ahead)
                    copiedAhead_ = ahead->take(fileIndex++);
                restoredAs = copyEntry(source, sourceFolder, shownFolder, entry, mirrored, runs);
                copiedAhead_.reset(); // placed, or not wanted after all
            }
        }
        if (stopped())
            return;
        if (entry.kind == EntryKind::Folder) {
            const FileHandle child(::openat(source, entry.name.c_str(), folderFlags));
            if (child)
                copyFolder(child.get(), relative / entry.name, destRelative / restoredAs);
            else
                failed(sourceFolder / entry.name, errno);
        }
        if (stopped())
            return;
    }
}

unsigned Walker::copyFlags() const {
    // Plain permissions come with the copy itself; fail-if-exists tells a
    // collision; large files start on their way to the disk while copied (the
    // disc is flushed at its end).
    return platform::CopyArchiveOnly | platform::CopyWriteBehind |
           (fromImage_ ? platform::CopyDropSourceCache : platform::CopyNone) |
           (job_.policy == Overwrite ? platform::CopyNone : platform::CopyFailIfExists);
}

int Walker::attempt(int source, const Entry& entry, int folder, const std::string& name,
                    const platform::ImageSource* image) {
    const int policy = job_.policy;
    const unsigned flags = copyFlags();
    switch (entry.kind) {
    case EntryKind::File:
        if (const int linked = linkToFirstName(folder, name); linked >= 0)
            return linked;
        // Copied ahead into this folder: it only needs its name.
        if (copiedAhead_)
            return platform::placeCopyAt(*copiedAhead_, name, &Walker::copyProgress, this, job_.cancelFlag,
                                         flags);
        // Whatever an attempt before this one gave the digest is dropped.
        if (digestStore_)
            (void)digestStore_->hex();
        return platform::copyFileAt(source, entry.name, folder, name, &Walker::copyProgress, this,
                                    job_.cancelFlag, flags, digestStore_.get(), image);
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

int Walker::linkToFirstName(int folder, const std::string& name) {
    if (!shared_)
        return -1;
    const auto first = firstNames_.find(*shared_);
    if (first == firstNames_.end())
        return -1;
    DestFolder origin{first->second.path.parent_path(), FileHandle(), 0};
    openDestination(origin);
    const std::string firstName = first->second.path.filename().string();
    // Only the very file restored first: a name replaced since is not linked to.
    struct stat now {};
    int error = origin.error != 0 ? origin.error : ENOENT;
    if (origin.fd && ::fstatat(origin.fd.get(), firstName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        now.st_dev == first->second.device && now.st_ino == first->second.inode)
        error = ::linkat(origin.fd.get(), firstName.c_str(), folder, name.c_str(), 0) == 0 ? 0 : errno;
    if (error == 0) {
        linkedAs_ = first->second;
        return 0;
    }
    if (error == EEXIST && job_.policy != Overwrite)
        return EEXIST;
    // Replacing a name, or a destination without hard links: a copy of its own.
    if (error != EEXIST)
        linkFailed_ = error;
    shared_.reset();
    return -1;
}

std::string Walker::copyEntry(int source, const fs::path& sourceFolder, const QString& shownFolder,
                              const Entry& entry, DestFolder& folder,
                              const platform::ServedImage::FolderRuns& runs) {
    if (!folder.fd) {
        // No safe folder to write into: nothing is attempted there.
        if (entry.kind != EntryKind::Folder)
            failed(sourceFolder / entry.name, folder.error);
        job_.progress->stepFiles();
        return entry.name;
    }
    // The window shows where the file lies on the disc, not where the disc is served.
    if (entry.kind == EntryKind::File)
        job_.progress->fileStarted(shownFolder + platform::displayBytes(entry.name));
    std::string name = entry.name;
    // A file with other names on the disc (hard links) becomes one more name
    // of the file restored first, where the destination allows.
    shared_.reset();
    linkedAs_.reset();
    // A file copied ahead was looked at then (it has no other names).
    struct stat onDiscInfo {};
    bool stated = false;
    if (copiedAhead_) {
        onDiscInfo = copiedAhead_->info;
        stated = true;
    } else if (entry.kind == EntryKind::File) {
        stated = ::fstatat(source, entry.name.c_str(), &onDiscInfo, AT_SYMLINK_NOFOLLOW) == 0;
    }
    if (stated && onDiscInfo.st_nlink > 1)
        shared_ = std::make_pair(onDiscInfo.st_dev, onDiscInfo.st_ino);
    // Its bytes from the disc image, where the reader says they lie whole.
    const std::optional<platform::ImageSource> fromImage =
        stated ? imageSourceOf(runs, onDiscInfo) : std::nullopt;
    const platform::ImageSource* image = fromImage ? &*fromImage : nullptr;
    int error = attempt(source, entry, folder.fd.get(), name, image);
    if (error == ENOENT && removedFolder(folder.fd.get())) {
        // The folder was removed under the run: it is made again, and what
        // was copied ahead into the old one goes.
        dropCopiesAhead();
        openDestination(folder);
        if (folder.fd)
            error = attempt(source, entry, folder.fd.get(), name, image);
    }
    if ((error == ENOSPC || error == EDQUOT) && dropCopiesAhead()) {
        // The files copied ahead took the room: without them it may fit, as
        // it would have one file at a time.
        error = attempt(source, entry, folder.fd.get(), name, image);
    }
    // What becomes of the entry is decided in one place, from what the attempt met.
    const auto fate = [&] {
        return fateOf(entry.kind, error, job_.policy, error == EEXIST && isFolderAt(folder.fd.get(), name),
                      name != entry.name);
    };
    Fate decided = fate();
    if (decided == Fate::Rename) {
        name = platform::freeCopyName(folder.fd.get(), entry.name);
        error = attempt(source, entry, folder.fd.get(), name, image);
        decided = fate();
    }
    if (decided == Fate::Failed)
        failed(sourceFolder / entry.name, error);
    if (entry.kind == EntryKind::Folder) {
        // A folder keeps the disc folder's permissions, as its files do.
        struct stat onDisc {};
        const bool stated = ::fstatat(source, entry.name.c_str(), &onDisc, AT_SYMLINK_NOFOLLOW) == 0;
        platform::setArchiveOnlyAt(folder.fd.get(), name, stated ? onDisc.st_mode : 0);
    } else if (error != 0) {
        platform::setArchiveOnlyAt(folder.fd.get(), name);
    }
    if (error == 0 && entry.kind == EntryKind::File) {
        const std::string sha256 = linkedAs_ ? linkedAs_->sha256 : job_.manifest ? digestStore_->hex() : "";
        if (job_.manifest)
            restored_.push_back({folder.relative, name, sourceFolder / entry.name, sha256});
        struct stat written {};
        if (linkedAs_) {
            // Its bytes are the first name's: counted as copied.
            const std::int64_t size = std::int64_t(onDiscInfo.st_size);
            copyProgress(size, size, platform::CopyReason::ChunkFinished, this);
        } else if (shared_ && ::fstatat(folder.fd.get(), name.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0) {
            firstNames_.emplace(*shared_,
                                FirstName{folder.relative / name, sha256, written.st_dev, written.st_ino});
        }
    }
    if (error == 0 && linkFailed_ != 0) {
        // Restored whole, as a copy of its own: the report says it is no longer one file.
        job_.report->append(QStringLiteral("Hard Link: ") + shown(sourceFolder / entry.name) +
                            QStringLiteral(" (restored as a copy: ") +
                            QString::fromStdString(platform::failureText(linkFailed_)) + u')');
    }
    linkFailed_ = 0;
    if (error == 0 && job_.manifest && entry.kind == EntryKind::Link) {
        std::string target(4096, '\0');
        const ssize_t n = ::readlinkat(folder.fd.get(), name.c_str(), target.data(), target.size());
        target.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        links_.push_back({folder.relative / name, target});
    }
    job_.progress->stepFiles();
    // A part of a split file joins its set only when this run restored it.
    struct stat written {};
    if (error == 0 && entry.kind == EntryKind::File && endsWithDigit(name) && job_.checkSplitPart &&
        ::fstatat(folder.fd.get(), name.c_str(), &written, AT_SYMLINK_NOFOLLOW) == 0) {
        const fs::path destination = job_.destination->path() / folder.relative / name;
        if (job_.checkSplitPart(destination, PartFile{written.st_dev, written.st_ino}) == SplitCheck::Failed)
            ++totals_.failedJoins;
    }
    return name;
}

bool Walker::dropCopiesAhead() {
    copiedAhead_.reset();
    bool held = false;
    for (CopyAhead* ahead : copiesAhead_) {
        if (ahead && ahead->release())
            held = true;
    }
    return held;
}

void Walker::finish() {
    if (job_.salvage)
        reportDamage();
    // An image rewritten or replaced while it was read may have given files of
    // two versions: they stay, but the disc is not counted as restored.
    totals_.sourceChanged = QString::fromStdString(platform::sourceChange(job_.sourceRoot));
    if (!totals_.sourceChanged.isEmpty())
        job_.report->append(QStringLiteral("Error: ") + totals_.sourceChanged);
    // The disc's files reach stable storage before the disc counts as restored.
    totals_.flushError = job_.destination->flush();
    if (job_.verify && totals_.flushError == 0)
        verify();
    if (job_.manifest)
        writeManifest();
}

void Walker::reportDamage() {
    const std::vector<platform::DamagedFile> damaged = platform::damagedFiles(job_.sourceRoot);
    if (damaged.empty())
        return;
    for (const platform::DamagedFile& file : damaged) {
        const fs::path source = job_.sourceRoot / file.path;
        ++totals_.damagedFiles;
        job_.report->append(QStringLiteral("Damaged File: ") + shown(source) + QStringLiteral(" (") +
                            QString::fromStdString(platform::damageOf(source)) + u')');
    }
    if (!job_.damageMap.empty() &&
        !platform::appendDamageMap(job_.damageMap, job_.destination->path().string(), damaged))
        job_.report->append(QStringLiteral("Error: The damage map could not be written: ") +
                            platform::displayPath(job_.damageMap));
}

void Walker::verify() {
    job_.progress->setStatus(QStringLiteral("Verifying the restored files..."));
    totals_.verified = true;
    std::vector<Restored> good;
    DestFolder folder;
    for (Restored& file : restored_) {
        if (cancelled())
            return;
        if (!folder.fd || folder.relative != file.folder) {
            folder.relative = file.folder;
            openDestination(folder);
        }
        const FileHandle in(folder.fd ? ::openat(folder.fd.get(), file.name.c_str(),
                                                 O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)
                                      : -1);
        std::string sha256;
        // Read from the disk, not from the memory that still holds what was written.
        if (!in || platform::sha256OfFile(in.get(), true, sha256) != 0 || sha256 != file.sha256) {
            ++totals_.verifyFailures;
            failed(file.source, platform::VerificationFailed);
            continue;
        }
        good.push_back(std::move(file));
    }
    restored_ = std::move(good);
}

namespace {

// A manifest line as sha256sum writes it: a name holding a backslash, a line
// feed or a carriage return has them escaped and the line begins with a backslash.
std::string manifestLine(const std::string& sha256, const std::string& path) {
    std::string name;
    bool escaped = false;
    for (const char c : path) {
        switch (c) {
        case '\\':
            name += "\\\\";
            escaped = true;
            break;
        case '\n':
            name += "\\n";
            escaped = true;
            break;
        case '\r':
            name += "\\r";
            escaped = true;
            break;
        default:
            name += c;
        }
    }
    return (escaped ? "\\" : "") + sha256 + "  " + name + "\n";
}

} // namespace

void Walker::writeManifest() {
    std::string text;
    for (const Restored& file : restored_)
        text += manifestLine(file.sha256, (file.folder / file.name).lexically_normal().string());
    // Links are no files to check: each is named in a comment line.
    for (const RestoredLink& link : links_) {
        text += "# link " + platform::displayPath(link.path).toStdString() + " -> " +
                platform::displayBytes(link.target).toStdString() + "\n";
    }
    const fs::path folderPath = job_.manifestFolder;
    std::error_code ec;
    fs::create_directories(folderPath, ec);
    const FileHandle folder(::open(folderPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    platform::NewFile file;
    int error = folder ? file.create(folder.get()) : errno;
    for (std::size_t written = 0; error == 0 && written < text.size();) {
        const ssize_t n = ::write(file.fd(), text.data() + written, text.size() - written);
        if (n < 0 && errno != EINTR)
            error = errno;
        else if (n > 0)
            written += static_cast<std::size_t>(n);
    }
    if (error == 0)
        (void)::fchmod(file.fd(), 0644);
    // Named by the disc's end time and folder; a second disc of that name in the same second gets a number.
    const std::string base =
        QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss-")).toStdString() +
        job_.destination->path().filename().string();
    std::string name = base + ".sha256";
    for (int n = 1; error == 0; ++n) {
        if (::fsync(file.fd()) != 0) {
            error = errno;
            break;
        }
        error = file.place(name, false);
        if (error != EEXIST)
            break;
        error = 0;
        name = base + "-" + std::to_string(n) + ".sha256";
    }
    if (error != 0) {
        totals_.manifestError = error;
        return;
    }
    totals_.manifest = platform::displayPath(folderPath / name);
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
        if (walker.openRoot(root)) {
            // The disc reader knows its totals; a folder is walked for them.
            if (const auto known = job_.oneAtATime ? std::nullopt : platform::walkTotals(job_.sourceRoot)) {
                totals_.totalFolders = known->folders;
                totals_.totalFiles = known->entries;
                totals_.totalSize = known->bytes;
            } else {
                walker.countFolder(root.get(), true);
            }
        }
        job_.progress->totalsKnown(totals_.totalFiles, totals_.totalSize);
        if (root && !walker.cancelled())
            walker.copyFolder(root.get(), {}, {});
        if (!walker.cancelled())
            walker.finish();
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
