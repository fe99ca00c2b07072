/*
 * Builds the modal wait window and its ring indicator. The dialog lays a twelve-dot ring beside
 * two text lines and a hidden Cancel button. A 100 ms timer calls the ring's advance; it is
 * started on show and stopped on hide, so the ring turns only while the window is visible.
 * setLineTexts may replace the three disc-line formats, setDisc picks one of them by movement and
 * fills in the disc and drive, and setCancellable shows Cancel and makes the window taller to fit
 * it.
 */
#include "robot/robotSetUnit.h"

#include "lang/messagetable.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

TrobotSetForm* robotSetForm = nullptr;

TcircularProgress::TcircularProgress(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
}

void TcircularProgress::advance() {
    // Wraps from 11 back to 0; update() only schedules the repaint that paintEvent performs.
    position_ = (position_ + 1) % dots;
    update();
}

void TcircularProgress::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.translate(width() / 2.0, height() / 2.0);
    const double radius = std::min(width(), height()) / 2.0 - 3.0;
    const QColor lit = palette().color(QPalette::Highlight);
    for (int i = 0; i < dots; ++i) {
        // The lit dot and a fading tail behind it.
        const int behind = (position_ - i + dots) % dots;
        QColor colour = lit;
        colour.setAlphaF(behind < 4 ? 1.0 - behind * 0.22 : 0.15);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour);
        painter.drawEllipse(QPointF(0, -radius), 2.5, 2.5);
        // Each dot is drawn at the top of the ring, and then the painter turns 30 degrees, so dot
        // i sits i steps clockwise from the top.
        painter.rotate(360.0 / dots);
    }
}

TrobotSetForm::TrobotSetForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("robotSetForm"));
    setWindowTitle(QStringLiteral("Robot Setting"));
    setFixedSize(380, 100);
    auto* layout = new QHBoxLayout(this);
    AdvCircularProgress1 = new TcircularProgress;
    AdvCircularProgress1->setObjectName(QStringLiteral("AdvCircularProgress1"));
    setLabel = new QLabel(QStringLiteral("Active Robot, Please wait...."));
    setLabel->setObjectName(QStringLiteral("setLabel"));
    discLabel = new QLabel;
    discLabel->setObjectName(QStringLiteral("discLabel"));
    discLabel->setWordWrap(true);
    auto* texts = new QVBoxLayout;
    texts->addStretch(1);
    texts->addWidget(setLabel);
    texts->addWidget(discLabel);
    texts->addStretch(1);
    cancelBtn = new QPushButton(QStringLiteral("Cancel"));
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    cancelBtn->hide();
    // Calls done() directly, because reject() is overridden to do nothing, which also keeps Escape
    // from closing the window.
    connect(cancelBtn, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
    texts->addWidget(cancelBtn, 0, Qt::AlignRight);
    layout->addWidget(AdvCircularProgress1);
    layout->addLayout(texts, 1);
    busyTimer = new QTimer(this);
    busyTimer->setInterval(100);
    connect(busyTimer, &QTimer::timeout, AdvCircularProgress1, &TcircularProgress::advance);
}

void TrobotSetForm::setLineTexts(const velmora::lang::MessageTable& table) {
    table.takeFormat(320, 2, loadFormat_);
    table.takeFormat(321, 2, unloadFormat_);
    table.takeFormat(322, 2, rejectFormat_);
}

void TrobotSetForm::setDisc(velmora::robot::RobotWorker::Movement movement, int number, char drive) {
    using Movement = velmora::robot::RobotWorker::Movement;
    // Any movement other than Load and Unload takes the reject format.
    const QString& format = movement == Movement::Load     ? loadFormat_
                            : movement == Movement::Unload ? unloadFormat_
                                                           : rejectFormat_;
    discLabel->setText(format.arg(number).arg(QChar::fromLatin1(drive)));
    discLabel->show();
}

void TrobotSetForm::clearDisc() {
    discLabel->clear();
    discLabel->hide();
}

void TrobotSetForm::setCancellable(bool cancellable) {
    cancelBtn->setVisible(cancellable);
    // The extra 30 pixels of fixed height make room for the button row under the text.
    setFixedSize(380, cancellable ? 130 : 100);
}

void TrobotSetForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    busyTimer->start();
}

void TrobotSetForm::hideEvent(QHideEvent* event) {
    busyTimer->stop();
    QDialog::hideEvent(event);
}
