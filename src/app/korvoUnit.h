// The main window: every option of a restore run, the menus, and the state
// the rest of the program shares (run report, robot drive table, totals).
#pragma once

#include "app/settingsstore.h"
#include "drive/foxburner.h"
#include "drive/mediumquery.h"
#include "lang/messagetable.h"
#include "report/reportlist.h"
#include "restore/restorerun.h"
#include "restore/splitfiles.h"
#include "robot/robotlibrary.h"
#include "support/backgroundjobs.h"
#include "support/supportserver.h"
#include "ui/notifier.h"

#include <QMainWindow>
#include <QStringList>
#include <QTranslator>
#include <cstdint>

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;

namespace velmora::ui {
class Retranslation;
}

class TkorvoForm : public QMainWindow, public velmora::app::SettingsTarget {
    Q_OBJECT
public:
    // Creation: activates the drive engine, fills the source drive list and
    // creates the shared lists. A failure is shown and ends the program.
    explicit TkorvoForm(const QString& programFolder = {}, QWidget* parent = nullptr);
    ~TkorvoForm() override;

    // Program-wide values fixed at creation.
    QString programFolder;                                  // ends with the separator
    QString dataFolder;                                     // per-user data folder
    QString settingsFile;                                   // backSettings.ini in it
    static constexpr const char* version = VELMORA_VERSION; // the project version, set by the build

    // Shared state.
    velmora::report::ReportList reportList;
    velmora::lang::MessageTable messages;
    // Qt's own texts (dialog and message-box buttons, file dialogs) in the chosen
    // language, from Debian's Qt translations; none for English.
    QTranslator qtTexts;
    velmora::app::SettingsStore mySetting;
    QStringList rIDList;
    QStringList rDriveList;
    std::int32_t robotID = 0;
    char robotDrive = 0;
    QString eMail;
    // The support web server, the download page and the network time-outs (support.ini).
    velmora::support::SupportServer supportServer;
    QString dbName;
    // The run's counters and the open split-file sets live as long as the program.
    velmora::restore::RunCounters counters;
    // Tells an operator away from the screen when a run needs them or has ended.
    velmora::ui::DesktopNotifier notifier;
    velmora::restore::SplitRegistry splitList;
    // The local time as the run reads it (tests set a fixed clock).
    std::function<QDateTime()> runClock;

    velmora::drive::TFoxBurnerSDK fox;
    velmora::robot::RobotLibrary robots;
    // The run's device work (after the engine: it ends before the engine goes).
    velmora::drive::DriveErrands driveErrands{this};

    // Controls.
    QComboBox* deviceCombo;
    QLabel* deviceLabel;
    QComboBox* lanCombo;
    QLabel* lanLabel;
    QGroupBox* pathGroup;
    QRadioButton* r1;
    QRadioButton* r2;
    QRadioButton* r3;
    QLineEdit* path1;
    QLineEdit* path2;
    QLineEdit* path3;
    QLineEdit* path4;
    QLineEdit* path5;
    QPushButton* btn1;
    QPushButton* btn2;
    QPushButton* btn3;
    QPushButton* btn4;
    QPushButton* btn5;
    QLabel* s1;
    QLabel* s2;
    QLabel* s3;
    QLabel* s4;
    QLabel* s5;
    QLabel* path2Label;
    QLabel* path3Label;
    QLabel* path4Label;
    QCheckBox* discCheck;
    QCheckBox* autoLoad;
    // Checksums: a manifest of every disc, and every restored file read back.
    QCheckBox* manifestCheck;
    QCheckBox* verifyCheck;
    // Damaged files restored with zeros for what could not be read.
    QCheckBox* salvageCheck;
    QGroupBox* optionGroup;
    QRadioButton* op1;
    QRadioButton* op2;
    QRadioButton* op3;
    QLineEdit* fWord;
    QLineEdit* fNumber;
    QGroupBox* cOption;
    QButtonGroup* cOptionItems;
    QPushButton* startBtn;
    QPushButton* saveSet;
    QMenu* File1;
    QMenu* H1;
    QAction* restoreImages;
    QAction* pref;
    QAction* openReport;
    QAction* Quit;
    QAction* checkVersion;
    QAction* help;
    QAction* feeback;
    QAction* about;

    // The robot-drive flag, kept as the Start button's tag.
    int robotFlag() const;
    void setRobotFlag(int flag);

    bool getRobot();
    void deviceComboChange();
    int getMediaInfo();
    // The restore run of Start; Start is disabled while it runs.
    void startBtnClick();
    bool runActive() const { return runActive_; }
    // File > Restore disc image files: the files chosen are restored as a
    // stack of discs, as velmora-restore --images does, with the window's
    // destination settings, its progress window and its report.
    void restoreImagesClick();
    // No drive was found: the program has image files as its only source.
    bool noDrive() const { return noDrive_; }
    // Tells the operator so, in the chosen language, once the language is loaded.
    void tellNoDrive();
    // The options of a run, as the controls hold them now.
    velmora::restore::RunOptions runOptions() const;
    // What a run of this window works with.
    velmora::restore::RunServices runServices();
    // One entry of the copy handled: the progress window's entries bar moves on.
    void updatefBar();
    bool settingsFileExists() const;
    void loadSettings();
    // Loads the chosen language file and puts its lines on every window. A file
    // that cannot be read, or ends early, is reported once; the texts not
    // reached keep what they had. False then.
    bool loadLan();
    // Installs Qt's own translations for a language (by its name in the list).
    void applyQtTexts(const QString& language);
    // The main window's texts from the message table: its options first, then
    // its hints and menus (the language file's order puts other windows between).
    void retranslateUi(velmora::ui::Retranslation& lines);
    void retranslateHintsAndMenus(velmora::ui::Retranslation& lines);
    void lanComboChange();
    void attachLanguageHandler();
    void prefClick();
    void openReportClick();
    void saveSetClick();
    void btn1Click(int row);
    // The free/total label of a row, from the drive its path lies on.
    void showSpace(int row);
    QLineEdit* pathEdit(int row) const;
    QLabel* spaceLabel(int row) const;

    // The settings file's view of the controls.
    std::optional<QString> readProperty(const QString& control, const QString& property) const override;
    bool applyProperty(const QString& control, const QString& property, const QString& value) override;

    void r1Click();
    void r2Click();
    void r3Click();
    void discCheckClick();
    void op1Click(const QString& senderName);
    // Fetches the trouble-report mail settings on a worker thread and applies
    // them when they arrive; a failed fetch or fewer than four lines change nothing.
    void fetchMailSettings();
    bool mailSettingsPending() const { return mailSettingsFetch_.running(); }
    void checkVersionClick();
    void feebackClick();
    void QuitClick();
    void helpClick();
    void aboutClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildControls();
    // The window's size and place on the primary screen.
    void fitToScreen();
    class QScrollArea* optionsArea_ = nullptr;
    bool fitted_ = false;
    void FormCreate();
    void FormShow();
    bool languageHandlerAttached_ = false;
    bool mailSettingsFetched_ = false;
    velmora::support::BackgroundJobs mailSettingsFetch_;
    bool runActive_ = false;
    bool noDrive_ = false;
    QString languageListError_;
};

extern TkorvoForm* korvoForm;
