// velmora-discreader: reads the file system of a disc (a drive or a disc image
// file) itself and serves it as a private read-only folder through FUSE.
//
//   velmora-discreader [--watch-fd N] [--salvage-flag FILE] SOURCE FOLDER
//                                          serve SOURCE at FOLDER
//   velmora-discreader --list SOURCE       print the tree, for checks
//
// A damaged disc: file data is read through a block reader that reads around
// bad areas, bounded in reads and time, and records what stayed unreadable. A
// read of a file that meets unreadable sectors fails with EIO, unless FILE
// exists when it happens (the operator asked for damaged files to be
// salvaged): then the unreadable sectors read as zeros. Either way the damage
// is told through extended attributes: "user.velmora.damage" of a file says
// "N bytes in K ranges could not be read: a-b, c-d" (byte offsets in the file,
// both ends included), or of an entry that cannot be served at all, why (a
// name the disc gave it that cannot be held here, bytes past the disc's end),
// and "user.velmora.damaged" of the root lists every
// damaged file so far, one line each: its path from the root, a tab, and its
// ranges "a-b,c-d". "user.velmora.source" of the root says whether the disc
// is read from an "image" file or a "drive"; "user.velmora.changed" of the
// root, asked once the disc's files are read, says why an image file may no
// longer be the one the disc was read from (absent while it is); and
// "user.velmora.notes" of the root, what the run report should say of the disc
// as a whole, one line each (a side of the disc that could not be read); and
// "user.velmora.totals" of the root, "FOLDERS ENTRIES BYTES" as a walk of the
// served folder would count them, so that the copy need not walk it twice.
// Of a disc image, "user.velmora.image" of the root names the image file
// ("DEVICE INODE<TAB>PATH") and "user.velmora.runs" of a folder says where
// the bytes of its files stored as they are lie in it (see folderRuns): the
// copy may move a healthy file's bytes straight from the image, and comes
// back here for any it cannot read.
//
// The drive engine runs one per mounted disc, so that a parser that a crafted
// disc brings down ends this process only. When serving, the first line on
// standard output is "ready<TAB>label<TAB>file system" once FOLDER shows the
// disc, or "error<TAB>reason". What had to be left out goes to standard error.
// The server ends, unmounting FOLDER, when descriptor N reaches its end (the
// program that started it closed its end, or died) or on SIGTERM, SIGINT, SIGHUP.
#define FUSE_USE_VERSION 312
#include "discreader/blockreader.h"
#include "discreader/disctree.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <filesystem>
#include <malloc.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace velmora::discreader;

constexpr double forever = 86400.0; // the disc never changes while it is served
// Reads of up to 512 KiB: each is one large read of the disc while the disc
// is healthy, and bounds what a bad area takes apart sector by sector.
constexpr std::size_t largestRead = 512 * 1024;
// The kernel opens files without asking (set once, before any request is served).
std::atomic<bool> noOpen{false};
// The disc is in a drive rather than an image file (set before serving).
std::atomic<bool> driveSource{false};

class ReadAhead;

// What of each file could not be read, as byte ranges of the file.
class FileDamage {
public:
    void add(std::uint32_t index, std::uint64_t offset, std::uint64_t length) {
        std::lock_guard lock(mutex_);
        files_[index].add(offset, offset + length);
    }
    // The reason a read of the file failed; empty while it is whole.
    std::string describe(std::uint32_t index) const {
        std::lock_guard lock(mutex_);
        const auto file = files_.find(index);
        if (file == files_.end())
            return {};
        std::uint64_t bytes = 0;
        for (const auto& [first, end] : file->second.ranges())
            bytes += end - first;
        const std::size_t n = file->second.ranges().size();
        return std::to_string(bytes) + (bytes == 1 ? " byte in " : " bytes in ") + std::to_string(n) +
               (n == 1 ? " range" : " ranges") + " could not be read: " + ranges(file->second, ", ");
    }
    // Every damaged file: its path, a tab, its ranges; one line each.
    std::string list(const DiscTree& tree) const {
        std::lock_guard lock(mutex_);
        std::string text;
        for (const auto& [index, ranges] : files_) {
            std::string path;
            for (std::uint32_t at = index; at != 0; at = tree.entry(at).parent)
                path = "/" + tree.entry(at).name + path;
            text += path + "\t" + this->ranges(ranges, ",") + "\n";
        }
        return text;
    }

private:
    static std::string ranges(const RangeSet& ranges, const char* between) {
        std::string text;
        for (const auto& [first, end] : ranges.ranges())
            text += (text.empty() ? "" : between) + std::to_string(first) + "-" + std::to_string(end - 1);
        return text;
    }

