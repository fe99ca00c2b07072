// Device work on threads of their own: a drive may take a minute to answer
// while it spins a disc up, and the window that asks stays responsive
// meanwhile.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::drive {

class TFoxBurnerSDK;

// Runs errands to the drive engine, each on a thread of its own; what follows
// an errand comes back on the thread of the context object, through its event
// loop, and not at all once the context is gone. An errand the caller stopped
// waiting for still runs to its end: the owner waits for all of them before
// the engine they use goes.
class DriveErrands {
public:
    explicit DriveErrands(QObject* context) : context_(context) {}
    ~DriveErrands() { wait(); }
    DriveErrands(const DriveErrands&) = delete;
    DriveErrands& operator=(const DriveErrands&) = delete;

    // Runs work on a thread of its own, then done (if any) on the context's thread.
    void run(std::function<void()> work, std::function<void()> done);
    // Waits for every errand still running.
    void wait();

private:
    struct Errand {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    QObject* context_;
    std::vector<Errand> errands_; // touched on the owner's thread only
};

// Asks what medium a drive holds, one question at a time.
class MediumQuery {
public:
    explicit MediumQuery(QObject* context) : errands_(context) {}
    // Waits for a question in flight (before the engine it asks goes).
    void wait() { errands_.wait(); }

    // Asks for the medium value of device (getMediaInfo's), unless a question
    // is in flight (then false).
    bool ask(const TFoxBurnerSDK& fox, int device, std::function<void(int)> answered);

private:
    DriveErrands errands_;
    bool busy_ = false;
};

} // namespace velmora::drive
