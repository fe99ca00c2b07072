// The about box: product picture, version and the maker's notice line.
#pragma once

#include <QDialog>

class QLabel;

namespace velmora::lang {
class MessageTable;
}

class TaboutForm : public QDialog {
    Q_OBJECT
public:
    explicit TaboutForm(QWidget* parent = nullptr);
    // The title, the version line and the notice from lines 330 to 332 where
    // the table has them with their placeholders; the built-in ones otherwise.
    void setLineTexts(const velmora::lang::MessageTable& table);

private:
    QLabel* versionLabel_;
    QLabel* notice_;
};

extern TaboutForm* aboutForm;