    mutable std::mutex mutex_;
    std::map<std::uint32_t, RangeSet> files_; // byte ranges of each file, by its index
};

struct Served {
    const BlockSource* source;
    const DiscTree* tree;
    ReadAhead* readAhead;
    BlockReader* reader;
    FileDamage* damage;
    std::string salvageFlag; // salvage while this file exists
    fuse_session* session = nullptr;
    // Of an image file: "DEVICE INODE<TAB>PATH", so that a program that opens
    // PATH can tell it is the very file read here; empty for a drive.
    std::string image;
};

// Reads ahead of the program that copies the disc. The first read of a small
// file reads, in the same read of the disc, the small files that follow it on
// the disc in its folder (as far as they lie one after another, up to 4 MiB),
// and hands them to the kernel's cache: the copy, which takes a folder's files
// in the order they lie, then opens and reads each of them without a request,
// and the drive streams instead of seeking from file to file. What the kernel
// later drops from its cache is read through us again. Only files the kernel
// knows (has looked up, or listed with their attributes, and not forgotten)
// can be stored: a file it does not know is read when it is asked for.
class ReadAhead {
public:
    static constexpr std::uint64_t largestFile = 1 << 20;
    static constexpr std::uint64_t batchBytes = 4ULL << 20;

    explicit ReadAhead(const DiscTree& tree)
        : tree_(tree), next_(tree.size(), none), runEnd_(tree.size(), 0), stored_(tree.size()),
          known_(tree.size()) {
        for (std::uint32_t folder = 0; folder < tree.size(); ++folder) {
            if (tree.entry(folder).kind != Entry::Kind::Folder)
                continue;
            std::vector<std::uint32_t> files;
            for (std::uint32_t child : tree.entry(folder).children)
                if (small(child))
                    files.push_back(child);
            std::sort(files.begin(), files.end(), [&tree](std::uint32_t a, std::uint32_t b) {
                return tree.entry(a).extents[0].lba < tree.entry(b).extents[0].lba;
            });
            for (std::size_t k = 0; k + 1 < files.size(); ++k)
                next_[files[k]] = files[k + 1];
            // Where each file's run of files lying one after another ends.
            for (std::size_t k = files.size(); k-- > 0;) {
                const std::uint32_t f = files[k];
                const std::uint64_t end = tree.entry(f).extents[0].lba + sectors(tree.entry(f));
                runEnd_[f] = k + 1 < files.size() && follows(end, files[k + 1]) ? runEnd_[files[k + 1]] : end;
            }
        }
    }
    // The kernel took an entry for the file (count times), or let it go.
    void lookedUp(std::uint32_t index, std::uint64_t count = 1) {
        known_[index].fetch_add(std::int64_t(count), std::memory_order_relaxed);
    }
    void forgotten(std::uint32_t index, std::uint64_t count) {
        known_[index].fetch_sub(std::int64_t(count), std::memory_order_relaxed);
    }
    // A file read ahead in one read of the disc with those after it.
    bool small(std::uint32_t index) const {
        const Entry& e = tree_.entry(index);
        return e.kind == Entry::Kind::File && !e.unreadable && !e.zisofs && e.size > 0 &&
               e.size <= largestFile && e.extents.size() == 1;
    }
    // Reads the file index whole with the files after it; answers the request
    // (size bytes from its start) and stores the rest of the file and the
    // others. False when the disc did not read in one go: the request is then
    // left to the careful path. A drive may read on through the files that
    // lie one after another from this one in its folder, no further: the
    // copy reads those next.
    bool serve(fuse_req_t req, fuse_session* se, BlockReader& reader, std::uint32_t index, std::size_t size) {
        const Entry& head = tree_.entry(index);
        const std::uint64_t from = head.extents[0].lba;
        std::uint64_t end = from + sectors(head);
        std::vector<std::uint32_t> batch{index};
        for (std::uint32_t k = next_[index]; k != none && !stored_[k].load(std::memory_order_relaxed) &&
                                             known_[k].load(std::memory_order_relaxed) > 0;
             k = next_[k]) {
            const Extent& x = tree_.entry(k).extents[0];
            if (!follows(end, k) || (x.lba + sectors(tree_.entry(k)) - from) * blockSize > batchBytes)
                break;
            end = x.lba + sectors(tree_.entry(k));
            batch.push_back(k);
        }
        thread_local AlignedBuffer aligned;
        const std::size_t bytes = (end - from) * blockSize;
        char* const buffer = aligned.get(bytes);
        if (!buffer || !reader.readOnce(from * blockSize, bytes, buffer, runEnd_[index] * blockSize,
                                        [req] { return fuse_req_interrupted(req) != 0; }))
            return false;
        // Written, not spliced: a store for a file the kernel has let go
        // meanwhile then fails quietly.
        const auto store = [&](std::uint32_t file, std::uint64_t offset) {
            const Entry& e = tree_.entry(file);
            fuse_bufvec data = FUSE_BUFVEC_INIT(e.size - offset);
            data.buf[0].mem = buffer + (e.extents[0].lba - from) * blockSize + offset;
            return fuse_lowlevel_notify_store(se, file + 1, off_t(offset), &data, FUSE_BUF_NO_SPLICE) == 0;
        };
        const auto storeOthers = [&] {
            for (std::size_t k = 1; k < batch.size(); ++k) {
                if (store(batch[k], 0))
                    stored_[batch[k]].store(true, std::memory_order_relaxed);
            }
        };
        // A drive's others are stored before the request is answered: the
        // copy, once answered, would otherwise overtake the stores and ask for
        // a file again, sending the drive back. An image's request is answered
        // first: a file asked for again comes from the image's cache, which
        // costs less than the copy's wait for the stores.
        if (driveSource)
            storeOthers();
        const std::size_t answered = std::min<std::uint64_t>(size, head.size);
        if (answered < head.size)
            store(index, answered);
        fuse_reply_buf(req, buffer, answered);
        if (!driveSource)
            storeOthers();
        return true;
    }

private:
    static constexpr std::uint32_t none = UINT32_MAX;
    static std::uint64_t sectors(const Entry& e) { return (e.extents[0].bytes + blockSize - 1) / blockSize; }
    // The file begins where the disc's data before it ends, or a little after.
    bool follows(std::uint64_t end, std::uint32_t file) const {
        const std::uint64_t lba = tree_.entry(file).extents[0].lba;
        return lba >= end && lba <= end + 16;
    }

