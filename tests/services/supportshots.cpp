// velmora-support-shots SCREENSHOTS NAME SERVER: what scripts/screenshots shows
// of the support windows. The program's own windows start as the program starts
// them (in the language saved in XDG_DATA_HOME's settings); the trouble report
// window, filled in as an operator would, and the version window, after it asked
// the web server SERVER (e.g. http://127.0.0.1:8000), are saved as
// NAME-trouble-report.png and NAME-version-check.png in SCREENSHOTS.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/errorhandler.h"
#include "app/korvoUnit.h"
#include "support/troubleUnit.h"
#include "support/versionUnit.h"
#include "ui/dialogs.h"

#include <QDir>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <cstdio>

using namespace velmora;

int main(int argc, char** argv) {
    app::VelmoraApplication application(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("Velmora"));
    if (argc != 4) {
        std::fprintf(stderr, "usage: velmora-support-shots SCREENSHOTS NAME SERVER\n");
        return 2;
    }
    ui::setMessageHook([](ui::MsgIcon, const QString& text) {
        std::fprintf(stderr, "velmora-support-shots: the program says: %s\n", text.toLocal8Bit().constData());
    });
    app::createWindows();
    if (app::terminationRequested())
        return 1;
    checkForm->dCheckTimer();
    korvoForm->supportServer.server = QString::fromLocal8Bit(argv[3]);

    const QDir shots(QString::fromLocal8Bit(argv[1]));
    const QString name = QString::fromLocal8Bit(argv[2]);
    QStringList saved;
    auto save = [&](QWidget* window, const char* what) {
        const QString file = shots.filePath(name + QString::fromLatin1(what));
        if (window->grab().save(file))
            saved.append(file);
    };

    feebackForm->show();
    if (!QTest::qWaitForWindowExposed(feebackForm))
        return 1;
    feebackForm->mailBox->setText(QStringLiteral("operator@example.com"));
    feebackForm->qMemo->setPlainText(QStringLiteral("Drive E does not take the next disc from the robot.\n"
                                                    "光碟機 E 無法從機械手臂取得下一片光碟。"));
    QTest::qWait(300);
    save(feebackForm, "-trouble-report.png");
    feebackForm->cancelBtn->click();

    versionForm->show();
    if (!QTest::qWaitForWindowExposed(versionForm) ||
        !QTest::qWaitFor([] { return !versionForm->checkV->isActive() && !versionForm->checking(); }, 30'000))
        return 1;
    QTest::qWait(300);
    save(versionForm, "-version-check.png");
    versionForm->closeBtn->click();

    for (const QString& file : saved)
        std::printf("%s\n", file.toLocal8Bit().constData());
    app::destroyWindows();
    return saved.size() == 2 ? 0 : 1;
}
