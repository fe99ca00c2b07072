#include "robot/robotSetUnit.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QTimer>

TrobotSetForm* robotSetForm = nullptr;

TcircularProgress::TcircularProgress(QWidget* parent) : QWidget(parent) {
    setFixedSize(sizeHint());
}

void TcircularProgress::advance() {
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
        painter.rotate(360.0 / dots);
    }
}

TrobotSetForm::TrobotSetForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("robotSetForm"));
    setWindowTitle(QStringLiteral("Robot Setting"));
    setFixedSize(267, 93);
    auto* layout = new QHBoxLayout(this);
    AdvCircularProgress1 = new TcircularProgress;
    AdvCircularProgress1->setObjectName(QStringLiteral("AdvCircularProgress1"));
    setLabel = new QLabel(QStringLiteral("Active Robot, Please wait...."));
    setLabel->setObjectName(QStringLiteral("setLabel"));
    layout->addWidget(AdvCircularProgress1);
    layout->addWidget(setLabel, 1);
    busyTimer = new QTimer(this);
    busyTimer->setInterval(100);
    connect(busyTimer, &QTimer::timeout, AdvCircularProgress1, &TcircularProgress::advance);
}

void TrobotSetForm::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    busyTimer->start();
}

void TrobotSetForm::hideEvent(QHideEvent* event) {
    busyTimer->stop();
    QDialog::hideEvent(event);
}
