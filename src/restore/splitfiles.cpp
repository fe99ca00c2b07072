#include "restore/splitfiles.h"

#include "restore/partname.h"

#include "platform/destination.h"
#include "platform/displaytext.h"
#include "platform/filehandle.h"
#include "report/reportlist.h"

#include <QStringView>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <limits>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::restore {

namespace fs = std::filesystem;
using platform::FileHandle;

namespace {

// The text without its last two extensions: cut from the last "." on, twice. A
// text without "." stays as it is.
std::string_view withoutTwoExtensions(std::string_view text) {
    for (int i = 0; i < 2; ++i) {
        const std::size_t dot = text.rfind('.');
        if (dot != std::string_view::npos)
            text = text.substr(0, dot);
    }
    return text;
}

QString withoutTwoExtensions(const QString& text) {
    QString result = text;
    for (int i = 0; i < 2; ++i) {
        const qsizetype dot = result.lastIndexOf(u'.');
        if (dot >= 0)
            result.truncate(dot);
    }
    return result;
}

// The number after the last "." (the whole text when there is none); no number
// counts as 0, a number beyond the range as the largest value.
std::int64_t partNumberOf(const QString& text) {
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    std::int64_t value = 0;
    for (const QChar c : QStringView(text).mid(text.lastIndexOf(u'.') + 1)) {
        if (c < u'0' || c > u'9')
            return 0;
        const int digit = c.unicode() - u'0';
        value = value > (largest - digit) / 10 ? largest : value * 10 + digit;
    }
    return value;
}

// Errors of the target's file system: no fault of any part.
bool targetFault(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG || err == EROFS;
}

bool sameFile(const struct stat& a, const PartFile& b) {
    return a.st_dev == b.dev && a.st_ino == b.ino;
}

// Opens a folder of the destination by its path.
FileHandle openFolder(const fs::path& folder) {
    return FileHandle(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

// Where a join puts the joined file: a name in the folder of the first part.
struct Target {
    fs::path folder;
    std::string name;
    bool replace = false; // an existing file of that name is replaced
    int error = 0;        // there is no name the join may write to
    fs::path path() const { return folder / name; }
};

// The joined file is named fileName. When an entry of that name exists, policy 1
// replaces it (a folder never); the other policies take the first free name
// "Copy" + n + "_" + fileName, as the copy worker names a colliding copy.
Target chooseTarget(int folderFd, const fs::path& folder, const std::string& fileName, int policy) {
    Target target{folder, fileName};
    struct stat existing {};
    if (::fstatat(folderFd, fileName.c_str(), &existing, AT_SYMLINK_NOFOLLOW) != 0) {
        target.error = errno == ENOENT ? 0 : errno;
        return target;
    }
    if (policy == 1) {
        target.replace = true;
        target.error = S_ISDIR(existing.st_mode) ? EISDIR : 0;
        return target;
    }
    target.name = platform::freeCopyName(folderFd, fileName);
    return target;
}

// What a join did: joined, cancelled, or failed with the indices of the parts at
// fault (missing, no longer the file that was restored, unreadable, changed
// while read). A failure with no part at fault lies with the target (disk full,
// folder not writable), and error says why.
struct JoinResult {
    bool joined = false;
    bool cancelled = false;
    int error = 0;
    std::vector<std::size_t> faultyParts;
};

// Joins parts, in their order, into the target. One part is open at a time. The
// data goes into a new file of the target's folder, which gets its name only
// when every byte of every part is in it and on the disk; the parts are deleted
// only after that, each only while its name still stands for the file that was
// restored. Whatever fails or is cancelled, every part stays and nothing of the
// new file remains.
class Join {
public:
    Join(const std::vector<fs::path>& parts, const std::vector<PartFile>& files, int folderFd, Target target,
         const std::atomic<std::int32_t>* cancel)
        : parts_(parts), files_(files), folderFd_(folderFd), target_(std::move(target)), cancel_(cancel) {}

    JoinResult run() {
        JoinResult result;
        if ((result.error = out_.create(folderFd_)) != 0)
            return result;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (!appendPart(i, result))
                return result;
        }
        if (!finish(result))
            return result;
        removeParts();
        result.joined = true;
        return result;
    }

private:
    bool appendPart(std::size_t index, JoinResult& result) {
        const fs::path& path = parts_[index];
        const auto partFault = [&] {
            result.faultyParts.push_back(index);
            return false;
        };
        const FileHandle folder = openFolder(path.parent_path());
        const std::string name = path.filename().string();
        const FileHandle in(folder ? ::openat(folder.get(), name.c_str(),
                                              O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)
                                   : -1);
        struct stat info {};
        if (!in && (errno == EMFILE || errno == ENFILE || errno == ENOMEM)) {
            result.error = errno; // out of file handles or memory: no fault of this part
            return false;
        }
        if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode) || !sameFile(info, files_[index]))
            return partFault();
        const platform::DataCopy copy{.in = in.get(),
                                      .inInfo = info,
                                      .out = out_.fd(),
                                      .outOffset = offset_,
                                      .cancel = cancel_,
                                      .chunkDone = nullptr,
                                      .context = nullptr,
                                      .writeBehind = true,
                                      .boundUnwritten = true,
                                      .consume = nullptr,
                                      .consumeContext = nullptr};
        if (const int err = platform::copyData(copy)) {
            if (err == ECANCELED) {
                result.cancelled = true;
                return false;
            }
            if (targetFault(err)) {
                result.error = err;
                return false;
            }
            return partFault(); // unreadable, or shorter than when it was opened
        }
        // A part that changed while it was read is not the part the joined file holds.
        if (!platform::unchangedSince(in.get(), info))
            return partFault();
        if (index == 0)
            first_ = info;
        offset_ += info.st_size;
        return true;
    }

