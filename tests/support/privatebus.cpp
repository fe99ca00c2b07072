#include "support/privatebus.h"

#include "support/tempdir.h"

#include <QThread>
#include <algorithm>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace velmora::test {

const char* const notificationService = "org.freedesktop.Notifications";

// Notify appends one "|"-joined line per call to the notifications file and returns 1 as the
// notification id. A call without an urgency hint is written as -1.
const char* const notificationStandIn = R"(
class Notifications(dbus.service.Object):
    @dbus.service.method('org.freedesktop.Notifications', in_signature='susssasa{sv}i', out_signature='u')
    def Notify(self, app, replaces, icon, summary, body, actions, hints, timeout):
        with open(os.path.join(folder, 'notifications'), 'a') as log:
            log.write('|'.join([app, summary, body, str(int(hints.get('urgency', -1)))]) + '\n')
        return 1
service = Notifications(bus, '/org/freedesktop/Notifications')
)";

// Polls every 10 ms for up to 500 rounds, about five seconds, until the file holds count
// newline-ended lines. After that it returns whatever is there, or an empty string when the file
// never appeared.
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

namespace {

// Starts a program with these arguments and extra environment entries;
// standard output goes to outFd when it is given. The child's id, or -1.
pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& extraEnvironment,
            int outFd = -1) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The extra entries are placed ahead of the whole inherited environment.
    std::vector<std::string> env(extraEnvironment);
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // outFd is copied onto the child's standard output. The pipe from start is O_CLOEXEC, so in
    // the child only fd 1 stays open on it.
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&actions, outFd, 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// A blocking waitpid after SIGKILL leaves no zombie. A -1 pid from a failed spawn is skipped.
void end(pid_t pid) {
    if (pid > 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

} // namespace

PrivateBus::~PrivateBus() {
    end(service_);
    end(bus_);
}

QDBusConnection PrivateBus::connect(const std::string& address) {
    // Each call uses a new connection name, because QDBusConnection returns the existing
    // connection when a name is reused.
    static int connections = 0;
    return QDBusConnection::connectToBus(QString::fromStdString(address),
                                         QStringLiteral("test-connection-%1").arg(++connections));
}

bool PrivateBus::start() {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    // --print-address=1 makes the daemon write its address to fd 1, the pipe's write end. The
    // parent closes its own copy, so read sees end-of-file when the daemon exits.
    bus_ = spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"}, {}, out[1]);
    ::close(out[1]);
    // The address is the first line the daemon prints, within five seconds.
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    // The loop stops at the first newline, at end-of-file or a read error, or after five seconds
    // without output. When spawn failed, bus_ is -1, nothing is read, and address_ stays empty, so
    // start returns false.
    while (bus_ > 0 && line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0) {
        char buffer[256];
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        line.append(buffer, std::size_t(n));
    }
    ::close(out[0]);
    // Without a newline, all the text read is taken as the address.
    address_ = line.substr(0, line.find('\n'));
    return !address_.empty();
}

bool PrivateBus::startStandIn(const std::string& busName, const char* objects,
                              const std::filesystem::path& folder) {
    // busName is placed in single quotes, followed by objects as given, then the "ready" marker
    // and the main loop. So "ready" appears only after the name is taken and the objects exist.
    writeFile(folder / "standin.py",
              std::string(R"(import dbus, dbus.service, os, sys
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib
DBusGMainLoop(set_as_default=True)
folder = sys.argv[1]
bus = dbus.bus.BusConnection(os.environ['BUS'])
name = dbus.service.BusName(')") +
                  busName + "', bus)\n" + objects +
                  "\nopen(os.path.join(folder, 'ready'), 'w').close()\nGLib.MainLoop().run()\n");
    // The script connects to the address in BUS, which start must already have set.
    service_ =
        spawn({"/usr/bin/python3", (folder / "standin.py").string(), folder.string()}, {"BUS=" + address_});
    if (service_ < 0)
        return false;
    // Waits up to about five seconds, in 10 ms steps.
    for (int i = 0; i < 500 && !std::filesystem::exists(folder / "ready"); ++i)
        QThread::msleep(10);
    return std::filesystem::exists(folder / "ready");
}

} // namespace velmora::test
