/*
 * A language-choice dialog with OK and Cancel. tag is cleared on every show and on Cancel or
 * reject, and set by any change of the combo's selection, so after closing it is 1 only when the
 * selection changed and OK ended the dialog.
 */
#include "lang/prefUnit.h"

#include "ui/dialogs.h"
#include "ui/retranslation.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

// Starts null; code that uses it must first give it a dialog.
TprefForm* prefForm = nullptr;

TprefForm::TprefForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("prefForm"));
    setWindowTitle(QStringLiteral("偏好設定"));
    auto* layout = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    lanLabel = new QLabel(QStringLiteral("介面語系:"));
    lanCombo = new QComboBox;
    lanCombo->setObjectName(QStringLiteral("lanCombo"));
    lanCombo->setMinimumWidth(180);
    row->addWidget(lanLabel);
    row->addWidget(lanCombo, 1);
    QHBoxLayout* buttons = velmora::ui::okCancelRow(okBtn, cancelBtn);
    layout->addLayout(row);
    layout->addLayout(buttons);
    // Adding the first item to an empty combo also changes its index, but filling it before show
    // does no harm, since showEvent clears tag.
    connect(lanCombo, &QComboBox::currentIndexChanged, this, [this] { tag = 1; });
    connect(okBtn, &QPushButton::clicked, this, &TprefForm::okBtnClick);
    connect(cancelBtn, &QPushButton::clicked, this, &TprefForm::cancelBtnClick);
}

void TprefForm::showEvent(QShowEvent* event) {
    tag = 0;
    QDialog::showEvent(event);
}

void TprefForm::okBtnClick() {
    done(QDialog::Accepted);
}

void TprefForm::cancelBtnClick() {
    tag = 0;
    done(QDialog::Rejected);
}

// Replaces the hard-coded title and label set in the constructor with message-table entries 62,
// 63, 44 and 6.
void TprefForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.text(62, okBtn);
    lines.text(63, cancelBtn);
    lines.text(44, lanLabel);
    lines.windowTitle(6, this);
}