    const DiscTree& tree_;
    std::vector<std::uint32_t> next_;              // the next small file on the disc in the same folder
    std::vector<std::uint64_t> runEnd_;            // the sector after the file's run of files
    std::vector<std::atomic<bool>> stored_;        // handed to the kernel's cache already
    std::vector<std::atomic<std::int64_t>> known_; // the kernel's count of lookups
};

const Served& served(fuse_req_t req) {
    return *static_cast<const Served*>(fuse_req_userdata(req));
}

// FUSE numbers entries from 1, the root; the tree from 0.
bool lookupIndex(const DiscTree& tree, fuse_ino_t ino, std::uint32_t& index) {
    if (ino < 1 || ino > tree.size())
        return false;
    index = std::uint32_t(ino - 1);
    return true;
}

struct stat attributes(const DiscTree& tree, std::uint32_t index) {
    const Entry& e = tree.entry(index);
    struct stat st {};
    // Names of one file on the disc show one inode, as hard links do.
    st.st_ino = e.serial != 0 ? e.serial : index + 1;
    // Asked once: every entry shows the user who serves the disc.
    static const uid_t user = getuid();
    static const gid_t group = getgid();
    st.st_uid = user;
    st.st_gid = group;
    st.st_mtim = e.mtime;
    st.st_ctim = e.mtime;
    st.st_atim = e.mtime;
    st.st_blksize = blockSize;
    switch (e.kind) {
    case Entry::Kind::Folder:
        st.st_mode = S_IFDIR | e.permissions;
        st.st_nlink = 2;
        break;
    case Entry::Kind::File:
        st.st_mode = S_IFREG | e.permissions;
        st.st_nlink = e.links;
        // An unreadable file shows at least one byte, so that reading it is
        // tried (and fails) even where files are opened without asking us.
        st.st_size = off_t(e.unreadable ? std::max<std::uint64_t>(e.size, 1) : e.size);
        st.st_blocks = blkcnt_t((e.size + 511) / 512);
        break;
    case Entry::Kind::Link:
        st.st_mode = S_IFLNK | 0777;
        st.st_nlink = 1;
        st.st_size = off_t(e.linkTarget.size());
        break;
    }
    return st;
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t folder = 0;
    if (!lookupIndex(tree, parent, folder) || tree.entry(folder).kind != Entry::Kind::Folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const long long child = tree.child(folder, name);
    if (child < 0) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    fuse_entry_param e{};
    e.ino = fuse_ino_t(child + 1);
    e.generation = 1;
    e.attr = attributes(tree, std::uint32_t(child));
    e.attr_timeout = forever;
    e.entry_timeout = forever;
    // The reply frees the request: what it points to is taken first.
    ReadAhead* const readAhead = served(req).readAhead;
    if (fuse_reply_entry(req, &e) == 0)
        readAhead->lookedUp(std::uint32_t(child));
}

void opForget(fuse_req_t req, fuse_ino_t ino, std::uint64_t count) {
    std::uint32_t index = 0;
    if (lookupIndex(*served(req).tree, ino, index))
        served(req).readAhead->forgotten(index, count);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    const struct stat st = attributes(tree, index);
    fuse_reply_attr(req, &st, forever);
}

// The entry ino names when it is of this kind and can be served; otherwise
// the request is answered (wrongKind for an unknown entry or another kind, EIO
// for one that cannot be served) and the result is null.
const Entry* servable(fuse_req_t req, fuse_ino_t ino, Entry::Kind kind, int wrongKind) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index) || tree.entry(index).kind != kind) {
        fuse_reply_err(req, wrongKind);
        return nullptr;
    }
    if (tree.entry(index).unreadable) {
        fuse_reply_err(req, EIO);
        return nullptr;
    }
    return &tree.entry(index);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    if (const Entry* e = servable(req, ino, Entry::Kind::Link, EINVAL))
        fuse_reply_readlink(req, e->linkTarget.c_str());
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!servable(req, ino, Entry::Kind::Folder, ENOTDIR))
        return;
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

