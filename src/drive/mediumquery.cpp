#include "drive/mediumquery.h"

#include "drive/foxburner.h"

namespace velmora::drive {

void MediumQuery::wait() {
    if (thread_.joinable())
        thread_.join();
}

bool MediumQuery::ask(const TFoxBurnerSDK& fox, int device, std::function<void(int)> answered) {
    if (busy_.load())
        return false;
    if (thread_.joinable())
        thread_.join(); // the last question, answered already
    busy_.store(true);
    thread_ = std::thread([this, &fox, device, answered = std::move(answered)] {
        const int value = fox.mediumOf(device);
        QMetaObject::invokeMethod(
            context_, [answered, value] { answered(value); }, Qt::QueuedConnection);
        busy_.store(false);
    });
    return true;
}

} // namespace velmora::drive
