/*
 * Builds and runs the next-disc prompt. While the dialog is shown, a one-second timer asks the
 * drive through query_, and a positive answer accepts it with tag 1. OK closes the device and
 * accepts. Cancel rejects with tag 0.
 */
#include "restore/goOnUnit.h"

#include "app/korvoUnit.h"
#include "ui/actions.h"
#include "ui/dialogs.h"
#include "ui/retranslation.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>

// It stays null until something assigns the prompt.
TgoOnForm* goOnForm = nullptr;

TgoOnForm::TgoOnForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("goOnForm"));
    setWindowTitle(QStringLiteral("插入下一片"));
    setFixedSize(307, 96);
    auto* layout = new QVBoxLayout(this);
    goLabel = new QLabel(QStringLiteral("請插入下一片"));
    goLabel->setObjectName(QStringLiteral("goLabel"));
    goLabel->setAlignment(Qt::AlignCenter);
    QHBoxLayout* buttons = velmora::ui::okCancelRow(okBtn, cancelBtn);
    layout->addWidget(goLabel);
    layout->addLayout(buttons);
    dTime = new QTimer(this);
    dTime->setObjectName(QStringLiteral("dTime"));
    dTime->setInterval(1000);
    using velmora::ui::guarded;
    connect(dTime, &QTimer::timeout, this, guarded([this] { dTimeTimer(); }));
    connect(okBtn, &QPushButton::clicked, this, guarded([this] { okBtnClick(); }));
    connect(cancelBtn, &QPushButton::clicked, this, guarded([this] { cancelBtnClick(); }));
}

void TgoOnForm::showEvent(QShowEvent* event) {
    // Tag is cleared on every show, so an earlier accept does not carry over into this round.
    tag = 0;
    dTime->start();
    QDialog::showEvent(event);
}

void TgoOnForm::hideEvent(QHideEvent* event) {
    // Stopping on hide means no new question is asked once the prompt has closed.
    dTime->stop();
    QDialog::hideEvent(event);
}

void TgoOnForm::dTimeTimer() {
    // A failing query counts as no disc yet; the prompt asks again a second
    // later. The drive is asked on a thread of its own (a disc spinning up
    // takes seconds to answer), and not again while it has not answered.
    query_.ask(korvoForm->fox, korvoForm->deviceCombo->currentIndex() + 2, [this](int value) {
        // The answer can arrive after the prompt has closed, so it accepts only while the prompt
        // is still visible.
        if (value > 0 && isVisible()) {
            tag = 1;
            done(QDialog::Accepted);
        }
    });
}

void TgoOnForm::okBtnClick() {
    // The prompt accepts whether or not a disc is in the drive.
    korvoForm->fox.CloseDevice(korvoForm->deviceCombo->currentIndex() + 2);
    tag = 1;
    done(QDialog::Accepted);
}

void TgoOnForm::cancelBtnClick() {
    tag = 0;
    done(QDialog::Rejected);
}

void TgoOnForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.windowTitle(125, this);
    lines.text(125, goLabel);
    lines.text(126, okBtn);
    lines.text(127, cancelBtn);
}
