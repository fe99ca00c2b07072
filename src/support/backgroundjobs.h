// Work that must not hold the user-interface thread (network requests) runs on
// a thread of its own; its result comes back to the thread that owns this
// object, through its event loop, and is handed to the done function there.
// cancel() sets the abort flag of the running work and drops its result;
// destroying the object aborts all work and waits for its threads.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <thread>

namespace velmora::support {

class BackgroundJobs : public QObject {
public:
    using QObject::QObject;
    ~BackgroundJobs() override;

    template <typename R>
    void start(std::function<R(const std::atomic<bool>& abort)> work, std::function<void(R)> done) {
        jobs_.push_back(std::make_unique<Job>());
        Job* job = jobs_.back().get();
        job->thread = std::thread([this, job, work = std::move(work), done = std::move(done)] {
            R result = work(job->abort);
            QMetaObject::invokeMethod(
                this,
                [this, job, done, result] {
                    // The thread is joined before its result is read, which orders
                    // everything the work wrote before it.
                    if (finish(job))
                        done(result);
                },
                Qt::QueuedConnection);
        });
    }

    // Aborts the work still running; its results are not handed on.
    void cancel();
    // Work whose result is still to come (cancelled work does not count).
    bool running() const;

private:
    struct Job {
        std::thread thread;
        std::atomic<bool> abort{false};
    };
    // Joins the job's thread and forgets it; true unless it was cancelled.
    bool finish(Job* job);
    std::list<std::unique_ptr<Job>> jobs_;
};

} // namespace velmora::support