// Lists a folder from offset off: 0 is ".", 1 is "..", 2 + i the folder's
// entry i. With plus, every entry carries its attributes, so that the kernel
// needs no lookup of its own for each (a folder of thousands of files is
// listed and opened in a few requests).
void listFolder(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, bool plus) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const Entry& folder = tree.entry(index);
    std::vector<char> buffer(std::min<size_t>(size, 1 << 20));
    size_t used = 0;
    std::vector<std::uint32_t> listed; // entries the kernel takes with the plus form
    for (off_t pos = off; pos < off_t(folder.children.size()) + 2; ++pos) {
        std::string name;
        fuse_entry_param e{};
        if (pos < 2) {
            // The kernel takes no entry for "." and "..": inode 0 in the plus form.
            name = pos == 0 ? "." : "..";
            e.attr.st_ino = pos == 0 ? ino : folder.parent + 1;
            e.attr.st_mode = S_IFDIR;
        } else {
            const std::uint32_t child = folder.children[size_t(pos - 2)];
            name = tree.entry(child).name;
            e.attr = attributes(tree, child);
            e.ino = child + 1;
            e.generation = 1;
            e.attr_timeout = forever;
            e.entry_timeout = forever;
        }
        const size_t left = buffer.size() - used;
        const size_t need =
            plus ? fuse_add_direntry_plus(req, buffer.data() + used, left, name.c_str(), &e, pos + 1)
                 : fuse_add_direntry(req, buffer.data() + used, left, name.c_str(), &e.attr, pos + 1);
        if (need > left)
            break;
        used += need;
        if (plus && pos >= 2)
            listed.push_back(folder.children[size_t(pos - 2)]);
    }
    ReadAhead* const readAhead = served(req).readAhead;
    if (fuse_reply_buf(req, buffer.data(), used) == 0) {
        for (std::uint32_t child : listed)
            readAhead->lookedUp(child);
    }
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    listFolder(req, ino, size, off, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    listFolder(req, ino, size, off, true);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (!servable(req, ino, Entry::Kind::File, EISDIR))
        return;
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
        return;
    }
    // Where the kernel can open files by itself, it is told so: no open, flush
    // or release request per file from then on (the disc never changes).
    if (noOpen) {
        fuse_reply_err(req, ENOSYS);
        return;
    }
    fi->keep_cache = 1;
    fi->noflush = 1;
    fuse_reply_open(req, fi);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    const Served& s = served(req);
    std::uint32_t index = 0;
    if (!lookupIndex(*s.tree, ino, index) || off < 0) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    const Entry& e = s.tree->entry(index);
    size = std::min(size, largestRead);
    // The first read of a small file brings the files after it along; a
    // drive reads on from there while the copy takes them (the walk reads a
    // folder's files, then the next folder's, in the order of the disc).
    if (off == 0 && s.readAhead->small(index) && s.readAhead->serve(req, s.session, *s.reader, index, size))
        return;
    thread_local AlignedBuffer aligned;
    char* const buffer = aligned.get(size);
    if (!buffer) {
        fuse_reply_err(req, ENOMEM);
        return;
    }
    // Each piece of the file read around any bad sectors.
    bool damaged = false;
    const auto piece = [&](std::uint64_t fileOffset, std::uint64_t discOffset, std::size_t want, char* to,
                           std::uint64_t extentEnd) {
        return s.reader->read(
            discOffset, want, to,
            [&](std::uint64_t badOffset, std::uint64_t length) {
                damaged = true;
                if (fileOffset != noFileOffset)
                    s.damage->add(index, fileOffset + (badOffset - discOffset), length);
            },
            // A read waiting on a bad area gives up when its caller is
            // interrupted, or when the disc is given up (the tray opens after
            // the operator's Cancel): the folder is then unmounted at once
            // rather than after the area's rescue.
            [req, &s] { return fuse_req_interrupted(req) != 0 || fuse_session_exited(s.session) != 0; },
            extentEnd);
    };
    // Of a compressed file, the blocks its damage made undecodable.
    const auto lost = [&](std::uint64_t fileOffset, std::uint64_t length) {
        damaged = true;
        s.damage->add(index, fileOffset, length);
        return true;
    };
    const ssize_t n = readEntry(e, std::uint64_t(off), size, buffer, piece, lost);
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else if (damaged && (s.salvageFlag.empty() || ::access(s.salvageFlag.c_str(), F_OK) != 0))
        fuse_reply_err(req, EIO);
    else
        fuse_reply_buf(req, buffer, size_t(n));
}

