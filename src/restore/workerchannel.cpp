#include "restore/workerchannel.h"

#include "platform/failure.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace velmora::restore {

namespace {
// How often a side asks again before it sleeps (each round yields the processor).
constexpr int spinRounds = 200;
} // namespace

WorkerChannel::WorkerChannel() : eventFd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    if (eventFd_ < 0)
        throw Failure(
            QStringLiteral("The copy cannot start: %1").arg(QString::fromLocal8Bit(std::strerror(errno))));
    notifier_ = new QSocketNotifier(eventFd_, QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, [this] { drain(); });
}

WorkerChannel::~WorkerChannel() {
    // The worker is joined before its channel goes; what it handed over last still runs.
    drain();
    delete notifier_;
    ::close(eventFd_);
}

void WorkerChannel::post(std::function<void()> call) {
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(call), nullptr});
    }
    const std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
}

void WorkerChannel::postAndWait(std::function<void()> call) {
    bool done = false;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back({std::move(call), &done});
    }
    const std::uint64_t one = 1;
    (void)!::write(eventFd_, &one, sizeof one);
    std::unique_lock lock(mutex_);
    // The user-interface thread usually answers within microseconds: ask again a
    // few times before going to sleep, which costs far more than the call.
    for (int spin = 0; spin < spinRounds && !done; ++spin) {
        lock.unlock();
        std::this_thread::yield();
        lock.lock();
    }
    ran_.wait(lock, [&done] { return done; });
}

void WorkerChannel::drain() {
    std::uint64_t count = 0;
    (void)!::read(eventFd_, &count, sizeof count);
    // A worker copying small files calls in a fast stream: waiting a moment for
    // its next call saves the wake-up of this thread that each call costs otherwise.
    int idle = 0;
    while (idle < spinRounds) {
        Call call;
        {
            std::lock_guard lock(mutex_);
            if (calls_.empty()) {
                ++idle;
                call.run = nullptr;
            } else {
                idle = 0;
                call = std::move(calls_.front());
                calls_.pop_front();
            }
        }
        if (!call.run) {
            std::this_thread::yield();
            continue;
        }
        call.run();
        if (call.done) {
            std::lock_guard lock(mutex_);
            *call.done = true;
            ran_.notify_all();
        }
    }
}
} // namespace velmora::restore
