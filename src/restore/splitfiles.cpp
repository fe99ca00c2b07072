#include "restore/splitfiles.h"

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

// Bytes asked of one copy_file_range call. The kernel moves the data itself, so a
// request costs no memory of ours.
constexpr std::size_t rangeChunkSize = std::size_t{64} * 1024 * 1024;
// Write-behind: whenever this many new bytes lie in the target, the disk starts
// writing them and the join waits until the stretch before them is written. The
// disk then writes while the kernel copies, little unwritten data piles up in
// memory, and the flush at the end has only the last stretch left to write.
constexpr off_t writeBehindSize = off_t{64} * 1024 * 1024;
// Buffer of the read/write fallback, for parts on a file system that cannot copy
// into the target's in the kernel.
constexpr std::size_t fallbackBufferSize = std::size_t{1024} * 1024;
// Name pattern of the file a join writes before it becomes the joined file.
constexpr const char* temporaryName = ".velmora-join-XXXXXX";

// A whole number: one or more decimal digits whose value fits T. Larger values
// count as no number at all, as they cannot be a part number or a count.
template <typename T> std::optional<T> wholeNumber(std::string_view text) {
    if (text.empty())
        return std::nullopt;
    T value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        const T digit = static_cast<T>(c - '0');
        if (value > (std::numeric_limits<T>::max() - digit) / 10)
            return std::nullopt;
        value = static_cast<T>(value * 10 + digit);
    }
    return value;
}

// A part name cut into its pieces: base + "." + count + "." + part.
struct PartName {
    std::string_view base;
    std::int32_t count = 0;
    std::int64_t part = 0;
};

// Reads a file name as a part name: at least four "."-separated segments (empty
// ones count), the last two whole numbers. Bases that name the folder itself or
// its parent ("." and "..") are refused: a join must stay inside the folder.
std::optional<PartName> parsePartName(std::string_view name) {
    const std::size_t last = name.rfind('.');
    if (last == std::string_view::npos || last == 0)
        return std::nullopt;
    const std::size_t before = name.rfind('.', last - 1);
    if (before == std::string_view::npos)
        return std::nullopt;
    const std::string_view base = name.substr(0, before);
    if (base.find('.') == std::string_view::npos || base == "." || base == "..")
        return std::nullopt;
    const std::optional<std::int32_t> count =
        wholeNumber<std::int32_t>(name.substr(before + 1, last - before - 1));
    const std::optional<std::int64_t> part = wholeNumber<std::int64_t>(name.substr(last + 1));
    if (!count || !part)
        return std::nullopt;
    return PartName{base, *count, *part};
}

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

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// Errors of the target's file system that the read/write fallback would only meet again.
bool targetFull(int err) {
    return err == ENOSPC || err == EDQUOT || err == EFBIG;
}

// Where a join puts the joined file.
struct Target {
    fs::path path;
    bool replace = false; // an existing file of that name is replaced
    bool usable = true;   // false: there is no name the join may write to
};

// The joined file is named fileName in folder. When an entry of that name exists,
// policy 1 replaces it (a folder never); the other policies take the first free
// name "Copy" + n + "_" + fileName, as the copy worker names a colliding copy.
Target chooseTarget(const fs::path& folder, const fs::path& fileName, int policy) {
    Target target{folder / fileName};
    struct stat existing {};
    if (::lstat(target.path.c_str(), &existing) != 0) {
        target.usable = errno == ENOENT;
        return target;
    }
    if (policy == 1) {
        target.replace = true;
        target.usable = !S_ISDIR(existing.st_mode);
        return target;
    }
    for (unsigned long n = 1;; ++n) {
        target.path = folder / ("Copy" + std::to_string(n) + "_" + fileName.string());
        if (::lstat(target.path.c_str(), &existing) != 0) {
            target.usable = errno == ENOENT;
            return target;
        }
    }
}

// What a join did: joined, or failed with the indices of the parts that were at
// fault (missing, no regular file, unreadable, the same file twice). A failure
// with no part at fault lies with the target (disk full, folder not writable).
struct JoinResult {
    bool joined = false;
    std::vector<std::size_t> faultyParts;
};