// What a walk of the served folder counts, taken from the tree: the folders
// (each visited, the root too), the entries (each folder below the root also
// lists "." and ".."; names ending in ".mdkb" not), and the bytes of the
// entries that are not folders, as stat shows them. A folder that cannot be
// served counts as visited, its entries not.
std::string walkTotals(const DiscTree& tree) {
    std::uint64_t folders = 0, entries = 0, bytes = 0;
    std::vector<std::uint32_t> pending{0};
    while (!pending.empty()) {
        const std::uint32_t index = pending.back();
        pending.pop_back();
        const Entry& folder = tree.entry(index);
        ++folders;
        if (folder.unreadable)
            continue;
        if (index != 0)
            entries += 2;
        for (const std::uint32_t child : folder.children) {
            const Entry& c = tree.entry(child);
            const auto dot = c.name.rfind('.');
            const bool counted =
                dot == std::string::npos || c.name.compare(dot, std::string::npos, ".mdkb") != 0;
            if (counted)
                ++entries;
            // A folder is walked into whatever its name, as the walk does.
            if (c.kind == Entry::Kind::Folder)
                pending.push_back(child);
            else if (counted)
                bytes += std::uint64_t(attributes(tree, child).st_size);
        }
    }
    return std::to_string(folders) + ' ' + std::to_string(entries) + ' ' + std::to_string(bytes);
}

// Where the bytes of a file stored as it is lie in the image file: " OFFSET
// BYTES" for each run, in the file's order, covering exactly its size; empty
// for any other file (compressed, stored in its entry, unreadable, empty).
std::string imageRuns(const Entry& e) {
    if (e.kind != Entry::Kind::File || e.unreadable || e.zisofs || e.extents.empty())
        return {};
    std::string runs;
    std::uint64_t left = e.size;
    for (const Extent& x : e.extents) {
        if (left == 0)
            break;
        const std::uint64_t bytes = std::min(left, x.bytes);
        runs += ' ' + std::to_string(x.lba * blockSize) + ' ' + std::to_string(bytes);
        left -= bytes;
    }
    return left == 0 ? runs : std::string();
}

