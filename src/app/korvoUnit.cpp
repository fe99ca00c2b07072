/*
 * Builds and drives the main restore window. The constructor fixes the program folder, lays out
 * the controls and wires their handlers. FormCreate then opens the drive and robot libraries,
 * lists the drives and reads the language list. The splash's start-up calls getRobot, loadSettings
 * or applyProperty, deviceComboChange and loadLan, in that order. A run gathers the controls into
 * RunOptions and the window's lists, table and counters into RunServices, with runActive_ keeping
 * a second run from starting inside the first. readProperty and applyProperty read and set
 * controls by object name and property, running the same click rules a click would.
 */
#include "app/korvoUnit.h"

#include "app/application.h"
#include "app/checkUnit.h"
#include "app/manual.h"
#include "app/runwindows.h"
#include "app/vmxAbout.h"
#include "drive/driveinfo.h"
#include "lang/languagelist.h"
#include "lang/prefUnit.h"
#include "platform/failure.h"
#include "platform/paths.h"
#include "report/reportUnit.h"
#include "restore/bytestodisplay.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "restore/imagestack.h"
#include "robot/robotSetUnit.h"
#include "robot/robotdiscovery.h"
#include "robot/robotsteps.h"
#include "support/mailsettings.h"
#include "support/troubleUnit.h"
#include "support/versionUnit.h"
#include "ui/actions.h"
#include "ui/dialogs.h"
#include "ui/retranslation.h"

#include <QAction>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLibraryInfo>
#include <QLineEdit>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpressionValidator>
#include <QScopeGuard>
#include <QScreen>
#include <QScrollArea>
#include <QShowEvent>
#include <QStyle>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

TkorvoForm* korvoForm = nullptr;

namespace {
// Dynamic property of a list: the position last asked of it, also one outside the list.
constexpr char askedPositionProperty[] = "askedPosition";
} // namespace

using velmora::ui::guarded;
using velmora::ui::MsgIcon;
using velmora::ui::showMessage;

namespace {

// Sets the object name that the later findChild lookups use (pathEdit, spaceLabel, readProperty,
// applyProperty), so renaming a control breaks those lookups.
template <typename W> W* named(W* widget, const char* name) {
    widget->setObjectName(QString::fromLatin1(name));
    return widget;
}

QPushButton* folderButton(const char* name, const QString& hint) {
    auto* button = named(new QPushButton(QStringLiteral("...")), name);
    button->setToolTip(hint);
    button->setFixedWidth(36);
    return button;
}

// The free-space line under each folder row; showSpace writes it.
QLabel* newSpaceLabel(const char* name) {
    auto* label = named(new QLabel, name);
    label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    return label;
}

} // namespace

// The folder always ends in '/', so later joins with file names need no separator.
TkorvoForm::TkorvoForm(const QString& folder, QWidget* parent) : QMainWindow(parent) {
    programFolder = folder.isEmpty() ? velmora::platform::programFolder() : folder;
    if (!programFolder.endsWith(u'/'))
        programFolder += u'/';
    buildControls();
    FormCreate();
}

TkorvoForm::~TkorvoForm() {
    // The disc prompt (a child, deleted after the drive engine) may still be
    // asking the drive engine.
    if (goOnForm)
        goOnForm->finishQuery();
    driveErrands.wait();
    // The shared lists go with the window; the robot library is closed after them.
    rIDList.clear();
    rDriveList.clear();
    robots.KQ_Robots_Close();
}

