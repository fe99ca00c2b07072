/*
 * Runs each movement's single library call on the worker's own thread. begin stores the callback
 * and starts the thread; run stores the code, then the done flag, and then calls back; the
 * destructor waits for the thread to finish.
 */
#include "robot/robotworkers.h"

#include "robot/robotsteps.h"

#include "robot/robotlibrary.h"

namespace velmora::robot {

namespace {

// The library's arguments of a movement: source 0, the movement's kind, 0.
constexpr std::int32_t loadKind = 1;
constexpr std::int32_t unloadKind = KQ_UNLOAD;
constexpr std::int32_t rejectKind = KQ_REJECT;

} // namespace

RobotWorker::~RobotWorker() {
    wait();
}

void RobotWorker::begin(std::function<void()> whenDone) {
    // Stored before start(), so the new thread sees the callback when run reaches it.
    whenDone_ = std::move(whenDone);
    start();
}

void RobotWorker::run() {
    code_.store(execute(robots_, robotDrive_));
    // The code is stored before done_, so anyone who sees done() true also reads the final code.
    done_.store(true);
    if (whenDone_)
        whenDone_();
}

std::int32_t TloadDrive::execute(RobotLibrary& robots, char robotDrive) {
    const std::int32_t code = robots.KQ_Robots_LoadDrive(robotDrive, 0, loadKind, 0);
    if (awaitDisc_ && movementSucceeded(code))
        awaitDisc_();
    return code;
}

std::int32_t TunloadDrive::execute(RobotLibrary& robots, char robotDrive) {
    return robots.KQ_Robots_UnloadDrive(robotDrive, 0, unloadKind, 0);
}

std::int32_t TrejectDrive::execute(RobotLibrary& robots, char robotDrive) {
    return robots.KQ_Robots_UnloadDrive(robotDrive, 0, rejectKind, 0);
}

} // namespace velmora::robot
