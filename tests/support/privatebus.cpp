#include "support/privatebus.h"

#include "support/tempdir.h"

#include <QThread>
#include <algorithm>

namespace velmora::test {

const char* const notificationStandIn = R"(
import dbus, dbus.service, os, sys
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
folder = sys.argv[1]
bus = dbus.bus.BusConnection(os.environ['BUS'])
name = dbus.service.BusName('org.freedesktop.Notifications', bus)
class Notifications(dbus.service.Object):
    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with open(os.path.join(folder, 'notifications'), 'a') as log:
            log.write('|'.join([app, summary, body, str(int(hints.get('urgency', -1)))]) + '\n')
        return 1
service = Notifications(bus, '/org/freedesktop/Notifications')
open(os.path.join(folder, 'ready'), 'w').close()
GLib.MainLoop().run()
)";

std::string receivedNotifications(const std::filesystem::path& folder, int count) {
    const std::filesystem::path file = folder / "notifications";
    for (int i = 0; i < 500; ++i) {
        if (std::filesystem::exists(file)) {
            const std::string text = readFile(file);
            if (std::count(text.begin(), text.end(), '\n') >= count)
                return text;
        }
        QThread::msleep(10);
    }
    return std::filesystem::exists(file) ? readFile(file) : std::string();
}

PrivateBus::~PrivateBus() {
    for (QProcess* process : {&service_, &bus_}) {
        if (process->state() != QProcess::NotRunning) {
            process->kill();
            process->waitForFinished();
        }
    }
}

QDBusConnection PrivateBus::connect(const std::string& address) {
    static int connections = 0;
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QStringLiteral("test-connection-%1").arg(++connections));
}

bool PrivateBus::start() {
    bus_.setProgram(QStringLiteral("dbus-daemon"));
    bus_.setArguments(
        {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    bus_.start();
    if (!bus_.waitForStarted(5000) || !bus_.waitForReadyRead(5000))
        return false;
    address_ = bus_.readLine().trimmed().toStdString();
    return !address_.empty();
}

bool PrivateBus::startStandIn(const char* script, const std::filesystem::path& folder) {
    writeFile(folder / "standin.py", script);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("BUS"), QString::fromStdString(address_));
    service_.setProcessEnvironment(env);
    service_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    service_.start(QStringLiteral("/usr/bin/python3"), {qpath(folder / "standin.py"), qpath(folder)});
    if (!service_.waitForStarted(5000))
        return false;
    for (int i = 0; i < 500 && !std::filesystem::exists(folder / "ready"); ++i)
        QThread::msleep(10);
    return std::filesystem::exists(folder / "ready");
}

} // namespace velmora::test
