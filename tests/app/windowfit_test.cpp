// The main window on a small or scaled screen: the screen and its scaling come
// from the test's environment (the offscreen platform's screen and
// QT_SCALE_FACTOR), so that one program serves each case. The title bar, the
// menus and the Start and Save buttons must be on the screen, and every option
// must be reachable.
#include "app/korvoUnit.h"
#include "support/appfixture.h"

#include <QCheckBox>
#include <QGuiApplication>
#include <QMenuBar>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTest>

using namespace velmora;

namespace {

class WindowFit : public test::AppFixture {};

// The part of the widget that is on the screen, in screen coordinates.
QRect onScreen(const QWidget* widget) {
    return QRect(widget->mapToGlobal(QPoint(0, 0)), widget->size())
        .intersected(QGuiApplication::primaryScreen()->availableGeometry());
}

} // namespace

TEST_F(WindowFit, MainWindowFitsTheScreen) {
    start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(korvoForm));
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    SCOPED_TRACE(QStringLiteral("screen %1x%2 at scale %3")
                     .arg(screen.width())
                     .arg(screen.height())
                     .arg(qgetenv("QT_SCALE_FACTOR"))
                     .toStdString());
    // The window with an allowance for its frame and title bar.
    EXPECT_LE(korvoForm->height() + 48, screen.height());
    EXPECT_LE(korvoForm->width(), screen.width());
    EXPECT_TRUE(screen.contains(korvoForm->geometry())) << korvoForm->geometry().y();

    for (QWidget* control :
         std::initializer_list<QWidget*>{korvoForm->menuBar(), korvoForm->startBtn, korvoForm->saveSet}) {
        EXPECT_TRUE(control->isVisible()) << control->objectName().toStdString();
        EXPECT_EQ(onScreen(control).size(), control->size()) << control->objectName().toStdString();
        EXPECT_FALSE(control->visibleRegion().isEmpty()) << control->objectName().toStdString();
    }

    // The options scroll up and down only, and the last one can be scrolled into view.
    auto* area = korvoForm->findChild<QScrollArea*>(QStringLiteral("optionsArea"));
    ASSERT_NE(area, nullptr);
    EXPECT_FALSE(area->horizontalScrollBar()->isVisible());
    area->ensureWidgetVisible(korvoForm->verifyCheck);
    QTest::qWait(50);
    EXPECT_FALSE(korvoForm->verifyCheck->visibleRegion().isEmpty());
    stop();
}