void TkorvoForm::buildControls() {
    setObjectName(QStringLiteral("korvoForm"));
    setWindowTitle(QStringLiteral("Velmora"));
    setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint);
    setToolTip(QString::fromLatin1(version));

    // Menus.
    File1 = menuBar()->addMenu(QStringLiteral("&File"));
    QMenu* fileMenu = File1;
    // Of the menu entries, only restoreImages is disabled during a run; restoreImagesClick's scope
    // guard turns it back on.
    restoreImages = fileMenu->addAction(QStringLiteral("Restore disc image files…"));
    restoreImages->setObjectName(QStringLiteral("restoreImages"));
    pref = fileMenu->addAction(QStringLiteral("偏好設定"));
    openReport = fileMenu->addAction(QStringLiteral("開啟報表"));
    openReport->setShortcut(QKeySequence(QStringLiteral("Ctrl+R")));
    Quit = fileMenu->addAction(QStringLiteral("離開"));
    Quit->setShortcut(QKeySequence(QStringLiteral("Ctrl+Q")));
    H1 = menuBar()->addMenu(QStringLiteral("Help"));
    QMenu* helpMenu = H1;
    checkVersion = helpMenu->addAction(QStringLiteral("檢查版本更新"));
    help = helpMenu->addAction(QStringLiteral("幫助"));
    // Ctrl+H as always, and F1 (the desktop's key for help) as operators expect.
    help->setShortcuts({QKeySequence(QStringLiteral("Ctrl+H")), QKeySequence(QKeySequence::HelpContents)});
    feeback = helpMenu->addAction(QStringLiteral("回報問題"));
    about = helpMenu->addAction(QStringLiteral("關於.."));
    pref->setObjectName(QStringLiteral("pref"));
    openReport->setObjectName(QStringLiteral("openReport"));
    Quit->setObjectName(QStringLiteral("Quit"));
    checkVersion->setObjectName(QStringLiteral("checkVersion"));
    help->setObjectName(QStringLiteral("help"));
    feeback->setObjectName(QStringLiteral("feeback"));
    about->setObjectName(QStringLiteral("about"));

    auto* central = new QWidget;
    auto* page = new QVBoxLayout(central);
    page->setContentsMargins(16, 8, 16, 4);
    page->setSpacing(6);

    // Source drive and (hidden) language.
    auto* sourceRow = new QGridLayout;
    // lanCombo stays hidden on this window. The language is chosen in prefForm, whose list is
    // copied from this one.
    deviceCombo = named(new QComboBox, "deviceCombo");
    lanCombo = named(new QComboBox, "lanCombo");
    deviceLabel = named(new QLabel(QStringLiteral("來源裝置:")), "deviceLabel");
    lanLabel = named(new QLabel(QStringLiteral("介面語系:")), "lanLabel");
    deviceLabel->setBuddy(deviceCombo);
    sourceRow->addWidget(deviceLabel, 0, 0);
    sourceRow->addWidget(deviceCombo, 0, 1);
    sourceRow->addWidget(lanLabel, 1, 0);
    sourceRow->addWidget(lanCombo, 1, 1);
    sourceRow->setColumnStretch(1, 1);
    lanLabel->hide();
    lanCombo->hide();
    page->addLayout(sourceRow);

    // Destination modes.
    pathGroup = named(new QGroupBox(QStringLiteral("光碟回存路徑設定")), "pathGroup");
    auto* paths = new QGridLayout(pathGroup);
    r1 = named(new QRadioButton(QStringLiteral("一般光碟回存路徑")), "r1");
    r2 = named(new QRadioButton(QStringLiteral("依照光碟種類")), "r2");
    r3 = named(new QRadioButton(QStringLiteral("依照光碟索引檔回存")), "r3");
    path1 = named(new QLineEdit, "path1");
    path2 = named(new QLineEdit, "path2");
    path3 = named(new QLineEdit, "path3");
    path4 = named(new QLineEdit, "path4");
    path5 = named(new QLineEdit, "path5");
    btn1 = folderButton("btn1", QStringLiteral("一般光碟回存路徑"));
    btn2 = folderButton("btn2", QStringLiteral("CD儲存路徑"));
    btn3 = folderButton("btn3", QStringLiteral("DVD儲存路徑"));
    btn4 = folderButton("btn4", QStringLiteral("BD儲存路徑"));
    btn5 = folderButton("btn5", QStringLiteral("依照光碟索引檔回存"));
    s1 = newSpaceLabel("s1");
    s2 = newSpaceLabel("s2");
    s3 = newSpaceLabel("s3");
    s4 = newSpaceLabel("s4");
    s5 = newSpaceLabel("s5");
    path2Label = named(new QLabel(QStringLiteral("CD儲存路徑:")), "path2Label");
    path3Label = named(new QLabel(QStringLiteral("DVD儲存路徑:")), "path3Label");
    path4Label = named(new QLabel(QStringLiteral("BD儲存路徑:")), "path4Label");
    // Each path row takes two grid rows: the edit with its button, then its free-space label under
    // the edit. So r1 is row 0, path1 and s1 are rows 1 and 2, r2 is row 3, path2 to path4 take
    // rows 4 to 9, r3 is row 10, and path5 and s5 are rows 11 and 12.
    int row = 0;
    auto addPathRow = [&](QLabel* label, QLineEdit* edit, QPushButton* button, QLabel* space) {
        if (label)
            paths->addWidget(label, row, 0);
        paths->addWidget(edit, row, 1);
        paths->addWidget(button, row, 2);
        ++row;
        paths->addWidget(space, row++, 1);
    };
    paths->addWidget(r1, row++, 0, 1, 3);
    addPathRow(nullptr, path1, btn1, s1);
    paths->addWidget(r2, row++, 0, 1, 3);
    addPathRow(path2Label, path2, btn2, s2);
    addPathRow(path3Label, path3, btn3, s3);
    addPathRow(path4Label, path4, btn4, s4);
    paths->addWidget(r3, row++, 0, 1, 3);
    addPathRow(nullptr, path5, btn5, s5);
    paths->setColumnStretch(1, 1);
    // r1 starts checked. The three mode buttons share pathGroup and keep Qt's auto-exclusivity, so
    // ticking one unticks the others.
    r1->setChecked(true);
    page->addWidget(pathGroup);

    // Per-disc subfolder and its naming.
    discCheck = named(new QCheckBox(QStringLiteral("每片光碟個建立子資料夾儲存")), "discCheck");
    discCheck->setToolTip(discCheck->text());
    discCheck->setChecked(true);
    autoLoad = named(new QCheckBox(QStringLiteral("自動換片")), "autoLoad");
    autoLoad->setToolTip(autoLoad->text());
    autoLoad->setChecked(true);
    // autoLoad is hidden but still used: deviceComboChange ticks it for a robot drive, and
    // runOptions passes it on.
    autoLoad->hide();
    page->addWidget(discCheck);
    page->addWidget(autoLoad);

    optionGroup = named(new QGroupBox(QStringLiteral("選項設定")), "optionGroup");
    auto* options = new QGridLayout(optionGroup);
    op1 = named(new QRadioButton(QStringLiteral("使用光碟名稱")), "op1");
    op2 = named(new QRadioButton(QStringLiteral("使用光碟名稱+日期時間(YYYYMMDDhhmm)")), "op2");
    op3 = named(new QRadioButton(QStringLiteral("使用前置文字+流水號")), "op3");
    // The three choices untick each other in their click rule, not by Qt's grouping.
    for (QRadioButton* op : {op1, op2, op3})
        op->setAutoExclusive(false);
    op1->setChecked(true);
    fWord = named(new QLineEdit(QStringLiteral("Disc")), "fWord");
    fWord->setToolTip(QStringLiteral("前置文字"));
    fWord->setMaxLength(38);
    fWord->setEnabled(false);
    fNumber = named(new QLineEdit(QStringLiteral("00001")), "fNumber");
    fNumber->setToolTip(QStringLiteral("流水號"));
    fNumber->setMaxLength(5);
    // Only digits, up to five of them; an empty field also passes the validator.
    fNumber->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]*")), fNumber));
    fNumber->setEnabled(false);
    auto* serialRow = new QHBoxLayout;
    serialRow->addWidget(fWord, 3);
    serialRow->addWidget(new QLabel(QStringLiteral("-")));
    serialRow->addWidget(fNumber, 1);
    options->addWidget(op1, 0, 0);
    options->addWidget(op2, 1, 0);
    options->addWidget(op3, 2, 0);
    options->addLayout(serialRow, 3, 0);
    page->addWidget(optionGroup);

    // Collision policy: a three-column radio group.
    cOption = named(new QGroupBox(QStringLiteral("檔案覆蓋設定")), "cOption");
    // Button ids 0 to 2 follow the order of policyTexts. runOptions sends the checked id as the
    // policy, and retranslateUi addresses the buttons by these ids.
    cOptionItems = new QButtonGroup(cOption);
    auto* policies = new QGridLayout(cOption);
    const QStringList policyTexts{QStringLiteral("保留兩個檔案並重新命名"),
                                  QStringLiteral("覆蓋已存在的檔案"), QStringLiteral("保留已存在的檔案")};
    for (int i = 0; i < policyTexts.size(); ++i) {
        auto* item = new QRadioButton(policyTexts.at(i));
        cOptionItems->addButton(item, i);
        policies->addWidget(item, 0, i);
    }
    cOptionItems->button(0)->setChecked(true);
    page->addWidget(cOption);

    // Checksums of what was restored.
    manifestCheck = named(new QCheckBox(QStringLiteral("為每片光碟寫入校驗清單")), "manifestCheck");
    verifyCheck = named(new QCheckBox(QStringLiteral("回存後逐一驗證檔案")), "verifyCheck");
    salvageCheck = named(new QCheckBox(QStringLiteral("搶救損壞的檔案")), "salvageCheck");
    auto* checksums = new QHBoxLayout;
    checksums->addWidget(manifestCheck);
    checksums->addWidget(verifyCheck);
    checksums->addWidget(salvageCheck);
    checksums->addStretch(1);
    page->addLayout(checksums);

    // Start and save.
    auto* buttons = new QHBoxLayout;
    startBtn = named(new QPushButton(QStringLiteral("開始")), "startBtn");
    startBtn->setToolTip(startBtn->text());
    saveSet = named(new QPushButton(QStringLiteral("儲存設定")), "saveSet");
    saveSet->setToolTip(saveSet->text());
    startBtn->setMinimumHeight(40);
    saveSet->setMinimumHeight(40);
    buttons->addWidget(startBtn, 2);
    buttons->addWidget(saveSet, 1);
    buttons->setContentsMargins(16, 4, 16, 10);
    page->addStretch(1);

    // The options scroll where the screen is too small for the whole window
    // (a laptop with a scaled desktop); Start and Save stay in sight below them.
    auto* optionsArea = optionsArea_ = new QScrollArea;
    optionsArea->setObjectName(QStringLiteral("optionsArea"));
    optionsArea->setFrameShape(QFrame::NoFrame);
    optionsArea->setWidgetResizable(true);
    optionsArea->setWidget(central);
    auto* shell = new QWidget;
    auto* shellLayout = new QVBoxLayout(shell);
    shellLayout->setContentsMargins(0, 0, 0, 0);
    shellLayout->setSpacing(0);
    shellLayout->addWidget(optionsArea, 1);
    shellLayout->addLayout(buttons);
    setCentralWidget(shell);
    // Sized here with the built-in texts, and again on the first show, once the language texts and
    // free-space lines are in.
    fitToScreen();

    // Applies r1's enabled state to the path rows without a click.
    r1Click();
    // There is no robot drive until deviceComboChange finds one. The flag is kept as startBtn's
    // "tag" property.
    setRobotFlag(0);

    connect(r1, &QRadioButton::clicked, this, guarded([this] { r1Click(); }));
    connect(r2, &QRadioButton::clicked, this, guarded([this] { r2Click(); }));
    connect(r3, &QRadioButton::clicked, this, guarded([this] { r3Click(); }));
    connect(discCheck, &QCheckBox::clicked, this, guarded([this] { discCheckClick(); }));
    for (QRadioButton* op : {op1, op2, op3})
        connect(op, &QRadioButton::clicked, this, guarded([this, op] { op1Click(op->objectName()); }));
    for (int row = 1; row <= 5; ++row) {
        // btn1 to btn5 are found by name, and each handler captures its row number, so one handler
        // serves all five rows.
        auto* button = centralWidget()->findChild<QPushButton*>(QStringLiteral("btn%1").arg(row));
        connect(button, &QPushButton::clicked, this, guarded([this, row] { btn1Click(row); }));
    }
    connect(saveSet, &QPushButton::clicked, this, guarded([this] { saveSetClick(); }));
    connect(startBtn, &QPushButton::clicked, this, guarded([this] { startBtnClick(); }));
    connect(restoreImages, &QAction::triggered, this, guarded([this] { restoreImagesClick(); }));
    connect(pref, &QAction::triggered, this, guarded([this] { prefClick(); }));
    connect(openReport, &QAction::triggered, this, guarded([this] { openReportClick(); }));
    connect(checkVersion, &QAction::triggered, this, guarded([this] { checkVersionClick(); }));
    connect(feeback, &QAction::triggered, this, guarded([this] { feebackClick(); }));
    connect(Quit, &QAction::triggered, this, guarded([this] { QuitClick(); }));
    connect(help, &QAction::triggered, this, guarded([this] { helpClick(); }));
    connect(about, &QAction::triggered, this, guarded([this] { aboutClick(); }));
}

