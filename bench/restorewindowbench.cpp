// restorewindowbench DRIVE DESTINATION: restores the disc in DRIVE into
// DESTINATION through the program's real windows (start-up, Start, the
// progress window; the disc change prompt is answered with Cancel) and
// prints the seconds from Start to the prompt, less the progress window's
// fixed one-second pause at the end of the copy. restorebench runs it on the
// offscreen platform.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/errorhandler.h"
#include "app/korvoUnit.h"
#include "report/reportUnit.h"
#include "restore/goOnUnit.h"
#include "ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <cstdio>

using namespace velmora;

int main(int argc, char** argv) {
    app::VelmoraApplication application(argc, argv);
    if (argc != 3) {
        std::fprintf(stderr, "usage: restorewindowbench DRIVE DESTINATION\n");
        return 2;
    }
    bool failed = false;
    ui::setMessageHook([&failed](ui::MsgIcon, const QString& text) {
        std::fprintf(stderr, "restorewindowbench: %s\n", text.toLocal8Bit().constData());
        failed = true;
    });
    app::createWindows();
    if (app::terminationRequested())
        return 1;
    checkForm->dCheckTimer();

    const QString drive = QString::fromLocal8Bit(argv[1]).toUpper();
    for (int i = 0; i < korvoForm->deviceCombo->count(); ++i) {
        if (korvoForm->deviceCombo->itemText(i).startsWith(drive))
            korvoForm->deviceCombo->setCurrentIndex(i);
    }
    korvoForm->path1->setText(QString::fromLocal8Bit(argv[2]));
    korvoForm->discCheck->setChecked(false);

    QElapsedTimer clock;
    double seconds = -1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == goOnForm && goOnForm->isVisible()) {
            if (seconds < 0)
                seconds = static_cast<double>(clock.nsecsElapsed()) / 1e9 - 1.0;
            goOnForm->cancelBtn->click();
        } else if (modal == reportForm && reportForm->isVisible()) {
            reportForm->reject();
        }
    });
    watcher.start(5);
    clock.start();
    korvoForm->startBtnClick();
    watcher.stop();
    app::destroyWindows();
    if (failed || seconds < 0)
        return 1;
    std::printf("%.4f\n", seconds);
    return 0;
}
