// Tells an operator who is not at the screen that the run needs them: a
// desktop notification through the freedesktop notification service on the
// session bus, and the window's entry in the task bar flashing. Without a bus
// or without a service on it only the flash remains; nothing waits for an answer.
#pragma once

#include <QDBusConnection>
#include <QString>
#include <optional>

class QWidget;

namespace velmora::ui {

class DesktopNotifier {
public:
    enum class Urgency : unsigned char { Low = 0, Normal = 1, Critical = 2 };

    // On the desktop's session bus, reached at the first notification.
    DesktopNotifier() = default;
    // On the given bus connection.
    explicit DesktopNotifier(const QDBusConnection& bus) : bus_(bus) {}

    void notify(QWidget* window, const QString& summary, const QString& body, Urgency urgency);

private:
    std::optional<QDBusConnection> bus_;
};

} // namespace velmora::ui
