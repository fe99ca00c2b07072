// The version window: compares the program's version with the published one.
#pragma once

#include <QDialog>

class QLabel;
class QPushButton;

namespace velmora::ui {
class Retranslation;
}

class TversionForm : public QDialog {
    Q_OBJECT
public:
    explicit TversionForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);

    QLabel* vLabel;
    QPushButton* closeBtn;
    QPushButton* downloadNew;

protected:
    void reject() override {}
};

extern TversionForm* versionForm;
