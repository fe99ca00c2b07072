// The disc change prompt: asks the operator for the next disc and watches the
// selected drive meanwhile. It closes by itself as soon as the drive holds a
// readable disc; OK (after closing the tray) and Cancel close it too, and
// nothing else does. Its tag is 1 when a disc is ready (go on), 0 to stop.
#pragma once

#include "drive/mediumquery.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

namespace velmora::ui {
class Retranslation;
}

class TgoOnForm : public QDialog {
    Q_OBJECT
public:
    explicit TgoOnForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);

    QLabel* goLabel;
    QPushButton* okBtn;
    QPushButton* cancelBtn;
    QTimer* dTime;
    int tag = 0;

    void dTimeTimer();
    // Waits for the drive's answer to a question still in flight: called
    // before the drive engine goes.
    void finishQuery() { query_.wait(); }
    void okBtnClick();
    void cancelBtnClick();

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void reject() override {}

private:
    velmora::drive::MediumQuery query_{this};
};

extern TgoOnForm* goOnForm;
