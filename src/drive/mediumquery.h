// Asks the drive engine, on a thread of its own, what medium a drive holds:
// a drive may take a minute to answer while it spins a disc up, and the
// window that asks stays responsive meanwhile. One question at a time; the
// answer comes back on the thread of the context object, through its event
// loop, and not at all once the context is gone.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

namespace velmora::drive {

class TFoxBurnerSDK;

class MediumQuery {
public:
    explicit MediumQuery(QObject* context) : context_(context) {}
    // Waits for a question still in flight: the drive engine is not left mid-call.
    ~MediumQuery() { wait(); }
    // Waits for a question in flight (before the engine it asks goes).
    void wait();
    MediumQuery(const MediumQuery&) = delete;
    MediumQuery& operator=(const MediumQuery&) = delete;

    // Asks for the medium value of device (getMediaInfo's), unless a question
    // is in flight (then false).
    bool ask(const TFoxBurnerSDK& fox, int device, std::function<void(int)> answered);

private:
    QObject* context_;
    std::thread thread_;
    std::atomic<bool> busy_{false};
};

} // namespace velmora::drive
