// The robot's part in a restore run on a drive it serves: the first load at
// Start, the rejection of a disc without index file or of a cancelled disc,
// and the step from a finished disc to the next one. Every movement runs on
// its worker under the operator's wait window; each step tells the operator
// of a failure, writes its report line and asks for a disc by hand where the
// robot has none.
#pragma once

#include "restore/runoperator.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <optional>

namespace velmora::report {
class ReportList;
}

namespace velmora::robot {

class RobotLibrary;

class RobotRunSteps : public restore::RobotSteps {
public:
    // robotDrive: the letter of the robot drive as the drive list writes it.
    // mediumQuery: the medium query of the drive (-1 not ready, -2 no medium
    // information, else a medium).
    RobotRunSteps(RobotLibrary& robots, char robotDrive, restore::RunOperator& ui, report::ReportList& report,
                  std::function<int()> mediumQuery);

    Result loadAtStart() override;
    bool rejectNoIndex() override;
    bool rejectCancelled() override;
    bool rejectUnrestored() override;
    Result rejectAndNext() override;
    Result goNext() override;
    bool unloadLast() override { return unloadFinished(); }
    bool failed() const override { return failed_; }
    bool interrupted() const override { return closing_; }
    bool discLeft() const override { return discLeft_; }

    // The halves of goNext. unloadFinished takes the finished disc to the
    // output bin and returns false (after its message and report line) when
    // that failed; loadNext brings the next disc.
    bool unloadFinished();
    Result loadNext();

    // The program began to close during a movement: no further movement is made.
    bool closing() const { return closing_; }
    // Lets go of the drive's disc before each movement that takes it out (its
    // reading stops, a mount by the system is given back): empty, or why the
    // disc is held, which then stays in the drive.
    void setLetGo(std::function<QString()> letGo) { letGo_ = std::move(letGo); }

protected:
    Result fail(Result result);

private:
    template <typename Worker, typename... Extra> std::int32_t move(const QString& what, Extra&&... extra);
    // A load's result code; nothing once the program is closing.
    std::optional<std::int32_t> load();
    // False when the disc could not be taken away (reported).
    bool reject(const QString& what);
    // Before a movement out of the drive: false (reported as report says) when
    // the disc is held.
    bool letGo(const QString& report);
    void error(const QString& text);

    RobotLibrary& robots_;
    const char robotDrive_;
    restore::RunOperator& ui_;
    report::ReportList& report_;
    std::function<int()> mediumQuery_;
    std::function<QString()> letGo_;
    bool closing_ = false;
    bool failed_ = false;
    bool discLeft_ = false;
};

// Result codes of a movement that count as success: 0, and 400 (nothing to move).
bool movementSucceeded(std::int32_t code);

} // namespace velmora::robot
