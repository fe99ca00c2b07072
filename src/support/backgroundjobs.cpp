/*
 * Keeps one entry per started job, holding its thread and abort flag, in a list that only the
 * owning thread changes. cancel and the destructor raise the flags. When a result arrives, finish
 * runs on the owner's thread: it joins the worker, removes the entry, and says whether the result
 * is still wanted. running counts only the entries whose flag is still clear.
 */
#include "support/backgroundjobs.h"

namespace velmora::support {

BackgroundJobs::~BackgroundJobs() {
    cancel();
    // Joining after the flags are raised waits for each work function to return, so work that
    // never looks at its flag holds the destructor until it ends.
    for (const auto& job : jobs_)
        job->thread.join();
}

void BackgroundJobs::cancel() {
    for (const auto& job : jobs_)
        job->abort = true;
}

bool BackgroundJobs::running() const {
    for (const auto& job : jobs_) {
        if (!job->abort.load())
            return true;
    }
    return false;
}

bool BackgroundJobs::finish(Job* job) {
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->get() == job) {
            job->thread.join();
            // Read after the join, so a cancel made at any point before the result arrives drops
            // the result.
            const bool wanted = !job->abort.load();
            jobs_.erase(it);
            return wanted;
        }
    }
    return false;
}

} // namespace velmora::support