void TkorvoForm::FormCreate() {
    fox.DLLName = QStringLiteral("FoxSDKU32w.dll");
    fox.setLibraryFolder(programFolder);
    robots.setLibraryFolder(programFolder);
    fox.setActive(true);

    dataFolder = velmora::platform::userDataFolder();
    // The application-data folder itself may be missing on a fresh account.
    QDir().mkpath(dataFolder);
    settingsFile = dataFolder + QStringLiteral("/backSettings.ini");
    mySetting.setFileName(settingsFile);
    supportServer = velmora::support::readSupportServer(programFolder);

    // A library that failed to load ends start-up before any device is asked for.
    // requestTermination makes runApplication skip the message loop.
    if (fox.LastError() != 0) {
        showMessage(this, MsgIcon::Error, QStringLiteral("DLL Error:") + fox.LastErrorText());
        velmora::app::requestTermination();
        return;
    }
    if (!fox.GetDevices()) {
        showMessage(this, MsgIcon::Error, QStringLiteral("Device Error:") + fox.LastErrorText());
        velmora::app::requestTermination();
    } else if (fox.DeviceCount() <= 1) {
        // A machine without a drive still restores disc image files: the
        // window opens with them as its only source (tellNoDrive, once the
        // language is known).
        noDrive_ = true;
    }

    // Device numbers from 2 up are listed, so combo position p is device p + 2. With a count of 3,
    // devices 2 and 3 become positions 0 and 1. startBtnClick and restoreImagesClick add the 2
    // back.
    for (int i = 2; i <= fox.DeviceCount(); ++i)
        deviceCombo->addItem(fox.deviceName(i));
    // The change handler is connected only when a drive is listed. activated fires on the user's
    // choice, not on setCurrentIndex.
    if (deviceCombo->count() > 0) {
        deviceCombo->setCurrentIndex(0);
        connect(deviceCombo, &QComboBox::activated, this, guarded([this] { deviceComboChange(); }));
    }

    const velmora::lang::LanguageList languages = velmora::lang::readLanguageList(programFolder);
    lanCombo->addItems(languages.names);
    // The error is kept for loadLan, which reports it when no language name is selected.
    if (!languages.ok)
        languageListError_ = languages.error;
}

