#include "ui/notifier.h"

#include <QApplication>
#include <QDBusMessage>
#include <QVariantMap>
#include <QWidget>

namespace velmora::ui {

void DesktopNotifier::notify(QWidget* window, const QString& summary, const QString& body, Urgency urgency) {
    if (window)
        QApplication::alert(window);
    if (!bus_)
        bus_ = QDBusConnection::sessionBus();
    if (!bus_->isConnected())
        return;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("/org/freedesktop/Notifications"),
        QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("Notify"));
    QVariantMap hints;
    hints.insert(QStringLiteral("urgency"), QVariant::fromValue(static_cast<uchar>(urgency)));
    hints.insert(QStringLiteral("desktop-entry"), QStringLiteral("org.velmora.Velmora"));
    // Application name, no notification to replace, the icon, the texts, no
    // actions, the hints, and the server's own time-out.
    call << QApplication::applicationDisplayName() << 0u << QStringLiteral("org.velmora.Velmora") << summary
         << body << QStringList() << hints << -1;
    // The answer (or the error when no service runs) is not waited for.
    bus_->send(call);
}

} // namespace velmora::ui
