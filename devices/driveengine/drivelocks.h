// One lock for each drive letter, made when first asked for: a drive's work
// holds its own, so that no drive waits on another. Beside it, a count of the
// requests to let go of the drive's disc (an eject, a robot's movement): a
// wait for the disc to become ready gives way as soon as one comes, rather
// than hold the drive for the rest of its minute.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::fox {

class DriveLocks {
public:
    std::mutex& of(char letter) { return drive(letter).lock; }
    std::atomic<unsigned>& letGoRequests(char letter) { return drive(letter).letGo; }
    // The letters asked for so far.
    std::vector<char> letters() const {
        std::lock_guard guard(mutex_);
        std::vector<char> all;
        for (const auto& entry : drives_)
            all.push_back(entry.first);
        return all;
    }

private:
    struct Drive {
        std::mutex lock;
        std::atomic<unsigned> letGo{0};
    };
    Drive& drive(char letter) {
        std::lock_guard guard(mutex_);
        std::unique_ptr<Drive>& d = drives_[letter];
        if (!d)
            d = std::make_unique<Drive>();
        return *d;
    }

    mutable std::mutex mutex_;
    std::map<char, std::unique_ptr<Drive>> drives_;
};

} // namespace velmora::fox
