/*
 * Builds the about dialog as a vertical column: the product heading, the version line, the notice
 * and an OK button that accepts the dialog. setLineTexts can later swap in the title, the version
 * wording and the notice from the message table. Each text it cannot find there keeps its built-in
 * English form.
 */
#include "app/vmxAbout.h"

#include "lang/messagetable.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QVBoxLayout>

// Starts as null; nothing in this file creates the dialog or assigns it here.
TaboutForm* aboutForm = nullptr;

TaboutForm::TaboutForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("aboutForm"));
    setWindowTitle(QStringLiteral("About"));
    auto* layout = new QVBoxLayout(this);
    auto* product = new QLabel(QStringLiteral("<h1 style='color:#1c3f73'>Velmora</h1>"));
    product->setAlignment(Qt::AlignCenter);
    // The program's whole version as the build sets it (1.0.0.0), as the
    // version check and --version give it.
    const QString version = QString::fromLatin1(VELMORA_VERSION);
    versionLabel_ = new QLabel(QStringLiteral("version ") + version);
    versionLabel_->setAlignment(Qt::AlignCenter);
    notice_ = new QLabel(QStringLiteral("Optical disc restore. All rights reserved."));
    notice_->setAlignment(Qt::AlignCenter);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    layout->addWidget(product);
    layout->addWidget(versionLabel_);
    layout->addWidget(notice_);
    layout->addWidget(buttons);
}

void TaboutForm::setLineTexts(const velmora::lang::MessageTable& table) {
    if (const std::optional<QString> title = table.format(330, 0))
        setWindowTitle(*title);
    if (const std::optional<QString> version = table.format(331, 1))
        versionLabel_->setText(version->arg(QString::fromLatin1(VELMORA_VERSION)));
    if (const std::optional<QString> notice = table.format(332, 0))
        notice_->setText(*notice);
}
