// The copy progress window: entries handled, percentage of the current file,
// and Cancel; below the bars, what an operator reads: the disc and its number
// in the run, the file being copied, the bytes done of the disc's total with
// their percentage, the current and average speed and the time left. The
// window's title carries the percentage, so that a minimised run shows it. It
// is shown modally while the copy worker runs; only Cancel and the worker end
// it. Its tag is 1 after Cancel.
#pragma once

#include <QDialog>
#include <QElapsedTimer>
#include <QString>
#include <atomic>
#include <cstdint>
#include <deque>
#include <utility>

class QLabel;
class QProgressBar;
class QPushButton;

namespace velmora::ui {
class Retranslation;
}
namespace velmora::lang {
class MessageTable;
}

class TcopyForm : public QDialog {
    Q_OBJECT
public:
    explicit TcopyForm(QWidget* parent = nullptr);
    // Puts this window's texts from the message table on its controls.
    void retranslateUi(velmora::ui::Retranslation& lines);
    // The texts of the lines below the bars, from lines 313 to 315 where the
    // table has them with their placeholders; the built-in ones otherwise.
    void setLineTexts(const velmora::lang::MessageTable& table);

    QLabel* copyLabel;
    QProgressBar* fBar;
    QProgressBar* kBar;
    QPushButton* cancelBtn;
    QLabel* discInfo;  // "Disc 3: LABEL"
    QLabel* fileInfo;  // the file being copied
    QLabel* bytesInfo; // bytes done of the total, percentage
    QLabel* speedInfo; // current and average speed, time left
    // Robot runs: the run ends after this disc, which is taken away as usual.
    QPushButton* stopAfterBtn;
    bool stopAfterDisc = false;
    std::atomic<int> tag{0};

    // What the copy reports, on the user-interface thread.
    void setDisc(int number, const QString& label);
    void setTotalBytes(std::int64_t bytes);
    void setBytesDone(std::int64_t bytes);
    void setFile(const QString& path);
    // The run's cancel flag, which Cancel sets for the worker's copies.
    std::atomic<std::int32_t>* cancelFlag = nullptr;

    void cancelBtnClick();
    void stopAfterBtnClick();
    // Shown before each disc: the stop button only where a robot brings the discs.
    void setRobotRun(bool robotRun);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    // Escape and the window frame do not end the wait; the copy goes on.
    void reject() override {}

private:
    void showBytes();

    QString title_; // the window's title without the percentage
    QElapsedTimer clock_;
    std::int64_t totalBytes_ = 0;
    std::int64_t bytesDone_ = 0;
    std::deque<std::pair<qint64, std::int64_t>> samples_; // (ms, bytes) of the last seconds
    // Texts of the lines, "%1" ... filled in; from the language file when it has them.
    QString discFormat_ = QStringLiteral("Disc %1: %2");
    QString bytesFormat_ = QStringLiteral("%1 of %2 (%3%)");
    QString speedFormat_ = QStringLiteral("%1/s now, %2/s on average, %3 left");
    QString stopAfterText_ = QStringLiteral("Stop after this disc");
    QString stoppingText_ = QStringLiteral("Stopping after this disc");
};

extern TcopyForm* copyForm;
