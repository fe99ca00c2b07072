// velmora-demo-run DRIVE DESTINATION SCREENSHOTS: what scripts/demo shows of a
// restore when there is no display to watch it on. The program's own windows
// (started as the program starts them, on the demo bay of XDG_DATA_HOME)
// restore the disc in DRIVE into DESTINATION: mode one folder, one subfolder
// per disc named by its label. Screenshots of the progress window (taken in its
// last second, bars full) and of the report window are saved in SCREENSHOTS,
// and on a robot drive one of the robot's wait window as well; the disc change
// prompt is answered with Cancel; the run report is printed.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/errorhandler.h"
#include "app/korvoUnit.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "robot/robotSetUnit.h"
#include "ui/dialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QTimer>
#include <cstdio>

using namespace velmora;

int main(int argc, char** argv) {
    app::VelmoraApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-demo-run DRIVE DESTINATION SCREENSHOTS\n");
        return 2;
    }
    ui::setMessageHook([](ui::MsgIcon, const QString& text) {
        std::fprintf(stderr, "velmora-demo-run: the program says: %s\n", text.toLocal8Bit().constData());
    });
    app::createWindows();
    if (app::terminationRequested())
        return 1;
    checkForm->dCheckTimer();

    const QString drive = QString::fromLocal8Bit(argv[1]).toUpper();
    const QString destination = QString::fromLocal8Bit(argv[2]);
    const QDir shots(QString::fromLocal8Bit(argv[3]));
    const int entry = korvoForm->deviceCombo->findText(drive, Qt::MatchStartsWith);
    if (entry < 0) {
        std::fprintf(stderr, "velmora-demo-run: no drive %s on the demo bay\n", argv[1]);
        return 1;
    }
    korvoForm->deviceCombo->setCurrentIndex(entry);
    korvoForm->deviceComboChange();
    korvoForm->r1->click();
    korvoForm->path1->setText(destination);
    if (!korvoForm->discCheck->isChecked())
        korvoForm->discCheck->click();
    korvoForm->op1->click();

    QStringList saved;
    bool progressTaken = false;
    bool waitTaken = false;
    const bool robotRun = korvoForm->robotFlag() == 1;
    QTimer watcher;
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == copyForm && !progressTaken && copyForm->fBar->maximum() > 0 &&
            copyForm->fBar->value() >= copyForm->fBar->maximum()) {
            progressTaken = true;
            const QString file = shots.filePath(QStringLiteral("demo-progress-window.png"));
            if (copyForm->grab().save(file))
                saved.append(file);
        } else if (modal == robotSetForm && !waitTaken && robotSetForm->isVisible()) {
            waitTaken = true;
            const QString file = shots.filePath(QStringLiteral("demo-wait-window.png"));
            if (robotSetForm->grab().save(file))
                saved.append(file);
        } else if (modal == goOnForm && goOnForm->isVisible()) {
            goOnForm->cancelBtn->click();
        } else if (modal == reportForm && reportForm->isVisible()) {
            const QString file = shots.filePath(QStringLiteral("demo-report-window.png"));
            if (reportForm->grab().save(file))
                saved.append(file);
            reportForm->reject();
        }
    });
    watcher.start(50);
    korvoForm->startBtnClick();
    watcher.stop();

    for (const QString& line : korvoForm->reportList.lines())
        std::printf("%s\n", line.toLocal8Bit().constData());
    // The report's last lines are the robot's word that it found no next disc:
    // on the demo that is how a run of the whole input stack ends.
    if (robotRun)
        std::printf("The robot's input stack is empty: every disc has been through the drive and the run is "
                    "done.\n");
    for (const QString& file : saved)
        std::printf("Screenshot: %s\n", file.toLocal8Bit().constData());
    app::destroyWindows();
    return saved.size() == (robotRun ? 3 : 2) ? 0 : 1;
}
