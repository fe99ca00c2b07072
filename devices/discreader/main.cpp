// velmora-discreader: reads the file system of a disc (a drive or a disc image
// file) itself and serves it as a private read-only folder through FUSE.
//
//   velmora-discreader [--watch-fd N] SOURCE FOLDER   serve SOURCE at FOLDER
//   velmora-discreader --list SOURCE                  print the tree, for checks
//
// The drive engine runs one per mounted disc, so that a parser that a crafted
// disc brings down ends this process only. When serving, the first line on
// standard output is "ready<TAB>label<TAB>file system" once FOLDER shows the
// disc, or "error<TAB>reason". What had to be left out goes to standard error.
// The server ends, unmounting FOLDER, when descriptor N reaches its end (the
// program that started it closed its end, or died) or on SIGTERM, SIGINT, SIGHUP.
#define FUSE_USE_VERSION 312
#include "discreader/disctree.h"

#include <fuse_lowlevel.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using namespace velmora::discreader;

constexpr double forever = 86400.0; // the disc never changes while it is served
constexpr std::size_t largestRead = 1 << 20;

struct Served {
    const BlockSource* source;
    const DiscTree* tree;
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
    st.st_ino = index + 1;
    st.st_uid = getuid();
    st.st_gid = getgid();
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
        st.st_nlink = 1;
        st.st_size = off_t(e.size);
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
    fuse_reply_entry(req, &e);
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

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index) || tree.entry(index).kind != Entry::Kind::Link) {
        fuse_reply_err(req, EINVAL);
        return;
    }
    if (tree.entry(index).unreadable) {
        fuse_reply_err(req, EIO);
        return;
    }
    fuse_reply_readlink(req, tree.entry(index).linkTarget.c_str());
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index) || tree.entry(index).kind != Entry::Kind::Folder) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    if (tree.entry(index).unreadable) {
        fuse_reply_err(req, EIO);
        return;
    }
    fi->keep_cache = 1;
    fi->cache_readdir = 1;
    fuse_reply_open(req, fi);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index)) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    const Entry& folder = tree.entry(index);
    std::vector<char> buffer(std::min<size_t>(size, 1 << 20));
    size_t used = 0;
    // Offset 0 is ".", 1 is "..", 2 + i the folder's entry i.
    for (off_t pos = off; pos < off_t(folder.children.size()) + 2; ++pos) {
        std::string name;
        struct stat st {};
        if (pos == 0) {
            name = ".";
            st.st_ino = ino;
            st.st_mode = S_IFDIR;
        } else if (pos == 1) {
            name = "..";
            st.st_ino = folder.parent + 1;
            st.st_mode = S_IFDIR;
        } else {
            const std::uint32_t child = folder.children[size_t(pos - 2)];
            name = tree.entry(child).name;
            st = attributes(tree, child);
        }
        const size_t need = fuse_add_direntry(req, nullptr, 0, name.c_str(), nullptr, 0);
        if (used + need > buffer.size())
            break;
        fuse_add_direntry(req, buffer.data() + used, buffer.size() - used, name.c_str(), &st, pos + 1);
        used += need;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    const DiscTree& tree = *served(req).tree;
    std::uint32_t index = 0;
    if (!lookupIndex(tree, ino, index)) {
        fuse_reply_err(req, ENOENT);
        return;
    }
    if (tree.entry(index).kind != Entry::Kind::File) {
        fuse_reply_err(req, EISDIR);
        return;
    }
    if (tree.entry(index).unreadable) {
        fuse_reply_err(req, EIO);
        return;
    }
    if ((fi->flags & O_ACCMODE) != O_RDONLY) {
        fuse_reply_err(req, EROFS);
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
    thread_local std::vector<char> buffer;
    size = std::min(size, largestRead);
    if (buffer.size() < size)
        buffer.resize(size);
    const ssize_t n = readEntry(*s.source, s.tree->entry(index), std::uint64_t(off), size, buffer.data());
    if (n < 0)
        fuse_reply_err(req, int(-n));
    else
        fuse_reply_buf(req, buffer.data(), size_t(n));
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
    conn->want |= conn->capable & FUSE_CAP_CACHE_SYMLINKS;
}

// Ends the server: unmounting makes the session loop return.
void unmount(const std::string& folder) {
    if (geteuid() == 0 && umount2(folder.c_str(), MNT_DETACH) == 0)
        return;
    const pid_t pid = fork();
    if (pid == 0) {
        execlp("fusermount3", "fusermount3", "-u", "-z", "-q", folder.c_str(), nullptr);
        _exit(127);
    }
    if (pid > 0)
        waitpid(pid, nullptr, 0);
}

int list(const std::string& path) {
    BlockSource source;
    std::string error;
    DiscTree tree;
    if (!source.open(path, &error) || !readDisc(source, tree, &error)) {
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

int serve(const std::string& path, const std::string& folder, int watchFd) {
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
    if (!source.open(path, &error) || !readDisc(source, tree, &error)) {
        std::printf("error\t%s\n", error.c_str());
        return 2;
    }
    for (const std::string& p : tree.problems())
        std::fprintf(stderr, "velmora-discreader: %s\n", p.c_str());

    Served servedDisc{&source, &tree};
    fuse_lowlevel_ops ops{};
    ops.init = opInit;
    ops.lookup = opLookup;
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.open = opOpen;
    ops.read = opRead;
    ops.statfs = opStatfs;
    std::vector<std::string> words{"velmora-discreader", "-o",
                                   "ro,fsname=velmora,subtype=velmora,max_read=1048576"};
    std::vector<char*> argv;
    for (std::string& w : words)
        argv.push_back(w.data());
    fuse_args args = FUSE_ARGS_INIT(int(argv.size()), argv.data());
    fuse_session* se = fuse_session_new(&args, &ops, sizeof ops, &servedDisc);
    if (!se) {
        std::printf("error\tthe disc cannot be served (FUSE refused the session)\n");
        return 3;
    }
    if (fuse_session_mount(se, folder.c_str()) != 0) {
        std::printf("error\tthe disc cannot be served at %s (FUSE cannot mount here)\n", folder.c_str());
        fuse_session_destroy(se);
        return 3;
    }
    std::printf("ready\t%s\t%s\n", tree.label.c_str(), tree.fileSystem.c_str());
    std::fflush(stdout);

    const int signals = signalfd(-1, &ending, SFD_CLOEXEC);
    std::thread watcher([&] {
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
    fuse_loop_cfg_set_max_threads(config, 8);
    fuse_loop_cfg_set_idle_threads(config, 4);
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
    if (args.size() >= 2 && args[0] == "--watch-fd") {
        watchFd = std::atoi(args[1].c_str());
        args.erase(args.begin(), args.begin() + 2);
    }
    if (args.size() == 2 && args[0] == "--list")
        return list(args[1]);
    if (args.size() == 2)
        return serve(args[0], args[1], watchFd);
    std::fprintf(stderr, "usage: velmora-discreader [--watch-fd N] SOURCE FOLDER\n"
                         "       velmora-discreader --list SOURCE\n");
    return 64;
}
