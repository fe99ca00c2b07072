// velmora-progress-shot FILE: what scripts/screenshots shows of a disc being
// restored. The program's windows start as the program starts them (with the
// settings saved in XDG_DATA_HOME, whose selected drive holds a slow disc);
// Start is pressed, and once the copy has run a few seconds the progress
// window is saved as FILE. The copy is then cancelled and the program ends.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/errorhandler.h"
#include "app/korvoUnit.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "ui/dialogs.h"

#include <QElapsedTimer>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>

using namespace velmora;

int main(int argc, char** argv) {
    app::VelmoraApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    if (argc != 2) {
        std::fprintf(stderr, "usage: velmora-progress-shot FILE\n");
        return 2;
    }
    ui::setMessageHook([](ui::MsgIcon, const QString& text) {
        std::fprintf(stderr, "velmora-progress-shot: the program says: %s\n", text.toLocal8Bit().constData());
    });
    app::createWindows();
    if (app::terminationRequested())
        return 1;
    checkForm->dCheckTimer();
    korvoForm->show();

    const QString file = QString::fromLocal8Bit(argv[1]);
    bool saved = false;
    QElapsedTimer copying;
    QTimer watch;
    watch.setInterval(100);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == copyForm) {
            if (!copying.isValid())
                copying.start();
            if (!saved && copying.elapsed() > 4000) {
                saved = copyForm->grab().save(file);
                copyForm->cancelBtn->click();
            }
        } else if (modal == reportForm || modal == goOnForm) {
            static_cast<QDialog*>(modal)->reject();
        }
    });
    watch.start();
    QTimer::singleShot(500, [] {
        korvoForm->startBtnClick();
        QCoreApplication::quit();
    });
    QTimer::singleShot(120'000, [] { QCoreApplication::exit(1); });
    QApplication::exec();
    app::destroyWindows();
    if (saved)
        std::printf("%s\n", file.toLocal8Bit().constData());
    return saved ? 0 : 1;
}
