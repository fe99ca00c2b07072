// One lock for each drive letter, made when first asked for: a drive's work
// holds its own, so that no drive waits on another.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace velmora::fox {

class DriveLocks {
public:
    std::mutex& of(char letter) {
        std::lock_guard guard(mutex_);
        std::unique_ptr<std::mutex>& lock = locks_[letter];
        if (!lock)
            lock = std::make_unique<std::mutex>();
        return *lock;
    }
    // The letters asked for so far.
    std::vector<char> letters() const {
        std::lock_guard guard(mutex_);
        std::vector<char> all;
        for (const auto& entry : locks_)
            all.push_back(entry.first);
        return all;
    }

private:
    mutable std::mutex mutex_;
    std::map<char, std::unique_ptr<std::mutex>> locks_;
};

} // namespace velmora::fox
