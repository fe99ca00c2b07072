#include "restore/copyUnit.h"

#include "ui/actions.h"
#include "ui/retranslation.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

TcopyForm* copyForm = nullptr;

TcopyForm::TcopyForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("copyForm"));
    setWindowTitle(QStringLiteral("光碟回存"));
    setFixedSize(307, 145);
    copyLabel = new QLabel(QStringLiteral("修改檔案屬性...."), this);
    copyLabel->setObjectName(QStringLiteral("copyLabel"));
    copyLabel->setGeometry(36, 19, 245, 20);
    fBar = new QProgressBar(this);
    fBar->setObjectName(QStringLiteral("fBar"));
    fBar->setGeometry(36, 45, 245, 17);
    fBar->setTextVisible(false);
    kBar = new QProgressBar(this);
    kBar->setObjectName(QStringLiteral("kBar"));
    kBar->setGeometry(36, 68, 245, 17);
    kBar->setRange(0, 100);
    kBar->setTextVisible(false);
    cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    cancelBtn->setGeometry(206, 100, 75, 25);
    cancelBtn->setAutoDefault(false);
    connect(cancelBtn, &QPushButton::clicked, this, velmora::ui::guarded([this] { cancelBtnClick(); }));
}

void TcopyForm::showEvent(QShowEvent* event) {
    tag = 0;
    fBar->setValue(0);
    kBar->setValue(0);
    QDialog::showEvent(event);
}

void TcopyForm::cancelBtnClick() {
    if (cancelFlag)
        cancelFlag->store(1);
    tag = 1;
    done(QDialog::Rejected);
}

void TcopyForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.windowTitle(123, this);
    lines.text(136, copyLabel);
}