// Joins parts, in their order, into target. The data goes into a temporary file
// in the target's folder, which becomes the target only when every byte of every
// part has arrived and is flushed to the disk; the parts are deleted only after
// that. Whatever fails, the parts stay and no temporary file remains.
class Join {
public:
    Join(const std::vector<fs::path>& parts, Target target) : parts_(parts), target_(std::move(target)) {}
    ~Join() {
        out_.reset();
        if (!temporary_.empty())
            ::unlink(temporary_.c_str());
    }
    Join(const Join&) = delete;
    Join& operator=(const Join&) = delete;

    JoinResult run();

private:
    bool openParts(JoinResult& result);
    bool createTemporary();
    // Appends one part; on failure marks the part when the fault is its own.
    bool appendPart(std::size_t index, JoinResult& result);
    bool writeBehind();
    bool partsUnchanged(JoinResult& result) const;
    bool finish();
    bool place();
    void removeParts();

    fs::path folder() const {
        const fs::path parent = target_.path.parent_path();
        return parent.empty() ? fs::path(".") : parent;
    }

    const std::vector<fs::path>& parts_;
    const Target target_;
    std::vector<FileHandle> in_;
    std::vector<struct stat> info_;
    std::int64_t total_ = 0;
    FileHandle out_;
    std::string temporary_; // removed again unless it became the target
    off_t outOffset_ = 0;
    off_t writeStarted_ = 0; // the write of the bytes before this has been started
    off_t writeDone_ = 0;    // the bytes before this have been written
    std::vector<char> buffer_;
};

JoinResult Join::run() {
    JoinResult result;
    if (!openParts(result) || !createTemporary())
        return result;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (!appendPart(i, result))
            return result;
    }
    if (!partsUnchanged(result) || !finish())
        return result;
    removeParts();
    result.joined = true;
    return result;
}

// Every part is opened before anything is written: a join starts only when all
// are there. Symbolic links are never followed, and only regular files count.
bool Join::openParts(JoinResult& result) {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        FileHandle file(::open(parts_[i].c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file && (errno == EMFILE || errno == ENFILE || errno == ENOMEM))
            return false; // out of file handles or memory: no fault of this part
        struct stat info {};
        bool usable = file && ::fstat(file.get(), &info) == 0 && S_ISREG(info.st_mode);
        // The same file entered twice (a part that arrived again under another
        // spelling of its numbers) would go into the joined file twice.
        for (const struct stat& earlier : info_) {
            if (usable && earlier.st_dev == info.st_dev && earlier.st_ino == info.st_ino)
                usable = false;
        }
        if (!usable || __builtin_add_overflow(total_, static_cast<std::int64_t>(info.st_size), &total_)) {
            result.faultyParts.push_back(i);
            continue;
        }
        in_.push_back(std::move(file));
        info_.push_back(info);
    }
    return result.faultyParts.empty();
}

bool Join::createTemporary() {
    std::string pattern = (folder() / temporaryName).string();
    out_.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!out_)
        return false;
    temporary_ = pattern;
    return true;
}

bool Join::appendPart(std::size_t index, JoinResult& result) {
    const int in = in_[index].get();
    const off_t size = info_[index].st_size;
    const auto partFault = [&] {
        result.faultyParts.push_back(index);
        return false;
    };
    // Whether the kernel can move this part into the target: not between two file
    // systems that cannot copy between themselves.
    bool useRangeCopy = true;
    off_t inOffset = 0;
    while (inOffset < size) {
        const auto count = static_cast<std::size_t>(std::min<off_t>(size - inOffset, rangeChunkSize));
        if (useRangeCopy) {
            // Both offsets advance by the bytes moved.
            const ssize_t moved = ::copy_file_range(in, &inOffset, out_.get(), &outOffset_, count, 0);
            if (moved > 0) {
                if (!writeBehind())
                    return false;
                continue;
            }
            if (moved < 0 && errno == EINTR)
                continue;
            if (moved < 0 && targetFull(errno))
                return false;
            // Nothing moved (some file systems answer so before the end), or the two
            // file systems cannot copy between themselves: read and write tell which
            // side is at fault, and carry on where the kernel cannot.
            useRangeCopy = false;
            continue;
        }
        if (buffer_.empty())
            buffer_.resize(fallbackBufferSize);
        const ssize_t got = ::pread(in, buffer_.data(), std::min(count, buffer_.size()), inOffset);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return partFault(); // unreadable, or shorter than when it was opened
        for (ssize_t written = 0; written < got;) {
            const ssize_t n = ::pwrite(out_.get(), buffer_.data() + written,
                                       static_cast<std::size_t>(got - written), outOffset_);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return false;
            written += n;
            outOffset_ += n;
        }
        inOffset += got;
        if (!writeBehind())
            return false;
    }
    return true;
}