// 0 means no robot drive; deviceComboChange sets 1 when the chosen drive is in the robots' drive
// list.
int TkorvoForm::robotFlag() const {
    return startBtn->property("tag").toInt();
}

void TkorvoForm::setRobotFlag(int flag) {
    startBtn->setProperty("tag", flag);
}

// Discovery fills robotID and the two lists rIDList and rDriveList, and appends each line it
// reports to reportList.
bool TkorvoForm::getRobot() {
    return velmora::robot::discoverRobots(robots, dataFolder, robotID, {rIDList, rDriveList},
                                          [this](const QString& line) { reportList.append(line); });
}

void TkorvoForm::deviceComboChange() {
    const QString entry = deviceCombo->currentIndex() >= 0 ? deviceCombo->currentText() : QString();
    dbName.clear();
    setRobotFlag(0);
    // The position found in rDriveList picks the robot id at the same position in rIDList.
    const int found = velmora::robot::findRobotDrive(entry, rDriveList);
    if (found < 0) {
        autoLoad->setChecked(false);
        autoLoad->setEnabled(false);
        return;
    }
    autoLoad->setEnabled(true);
    autoLoad->setChecked(true);
    robotID = rIDList.at(found).toInt();
    // The robot drive is the entry's first character; for example, an entry starting with E gives
    // 'E'.
    robotDrive = entry.at(0).toLatin1();
    setRobotFlag(1);
}

int TkorvoForm::getMediaInfo() {
    return velmora::drive::getMediaInfo(fox, deviceCombo->currentIndex());
}

velmora::restore::RunOptions TkorvoForm::runOptions() const {
    velmora::restore::RunOptions options;
    options.deviceIndex = deviceCombo->currentIndex();
    options.deviceEntry = options.deviceIndex >= 0 ? deviceCombo->currentText() : QString();
    // Mode 1, 2 or 3 follows r1, r2 or r3, and having none ticked counts as 1. Naming works the
    // same way: op2 gives 2, op3 gives 3, anything else 1.
    options.mode = r2->isChecked() ? 2 : r3->isChecked() ? 3 : 1;
    for (int row = 1; row <= 5; ++row)
        options.paths.at(static_cast<std::size_t>(row - 1)) = pathEdit(row)->text();
    options.discCheck = discCheck->isChecked();
    options.naming = op2->isChecked() ? 2 : op3->isChecked() ? 3 : 1;
    options.fWord = fWord->text();
    options.fNumber = fNumber->text();
    // checkedId is -1 when no policy button is ticked, and max turns that into policy 0.
    options.policy = std::max(0, cOptionItems->checkedId());
    // Verification compares with the checksums the manifest takes.
    options.verify = verifyCheck->isChecked();
    options.manifest = manifestCheck->isChecked() || options.verify;
    options.salvage = salvageCheck->isChecked();
    options.autoLoad = autoLoad->isChecked();
    options.robotFlag = robotFlag();
    options.robotDrive = robotDrive;
    return options;
}

void TkorvoForm::tellNoDrive() {
    // Start is disabled. restoreImagesClick re-enables it only as !noDrive_, so without a drive it
    // stays off.
    startBtn->setEnabled(false);
    // When format yields nothing for the table line, the built-in English text is shown instead.
    deviceCombo->setPlaceholderText(
        messages.format(336, 0).value_or(QStringLiteral("No drive: File > Restore disc image files")));
    showMessage(this, MsgIcon::Error, messages.message(335));
}

