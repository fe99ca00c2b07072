/*
 * Builds the copy progress dialog and keeps its lines current from what the copy reports. The
 * constructor lays out the bars, the four plain-text lines and the two buttons. showEvent resets
 * the counters, the speed samples and the clock each time the dialog opens, and hideEvent puts
 * back the title that showBytes prefixed with the percentage. setTotalBytes and setBytesDone both
 * go through showBytes, which records a sample and works out the percentage, both speeds and the
 * time left.
 */
#include "restore/copyUnit.h"

#include "lang/messagetable.h"
#include "platform/displaytext.h"
#include "restore/bytestodisplay.h"
#include "ui/actions.h"
#include "ui/retranslation.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <algorithm>

using velmora::restore::durationToDisplay;
using velmora::restore::shortBytesToDisplay;

TcopyForm* copyForm = nullptr;

TcopyForm::TcopyForm(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint) {
    setObjectName(QStringLiteral("copyForm"));
    // A built-in text until retranslateUi puts the message table's one on.
    setWindowTitle(QStringLiteral("光碟回存"));
    setFixedSize(420, 235);
    copyLabel = new QLabel(QStringLiteral("修改檔案屬性...."), this);
    copyLabel->setObjectName(QStringLiteral("copyLabel"));
    copyLabel->setGeometry(36, 19, 245, 20);
    fBar = new QProgressBar(this);
    fBar->setObjectName(QStringLiteral("fBar"));
    fBar->setGeometry(36, 45, 245, 17);
    fBar->setTextVisible(false);
    kBar = new QProgressBar(this);
    kBar->setObjectName(QStringLiteral("kBar"));
    kBar->setGeometry(36, 68, 245, 17);
    // Holds a percentage, 0 to 100.
    kBar->setRange(0, 100);
    kBar->setTextVisible(false);
    // The lines an operator reads, below the bars.
    const auto line = [this](const char* name, int y) {
        auto* label = new QLabel(this);
        label->setObjectName(QString::fromLatin1(name));
        label->setGeometry(36, y, 348, 18);
        label->setTextFormat(Qt::PlainText);
        return label;
    };
    // The bars are widened to the lines' width of 348, replacing the 245 set above.
    fBar->setGeometry(36, 45, 348, 17);
    kBar->setGeometry(36, 68, 348, 17);
    discInfo = line("discInfo", 94);
    fileInfo = line("fileInfo", 114);
    bytesInfo = line("bytesInfo", 134);
    speedInfo = line("speedInfo", 154);
    cancelBtn = new QPushButton(QStringLiteral("取消"), this);
    cancelBtn->setObjectName(QStringLiteral("cancelBtn"));
    cancelBtn->setGeometry(309, 190, 75, 25);
    // Not auto-default, so Enter in the dialog does not press Cancel.
    cancelBtn->setAutoDefault(false);
    connect(cancelBtn, &QPushButton::clicked, this, velmora::ui::guarded([this] { cancelBtnClick(); }));
    stopAfterBtn = new QPushButton(stopAfterText_, this);
    stopAfterBtn->setObjectName(QStringLiteral("stopAfterBtn"));
    stopAfterBtn->setGeometry(36, 190, 200, 25);
    stopAfterBtn->setAutoDefault(false);
    // Stays hidden until setRobotRun shows it for a robot run.
    stopAfterBtn->hide();
    connect(stopAfterBtn, &QPushButton::clicked, this, velmora::ui::guarded([this] { stopAfterBtnClick(); }));
}

void TcopyForm::showEvent(QShowEvent* event) {
    tag = 0;
    fBar->setValue(0);
    kBar->setValue(0);
    // The title is taken unprefixed here, so showBytes builds its prefix from it and hideEvent can
    // restore it.
    title_ = windowTitle();
    totalBytes_ = bytesDone_ = 0;
    samples_.clear();
    clock_.start();
    fileInfo->clear();
    // With both byte counts at 0 this shows 0% and a time left of "0:00".
    showBytes();
    QDialog::showEvent(event);
}