bool Join::writeBehind() {
    if (outOffset_ - writeStarted_ < writeBehindSize)
        return true;
    const int out = out_.get();
    // A failed write-back must fail the join: once reported here, the final flush
    // would not report it again.
    if (::sync_file_range(out, writeStarted_, outOffset_ - writeStarted_, SYNC_FILE_RANGE_WRITE) != 0)
        return false;
    if (writeStarted_ > writeDone_ && ::sync_file_range(out, writeDone_, writeStarted_ - writeDone_,
                                                        SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                                                            SYNC_FILE_RANGE_WAIT_AFTER) != 0)
        return false;
    writeDone_ = writeStarted_;
    writeStarted_ = outOffset_;
    return true;
}

// A part whose length or modification time changed while it was read would not
// be the part the joined file holds, and it is about to be deleted.
bool Join::partsUnchanged(JoinResult& result) const {
    for (std::size_t i = 0; i < in_.size(); ++i) {
        struct stat now {};
        const struct stat& then = info_[i];
        if (::fstat(in_[i].get(), &now) != 0 || now.st_size != then.st_size ||
            now.st_mtim.tv_sec != then.st_mtim.tv_sec || now.st_mtim.tv_nsec != then.st_mtim.tv_nsec)
            result.faultyParts.push_back(i);
    }
    return result.faultyParts.empty();
}

bool Join::finish() {
    struct stat written {};
    if (::fstat(out_.get(), &written) != 0 || written.st_size != total_)
        return false;
    // The joined file takes the permission bits and times of its first part, as a
    // copy takes its source's; a file system that keeps none still gets the data.
    (void)::fchmod(out_.get(), info_.front().st_mode & 0777);
    const struct timespec times[2] = {info_.front().st_atim, info_.front().st_mtim};
    (void)::futimens(out_.get(), times);
    if (::fsync(out_.get()) != 0 || out_.close() != 0)
        return false;
    return place();
}

// Gives the finished file its name. Unless the run replaces existing files, the
// name must still be free: something that appeared there meanwhile is never
// replaced (rename without replace, or a hard link where the file system lacks it).
bool Join::place() {
    const char* from = temporary_.c_str();
    const char* to = target_.path.c_str();
    if (target_.replace) {
        if (::rename(from, to) != 0)
            return false;
        temporary_.clear();
    } else if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0) {
        temporary_.clear();
    } else {
        if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
            return false;
        if (::link(from, to) != 0)
            return false;
        // The temporary name goes when the join object does.
    }
    // The new name reaches the disk before any part is deleted.
    const FileHandle dir(::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        (void)::fsync(dir.get());
    return true;
}

// Deletes the parts that were joined: each only while its name still stands for
// the very file that was read.
void Join::removeParts() {
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        struct stat now {};
        if (::lstat(parts_[i].c_str(), &now) == 0 && now.st_dev == info_[i].st_dev &&
            now.st_ino == info_[i].st_ino)
            ::unlink(parts_[i].c_str());
    }
}

} // namespace

TsplitObj::TsplitObj(const QString& name, const fs::path& path, std::int64_t part, std::int32_t count)
    : objName(name), objCount(count),
      nameList{name + u'.' + QString::number(count) + u'.' + QString::number(part)}, pathList{path} {
    // The original bytes of the base, taken from the part's own name when it spells name.
    const std::string fileName = path.filename().string();
    const std::string base(withoutTwoExtensions(std::string_view(fileName)));
    objFileName = QString::fromStdString(base) == name ? fs::path(base) : fs::path(name.toStdString());
}

SplitRegistry::SplitRegistry() = default;
SplitRegistry::~SplitRegistry() = default;