// Where the bytes of a folder's files stored as they are lie in the image
// file: one line per file, "INODE OFFSET BYTES [OFFSET BYTES...]". A folder
// of many files is told in parts: part "" from its first entry, part ".N"
// from its entry N; a part that is not the last ends in the line "more N",
// N the entry the next part starts at. A file whose line would not fit in a
// part is left out (it is read through us).
std::string folderRuns(const DiscTree& tree, std::uint32_t folder, const char* part) {
    constexpr std::size_t partBytes = 60000;
    std::size_t start = 0;
    if (*part != '\0') {
        char* end = nullptr;
        if (*part != '.' || !std::isdigit(static_cast<unsigned char>(part[1])) ||
            (start = std::strtoul(part + 1, &end, 10), *end != '\0'))
            return {};
    }
    const std::vector<std::uint32_t>& children = tree.entry(folder).children;
    std::string value;
    for (std::size_t i = start; i < children.size(); ++i) {
        const std::string runs = imageRuns(tree.entry(children[i]));
        if (runs.empty())
            continue;
        const std::string line = std::to_string(attributes(tree, children[i]).st_ino) + runs + '\n';
        if (line.size() > partBytes)
            continue;
        if (value.size() + line.size() > partBytes)
            return value + "more " + std::to_string(i) + '\n';
        value += line;
    }
    return value;
}

// The damage met so far: of one file, or of the whole disc at the root; and
// what the disc is read from.
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char* name, size_t size) {
    const Served& s = served(req);
    std::uint32_t index = 0;
    std::string value;
    const bool known = lookupIndex(*s.tree, ino, index);
    if (known && index != 0 && std::strcmp(name, "user.velmora.damage") == 0)
        value = s.tree->entry(index).unreadable ? s.tree->entry(index).why : s.damage->describe(index);
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.damaged") == 0)
        value = s.damage->list(*s.tree);
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.source") == 0)
        value = driveSource ? "drive" : "image";
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.changed") == 0)
        value = s.source->change();
    else if (known && !s.image.empty() && std::strncmp(name, "user.velmora.runs", 17) == 0 &&
             s.tree->entry(index).kind == Entry::Kind::Folder)
        value = folderRuns(*s.tree, index, name + 17);
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.image") == 0)
        value = s.image;
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.totals") == 0)
        value = walkTotals(*s.tree);
    else if (ino == FUSE_ROOT_ID && std::strcmp(name, "user.velmora.notes") == 0)
        for (const std::string& note : s.tree->notes)
            value += note + '\n';
    if (value.empty())
        fuse_reply_err(req, ENODATA);
    else if (size == 0)
        fuse_reply_xattr(req, value.size());
    else if (size < value.size())
        fuse_reply_err(req, ERANGE);
    else
        fuse_reply_buf(req, value.data(), value.size());
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
    const Served& s = served(req);
    struct statvfs st {};
    st.f_bsize = blockSize;
    st.f_frsize = blockSize;
    st.f_blocks = s.source->blocks();
    st.f_files = s.tree->size();
    st.f_namemax = 255;
    st.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &st);
}

void opInit(void*, fuse_conn_info* conn) {
    conn->max_readahead = largestRead;
    conn->max_read = largestRead;
    // A drive is read in the order of the file: the kernel's read-ahead asks
    // one request at a time rather than several at once.
    if (driveSource) {
        conn->max_background = 1;
        conn->congestion_threshold = 1;
    }
    conn->want |= conn->capable & (FUSE_CAP_CACHE_SYMLINKS | FUSE_CAP_READDIRPLUS | FUSE_CAP_SPLICE_WRITE |
                                   FUSE_CAP_SPLICE_MOVE);
    conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
    noOpen = (conn->capable & FUSE_CAP_NO_OPEN_SUPPORT) != 0;
}

// The kernel reads ahead of a FUSE file only 128 KiB unless told otherwise;
// a copy of a large file then waits on many small requests. Where this process
// may (as root), the served folder's read-ahead is raised to 4 MiB. Called once
// the session serves requests: looking at the folder waits for its start.
void raiseReadahead(const std::string& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0)
        return;
    const std::string file = "/sys/class/bdi/" + std::to_string(major(st.st_dev)) + ":" +
                             std::to_string(minor(st.st_dev)) + "/read_ahead_kb";
    if (FILE* f = std::fopen(file.c_str(), "w")) {
        std::fputs("4096", f);
        std::fclose(f);
    }
}