void TcopyForm::setRobotRun(bool robotRun) {
    stopAfterBtn->setVisible(robotRun);
    // stopAfterDisc is never cleared here, so once pressed the button stays disabled with the
    // stopping text on every later disc.
    stopAfterBtn->setEnabled(!stopAfterDisc);
    stopAfterBtn->setText(stopAfterDisc ? stoppingText_ : stopAfterText_);
}

void TcopyForm::stopAfterBtnClick() {
    stopAfterDisc = true;
    stopAfterBtn->setEnabled(false);
    stopAfterBtn->setText(stoppingText_);
}

void TcopyForm::hideEvent(QHideEvent* event) {
    setWindowTitle(title_);
    QDialog::hideEvent(event);
}

void TcopyForm::setDisc(int number, const QString& label) {
    // Control characters in the label are escaped, so a label cannot break the line.
    discInfo->setText(discFormat_.arg(number).arg(velmora::platform::escapeControls(label)));
}

void TcopyForm::setTotalBytes(std::int64_t bytes) {
    totalBytes_ = bytes;
    showBytes();
}

void TcopyForm::setBytesDone(std::int64_t bytes) {
    bytesDone_ = bytes;
    showBytes();
}

void TcopyForm::setFile(const QString& path) {
    // A long path keeps its end, where the file's name is.
    fileInfo->setText(fileInfo->fontMetrics().elidedText(path, Qt::ElideMiddle, fileInfo->width()));
}

void TcopyForm::showBytes() {
    // Before the first show the clock is invalid and every sample is taken at time 0.
    const qint64 now = clock_.isValid() ? clock_.elapsed() : 0;
    samples_.emplace_back(now, bytesDone_);
    // The current speed is that of the last three seconds.
    while (samples_.size() > 2 && now - samples_.front().first > 3000)
        samples_.pop_front();
    const int percent =
        totalBytes_ > 0 ? static_cast<int>(std::min<std::int64_t>(100, bytesDone_ * 100 / totalBytes_)) : 0;
    bytesInfo->setText(
        bytesFormat_.arg(shortBytesToDisplay(bytesDone_), shortBytesToDisplay(totalBytes_)).arg(percent));
    const auto perSecond = [](std::int64_t bytes, qint64 ms) {
        // Zero elapsed time gives a speed of 0 rather than a division by zero.
        return ms > 0 ? static_cast<double>(bytes) * 1000.0 / static_cast<double>(ms) : 0.0;
    };
    const double average = perSecond(bytesDone_, now);
    const double current = perSecond(bytesDone_ - samples_.front().second, now - samples_.front().first);
    // Time left is the remaining bytes divided by the average speed: 100 MB left at 10 MB/s gives
    // "0:10"; "--:--" until any speed is known.
    const QString left = bytesDone_ >= totalBytes_ ? durationToDisplay(0)
                         : average > 0             ? durationToDisplay(static_cast<std::int64_t>(
                                             static_cast<double>(totalBytes_ - bytesDone_) / average))
                                                   : QStringLiteral("--:--");
    speedInfo->setText(speedFormat_.arg(shortBytesToDisplay(static_cast<std::int64_t>(current)),
                                        shortBytesToDisplay(static_cast<std::int64_t>(average)), left));
    // Before the first show title_ is empty and the title is left alone.
    if (!title_.isEmpty())
        setWindowTitle(QStringLiteral("%1% - %2").arg(percent).arg(title_));
}

void TcopyForm::cancelBtnClick() {
    // The flag may not be set; the worker sees the 1 on its next check.
    if (cancelFlag)
        cancelFlag->store(1);
    tag = 1;
    // Calls done directly, since the reject override ignores Escape and the frame.
    done(QDialog::Rejected);
}

void TcopyForm::setLineTexts(const velmora::lang::MessageTable& table) {
    // The second argument is the number of placeholders the table's text must carry, matching the
    // built-in formats: 2 for the disc line, 3 for bytes and speed, none for the button texts.
    table.takeFormat(313, 2, discFormat_);
    table.takeFormat(314, 3, bytesFormat_);
    table.takeFormat(315, 3, speedFormat_);
    table.takeFormat(316, 0, stopAfterText_);
    table.takeFormat(317, 0, stoppingText_);
}

void TcopyForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.windowTitle(123, this);
    lines.text(136, copyLabel);
    lines.text(127, cancelBtn);
}
