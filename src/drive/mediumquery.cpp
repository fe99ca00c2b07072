/*
 * Runs drive work on threads of its own, one per errand, and queues each result onto the context's
 * event loop. MediumQuery allows one question at a time through busy_.
 */
#include "drive/mediumquery.h"

#include "drive/foxburner.h"

#include <algorithm>

namespace velmora::drive {

void DriveErrands::run(std::function<void()> work, std::function<void()> done) {
    // The errands that have ended leave the list.
    std::erase_if(errands_, [](Errand& errand) {
        // ended is set only after done is queued, so joining a finished errand returns at once. A
        // joinable std::thread must be joined before it is destroyed.
        if (!errand.ended->load())
            return false;
        errand.thread.join();
        return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([context = context_, ended, work = std::move(work), done = std::move(done)] {
        work();
        if (done)
            QMetaObject::invokeMethod(context, done, Qt::QueuedConnection);
        ended->store(true);
    });
    errands_.push_back({std::move(thread), std::move(ended)});
}

void DriveErrands::wait() {
    for (Errand& errand : errands_)
        errand.thread.join();
    errands_.clear();
}

bool MediumQuery::ask(const TFoxBurnerSDK& fox, int device, std::function<void(int)> answered) {
    if (busy_)
        return false;
    busy_ = true;
    auto value = std::make_shared<int>(-1);
    // fox is held by reference and must outlive the errand. value carries the answer from the
    // worker thread to done, and stays -1 until written.
    errands_.run([&fox, device, value] { *value = fox.mediumOf(device); },
                 [this, value, answered = std::move(answered)] {
                     // busy_ is cleared before answered runs, so answered may ask again at once.
                     busy_ = false;
                     answered(*value);
                 });
    return true;
}

} // namespace velmora::drive
