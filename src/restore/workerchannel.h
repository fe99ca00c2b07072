// Calls from a worker thread carried out on the thread that made the channel
// (the user-interface thread), in the order they were made: some only handed
// over, others waited for until they have run. The channel wakes its thread
// through an event file descriptor that the thread's event loop watches, and
// keeps the calls in a queue of its own under its own lock, so a worker never
// touches the toolkit's event queues.
#pragma once

#include <QObject>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

class QSocketNotifier;

namespace velmora::restore {

class WorkerChannel : public QObject {
public:
    WorkerChannel();
    ~WorkerChannel() override;

    // From the worker: runs call on the channel's thread later.
    void post(std::function<void()> call);
    // From the worker: runs call on the channel's thread and returns once it has run.
    void postAndWait(std::function<void()> call);
    // On the channel's thread: runs every call handed over so far. The event
    // loop does this by itself; a thread that waits for its worker without an
    // event loop calls it meanwhile.
    void drain();

private:
    struct Call {
        std::function<void()> run;
        bool* done = nullptr; // set when a waiting worker may go on
    };

    int eventFd_ = -1;
    QSocketNotifier* notifier_ = nullptr;
    std::mutex mutex_;
    std::condition_variable ran_;
    std::deque<Call> calls_;
};

} // namespace velmora::restore
