// A private D-Bus bus for one test, started with dbus-daemon, and small Python
// stand-ins for the services the program talks to on it. Each stand-in gets the
// bus address in $BUS and a folder as its argument, where it writes down what
// it was asked and creates "ready" once its name is taken. Both are started with
// posix_spawn: under ThreadSanitizer a process that QProcess has started a
// child from can start no thread of its own any more.
#pragma once

#include <QDBusConnection>
#include <filesystem>
#include <string>
#include <sys/types.h>

namespace velmora::test {

class PrivateBus {
public:
    PrivateBus() = default;
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    ~PrivateBus();

    // Starts the bus; false when no dbus-daemon can run here.
    bool start();
    const std::string& address() const { return address_; }
    // A connection of the test's own to the bus at this address.
    static QDBusConnection connect(const std::string& address);
    QDBusConnection connect() const { return connect(address_); }
    // Starts a stand-in owning busName and waits until it is ready. objects is
    // the Python code of its service objects, with dbus, os, folder (where it
    // writes down what it was asked) and bus at hand.
    bool startStandIn(const std::string& busName, const char* objects, const std::filesystem::path& folder);

private:
    pid_t bus_ = -1, service_ = -1;
    std::string address_;
};

// The desktop's notification service: answers Notify and writes one line per
// notification to "notifications" in its folder: application name, summary,
// body and urgency, separated by "|".
extern const char* const notificationService;
extern const char* const notificationStandIn;
// The lines that stand-in wrote, once there are count of them (or after five seconds).
std::string receivedNotifications(const std::filesystem::path& folder, int count);

} // namespace velmora::test
