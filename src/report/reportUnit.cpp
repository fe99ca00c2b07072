/*
 * A dialog shows report lines in an unwrapped plain-text box and saves what the box holds through
 * a button. showLines joins the lines with '\n' and memoLines splits the text back on it, so a
 * save writes the box's current text, edits included, as CR LF lines in the locale's character
 * set. A failed save throws a Failure from inside the click handler, which the constructor
 * connects through guarded. The global reportForm pointer starts null.
 */
#include "report/reportUnit.h"

#include "platform/failure.h"
#include "platform/textfile.h"
#include "ui/actions.h"
#include "ui/dialogs.h"
#include "ui/retranslation.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

TreportForm* reportForm = nullptr;

TreportForm::TreportForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint) {
    setObjectName(QStringLiteral("reportForm"));
    setWindowTitle(QStringLiteral("Report"));
    resize(620, 480);
    auto* layout = new QVBoxLayout(this);
    rMemo = new QPlainTextEdit;
    rMemo->setObjectName(QStringLiteral("rMemo"));
    rMemo->setStyleSheet(QStringLiteral("QPlainTextEdit { color: black; background: white; }"));
    rMemo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    rMemo->setLineWrapMode(QPlainTextEdit::NoWrap);
    rMemo->clear();
    saveAs = new QPushButton(QStringLiteral("儲存報表"));
    saveAs->setObjectName(QStringLiteral("saveAs"));
    auto* panel = new QHBoxLayout;
    panel->addStretch(1);
    panel->addWidget(saveAs);
    layout->addWidget(rMemo, 1);
    layout->addLayout(panel);
    connect(saveAs, &QPushButton::clicked, this, velmora::ui::guarded([this] { saveAsClick(); }));
}

void TreportForm::showLines(const QStringList& lines) {
    rMemo->setPlainText(lines.join(u'\n'));
}

QStringList TreportForm::memoLines() const {
    const QString text = rMemo->toPlainText();
    // Empty text gives no lines rather than one empty line, so an empty report saves as an empty
    // file.
    return text.isEmpty() ? QStringList() : text.split(u'\n');
}

void TreportForm::saveAsClick() {
    const QString chosen = velmora::ui::chooseSaveFile(this, QStringLiteral("Save"), QStringLiteral("*txt"));
    if (chosen.isEmpty())
        return;
    // ".txt" is added to a name without an extension; "copy.txt" stays "copy.txt".
    const QString file = QFileInfo(chosen).suffix().isEmpty() ? chosen + QStringLiteral(".txt") : chosen;
    QString error;
    // writeAnsiLines replaces the file through a temporary one, so a failed save leaves an
    // existing file as it was.
    if (!velmora::platform::writeAnsiLines(file, memoLines(), &error))
        throw velmora::Failure(QStringLiteral("The report could not be saved as %1: %2").arg(file, error));
}

void TreportForm::retranslateUi(velmora::ui::Retranslation& lines) {
    // Only the save button's caption is retranslated, taken from the retranslation lines by its
    // number there.
    lines.text(139, saveAs);
}