void TkorvoForm::restoreImagesClick() {
    // One run at a time, with the same guard as startBtnClick.
    if (runActive_)
        return;
    const QStringList files = velmora::ui::chooseOpenFiles(
        this, messages.format(333, 0).value_or(QStringLiteral("Restore disc image files…")),
        messages.format(334, 0).value_or(QStringLiteral("Disc image files")) +
            QStringLiteral(" (*.iso *.udf *.img);;* (*)"));
    // Cancelling the file dialog leaves the window unchanged.
    if (files.isEmpty())
        return;
    runActive_ = true;
    startBtn->setEnabled(false);
    restoreImages->setEnabled(false);
    copyForm->stopAfterDisc = false;
    // The device libraries read the stack's own bay for the run; the window's
    // drives are theirs again after it.
    auto images = std::make_unique<velmora::restore::ImageStack>();
    // The guard runs on every way out, including an exception from the run. It closes the image
    // stack first and then lists the devices again, so fox sees the real drives. It re-enables
    // Start only when a drive exists.
    const auto afterwards = qScopeGuard([this, &images] {
        images.reset();
        fox.GetDevices();
        runActive_ = false;
        startBtn->setEnabled(!noDrive_);
        restoreImages->setEnabled(true);
    });
    QString error;
    // The stack is opened before the devices are listed again, so the fresh list includes its bay.
    // The stack's own error text, when there is one, wins over the library's.
    if (!images->open(files, dataFolder, &error) || !fox.GetDevices()) {
        showMessage(this, MsgIcon::Error, error.isEmpty() ? fox.LastErrorText() : error);
        return;
    }
    velmora::restore::RunOptions options = runOptions();
    // The run reads from the stack's drive letter, not the window's chosen drive. The position is
    // counted like a deviceCombo position, so the library's device number is that position plus 2.
    options.deviceIndex =
        velmora::drive::deviceIndexOf(fox, QLatin1Char(velmora::restore::ImageStack::driveLetter));
    if (options.deviceIndex >= 0)
        options.deviceEntry = fox.deviceName(options.deviceIndex + 2);
    // No robot takes part: disc changing, the robot flag and the robot drive are cleared, and the
    // robot steps get drive 0.
    options.autoLoad = false;
    options.robotFlag = 0;
    options.robotDrive = 0;
    velmora::app::RunWindows windows(*this);
    windows.setImages(*images);
    velmora::robot::RobotRunSteps robot(robots, 0, windows, reportList, [this, &options] {
        return velmora::drive::getMediaInfo(fox, options.deviceIndex);
    });
    velmora::restore::RestoreRun run(runServices(), options, windows, robot);
    // restoreImages asks the function for the next image each time. images stays alive until the
    // scope guard resets it after the run.
    velmora::restore::restoreImages(run, [&images] { return images->next(); });
}

void TkorvoForm::startBtnClick() {
    // The run shows windows and waits in them; a second Start meanwhile would
    // begin a second run on the same drive inside the first.
    if (runActive_)
        return;
    runActive_ = true;
    startBtn->setEnabled(false);
    copyForm->stopAfterDisc = false;
    // Start comes back on every way out, also when the run throws.
    const auto enableStart = qScopeGuard([this] {
        runActive_ = false;
        startBtn->setEnabled(true);
    });
    velmora::app::RunWindows windows(*this);
    velmora::robot::RobotRunSteps robot(robots, robotDrive, windows, reportList,
                                        [this] { return getMediaInfo(); });
    // The library's device number comes from the combo position, as in FormCreate: position 0 is
    // device 2.
    const int device = deviceCombo->currentIndex() + 2;
    // The robot steps release the drive through this function.
    robot.setLetGo([this, device] { return fox.ReleaseDevice(device); });
    velmora::restore::RestoreRun run(runServices(), runOptions(), windows, robot);
    run.startBtnClick();
}

// The run's files all sit in the user data folder: report.txt, the locks folder and the manifests
// folder.
velmora::restore::RunServices TkorvoForm::runServices() {
    return {
        .fox = fox,
        .report = reportList,
        .messages = messages,
        .counters = counters,
        .splits = splitList,
        .reportFile = dataFolder + QStringLiteral("/report.txt"),
        .clock = runClock,
        .closeDelayMs = 1000,
        .lockFolder = dataFolder + QStringLiteral("/locks"),
        .discEnded = {},
        .manifestFolder = dataFolder + QStringLiteral("/manifests"),
    };
}

void TkorvoForm::updatefBar() {
    copyForm->fBar->setValue(copyForm->fBar->value() + 1);
}

bool TkorvoForm::settingsFileExists() const {
    return QFileInfo::exists(settingsFile);
}

void TkorvoForm::loadSettings() {
    // A settings file that cannot be read leaves every option at its default.
    mySetting.load(*this);
}

