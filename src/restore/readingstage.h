// The reading stage of the copy of a disc image: on a thread of its own it
// walks the disc as the copy does (depth first, in the order the folders
// list their entries) and reads the small files a little ahead of the copy,
// so that their bytes wait in the kernel's cache when the copy opens them.
// Each read of a served image is a round trip to the disc reader; this stage
// makes those round trips while the copy writes the file before. It changes
// nothing the copy decides or reports: the copy still reads every byte it
// writes itself, in its own order.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

namespace velmora::restore {

class ReadingStage {
public:
    // Reads ahead of the copy of the disc whose root folder is open as root.
    // cancel: the copy's Cancel flag, which ends the stage as well.
    ReadingStage(int root, const std::atomic<std::int32_t>* cancel);
    // Ends the stage. A read the disc holds up (a damaged area) is not waited
    // for: the stage's thread then ends on its own, holding what it uses.
    ~ReadingStage();
    ReadingStage(const ReadingStage&) = delete;
    ReadingStage& operator=(const ReadingStage&) = delete;

    // The copy has come past files more of the disc's files (copied or not).
    void passed(std::int64_t files);

    // Files are read when they are at most this large, and at most this many ahead.
    static constexpr std::int64_t largestFile = 128 * 1024;
    static constexpr std::int64_t filesAhead = 64;

    struct State;

private:
    std::shared_ptr<State> state_;
};

} // namespace velmora::restore