    bool finish(JoinResult& result) {
        const auto fail = [&](int err) {
            result.error = err;
            return false;
        };
        struct stat written {};
        if (::fstat(out_.fd(), &written) != 0)
            return fail(errno);
        // Holes at the end of the last part are not written: the size makes them.
        if (written.st_size < offset_ && ::ftruncate(out_.fd(), offset_) != 0)
            return fail(errno);
        // The joined file takes the permission bits and times of its first part, as a
        // copy takes its source's; a file system that keeps none still gets the data.
        (void)::fchmod(out_.fd(), first_.st_mode & 0777);
        const struct timespec times[2] = {first_.st_atim, first_.st_mtim};
        (void)::futimens(out_.fd(), times);
        // The joined file and then its name reach the disk before any part goes.
        if (::fsync(out_.fd()) != 0)
            return fail(errno);
        if (const int err = out_.place(target_.name, target_.replace))
            return fail(err);
        if (::fsync(folderFd_) != 0)
            return fail(errno);
        return true;
    }

    void removeParts() {
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            const FileHandle folder = openFolder(parts_[i].parent_path());
            struct stat now {};
            const std::string name = parts_[i].filename().string();
            if (folder && ::fstatat(folder.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                sameFile(now, files_[i]))
                ::unlinkat(folder.get(), name.c_str(), 0);
        }
    }

    const std::vector<fs::path>& parts_;
    const std::vector<PartFile>& files_;
    const int folderFd_;
    const Target target_;
    const std::atomic<std::int32_t>* cancel_;
    platform::NewFile out_;
    off_t offset_ = 0;
    struct stat first_ {};
};

} // namespace

TsplitObj::TsplitObj(const QString& name, const fs::path& path, const PartFile& file, std::int64_t part,
                     std::int32_t count)
    : objName(name),
      objCount(count), nameList{name + u'.' + QString::number(count) + u'.' + QString::number(part)},
      pathList{path}, fileList{file} {
    // The original bytes of the base, taken from the part's own name when it spells name.
    const std::string fileName = path.filename().string();
    const std::string base(withoutTwoExtensions(std::string_view(fileName)));
    objFileName = QString::fromStdString(base) == name ? fs::path(base) : fs::path(name.toStdString());
}