void TkorvoForm::applyQtTexts(const QString& language) {
    // The two Chinese languages have Qt's own translations; any other language
    // shows Qt's built-in English.
    const QString locale = language == QStringLiteral("繁體中文")   ? QStringLiteral("zh_TW")
                           : language == QStringLiteral("简体中文") ? QStringLiteral("zh_CN")
                                                                    : QString();
    // The previous translator is removed first, so switching to a language without Qt texts falls
    // back to English. A failed load also leaves no translator installed.
    QCoreApplication::removeTranslator(&qtTexts);
    if (!locale.isEmpty() &&
        qtTexts.load(QStringLiteral("qtbase_") + locale, QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(&qtTexts);
}

bool TkorvoForm::loadLan() {
    using velmora::lang::languageFile;
    // position is -1 when applyProperty set a position outside the list.
    const int position = lanCombo->currentIndex();
    const QString name = position >= 0 ? lanCombo->itemText(position) : QString();
    // The message has a parent only when this window is visible. At start-up, loadLan runs while
    // korvoForm is still hidden.
    auto fail = [this](const QString& text) {
        showMessage(isVisible() ? this : nullptr, MsgIcon::Error, text);
        return false;
    };
    if (name.isEmpty()) {
        if (!languageListError_.isEmpty())
            return fail(QStringLiteral("The language list Language.txt could not be read (%1). "
                                       "The built-in texts are shown.")
                            .arg(languageListError_));
        // With nothing selected, the message names the position asked for. For example, a saved 7
        // with five languages reports 7, not -1.
        const QVariant asked = lanCombo->property(askedPositionProperty);
        return fail(QStringLiteral("No language is listed at position %1 of Language.txt. "
                                   "The built-in texts are shown.")
                        .arg(position < 0 && asked.isValid() ? asked.toInt() : position));
    }
    const QString file = languageFile(programFolder, name);
    QString error;
    // An empty file name means no file name could be made from the language name, and the message
    // says so instead of giving a read error.
    if (file.isEmpty() || !messages.load(file, &error))
        return fail(
            QStringLiteral("The language file \"%1.txt\" could not be read (%2). The texts stay as they are.")
                .arg(name, file.isEmpty() ? QStringLiteral("not a file name") : error));

    // Qt's own texts change only after the table has loaded, so a failed load leaves both as they
    // were.
    applyQtTexts(name);

    // Each window puts its own lines on its controls, in the table's order; a
    // file that ends early leaves the texts from the missing line on as they were.
    velmora::ui::Retranslation lines(messages);
    retranslateUi(lines);
    copyForm->retranslateUi(lines);
    goOnForm->retranslateUi(lines);
    feebackForm->retranslateUi(lines);
    retranslateHintsAndMenus(lines);
    versionForm->retranslateUi(lines);
    checkForm->retranslateUi(lines);
    prefForm->retranslateUi(lines);
    reportForm->retranslateUi(lines);
    // Lines a language file of an earlier version may not have yet: those keep their text quietly.
    velmora::ui::Retranslation newer(messages);
    newer.text(311, manifestCheck);
    newer.text(312, verifyCheck);
    newer.text(329, salvageCheck);
    newer.text(333, restoreImages);
    versionForm->retranslateNewerUi(newer);
    copyForm->setLineTexts(messages);
    robotSetForm->setLineTexts(messages);
    aboutForm->setLineTexts(messages);
    // The missing-line message comes after every window has been updated, so the lines that were
    // there still apply.
    if (const std::optional<int> missing = lines.missingLine())
        return fail(QStringLiteral("The language file \"%1.txt\" ends before line %2; "
                                   "texts from there on keep their previous wording.")
                        .arg(name)
                        .arg(*missing));
    return true;
}

// Each call takes one table line for one control; the policy buttons are addressed by their group
// ids 0 to 2.
void TkorvoForm::retranslateUi(velmora::ui::Retranslation& lines) {
    lines.text(105, deviceLabel);
    lines.text(106, lanLabel);
    lines.title(107, pathGroup);
    lines.text(135, r1);
    lines.text(108, r2);
    lines.text(181, r3);
    lines.text(109, path2Label);
    lines.text(110, path3Label);
    lines.text(111, path4Label);
    lines.text(112, discCheck);
    lines.title(113, optionGroup);
    lines.text(114, op1);
    lines.text(115, op2);
    lines.text(116, op3);
    lines.title(117, cOption);
    lines.text(118, cOptionItems->button(0));
    lines.text(119, cOptionItems->button(1));
    lines.text(120, cOptionItems->button(2));
    lines.text(121, startBtn);
    lines.text(122, saveSet);
}

void TkorvoForm::retranslateHintsAndMenus(velmora::ui::Retranslation& lines) {
    lines.text(187, autoLoad);
    lines.hint(216, btn1);
    lines.hint(217, btn2);
    lines.hint(218, btn3);
    lines.hint(219, btn4);
    lines.hint(220, btn5);
    lines.hint(223, saveSet);
    lines.hint(224, startBtn);
    lines.hint(225, fWord);
    lines.hint(226, fNumber);
    lines.hint(227, discCheck);
    lines.hint(228, autoLoad);
    lines.text(69, Quit);
    lines.text(222, openReport);
    lines.text(221, feeback);
    lines.text(7, help);
    lines.text(8, about);
    lines.title(301, File1);
    lines.title(302, H1);
    lines.text(303, pref);
    lines.text(304, checkVersion);
}

void TkorvoForm::lanComboChange() {
    loadLan();
}

void TkorvoForm::attachLanguageHandler() {
    // Repeat calls would otherwise connect lanComboChange again, and each choice would then load
    // the language once per connection.
    if (languageHandlerAttached_)
        return;
    languageHandlerAttached_ = true;
    connect(lanCombo, &QComboBox::activated, this, guarded([this] { lanComboChange(); }));
}

void TkorvoForm::r1Click() {
    path1->setEnabled(true);
    btn1->setEnabled(true);
    for (QWidget* w : std::initializer_list<QWidget*>{path2, path3, path4, btn2, btn3, btn4, path5, btn5})
        w->setEnabled(false);
    discCheck->setEnabled(true);
    optionGroup->setEnabled(true);
}

void TkorvoForm::r2Click() {
    for (QWidget* w : std::initializer_list<QWidget*>{path1, btn1, path5, btn5})
        w->setEnabled(false);
    for (QWidget* w : std::initializer_list<QWidget*>{path2, path3, path4, btn2, btn3, btn4})
        w->setEnabled(true);
    discCheck->setEnabled(true);
    optionGroup->setEnabled(true);
}

void TkorvoForm::r3Click() {
    for (QWidget* w : std::initializer_list<QWidget*>{path1, btn1, path2, path3, path4, btn2, btn3, btn4})
        w->setEnabled(false);
    path5->setEnabled(true);
    btn5->setEnabled(true);
    // Clearing discCheck through discCheckClick also turns off the naming choices and the serial
    // fields before the group itself is disabled.
    if (discCheck->isChecked()) {
        discCheck->setChecked(false);
        discCheckClick();
    }
    discCheck->setEnabled(false);
    optionGroup->setEnabled(false);
}

void TkorvoForm::discCheckClick() {
    const bool c = discCheck->isChecked();
    for (QWidget* w : std::initializer_list<QWidget*>{optionGroup, op1, op2, op3})
        w->setEnabled(c);
    // The serial fields are off unless the subfolder is on and op3 is the naming choice.
    fWord->setEnabled(false);
    fNumber->setEnabled(false);
    if (c && op3->isChecked()) {
        fWord->setEnabled(true);
        fNumber->setEnabled(true);
    }
}

void TkorvoForm::op1Click(const QString& senderName) {
    const bool serial = senderName == QLatin1String("op3");
    // Ticks only the named choice and unticks the other two, since auto-exclusivity is off. Any
    // other name changes nothing, not even the serial fields.
    if (senderName == QLatin1String("op1")) {
        op1->setChecked(true);
        op2->setChecked(false);
        op3->setChecked(false);
    } else if (senderName == QLatin1String("op2")) {
        op2->setChecked(true);
        op1->setChecked(false);
        op3->setChecked(false);
    } else if (serial) {
        op3->setChecked(true);
        op1->setChecked(false);
        op2->setChecked(false);
    } else {
        return;
    }
    fWord->setEnabled(serial);
    fNumber->setEnabled(serial);
}

void TkorvoForm::prefClick() {
    prefForm->lanCombo->setCurrentIndex(lanCombo->currentIndex());
    prefForm->exec();
    // Only when prefForm's tag is 1 after exec is its language position copied back and the texts
    // reloaded. Otherwise the main list keeps its position.
    if (prefForm->tag == 1) {
        lanCombo->setCurrentIndex(prefForm->lanCombo->currentIndex());
        loadLan();
    }
}

void TkorvoForm::openReportClick() {
    reportForm->showLines(reportList.lines());
    reportForm->exec();
}

void TkorvoForm::saveSetClick() {
    QString error;
    // A failed save throws a Failure naming the file and the reason, so the confirmation below is
    // skipped.
    if (!mySetting.save(*this, &error))
        throw velmora::Failure(
            QStringLiteral("The settings could not be saved to %1: %2").arg(settingsFile, error));
    showMessage(this, MsgIcon::Information, messages.message(89));
}

QLineEdit* TkorvoForm::pathEdit(int row) const {
    // The edit is looked up by name each time, so row must be 1 to 5; any other row finds no
    // control.
    return centralWidget()->findChild<QLineEdit*>(QStringLiteral("path%1").arg(row));
}

QLabel* TkorvoForm::spaceLabel(int row) const {
    return centralWidget()->findChild<QLabel*>(QStringLiteral("s%1").arg(row));
}

void TkorvoForm::btn1Click(int row) {
    const QString folder = velmora::ui::chooseFolder(this, pathEdit(row)->text());
    if (folder.isEmpty())
        return;
    pathEdit(row)->setText(QDir::toNativeSeparators(folder));
    showSpace(row);
}

void TkorvoForm::showSpace(int row) {
    // Shows free space over total space for the folder in the row's edit.
    const velmora::drive::DiskSpace space = velmora::drive::diskSpace(fox, pathEdit(row)->text());
    spaceLabel(row)->setText(velmora::restore::BytesToDisplay(space.freeBytes) + QStringLiteral("/") +
                             velmora::restore::BytesToDisplay(space.totalBytes));
}

void TkorvoForm::fitToScreen() {
    // 680 wide and 710 to 740 high, or as high as the options need, where the
    // screen has room; on a smaller screen no more than it offers, less an
    // allowance for the title bar and frame that the window manager adds, with
    // the options scrolling.
    constexpr int width = 680, lowest = 710, highest = 740, frameAllowance = 48;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available =
        screen ? screen->availableGeometry() : QRect(0, 0, width, highest + frameAllowance);
    // The needed height adds the menu bar, the options' minimum height and the Start/Save row,
    // which is the shell layout's second item.
    const int needed = menuBar()->sizeHint().height() + optionsArea_->widget()->minimumSizeHint().height() +
                       centralWidget()->layout()->itemAt(1)->sizeHint().height();
    // Needed 800 on a 1000-high screen gives fitHeight = min(max(800, 740), 952) = 800 and a
    // height of 800. Needed 650 gives fitHeight 740, and the height clamps up to 710. On a
    // 700-high screen fitHeight is 652, the minimum drops to 652, and needed 800 clamps to 652, so
    // the options scroll.
    const int fitHeight = std::min(std::max(needed, highest), available.height() - frameAllowance);
    const int height = std::clamp(needed, std::min(lowest, fitHeight), fitHeight);
    // Options that scroll take the scroll bar's width from the window's, not from themselves.
    const int scrollBar = height < needed ? style()->pixelMetric(QStyle::PM_ScrollBarExtent) : 0;
    // On a narrow screen, 16 pixels are left beside the window.
    const int fitWidth = std::min(width + scrollBar, available.width() - 16);
    setFixedWidth(fitWidth);
    setMinimumHeight(std::min(lowest, fitHeight));
    setMaximumHeight(fitHeight);
    resize(fitWidth, height);
    move(available.center() - rect().center());
}

void TkorvoForm::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    // FormShow runs for shows the program asks for, not for spontaneous ones that come from the
    // window system.
    if (!event->spontaneous())
        FormShow();
    // Once the free-space lines and the language's texts are in, the window
    // takes the height they need.
    if (!fitted_) {
        fitted_ = true;
        fitToScreen();
    }
}

void TkorvoForm::FormShow() {
    // The mail settings come once per program run; the window does not wait for them.
    if (!mailSettingsFetched_) {
        mailSettingsFetched_ = true;
        fetchMailSettings();
    }
    // Only rows that hold a folder get a free-space line.
    for (int row = 1; row <= 5; ++row) {
        if (!pathEdit(row)->text().trimmed().isEmpty())
            showSpace(row);
    }
    // The robot match for the current drive is redone on each show.
    deviceComboChange();
}

std::optional<QString> TkorvoForm::readProperty(const QString& control, const QString& property) const {
    using velmora::app::formatBoolean;
    // Answers nothing for an unknown control, an unknown property or a control of the wrong kind,
    // such as "Text" of a combo box.
    QObject* object = centralWidget()->findChild<QObject*>(control);
    if (!object)
        return std::nullopt;
    if (property == QLatin1String("ItemIndex")) {
        if (auto* combo = qobject_cast<QComboBox*>(object))
            return QString::number(combo->currentIndex());
    } else if (property == QLatin1String("Text")) {
        if (auto* edit = qobject_cast<QLineEdit*>(object))
            return edit->text();
    } else if (property == QLatin1String("Checked")) {
        if (auto* button = qobject_cast<QAbstractButton*>(object))
            return formatBoolean(button->isChecked());
    } else if (property == QLatin1String("Enabled")) {
        // A control's own switch, whatever its parents' state.
        if (auto* widget = qobject_cast<QWidget*>(object))
            return formatBoolean(!widget->testAttribute(Qt::WA_ForceDisabled));
    }
    return std::nullopt;
}

bool TkorvoForm::applyProperty(const QString& control, const QString& property, const QString& value) {
    using velmora::app::parseBoolean;
    using velmora::app::parseInteger;
    QObject* object = centralWidget()->findChild<QObject*>(control);
    if (!object)
        return false;
    if (property == QLatin1String("ItemIndex")) {
        auto* combo = qobject_cast<QComboBox*>(object);
        const std::optional<int> index = parseInteger(value);
        if (!combo || !index)
            return false;
        // A position outside the list leaves no entry selected; no handler runs. The
        // position asked for is kept for the message that says it is not listed.
        combo->setProperty(askedPositionProperty, *index);
        combo->setCurrentIndex(*index >= 0 && *index < combo->count() ? *index : -1);
        return true;
    }
    if (property == QLatin1String("Text")) {
        auto* edit = qobject_cast<QLineEdit*>(object);
        if (!edit)
            return false;
        edit->setText(value);
        return true;
    }
    // Enabled and Checked both need a boolean. A value that parseBoolean rejects fails before the
    // control's kind is checked.
    const std::optional<bool> flag = parseBoolean(value);
    if (!flag)
        return false;
    if (property == QLatin1String("Enabled")) {
        auto* widget = qobject_cast<QWidget*>(object);
        if (!widget)
            return false;
        widget->setEnabled(*flag);
        return true;
    }
    if (property != QLatin1String("Checked"))
        return false;
    if (object == discCheck) {
        // discCheck's rule runs only on a real change, so loading the same value twice does not
        // run it again.
        if (discCheck->isChecked() != *flag) {
            discCheck->setChecked(*flag);
            discCheckClick();
        }
        return true;
    }
    // The three checksum boxes have no click rule.
    if (object == manifestCheck || object == verifyCheck || object == salvageCheck) {
        static_cast<QCheckBox*>(object)->setChecked(*flag);
        return true;
    }
    auto* radio = qobject_cast<QRadioButton*>(object);
    if (!radio)
        return false;
    // Unticking never runs a click rule. For a naming choice, with auto-exclusivity off, that can
    // leave none ticked, which runOptions reads as naming 1.
    if (!*flag) {
        radio->setChecked(false);
        return true;
    }
    if (radio->isChecked())
        return true;
    // Checking a choice runs its click rule, as a click would.
    radio->setChecked(true);
    if (radio == r1)
        r1Click();
    else if (radio == r2)
        r2Click();
    else if (radio == r3)
        r3Click();
    else
        op1Click(radio->objectName());
    return true;
}

void TkorvoForm::fetchMailSettings() {
    using namespace velmora::support;
    const QString url = supportServer.mailSettingsUrl();
    const TransferLimits limits = supportServer.http;
    // The first function does the transfer and is given an abort flag; the second receives its
    // result. A failed transfer or settings that do not parse give no settings, and nothing
    // changes.
    mailSettingsFetch_.start<std::optional<MailSettings>>(
        [url, limits](const std::atomic<bool>& abort) -> std::optional<MailSettings> {
            const TransferResult fetched = httpGet(url, limits, &abort);
            if (!fetched.ok)
                return std::nullopt;
            return parseMailSettings(fetched.body);
        },
        [this](std::optional<MailSettings> settings) {
            // If feebackForm has been destroyed and cleared by then, the result is dropped.
            if (!settings || !feebackForm)
                return;
            feebackForm->eServer.host = settings->host;
            feebackForm->eServer.user = settings->user;
            feebackForm->eServer.password = settings->password;
            eMail = settings->eMail;
        });
}

void TkorvoForm::checkVersionClick() {
    versionForm->exec();
}

void TkorvoForm::feebackClick() {
    feebackForm->exec();
}

void TkorvoForm::QuitClick() {
    // Closing the main window ends the program, through the close watch that SetAsMainForm
    // installs.
    close();
}

void TkorvoForm::helpClick() {
    // The function receives whether the manual opened. If it did not, the message names the folder
    // that holds its pages.
    velmora::app::openManual(programFolder, this, [this](bool opened) {
        if (opened)
            return;
        const QString folder = velmora::app::manualFolder(programFolder);
        showMessage(this, MsgIcon::Information,
                    messages.format(328, 1)
                        .value_or(QStringLiteral("No program could open the manual. Its pages are in %1."))
                        .arg(folder));
    });
}

void TkorvoForm::aboutClick() {
    aboutForm->exec();
}
