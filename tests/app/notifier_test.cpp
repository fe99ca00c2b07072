// Desktop notifications against a private session bus started by the test,
// with a stand-in notification service writing down what it receives; and
// the same call where no service or no bus answers.
#include "support/privatebus.h"
#include "support/tempdir.h"
#include "ui/notifier.h"

#include <QDBusConnection>
#include <QElapsedTimer>
#include <gtest/gtest.h>

namespace velmora::test {

// Skipped where no bus daemon can start. The service writes each notification it receives as a
// line in dir, "application|summary|body|urgency"; the waiting helper waits for 2 lines. Normal
// urgency arrives as 1 and Critical as 2.
TEST(DesktopNotifier, TheServiceReceivesSummaryBodyAndUrgency) {
    PrivateBus bus;
    if (!bus.start())
        GTEST_SKIP() << "no dbus-daemon to start a private bus";
    TempDir dir;
    ASSERT_TRUE(bus.startStandIn(notificationService, notificationStandIn, dir.path()));
    ui::DesktopNotifier notifier(bus.connect());
    notifier.notify(nullptr, QStringLiteral("光碟回存已結束"),
                    QStringLiteral("已回存 2 片光碟，0 片未回存。"), ui::DesktopNotifier::Urgency::Normal);
    notifier.notify(nullptr, QStringLiteral("The disc robot stopped"),
                    QStringLiteral("Drive unLoad Error! Code:5"), ui::DesktopNotifier::Urgency::Critical);
    EXPECT_EQ(receivedNotifications(dir.path(), 2),
              "Velmora|光碟回存已結束|已回存 2 片光碟，0 片未回存。|1\n"
              "Velmora|The disc robot stopped|Drive unLoad Error! Code:5|2\n");
}

// notify() must return within 2 s both on a bus where no notification service is registered and on
// an address where no bus listens.
TEST(DesktopNotifier, NoServiceOrNoBusNeitherWaitsNorFails) {
    TempDir dir;
    const auto notifyOn = [](const QDBusConnection& connection) {
        ui::DesktopNotifier notifier(connection);
        QElapsedTimer clock;
        clock.start();
        notifier.notify(nullptr, QStringLiteral("The restore run has ended"), QString(),
                        ui::DesktopNotifier::Urgency::Normal);
        return clock.elapsed();
    };
    PrivateBus bus;
    if (bus.start()) {
        EXPECT_LT(notifyOn(bus.connect()), 2000) << "a bus without the service";
    }
    // The socket path lies inside a new, empty temporary folder, so nothing can answer there.
    EXPECT_LT(notifyOn(PrivateBus::connect("unix:path=" + (dir.path() / "no-bus").string())), 2000)
        << "no bus";
}

} // namespace velmora::test