SplitRegistry::SplitRegistry() = default;
SplitRegistry::~SplitRegistry() = default;

SplitCheck SplitRegistry::checkSplitPart(const fs::path& path, const SplitContext& context) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return SplitCheck::None;
    return checkSplitPart(path, PartFile{info.st_dev, info.st_ino}, context);
}

SplitCheck SplitRegistry::checkSplitPart(const fs::path& path, const PartFile& file,
                                         const SplitContext& context) {
    std::lock_guard lock(mutex_);
    const std::string nameBytes = path.filename().string();
    const QString name = QString::fromStdString(nameBytes);
    const QString base = withoutTwoExtensions(name);

    const auto found = std::find_if(sets_.begin(), sets_.end(), [&](const std::unique_ptr<TsplitObj>& set) {
        return set->objName.compare(base, Qt::CaseInsensitive) == 0;
    });
    if (found == sets_.end()) {
        registerLocked(path, file, context);
        return SplitCheck::None;
    }
    TsplitObj& set = **found;
    if (!parsePartName(nameBytes))
        return SplitCheck::None;
    // A part restored again to the same place (an overwrite, or the same disc
    // again) is the part the set has: it now stands for the new file. A part
    // of a name the set has seen is not taken twice.
    const auto samePath = std::find(set.pathList.begin(), set.pathList.end(), path);
    if (samePath != set.pathList.end()) {
        set.fileList[static_cast<std::size_t>(samePath - set.pathList.begin())] = file;
        return SplitCheck::None;
    }
    if (set.nameList.contains(name, Qt::CaseInsensitive))
        return SplitCheck::None;

    const QString shownBase = platform::displayBytes(withoutTwoExtensions(std::string_view(nameBytes)));
    context.report.append(QStringLiteral("Split fileName : ") + shownBase);
    context.report.append(QStringLiteral("Split fileCount : ") + QString::number(set.objCount));

    set.nameList.append(name);
    set.pathList.push_back(path);
    set.fileList.push_back(file);
    std::vector<std::size_t> order(set.pathList.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return comparePartNumbers(set.nameList[static_cast<qsizetype>(a)],
                                  set.nameList[static_cast<qsizetype>(b)]) < 0;
    });
    QStringList names;
    std::vector<fs::path> paths;
    std::vector<PartFile> files;
    for (const std::size_t i : order) {
        names.append(set.nameList[static_cast<qsizetype>(i)]);
        paths.push_back(std::move(set.pathList[i]));
        files.push_back(set.fileList[i]);
    }
    set.nameList = std::move(names);
    set.pathList = std::move(paths);
    set.fileList = std::move(files);

    return mergeFile(static_cast<std::size_t>(found - sets_.begin()), context);
}

bool SplitRegistry::registerSplitSet(const fs::path& path, const SplitContext& context) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    std::lock_guard lock(mutex_);
    return registerLocked(path, PartFile{info.st_dev, info.st_ino}, context);
}

bool SplitRegistry::registerLocked(const fs::path& path, const PartFile& file, const SplitContext& context) {
    const std::string nameBytes = path.filename().string();
    const std::optional<PartName> part = parsePartName(nameBytes);
    if (!part)
        return false;
    const QString base = QString::fromStdString(std::string(part->base));
    sets_.push_back(std::make_unique<TsplitObj>(base, path, file, part->part, part->count));
    context.report.append(QStringLiteral("Split fileCount : ") + QString::number(part->count));
    context.report.append(QStringLiteral("Split fileName : ") + platform::displayBytes(part->base));
    return true;
}

std::int64_t SplitRegistry::comparePartNumbers(const QString& a, const QString& b) {
    // Both numbers lie in 0 .. the largest value, so the difference cannot overflow.
    return partNumberOf(a) - partNumberOf(b);
}

