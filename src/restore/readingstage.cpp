#include "restore/readingstage.h"

#include "platform/filehandle.h"

#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace velmora::restore {

using platform::FileHandle;

struct ReadingStage::State {
    FileHandle root;
    const std::atomic<std::int32_t>* cancel = nullptr;
    std::mutex mutex;
    std::condition_variable changed;
    std::int64_t passed = 0;  // files the copy has come past
    std::int64_t reached = 0; // files this stage has come to
    bool stop = false;
    bool ended = false;

    bool stopped() {
        std::lock_guard lock(mutex);
        return stop || (cancel && cancel->load(std::memory_order_relaxed) != 0);
    }
    // Waits until the copy is close enough behind; false once the stage is to end.
    bool mayReadOn() {
        std::unique_lock lock(mutex);
        for (;;) {
            if (stop || (cancel && cancel->load(std::memory_order_relaxed) != 0))
                return false;
            if (reached - passed < filesAhead)
                return true;
            // Cancel is not notified: it is looked at again in a moment.
            changed.wait_for(lock, std::chrono::milliseconds(50));
        }
    }
    void readFile(int folder, const char* name, std::vector<char>& buffer) {
        const FileHandle file(::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        struct stat info {};
        if (!file || ::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > largestFile)
            return;
        while (::read(file.get(), buffer.data(), buffer.size()) > 0) {
        }
    }
    // The folder's entries in the order the copy meets them; false once the stage is to end.
    bool walk(int folder, std::vector<char>& buffer) {
        const int listFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR* dir = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
        if (!dir) {
            if (listFd >= 0)
                ::close(listFd);
            return true;
        }
        std::vector<std::pair<std::string, unsigned char>> entries;
        while (const dirent* d = ::readdir(dir)) {
            const std::string name = d->d_name;
            if (name != "." && name != "..")
                entries.emplace_back(name, d->d_type);
        }
        ::closedir(dir);
        for (const auto& [name, type] : entries) {
            if (type == DT_REG) {
                if (!mayReadOn())
                    return false;
                readFile(folder, name.c_str(), buffer);
                std::lock_guard lock(mutex);
                ++reached;
            } else if (type == DT_DIR) {
                const FileHandle child(
                    ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                if (child && !walk(child.get(), buffer))
                    return false;
            }
            if (stopped())
                return false;
        }
        return true;
    }
};

ReadingStage::ReadingStage(int root, const std::atomic<std::int32_t>* cancel)
    : state_(std::make_shared<State>()) {
    state_->root.reset(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    state_->cancel = cancel;
    std::thread([state = state_] {
        std::vector<char> buffer(largestFile + 1);
        if (state->root)
            state->walk(state->root.get(), buffer);
        std::lock_guard lock(state->mutex);
        state->ended = true;
        state->changed.notify_all();
    }).detach();
}

ReadingStage::~ReadingStage() {
    std::unique_lock lock(state_->mutex);
    state_->stop = true;
    state_->changed.notify_all();
    // A read in progress ends in a moment unless the disc holds it up.
    state_->changed.wait_for(lock, std::chrono::milliseconds(200), [this] { return state_->ended; });
}

void ReadingStage::passed(std::int64_t files) {
    std::lock_guard lock(state_->mutex);
    state_->passed += files;
    state_->changed.notify_all();
}

} // namespace velmora::restore