void SplitRegistry::checkSplitPart(const fs::path& path, const SplitContext& context) {
    std::lock_guard lock(mutex_);
    const std::string nameBytes = path.filename().string();
    const QString name = QString::fromStdString(nameBytes);
    const QString base = withoutTwoExtensions(name);

    const auto found = std::find_if(sets_.begin(), sets_.end(), [&](const std::unique_ptr<TsplitObj>& set) {
        return set->objName.compare(base, Qt::CaseInsensitive) == 0;
    });
    if (found == sets_.end()) {
        registerLocked(path, context);
        return;
    }
    TsplitObj& set = **found;
    if (set.nameList.contains(name, Qt::CaseInsensitive) || !parsePartName(nameBytes))
        return;

    context.report.append(QStringLiteral("Split fileName : ") + base);
    context.report.append(QStringLiteral("Split fileCount : ") + QString::number(set.objCount));

    set.nameList.append(name);
    set.pathList.push_back(path);
    std::vector<std::size_t> order(set.pathList.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return comparePartNumbers(set.nameList[static_cast<qsizetype>(a)],
                                  set.nameList[static_cast<qsizetype>(b)]) < 0;
    });
    QStringList names;
    std::vector<fs::path> paths;
    for (const std::size_t i : order) {
        names.append(set.nameList[static_cast<qsizetype>(i)]);
        paths.push_back(std::move(set.pathList[i]));
    }
    set.nameList = std::move(names);
    set.pathList = std::move(paths);

    mergeFile(static_cast<std::size_t>(found - sets_.begin()), context);
}

bool SplitRegistry::registerSplitSet(const fs::path& path, const SplitContext& context) {
    std::lock_guard lock(mutex_);
    return registerLocked(path, context);
}

bool SplitRegistry::registerLocked(const fs::path& path, const SplitContext& context) {
    const std::string nameBytes = path.filename().string();
    const std::optional<PartName> part = parsePartName(nameBytes);
    if (!part)
        return false;
    const QString base = QString::fromStdString(std::string(part->base));
    sets_.push_back(std::make_unique<TsplitObj>(base, path, part->part, part->count));
    context.report.append(QStringLiteral("Split fileCount : ") + QString::number(part->count));
    context.report.append(QStringLiteral("Split fileName : ") + base);
    return true;
}

std::int64_t SplitRegistry::comparePartNumbers(const QString& a, const QString& b) {
    // Both numbers lie in 0 .. the largest value, so the difference cannot overflow.
    return partNumberOf(a) - partNumberOf(b);
}

void SplitRegistry::reportIncomplete(report::ReportList& report) const {
    std::lock_guard lock(mutex_);
    for (const std::unique_ptr<TsplitObj>& set : sets_) {
        report.append(QStringLiteral("Split incomplete : ") + set->objName + QStringLiteral(" (") +
                      QString::number(set->nameList.size()) + u'/' + QString::number(set->objCount) + u')');
    }
}

std::size_t SplitRegistry::openSets() const {
    std::lock_guard lock(mutex_);
    return sets_.size();
}

void SplitRegistry::mergeFile(std::size_t index, const SplitContext& context) {
    TsplitObj& set = *sets_[index];
    if (set.nameList.size() != set.objCount)
        return;
    // The name is settled first; whatever appears under it from then on (while the
    // status line goes up, or during the join) is never replaced unless the run
    // replaces existing files.
    const Target target = chooseTarget(set.pathList.front().parent_path(), set.objFileName, context.policy);
    if (context.mergeStarted)
        context.mergeStarted();
    context.report.append(QStringLiteral("merge file : ") + pathText(target.path));
    const JoinResult result = target.usable ? Join(set.pathList, target).run() : JoinResult{};
    if (result.joined) {
        sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    context.report.append(QStringLiteral("merge failed : ") + pathText(target.path));
    if (result.faultyParts.empty()) {
        // Nothing to wait for: the parts stay on disk under their own names.
        sets_.erase(sets_.begin() + static_cast<std::ptrdiff_t>(index));
        return;
    }
    // The set waits for the parts at fault to arrive again.
    for (auto i = result.faultyParts.rbegin(); i != result.faultyParts.rend(); ++i) {
        set.nameList.removeAt(static_cast<qsizetype>(*i));
        set.pathList.erase(set.pathList.begin() + static_cast<std::ptrdiff_t>(*i));
    }
}

} // namespace velmora::restore