void SplitRegistry::reportIncomplete(report::ReportList& report) const {
    for (const QString& set : incompleteSets())
        report.append(QStringLiteral("Split incomplete : ") + set);
}

QStringList SplitRegistry::incompleteSets() const {
    std::lock_guard lock(mutex_);
    QStringList sets;
    for (const std::unique_ptr<TsplitObj>& set : sets_) {
        sets.append(platform::displayPath(set->objFileName) + QStringLiteral(" (") +
                    QString::number(set->nameList.size()) + u'/' + QString::number(set->objCount) + u')');
    }
    return sets;
}

std::size_t SplitRegistry::openSets() const {
    std::lock_guard lock(mutex_);
    return sets_.size();
}

namespace {

// A set is complete when it holds parts 1 to its count, each exactly once, and
// nothing else: a part numbered beyond the count, or a number there twice, keeps
// it open, since no one can tell which file is the whole file's part.
bool complete(const TsplitObj& set) {
    if (set.objCount < 1 || static_cast<std::size_t>(set.objCount) != set.pathList.size())
        return false;
    // The lists are sorted by part number: complete exactly when they run 1, 2, ... count.
    for (qsizetype i = 0; i < set.nameList.size(); ++i) {
        if (partNumberOf(set.nameList[i]) != i + 1)
            return false;
    }
    return true;
}

} // namespace

SplitCheck SplitRegistry::mergeFile(std::size_t index, const SplitContext& context) {
    TsplitObj& set = *sets_[index];
    if (!complete(set))
        return SplitCheck::None;
    const std::vector<fs::path> parts = set.pathList;
    const std::vector<PartFile> files = set.fileList;
    // The name is settled first; whatever appears under it from then on (while the
    // status line goes up, or during the join) is never replaced unless the run
    // replaces existing files.
    const fs::path folder = parts.front().parent_path();
    const FileHandle folderFd = openFolder(folder);
    Target target = folderFd ? chooseTarget(folderFd.get(), folder, set.objFileName.string(), context.policy)
                             : Target{folder, set.objFileName.string(), false, errno};
    if (context.mergeStarted)
        context.mergeStarted();
    context.report.append(QStringLiteral("merge file : ") + platform::displayPath(target.path()));
    JoinResult result;
    result.error = target.error;
    if (result.error == 0)
        result = Join(parts, files, folderFd.get(), target, context.cancel).run();
    const auto ended = [&](SplitCheck check) {
        if (context.joinEnded)
            context.joinEnded(target.path(), static_cast<int>(check));
        return check;
    };
    if (result.joined) {
        sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
        return ended(SplitCheck::Joined);
    }
    QString reason;
    if (result.cancelled)
        reason = QStringLiteral("cancelled");
    else if (!result.faultyParts.empty())
        reason = QStringLiteral("part ") + platform::displayPath(parts[result.faultyParts.front()]) +
                 QStringLiteral(" is missing, changed or unreadable");
    else
        reason = QString::fromStdString(platform::failureText(result.error));
    context.report.append(QStringLiteral("merge failed : ") + platform::displayPath(target.path()) +
                          QStringLiteral(" (") + reason + u')');
    if (result.faultyParts.empty()) {
        // Nothing to wait for: the parts stay on disk under their own names.
        sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
        return ended(result.cancelled ? SplitCheck::Cancelled : SplitCheck::Failed);
    }
    // The set waits for the parts at fault to arrive again.
    for (auto i = result.faultyParts.rbegin(); i != result.faultyParts.rend(); ++i) {
        const std::size_t entry = *i;
        set.nameList.removeAt(static_cast<qsizetype>(entry));
        set.pathList.erase(set.pathList.begin() + static_cast<std::ptrdiff_t>(entry));
        set.fileList.erase(set.fileList.begin() + static_cast<std::ptrdiff_t>(entry));
    }
    return ended(SplitCheck::Failed);
}

} // namespace velmora::restore