// Ends the server: unmounting makes the session loop return. fusermount3 is
// started with posix_spawn: a fork of this process, whose other threads may
// hold the allocator's locks, could not safely run anything before its exec.
void unmount(const std::string& folder) {
    if (geteuid() == 0 && umount2(folder.c_str(), MNT_DETACH) == 0)
        return;
    pid_t pid = -1;
    const char* argv[] = {"fusermount3", "-u", "-z", "-q", folder.c_str(), nullptr};
    if (posix_spawnp(&pid, "fusermount3", nullptr, nullptr, const_cast<char**>(argv), environ) == 0)
        waitpid(pid, nullptr, 0);
}

// The most memory the reader may take: half the machine's, at most 4 GiB. A
// disc crafted to build a tree larger than that is refused with the reason,
// rather than taking the station's memory. Not under the sanitizers, which
// reserve far more address space than they use.
void limitMemory() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return;
#else
    std::uint64_t limit = 4ULL << 30;
    const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0)
        limit = std::max<std::uint64_t>(1ULL << 30, std::min(limit, std::uint64_t(pages) * pageSize / 2));
    rlimit now{};
    if (getrlimit(RLIMIT_AS, &now) == 0 && (now.rlim_cur == RLIM_INFINITY || now.rlim_cur > limit)) {
        now.rlim_cur = limit;
        setrlimit(RLIMIT_AS, &now);
    }
#endif
}

// Opens the disc and reads its file system into tree; false with *error set.
bool openDisc(const std::string& path, BlockSource& source, DiscTree& tree, std::string* error) {
    limitMemory();
    try {
        return source.open(path, error) && readDisc(source, tree, error);
    } catch (const std::bad_alloc&) {
        rlimit now{};
        getrlimit(RLIMIT_AS, &now);
        *error = "the disc's file system needs more memory than the disc reader may take";
        if (now.rlim_cur != RLIM_INFINITY)
            *error += " (" + std::to_string(now.rlim_cur >> 20) + " MiB)";
        return false;
    }
}

int list(const std::string& path) {
    BlockSource source;
    std::string error;
    DiscTree tree;
    if (!openDisc(path, source, tree, &error)) {
        std::fprintf(stderr, "velmora-discreader: %s\n", error.c_str());
        return 2;
    }
    std::printf("label\t%s\nfile system\t%s\n", tree.label.c_str(), tree.fileSystem.c_str());
    for (const std::string& p : tree.problems())
        std::printf("problem\t%s\n", p.c_str());
    std::vector<std::pair<std::uint32_t, std::string>> stack{{0, ""}};
    while (!stack.empty()) {
        const auto [index, path] = stack.back();
        stack.pop_back();
        const Entry& e = tree.entry(index);
        const char kind = e.kind == Entry::Kind::Folder ? 'd' : e.kind == Entry::Kind::Link ? 'l' : 'f';
        std::printf("%c %04o %lld %llu %s%s%s%s\n", kind, unsigned(e.permissions), (long long)e.mtime.tv_sec,
                    (unsigned long long)e.size, path.c_str(), e.kind == Entry::Kind::Link ? " -> " : "",
                    e.linkTarget.c_str(), e.unreadable ? " (unreadable)" : "");
        for (auto it = e.children.rbegin(); it != e.children.rend(); ++it)
            stack.push_back({*it, path + "/" + tree.entry(*it).name});
    }
    return 0;
}

// Why FUSE could not mount, as far as can be told: the device it needs, or the
// helper an unprivileged mount needs.
std::string whyNoMount() {
    const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        std::string why = std::strerror(errno);
        why[0] = char(std::tolower(static_cast<unsigned char>(why[0])));
        return "/dev/fuse: " + why;
    }
    ::close(fd);
    if (geteuid() != 0) {
        bool found = false;
        const char* path = std::getenv("PATH");
        std::string folders = path ? path : "/usr/bin:/bin";
        for (std::size_t start = 0; !found && start <= folders.size();) {
            const std::size_t end = std::min(folders.find(':', start), folders.size());
            found = ::access((folders.substr(start, end - start) + "/fusermount3").c_str(), X_OK) == 0;
            start = end + 1;
        }
        if (!found)
            return "fusermount3 is not installed (package fuse3)";
    }
    return "FUSE cannot mount here";
}

// libfuse's own messages (a reply to a request the kernel has dropped as the
// folder is unmounted, say) would reach the operator's terminal; what matters
// is reported by us.
void quietFuse(enum fuse_log_level, const char*, va_list) {}

