/*
 * Routes every operator dialog through an optional hook: each function asks the matching hook
 * first and returns its answer without showing anything, otherwise it opens the real Qt dialog.
 * The hooks live in one function-local static, so a hook once set serves the whole process until
 * replaced.
 */
#include "ui/dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardPaths>

namespace velmora::ui {

namespace {
struct Hooks {
    MessageHook message;
    FileDialogHook folder;
    FileDialogHook save;
    std::function<QStringList(const QString&)> openFiles;
};
Hooks& hooks() {
    static Hooks h;
    return h;
}
} // namespace

void setMessageHook(MessageHook hook) {
    hooks().message = std::move(hook);
}
void setFolderDialogHook(FileDialogHook hook) {
    hooks().folder = std::move(hook);
}
void setSaveDialogHook(FileDialogHook hook) {
    hooks().save = std::move(hook);
}
void setOpenFilesDialogHook(std::function<QStringList(const QString& title)> hook) {
    hooks().openFiles = std::move(hook);
}

QStringList chooseOpenFiles(QWidget* parent, const QString& title, const QString& filter) {
    // A hook receives only the title; the filter reaches only the real dialog.
    if (hooks().openFiles)
        return hooks().openFiles(title);
    return QFileDialog::getOpenFileNames(parent, title, QString(), filter);
}

void showMessage(QWidget* parent, MsgIcon icon, const QString& text) {
    if (hooks().message) {
        hooks().message(icon, text);
        return;
    }
    // Any icon other than Error gets the information icon; the title is always the application's
    // display name.
    QMessageBox box(icon == MsgIcon::Error ? QMessageBox::Critical : QMessageBox::Information,
                    QApplication::applicationDisplayName(), text, QMessageBox::Ok, parent);
    // A path or a reason in the text can be copied.
    box.setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    box.exec();
}

QString chooseFolder(QWidget* parent, const QString& start) {
    // An empty start, or one that is not an existing folder, falls back to the desktop; a hook
    // receives this resolved folder.
    const QString at = !start.isEmpty() && QFileInfo(start).isDir()
                           ? start
                           : QStandardPaths::writableLocation(QStandardPaths::DesktopLocation);
    if (hooks().folder)
        return hooks().folder(at);
    return QFileDialog::getExistingDirectory(parent, QString(), at);
}

QString chooseSaveFile(QWidget* parent, const QString& title, const QString& filter) {
    if (hooks().save)
        return hooks().save(title);
    return QFileDialog::getSaveFileName(parent, title, QString(), filter);
}

// The buttons and row are created without a parent; the widget whose layout takes the row becomes
// their owner.
QHBoxLayout* okCancelRow(QPushButton*& okBtn, QPushButton*& cancelBtn) {
    okBtn = new QPushButton(QStringLiteral("確定"));
    okBtn->setObjectName(QStringLiteral("okBtn"));
    cancelBtn = new QPushButton(QStringLiteral("取消"));
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    auto* row = new QHBoxLayout;
    row->addStretch(1);
    row->addWidget(okBtn);
    row->addWidget(cancelBtn);
    return row;
}

} // namespace velmora::ui
