// The version window: compares the program's version with the published one.
// The request runs on a worker thread once the window is on screen; Close ends
// the window at any time, and a request still running is then abandoned.
#pragma once

#include "support/backgroundjobs.h"
#include "support/mailsettings.h"

#include <QDialog>

class QLabel;
class QPushButton;
class QTimer;

namespace velmora::ui {
class Retranslation;
}

class TversionForm : public QDialog {
    Q_OBJECT
public:
    explicit TversionForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);
    // The button texts, which language files of earlier versions lack.
    void retranslateNewerUi(velmora::ui::Retranslation& lines);

    QLabel* vLabel;
    QPushButton* closeBtn;
    QPushButton* downloadNew;
    QTimer* checkV;

    void checkVTimer();
    void closeBtnClick();
    // Opens the download page the support settings name.
    void downloadNewClick();
    // The request of this opening is still running.
    bool checking() const { return jobs_.running(); }

protected:
    void showEvent(QShowEvent* event) override;
    // Escape and the window manager's close request do what Close does.
    void reject() override { closeBtnClick(); }

private:
    void FormShow();
    void showAnswer(velmora::support::VersionAnswer answer);
    velmora::support::BackgroundJobs jobs_;
};

extern TversionForm* versionForm;