int serve(const std::string& path, const std::string& folder, int watchFd, const std::string& salvageFlag) {
    fuse_set_log_func(quietFuse);
    // Few arenas for the few threads: memory stays small however many reads run at once.
    mallopt(M_ARENA_MAX, 2);
    // Only the watcher thread takes the ending signals.
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &ending, nullptr);
    signal(SIGPIPE, SIG_IGN);

    BlockSource source;
    std::string error;
    DiscTree tree;
    if (!openDisc(path, source, tree, &error)) {
        std::printf("error\t%s\n", error.c_str());
        return 2;
    }
    for (const std::string& p : tree.problems())
        std::fprintf(stderr, "velmora-discreader: %s\n", p.c_str());

    driveSource = source.drive();
    BlockReader reader(source, ReadPolicy{});
    FileDamage damage;
    Served servedDisc{&source, &tree, nullptr, &reader, &damage, salvageFlag, nullptr, {}};
    if (struct stat st{}; !driveSource && ::fstat(source.fd(), &st) == 0)
        servedDisc.image = std::to_string(st.st_dev) + ' ' + std::to_string(st.st_ino) + '\t' +
                           std::filesystem::absolute(path).lexically_normal().string();
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.forget = opForget;
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.readdirplus = opReaddirplus;
    ops.open = opOpen;
    ops.read = opRead;
    ops.getxattr = opGetxattr;
    ops.statfs = opStatfs;
    std::vector<std::string> words{"velmora-discreader", "-o",
                                   "ro,fsname=velmora,subtype=velmora,max_read=524288"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    // The session's option parsing may copy the arguments: they are ours to
    // free, once the session is gone.
    const std::unique_ptr<fuse_args, void (*)(fuse_args*)> freeArgs(&args, fuse_opt_free_args);
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &servedDisc);
    if (!se) {
        std::printf("error\tthe disc cannot be served (FUSE refused the session)\n");
        return 3;
    }
    if (fuse_session_mount(se, folder.c_str()) != 0) {
        std::printf("error\tthe disc cannot be served at %s (%s)\n", folder.c_str(), whyNoMount().c_str());
        fuse_session_destroy(se);
        return 3;
    }
    servedDisc.session = se;
    ReadAhead readAhead(tree);
    servedDisc.readAhead = &readAhead;
    std::printf("ready\t%s\t%s\n", tree.label.c_str(), tree.fileSystem.c_str());
    std::fflush(stdout);

    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    std::thread watcher([&] {
        raiseReadahead(folder);
        pollfd fds[2] = {{signals, POLLIN, 0}, {watchFd, short(watchFd >= 0 ? POLLIN : 0), 0}};
        for (;;) {
            if (poll(fds, watchFd >= 0 ? 2 : 1, -1) < 0 && errno != EINTR)
                break;
            if (fds[0].revents)
                break;
            if (watchFd >= 0 && fds[1].revents) {
                char c;
                if (read(watchFd, &c, 1) <= 0)
                    break;
            }
        }
        fuse_session_exit(se);
        unmount(folder);
    });
    fuse_loop_config* config = fuse_loop_cfg_create();
    // Enough threads for the kernel's read-ahead of a large file (8 requests of
    // 512 KiB) and a listing at once, kept rather than made anew for each burst.
    fuse_loop_cfg_set_max_threads(config, 10);
    fuse_loop_cfg_set_idle_threads(config, 10);
    fuse_session_loop_mt(se, config);
    fuse_loop_cfg_destroy(config);
    // The loop may also end because someone else unmounted the folder: let the
    // watcher go in that case too.
    pthread_kill(watcher.native_handle(), SIGTERM);
    watcher.join();
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    int watchFd = -1;
    std::string salvageFlag;
    while (args.size() >= 2 && (args[0] == "--watch-fd" || args[0] == "--salvage-flag")) {
        if (args[0] == "--watch-fd")
            watchFd = std::atoi(args[1].c_str());
        else
            salvageFlag = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 2 && args[0] == "--list")
        return list(args[1]);
    if (args.size() == 2)
        return serve(args[0], args[1], watchFd, salvageFlag);
    std::fprintf(stderr, "usage: velmora-discreader [--watch-fd N] [--salvage-flag FILE] SOURCE FOLDER\n"
                         "       velmora-discreader --list SOURCE\n");
    return 64;
}
