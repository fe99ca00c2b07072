#include "robot/robotsteps.h"

#include "report/reportlist.h"
#include "robot/robotlibrary.h"
#include "robot/robotworkers.h"

#include <memory>

namespace velmora::robot {

namespace {

using restore::MessageIcon;

const QString noDiscAtSource = QStringLiteral("Failed to obtain a disc at the source location!");
const QString noDiscArrived = QStringLiteral("No disc has been loaded to the target drive!");

} // namespace

bool movementSucceeded(std::int32_t code) {
    return code == KQ_OK || code == KQ_OK_NOTHING_TO_DO;
}

RobotRunSteps::RobotRunSteps(RobotLibrary& robots, char robotDrive, restore::RunOperator& ui,
                             report::ReportList& report, std::function<int()> mediumQuery)
    : robots_(robots), robotDrive_(robotDrive), ui_(ui), report_(report),
      mediumQuery_(std::move(mediumQuery)) {}

template <typename Worker, typename... Extra>
std::int32_t RobotRunSteps::move(const QString& what, Extra&&... extra) {
    Worker worker(robots_, robotDrive_, std::forward<Extra>(extra)...);
    const QString text = what + QLatin1Char(' ') + QChar::fromLatin1(robotDrive_) + QStringLiteral(" ......");
    if (!ui_.waitForRobot(text, worker))
        closing_ = true;
    return worker.code();
}

void RobotRunSteps::error(const QString& text) {
    ui_.robotFailed(text);
    ui_.showMessage(MessageIcon::Error, text);
}

restore::RobotSteps::Result RobotRunSteps::fail(Result result) {
    failed_ = true;
    return result;
}

std::optional<std::int32_t> RobotRunSteps::load() {
    if (closing_)
        return std::nullopt;
    // The drive's first answer after the load waits for the disc to spin up and
    // its file system to be read, under the wait window.
    const std::int32_t code = move<TloadDrive>(QStringLiteral("Load Drive"), [this] {
        if (mediumQuery_)
            mediumQuery_();
    });
    if (closing_)
        return std::nullopt;
    return code;
}

restore::RobotSteps::Result RobotRunSteps::loadAtStart() {
    const std::optional<std::int32_t> loaded = load();
    if (!loaded)
        return Result::End;
    const std::int32_t code = *loaded;
    if (movementSucceeded(code))
        return Result::Go;
    switch (code) {
    case KQ_ERR_INPUT_EMPTY:
        error(noDiscAtSource);
        // A disc given by hand lets the Start check begin again.
        // Without one the run has restored nothing.
        return ui_.promptNextDisc() ? Result::Retry : fail(Result::EndWithReport);
    case KQ_ERR_NOT_ARRIVED:
        error(noDiscArrived);
        return fail(Result::End);
    default:
        error(QStringLiteral("Drive Load Error!Code:") + QString::number(code));
        report_.append(QStringLiteral("Drive Load Error!"));
        return fail(Result::End);
    }
}

bool RobotRunSteps::letGo(const QString& report) {
    if (!letGo_)
        return true;
    // Letting go stops the disc's reader and gives back a system mount: device
    // work, on a worker under the wait window.
    auto reason = std::make_shared<QString>();
    if (!ui_.waitForDrive(
            QStringLiteral("Letting go of the disc…"), QString(QChar::fromLatin1(robotDrive_)),
            [reason, letGo = letGo_] { *reason = letGo(); }, false)) {
        closing_ = true;
        return false;
    }
    const QString& why = *reason;
    if (why.isEmpty())
        return true;
    error(report + why);
    report_.append(report + why);
    return false;
}

bool RobotRunSteps::reject(const QString& what) {
    discLeft_ = false;
    if (closing_ || !letGo(QStringLiteral("Drive reject Error! ")))
        return false;
    const std::int32_t code = move<TrejectDrive>(what);
    // A disc the robot could not take away is still in the drive, and the
    // report says so rather than nothing.
    discLeft_ = movementSucceeded(code);
    if (discLeft_)
        return true;
    report_.append(QStringLiteral("Drive reject Error! Code: ") + QString::number(code));
    return false;
}

bool RobotRunSteps::rejectNoIndex() {
    return reject(QStringLiteral("Reject Drive"));
}

bool RobotRunSteps::rejectCancelled() {
    return reject(QStringLiteral("Unload Drive"));
}

bool RobotRunSteps::rejectUnrestored() {
    return reject(QStringLiteral("Reject Drive"));
}

restore::RobotSteps::Result RobotRunSteps::rejectAndNext() {
    if (closing_)
        return Result::End;
    // A disc left in the drive would be loaded onto: the run ends there.
    if (!reject(QStringLiteral("Reject Drive"))) {
        if (closing_)
            return Result::End;
        error(QStringLiteral("Drive reject Error! The disc is still in drive ") +
              QChar::fromLatin1(robotDrive_) + u'.');
        return fail(Result::EndWithReport);
    }
    return loadNext();
}

bool RobotRunSteps::unloadFinished() {
    discLeft_ = false;
    if (!letGo(QStringLiteral("Drive unload Error! ")))
        return false;
    const std::int32_t code = move<TunloadDrive>(QStringLiteral("Unload Drive"));
    discLeft_ = movementSucceeded(code);
    if (discLeft_)
        return true;
    error(QStringLiteral("Drive unLoad Error! Code:") + QString::number(code));
    report_.append(QStringLiteral("Drive unload Error! Code: ") + QString::number(code));
    return false;
}

restore::RobotSteps::Result RobotRunSteps::loadNext() {
    for (;;) {
        const std::optional<std::int32_t> loaded = load();
        if (!loaded)
            return Result::End;
        const std::int32_t code = *loaded;
        if (movementSucceeded(code))
            return Result::Go;
        const QString line = QStringLiteral("Drive load Error! Code: ") + QString::number(code);
        if (code == KQ_ERR_INPUT_EMPTY || code == KQ_ERR_NOT_ARRIVED) {
            if (code == KQ_ERR_INPUT_EMPTY)
                ui_.showMessage(MessageIcon::Information, noDiscAtSource);
            else
                error(noDiscArrived);
            report_.append(line);
            // An input stack that ran out is the end of the batch; a disc
            // that did not arrive is the robot's failure.
            if (!ui_.promptNextDisc())
                return code == KQ_ERR_INPUT_EMPTY ? Result::EndWithReport : fail(Result::EndWithReport);
            // A disc put into the drive by hand is restored as it is: loading
            // onto it would fail again, or jam the drive.
            if (const int v = mediumQuery_ ? mediumQuery_() : -1; v != -1 && v != -2)
                return Result::Go;
            continue;
        }
        error(QStringLiteral("Drive Load Error!Code:") + QString::number(code));
        report_.append(line);
        return fail(Result::End);
    }
}

restore::RobotSteps::Result RobotRunSteps::goNext() {
    discLeft_ = false;
    if (closing_)
        return Result::End;
    if (!unloadFinished())
        return fail(closing_ ? Result::End : Result::EndWithReport);
    return loadNext();
}

} // namespace velmora::robot
