// The robot's movements: each loads, unloads or rejects the disc of one robot
// drive with a single library call, made on a thread of its own while the
// operator waits. The worker stores the call's result code, then tells its
// waiter, on the worker's thread, that it is done.
#pragma once

#include <QThread>
#include <atomic>
#include <cstdint>
#include <functional>

namespace velmora::robot {

class RobotLibrary;

class RobotWorker : public QThread {
public:
    enum class Movement { Load, Unload, Reject };

    RobotWorker(RobotLibrary& robots, char robotDrive) : robots_(robots), robotDrive_(robotDrive) {}
    // The movement is never abandoned: the object waits for its call to return.
    ~RobotWorker() override;

    // Starts the movement; whenDone (may be empty) runs on the worker's thread
    // once the result code is stored.
    void begin(std::function<void()> whenDone);
    // The library's result code; 0 until the call has returned.
    std::int32_t code() const { return code_.load(); }
    bool done() const { return done_.load(); }
    // Where the movement takes the disc, for the operator's wait window.
    virtual Movement movement() const = 0;

protected:
    virtual std::int32_t execute(RobotLibrary& robots, char robotDrive) = 0;

private:
    void run() final;

    RobotLibrary& robots_;
    const char robotDrive_;
    std::function<void()> whenDone_;
    std::atomic<std::int32_t> code_{0};
    std::atomic<bool> done_{false};
};

// Takes the next disc of the input stack into the drive. Once it is there, the
// drive is asked once whether the disc is ready (awaitDisc, when given), still
// on this thread and under the wait window: a real drive spins the disc up and
// its file system is read, which takes seconds, and none of it on the window's thread.
class TloadDrive : public RobotWorker {
public:
    TloadDrive(RobotLibrary& robots, char robotDrive, std::function<void()> awaitDisc = {})
        : RobotWorker(robots, robotDrive), awaitDisc_(std::move(awaitDisc)) {}
    Movement movement() const override { return Movement::Load; }

protected:
    std::int32_t execute(RobotLibrary& robots, char robotDrive) override;

private:
    std::function<void()> awaitDisc_;
};

// Takes the finished disc from the drive to the output bin.
class TunloadDrive : public RobotWorker {
public:
    using RobotWorker::RobotWorker;
    Movement movement() const override { return Movement::Unload; }

protected:
    std::int32_t execute(RobotLibrary& robots, char robotDrive) override;
};

// Takes the disc from the drive to the reject bin.
class TrejectDrive : public RobotWorker {
public:
    using RobotWorker::RobotWorker;
    Movement movement() const override { return Movement::Reject; }

protected:
    std::int32_t execute(RobotLibrary& robots, char robotDrive) override;
};

} // namespace velmora::robot
