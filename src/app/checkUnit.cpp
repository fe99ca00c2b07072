/*
 * Builds the splash window and runs the program's start-up once. The constructor lays a painted
 * picture under a white status label and centres the fixed-size dialog on the primary screen.
 * Showing the dialog starts a one-second timer. When the timer fires, dCheckTimer takes korvoForm
 * through its start-up in a fixed order: robots, saved settings or a default language, drive
 * choice, language texts, then the language handler. It copies the language list into prefForm,
 * hands the main-window role to korvoForm and hides itself. Until that has happened, the dialog
 * refuses to close.
 */
#include "app/checkUnit.h"

#include "app/application.h"
#include "app/korvoUnit.h"
#include "lang/languagelist.h"
#include "lang/prefUnit.h"
#include "ui/actions.h"
#include "ui/retranslation.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLinearGradient>
#include <QLoggingCategory>
#include <QPainter>
#include <QScreen>
#include <QTimer>

// Set by createWindows. dCheckTimer reaches korvoForm and prefForm through their globals, so those
// windows must exist by the time the timer fires.
TcheckForm* checkForm = nullptr;

namespace {

// Start-up facts for whoever checks an installed program: off unless enabled
// with QT_LOGGING_RULES="velmora.startup.info=true".
Q_LOGGING_CATEGORY(startupLog, "velmora.startup", QtWarningMsg)

// The splash picture: the product name beside a disc, painted straight onto
// the window (no image to convert).
class SplashPicture : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override {
        const QSize size = this->size();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QLinearGradient background(0, 0, 0, size.height());
        background.setColorAt(0, QColor(18, 38, 74));
        background.setColorAt(1, QColor(40, 90, 150));
        painter.fillRect(rect(), background);
        // The disc sits right of centre, at 78% of the width and 45% of the height. On a 480 by
        // 265 picture that is about (374, 119), with a radius of about 111.
        const QPointF centre(size.width() * 0.78, size.height() * 0.45);
        const double radius = size.height() * 0.42;
        // A disc: silver face, darker data ring, clear hub (plain fills keep the
        // painting on this thread).
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(200, 215, 235));
        // Four concentric fills, each drawn over the last, at 1, 0.8, 0.3 and 0.1 of the radius.
        // Each ring therefore shows as the band between two of them.
        painter.drawEllipse(centre, radius, radius);
        painter.setBrush(QColor(150, 180, 220));
        painter.drawEllipse(centre, radius * 0.8, radius * 0.8);
        painter.setBrush(QColor(225, 232, 245));
        painter.drawEllipse(centre, radius * 0.3, radius * 0.3);
        painter.setBrush(QColor(30, 50, 90));
        painter.drawEllipse(centre, radius * 0.1, radius * 0.1);
        painter.setPen(Qt::white);
        QFont title = painter.font();
        title.setPixelSize(44);
        title.setBold(true);
        painter.setFont(title);
        painter.drawText(QRect(28, 40, size.width(), 60), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Velmora"));
        QFont sub = painter.font();
        sub.setPixelSize(15);
        sub.setBold(false);
        painter.setFont(sub);
        painter.drawText(QRect(30, 100, size.width(), 24), Qt::AlignLeft | Qt::AlignVCenter,
                         QStringLiteral("Optical disc restore"));
    }
};

} // namespace

TcheckForm::TcheckForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("checkForm"));
    setWindowTitle(QStringLiteral("Velmora"));
    setFixedSize(481, 263);

    checkLabel = new QLabel(QStringLiteral("Loading....."), this);
    checkLabel->setObjectName(QStringLiteral("checkLabel"));
    dCheck = new QTimer(this);
    dCheck->setObjectName(QStringLiteral("dCheck"));
    dCheck->setInterval(1000);
    connect(dCheck, &QTimer::timeout, this, velmora::ui::guarded([this] { dCheckTimer(); }));
    Image1 = new SplashPicture(this);
    Image1->setObjectName(QStringLiteral("Image1"));
    Image1->setGeometry(0, 0, 480, 265);
    // The picture is lowered and the label raised so the status text paints over the picture,
    // whatever order they were created in.
    Image1->lower();

    checkLabel->setStyleSheet(QStringLiteral("color: white;"));
    checkLabel->setGeometry(30, 190, 420, 24);
    checkLabel->raise();

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void TcheckForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The timer starts only once the splash is on screen, so the start-up work runs a second after
    // the splash appears.
    dCheck->start();
}

void TcheckForm::closeEvent(QCloseEvent* event) {
    // While the splash is the main window it has no close box to end the program with.
    if (!startupDone_)
        event->ignore();
    else
        QDialog::closeEvent(event);
}

void TcheckForm::dCheckTimer() {
    // The timer is stopped first and startupDone_ is checked, so the work runs only once even if a
    // later show restarts the timer.
    dCheck->stop();
    if (startupDone_)
        return;
    startupDone_ = true;

    // Robots are discovered before deviceComboChange matches the chosen drive against their drive
    // list. loadLan needs lanCombo's position, which comes from the saved settings or the default.
    korvoForm->getRobot();
    if (korvoForm->settingsFileExists())
        korvoForm->loadSettings();
    else
        // As a saved position would be: one the list is too short for is named later.
        korvoForm->applyProperty(
            QStringLiteral("lanCombo"), QStringLiteral("ItemIndex"),
            QString::number(velmora::lang::defaultLanguagePosition(velmora::lang::systemLanguageId())));
    korvoForm->deviceComboChange();
    korvoForm->loadLan();
    korvoForm->attachLanguageHandler();

    // prefForm gets a copy of the same language names and position; its list is filled only here.
    prefForm->lanCombo->clear();
    for (int i = 0; i < korvoForm->lanCombo->count(); ++i)
        prefForm->lanCombo->addItem(korvoForm->lanCombo->itemText(i));
    prefForm->lanCombo->setCurrentIndex(korvoForm->lanCombo->currentIndex());

    // Handing the role over first moves the close watch to korvoForm, so from now on closing
    // korvoForm ends the message loop.
    velmora::app::SetAsMainForm(korvoForm);
    hide();
    korvoForm->show();
    if (korvoForm->noDrive())
        korvoForm->tellNoDrive();

    // The drive names are gathered only when the category is enabled, so a default run spends
    // nothing on them.
    if (startupLog().isInfoEnabled() && korvoForm->isVisible()) {
        QStringList drives;
        for (int i = 0; i < korvoForm->deviceCombo->count(); ++i)
            drives << korvoForm->deviceCombo->itemText(i);
        qCInfo(startupLog).noquote() << "main window shown; source drives:"
                                     << drives.join(QStringLiteral(" | "));
    }
}

void TcheckForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.windowTitle(305, this);
    lines.text(306, checkLabel);
}
