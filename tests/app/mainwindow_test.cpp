// The main window driven as an operator drives it: destination modes and the
// subfolder switch, saving and restoring the options, damaged settings files,
// the free/total labels, the language files and the preferences window.
#include "app/application.h"
#include "app/checkUnit.h"
#include "app/korvoUnit.h"
#include "app/vmxAbout.h"
#include "lang/languagelist.h"
#include "lang/messagetable.h"
#include "lang/prefUnit.h"
#include "platform/failure.h"
#include "platform/paths.h"
#include "report/reportUnit.h"
#include "restore/copyUnit.h"
#include "restore/goOnUnit.h"
#include "support/appfixture.h"
#include "support/tempdir.h"
#include "support/troubleUnit.h"
#include "support/versionUnit.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QPushButton>
#include <QRadioButton>
#include <QScopeGuard>
#include <QTest>
#include <QTimer>
#include <QUrl>

using namespace velmora;
using test::readFile;
using test::writeFile;

namespace {

// Fixture for the main-window tests. Each test first runs AppFixture's setup and then pins the
// default locale to US English, so that a first start picks the language at list position 2
// (English), as FirstStartPicksTheLanguageBySystemLanguage expects. Tests then call start() and
// stop(), once or several times, and read the forms through their globals.
class MainWindow : public test::AppFixture {
protected:
    void SetUp() override {
        AppFixture::SetUp();
        // This must run before any start(): the first start's language and the English texts
        // compared throughout depend on the default locale at that moment.
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    }
    // Which of the row controls are enabled, as "path1 btn1 ...".
    static QString enabledRows() {
        // Walks rows 1 to 5 and adds each row's path before its button, so the order is fixed; in
        // mode 2 the result is exactly "path2 btn2 path3 btn3 path4 btn4". Each button is found by
        // its object name "btnK", so renaming one in the form changes what this finds.
        QStringList on;
        for (int k = 1; k <= 5; ++k) {
            if (korvoForm->pathEdit(k)->isEnabled())
                on << QStringLiteral("path%1").arg(k);
            if (korvoForm->findChild<QPushButton*>(QStringLiteral("btn%1").arg(k))->isEnabled())
                on << QStringLiteral("btn%1").arg(k);
        }
        return on.join(u' ');
    }
};

// Clicks a check box or choice on its indicator, as an operator does (a
// click on the empty space right of its text does nothing).
void click(QAbstractButton* button) {
    // The point is 8 px from the left edge at half the height, where a check box's or radio
    // button's indicator sits; for a push button such as saveSet it still lands inside the button.
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(8, button->height() / 2));
}

// Clicks a button of the next modal dialog once it is open.
void clickInNextDialog(std::function<void(QWidget*)> act) {
    // The zero-delay timer only fires once an event loop runs, which is the nested loop of the
    // modal dialog the caller opens next, so this must be called before the action that opens the
    // dialog. A failing ASSERT_NE returns only from the lambda and leaves the dialog open.
    QTimer::singleShot(0, [act] {
        QWidget* dialog = QApplication::activeModalWidget();
        ASSERT_NE(dialog, nullptr);
        act(dialog);
    });
}

} // namespace

// Defaults of a start without a settings file: mode 1 with only row 1 usable, the subfolder on
// with the first naming choice, the prefix and number fields at their defaults, the first
// collision policy and drive, and a fixed width with a height that may vary within 30 px.
TEST_F(MainWindow, FirstStartShowsTheDefaults) {
    start();
    EXPECT_TRUE(korvoForm->r1->isChecked());
    EXPECT_EQ(enabledRows(), QStringLiteral("path1 btn1"));
    EXPECT_TRUE(korvoForm->discCheck->isChecked());
    EXPECT_TRUE(korvoForm->op1->isChecked());
    EXPECT_FALSE(korvoForm->op2->isChecked() || korvoForm->op3->isChecked());
    EXPECT_EQ(korvoForm->fWord->text(), QStringLiteral("Disc"));
    EXPECT_EQ(korvoForm->fNumber->text(), QStringLiteral("00001"));
    EXPECT_FALSE(korvoForm->fWord->isEnabled());
    EXPECT_EQ(korvoForm->cOptionItems->checkedId(), 0);
    EXPECT_EQ(korvoForm->deviceCombo->currentIndex(), 0);
    EXPECT_EQ(korvoForm->width(), 680);
    EXPECT_GE(korvoForm->height(), 710);
    EXPECT_LE(korvoForm->height(), 740);
    EXPECT_EQ(QString::fromLatin1(TkorvoForm::version), QStringLiteral("1.0.0.0"));
}

// Mode 2 opens rows 2 to 4, and op3 enables both the prefix and the number fields. Leaving mode 3
// does not turn the subfolder back on by itself.
TEST_F(MainWindow, ModesAndTheSubfolderSwitchFollowTheirRules) {
    start();
    click(korvoForm->r2);
    EXPECT_EQ(enabledRows(), QStringLiteral("path2 btn2 path3 btn3 path4 btn4"));
    EXPECT_TRUE(korvoForm->discCheck->isEnabled());

    // op3 is the only choice shown here that enables the prefix field; op2 leaves it disabled (see
    // the end of this test).
    click(korvoForm->op3);
    EXPECT_TRUE(korvoForm->op3->isChecked());
    EXPECT_FALSE(korvoForm->op1->isChecked());
    EXPECT_TRUE(korvoForm->fWord->isEnabled());
    EXPECT_TRUE(korvoForm->fNumber->isEnabled());

    // Mode 3 switches the subfolder off and disables it with its naming choices.
    click(korvoForm->r3);
    EXPECT_EQ(enabledRows(), QStringLiteral("path5 btn5"));
    EXPECT_FALSE(korvoForm->discCheck->isChecked());
    EXPECT_FALSE(korvoForm->discCheck->isEnabled());
    EXPECT_FALSE(korvoForm->optionGroup->isEnabled());
    EXPECT_FALSE(korvoForm->fWord->isEnabled());

    // Back in mode 1 the subfolder stays off and its choices stay disabled.
    click(korvoForm->r1);
    EXPECT_EQ(enabledRows(), QStringLiteral("path1 btn1"));
    EXPECT_FALSE(korvoForm->discCheck->isChecked());
    EXPECT_TRUE(korvoForm->discCheck->isEnabled());
    EXPECT_TRUE(korvoForm->optionGroup->isEnabled());
    // The group box is enabled again, but its choices follow discCheck, which is still unchecked.
    EXPECT_FALSE(korvoForm->op1->isEnabled());
    EXPECT_FALSE(korvoForm->op3->isEnabled());
    EXPECT_FALSE(korvoForm->fWord->isEnabled());

    // Checking it again brings the choices back, the prefix with op3.
    click(korvoForm->discCheck);
    EXPECT_TRUE(korvoForm->op1->isEnabled());
    EXPECT_TRUE(korvoForm->fWord->isEnabled());

    // Clicking the checked choice keeps it checked.
    click(korvoForm->op3);
    EXPECT_TRUE(korvoForm->op3->isChecked());
    click(korvoForm->op2);
    EXPECT_TRUE(korvoForm->op2->isChecked());
    EXPECT_FALSE(korvoForm->op3->isChecked());
    EXPECT_FALSE(korvoForm->fWord->isEnabled());
}

// Saving writes a fixed set of keys in a fixed order, the run options are derived from the checks,
// and a restart restores them, except the collision policy. Later changes made without Save are
// dropped.
TEST_F(MainWindow, SaveWritesTheKeysInOrderAndARestartRestoresThem) {
    start();
    korvoForm->deviceCombo->setCurrentIndex(2);
    korvoForm->path1->setText(QStringLiteral("/srv/restore"));
    korvoForm->path5->setText(QStringLiteral("/srv/by index"));
    click(korvoForm->op3);
    korvoForm->fWord->setText(QStringLiteral("Archive"));
    korvoForm->fNumber->setText(QStringLiteral("042"));
    click(korvoForm->r2);
    // The collision policy is set directly, without a click; it is not among the saved keys, so
    // after the restart it falls back to id 0.
    korvoForm->cOptionItems->button(1)->setChecked(true);
    click(korvoForm->verifyCheck);
    click(korvoForm->salvageCheck);
    korvoForm->saveSet->click();
    EXPECT_EQ(messages.last(), QStringLiteral("The settings have been saved."));
    EXPECT_EQ(icons.back(), ui::MsgIcon::Information);

    // The file uses CRLF line ends, writes booleans as True/False, and holds two sections: the
    // form's keys first, then the run checks. lanCombo.ItemIndex=2 comes from the English locale,
    // and the btn*.Enabled values mirror mode 2, where rows 2 to 4 are open.
    EXPECT_EQ(readFile(settingsFile()), "[korvoForm]\r\n"
                                        "deviceCombo.ItemIndex=2\r\n"
                                        "path1.Text=/srv/restore\r\n"
                                        "path2.Text=\r\n"
                                        "path3.Text=\r\n"
                                        "path4.Text=\r\n"
                                        "path5.Text=/srv/by index\r\n"
                                        "op1.Checked=False\r\n"
                                        "op2.Checked=False\r\n"
                                        "op3.Checked=True\r\n"
                                        "fWord.Text=Archive\r\n"
                                        "fNumber.Text=042\r\n"
                                        "lanCombo.ItemIndex=2\r\n"
                                        "r1.Checked=False\r\n"
                                        "r2.Checked=True\r\n"
                                        "r3.Checked=False\r\n"
                                        "btn1.Enabled=False\r\n"
                                        "btn2.Enabled=True\r\n"
                                        "btn3.Enabled=True\r\n"
                                        "btn4.Enabled=True\r\n"
                                        "btn5.Enabled=False\r\n"
                                        "discCheck.Checked=True\r\n"
                                        "[Velmora]\r\n"
                                        "manifestCheck.Checked=False\r\n"
                                        "verifyCheck.Checked=True\r\n"
                                        "salvageCheck.Checked=True\r\n");
    // manifestCheck itself stays unchecked, yet runOptions() reports manifest as on because
    // verifyCheck is on.
    EXPECT_TRUE(korvoForm->runOptions().manifest) << "verification needs the checksums";
    EXPECT_TRUE(korvoForm->runOptions().salvage);

    // Stopping and starting again reads the file just written, so each value below has made the
    // whole round trip.
    stop();
    start();
    EXPECT_EQ(korvoForm->deviceCombo->currentIndex(), 2);
    EXPECT_EQ(korvoForm->path1->text(), QStringLiteral("/srv/restore"));
    EXPECT_EQ(korvoForm->path5->text(), QStringLiteral("/srv/by index"));
    EXPECT_TRUE(korvoForm->op3->isChecked());
    EXPECT_FALSE(korvoForm->op1->isChecked());
    EXPECT_EQ(korvoForm->fWord->text(), QStringLiteral("Archive"));
    EXPECT_EQ(korvoForm->fNumber->text(), QStringLiteral("042"));
    EXPECT_TRUE(korvoForm->fWord->isEnabled());
    EXPECT_TRUE(korvoForm->r2->isChecked());
    EXPECT_EQ(enabledRows(), QStringLiteral("path2 btn2 path3 btn3 path4 btn4"));
    EXPECT_TRUE(korvoForm->discCheck->isChecked());
    EXPECT_TRUE(korvoForm->verifyCheck->isChecked());
    EXPECT_TRUE(korvoForm->salvageCheck->isChecked());
    EXPECT_FALSE(korvoForm->manifestCheck->isChecked());
    // The collision policy is not saved.
    EXPECT_EQ(korvoForm->cOptionItems->checkedId(), 0);
    // The restored drive G is the desk drive: no robot drive.
    EXPECT_EQ(korvoForm->robotFlag(), 0);

    // Changes without Save are lost at the next start.
    click(korvoForm->r3);
    korvoForm->path1->setText(QStringLiteral("/elsewhere"));
    korvoForm->QuitClick();
    stop();
    start();
    EXPECT_TRUE(korvoForm->r2->isChecked());
    EXPECT_EQ(korvoForm->path1->text(), QStringLiteral("/srv/restore"));
}

// When mode 3 is read from the file, it applies the same rule as a click: the subfolder stays off
// and cannot be changed.
TEST_F(MainWindow, SavedMode3LeavesTheSubfolderOff) {
    writeFile(settingsFile(),
              "[korvoForm]\r\nr1.Checked=False\r\nr3.Checked=True\r\ndiscCheck.Checked=False\r\n");
    start();
    EXPECT_TRUE(korvoForm->r3->isChecked());
    EXPECT_EQ(enabledRows(), QStringLiteral("path5 btn5"));
    EXPECT_FALSE(korvoForm->discCheck->isChecked());
    EXPECT_FALSE(korvoForm->discCheck->isEnabled());
}

// A saved drive index of 9 is past the end of the list, so no drive is selected; then there is no
// robot drive and autoLoad stays unchecked.
TEST_F(MainWindow, PositionsBeyondTheListsLeaveNothingSelected) {
    writeFile(settingsFile(), "[korvoForm]\r\ndeviceCombo.ItemIndex=9\r\nfWord.Text=\r\n");
    start();
    EXPECT_EQ(korvoForm->deviceCombo->currentIndex(), -1);
    EXPECT_EQ(korvoForm->robotFlag(), 0);
    EXPECT_FALSE(korvoForm->autoLoad->isChecked());
    // An empty saved prefix is not restored.
    EXPECT_EQ(korvoForm->fWord->text(), QStringLiteral("Disc"));
    EXPECT_TRUE(korvoForm->isVisible());
}

// Each damaged file is started and stopped in turn, and the window must come up as the
// application's main form every time. Afterwards one case is started again to see which keys were
// applied.
TEST_F(MainWindow, DamagedSettingsFilesNeverStopTheStart) {
    // The literal holds an embedded NUL, so its length is taken from sizeof minus the terminator
    // rather than from the first zero byte.
    static const char garbage[] = "\x01\x02[[[=\xff\xfe garbage\n=\n[korvoForm\nkey\0tail";
    const std::pair<const char*, std::string> cases[] = {
        {"garbage", std::string(garbage, sizeof garbage - 1)},
        {"invalid bytes", "[korvoForm]\r\npath1.Text=\xc3\x28\xa0\xa1\r\nr2.Checked=True\r\n"},
        {"huge", "[korvoForm]\r\n" + std::string(3 * 1024 * 1024, 'x') + "\r\n"},
        {"odd keys and values", "[korvoForm]\r\nnoDot=1\r\n.Text=x\r\ndeviceCombo.ItemIndex=abc\r\n"
                                "lanCombo.ItemIndex=-7\r\nr2.Checked=maybe\r\nbtn1.Enabled=False\r\n"
                                "path1.Nonsense=1\r\nnobody.Text=1\r\n"},
        {"empty", ""},
    };
    for (const auto& [name, content] : cases) {
        SCOPED_TRACE(name);
        writeFile(settingsFile(), content);
        messages.clear();
        start();
        EXPECT_TRUE(korvoForm->isVisible());
        EXPECT_EQ(app::mainForm(), korvoForm);
        stop();
    }
    // The last case's one applicable key took effect; the others were skipped.
    writeFile(settingsFile(), cases[3].second);
    start();
    EXPECT_FALSE(korvoForm->btn1->isEnabled());
    EXPECT_TRUE(korvoForm->r1->isChecked());
    EXPECT_EQ(korvoForm->deviceCombo->currentIndex(), 0);
    EXPECT_EQ(korvoForm->lanCombo->currentIndex(), -1);
}

// The folder button opens the dialog at the path already typed, fills the path and shows the
// free/total label; a cancelled dialog changes nothing, a missing drive shows zeros, and typing
// alone does not refresh the label.
TEST_F(MainWindow, FolderChoiceFillsThePathAndItsFreeTotalLabel) {
    start();
    test::TempDir target;
    QString answer = test::qpath(target.path());
    QString openedAt;
    // The hook replaces the folder dialog: it records the folder the dialog would open at and
    // returns answer, where an empty answer acts as Cancel.
    ui::setFolderDialogHook([&](const QString& at) {
        openedAt = at;
        return answer;
    });
    korvoForm->btn1->click();
    EXPECT_EQ(korvoForm->path1->text(), answer);
    // The next time the dialog opens at the folder already typed.
    korvoForm->btn1->click();
    EXPECT_EQ(openedAt, answer);
    const QString label = korvoForm->s1->text();
    EXPECT_TRUE(label.contains(QStringLiteral(" bytes)/"))) << label.toStdString();
    // The label has the form "free (…)/total (…)", as the zero case below shows in full; a real
    // temporary folder must not report zero free bytes.
    EXPECT_FALSE(label.startsWith(QStringLiteral("0 bytes"))) << label.toStdString();

    // Cancel changes nothing.
    answer.clear();
    korvoForm->btn1->click();
    EXPECT_EQ(korvoForm->s1->text(), label);

    // A drive letter that does not exist shows zero for both.
    click(korvoForm->r2);
    answer = QStringLiteral("Q:\\Restore");
    korvoForm->btn2->click();
    EXPECT_EQ(korvoForm->s2->text(), QStringLiteral("0 bytes (0 bytes)/0 bytes (0 bytes)"));

    // Typing a path does not change the label.
    korvoForm->path1->setText(QStringLiteral("/"));
    EXPECT_EQ(korvoForm->s1->text(), label);
}

// At start, the label is filled only for a saved path that is not blank: path3 names a real
// folder, path4 holds only spaces and stays without a label, and path1 was never saved.
TEST_F(MainWindow, ShowingTheWindowFillsTheLabelsOfSavedPaths) {
    test::TempDir target;
    writeFile(settingsFile(),
              "[korvoForm]\r\npath3.Text=" + target.path().string() + "\r\npath4.Text=   \r\n");
    start();
    EXPECT_FALSE(korvoForm->s3->text().isEmpty());
    EXPECT_TRUE(korvoForm->s4->text().isEmpty());
    EXPECT_TRUE(korvoForm->s1->text().isEmpty());
}

namespace {

// Every text the language file replaces, read back from the windows, by line.
std::vector<std::pair<int, QString>> languageTexts() {
    auto* k = korvoForm;
    return {
        {105, k->deviceLabel->text()},
        {106, k->lanLabel->text()},
        {107, k->pathGroup->title()},
        {135, k->r1->text()},
        {108, k->r2->text()},
        {181, k->r3->text()},
        {109, k->path2Label->text()},
        {110, k->path3Label->text()},
        {111, k->path4Label->text()},
        {112, k->discCheck->text()},
        {113, k->optionGroup->title()},
        {114, k->op1->text()},
        {115, k->op2->text()},
        {116, k->op3->text()},
        {117, k->cOption->title()},
        {118, k->cOptionItems->button(0)->text()},
        {119, k->cOptionItems->button(1)->text()},
        {120, k->cOptionItems->button(2)->text()},
        {121, k->startBtn->text()},
        {122, k->saveSet->text()},
        {123, copyForm->windowTitle()},
        {136, copyForm->copyLabel->text()},
        {127, copyForm->cancelBtn->text()},
        {125, goOnForm->windowTitle()},
        {125, goOnForm->goLabel->text()},
        {126, goOnForm->okBtn->text()},
        {127, goOnForm->cancelBtn->text()},
        {182, feebackForm->windowTitle()},
        {183, feebackForm->mailBoxLabel->text()},
        {184, feebackForm->mailLabel->text()},
        {185, feebackForm->qMemoLabel->text()},
        {186, feebackForm->sendBtn->text()},
        {127, feebackForm->cancelBtn->text()},
        {187, k->autoLoad->text()},
        {216, k->btn1->toolTip()},
        {217, k->btn2->toolTip()},
        {218, k->btn3->toolTip()},
        {219, k->btn4->toolTip()},
        {220, k->btn5->toolTip()},
        {223, k->saveSet->toolTip()},
        {224, k->startBtn->toolTip()},
        {225, k->fWord->toolTip()},
        {226, k->fNumber->toolTip()},
        {227, k->discCheck->toolTip()},
        {228, k->autoLoad->toolTip()},
        {69, k->Quit->text()},
        {222, k->openReport->text()},
        {221, k->feeback->text()},
        {7, k->help->text()},
        {8, k->about->text()},
        {301, k->File1->title()},
        {302, k->H1->title()},
        {303, k->pref->text()},
        {304, k->checkVersion->text()},
        {304, versionForm->windowTitle()},
        {318, versionForm->closeBtn->text()},
        {319, versionForm->downloadNew->text()},
        {305, checkForm->windowTitle()},
        {306, checkForm->checkLabel->text()},
        {62, prefForm->okBtn->text()},
        {63, prefForm->cancelBtn->text()},
        {44, prefForm->lanLabel->text()},
        {6, prefForm->windowTitle()},
        {139, reportForm->saveAs->text()},
    };
}

// Reads "<name>.txt" from the program folder, decodes it as UTF-8 and splits it on '\n' only, so
// index k is the file's k-th line counted from 0.
QStringList fileLines(const QString& name) {
    const QString text = QString::fromStdString(
        readFile((platform::programFolder() + name + QStringLiteral(".txt")).toStdString()));
    return text.split(u'\n');
}

// Each shown text must equal its line exactly, so trailing characters left after the split would
// make the comparison fail.
void expectLanguage(const QString& name) {
    const QStringList lines = fileLines(name);
    for (const auto& [line, text] : languageTexts())
        EXPECT_EQ(text, lines.at(line)) << name.toStdString() << " line " << line;
}

} // namespace

// Each shipped language file must have a non-blank line for every window text in the table and for
// each listed message line.
TEST_F(MainWindow, ShippedLanguageFilesCoverEveryText) {
    start();
    for (const QString& name :
         {QStringLiteral("繁體中文"), QStringLiteral("简体中文"), QStringLiteral("English")}) {
        const QStringList lines = fileLines(name);
        ASSERT_GE(lines.size(), 311) << name.toStdString();
        for (const auto& [line, text] : languageTexts())
            EXPECT_FALSE(lines.at(line).trimmed().isEmpty()) << name.toStdString() << " line " << line;
        for (int line : {77,  78,  89,  132, 133, 190, 231, 232, 233, 307,
                         308, 309, 310, 330, 331, 332, 333, 334, 335, 336})
            EXPECT_FALSE(lines.at(line).trimmed().isEmpty()) << name.toStdString() << " message " << line;
    }
}

// The text Qt's own dialogs give a standard button.
QString qtButtonText(QDialogButtonBox::StandardButton which) {
    QDialogButtonBox box(which);
    return box.button(which)->text();
}

// The first start chooses the language from the system locale: English gives position 2,
// Traditional Chinese for Taiwan gives position 0 and also changes Qt's own button labels. A
// language saved in the settings overrides the locale.
TEST_F(MainWindow, FirstStartPicksTheLanguageBySystemLanguage) {
    start();
    EXPECT_EQ(korvoForm->lanCombo->currentIndex(), 2);
    expectLanguage(QStringLiteral("English"));
    EXPECT_EQ(qtButtonText(QDialogButtonBox::Cancel), QStringLiteral("Cancel"));
    EXPECT_EQ(prefForm->lanCombo->count(), 3);
    EXPECT_EQ(prefForm->lanCombo->currentIndex(), 2);
    stop();

    // Only the default locale changes here; lang::systemLanguageId() must see it, since the next
    // start derives its choice from that id.
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::TraditionalHanScript, QLocale::Taiwan));
    EXPECT_EQ(lang::systemLanguageId(), 1028);
    start();
    EXPECT_EQ(korvoForm->lanCombo->currentIndex(), 0);
    expectLanguage(QStringLiteral("繁體中文"));
    // Qt's own buttons speak the language too (Debian's Qt translations).
    EXPECT_EQ(qtButtonText(QDialogButtonBox::Cancel), QStringLiteral("取消"));
    EXPECT_EQ(qtButtonText(QDialogButtonBox::Save), QStringLiteral("儲存"));
    stop();

    // A saved choice wins over the system language.
    writeFile(settingsFile(), "[korvoForm]\r\nlanCombo.ItemIndex=1\r\n");
    start();
    expectLanguage(QStringLiteral("简体中文"));
    // The saved language loaded without raising any message.
    EXPECT_TRUE(messages.isEmpty());
}

// The preferences dialog opens at the main window's language; Cancel discards a change, and only
// OK applies it to the main window and all texts.
TEST_F(MainWindow, PreferencesChangeTheLanguageOnlyOnOk) {
    start();
    expectLanguage(QStringLiteral("English"));

    // Cancel after a change: nothing changes, and the next opening shows the
    // main window's position again.
    clickInNextDialog([](QWidget*) {
        prefForm->lanCombo->setCurrentIndex(0);
        prefForm->cancelBtn->click();
    });
    korvoForm->prefClick();
    expectLanguage(QStringLiteral("English"));
    EXPECT_EQ(korvoForm->lanCombo->currentIndex(), 2);

    // Records the position the dialog shows when it opens; after the cancelled change it must
    // again be the main window's position, 2.
    int shownPosition = -1;
    clickInNextDialog([&](QWidget*) {
        shownPosition = prefForm->lanCombo->currentIndex();
        prefForm->lanCombo->setCurrentIndex(0);
        prefForm->okBtn->click();
    });
    korvoForm->prefClick();
    EXPECT_EQ(shownPosition, 2);
    EXPECT_EQ(korvoForm->lanCombo->currentIndex(), 0);
    expectLanguage(QStringLiteral("繁體中文"));

    // OK without a change reloads nothing: a language file removed meanwhile
    // is not missed.
    stop();
    // A program folder whose list has two names, preceded by a UTF-8 byte order mark, with
    // English.txt copied from the real folder. Deleting English.txt after the start shows that OK
    // with an unchanged choice does not read the file again, since no message appears.
    const QString folder = programFolderWith(
        {{"Language.txt", "\xEF\xBB\xBF繁體中文\r\nEnglish\r\n"},
         {"English.txt",
          readFile((platform::programFolder() + QStringLiteral("English.txt")).toStdString())}});
    start(folder);
    std::filesystem::remove((folder + QStringLiteral("English.txt")).toStdString());
    messages.clear();
    clickInNextDialog([](QWidget*) { prefForm->okBtn->click(); });
    korvoForm->prefClick();
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
}

// Each broken setup must still show the window, with exactly one message naming the problem.
TEST_F(MainWindow, LanguageFailuresAtStartKeepTheWindowComingUp) {
    const std::string english =
        readFile((platform::programFolder() + QStringLiteral("English.txt")).toStdString());
    std::string shortFile;
    {
        // The first 120 lines of the English file.
        std::size_t at = 0;
        for (int i = 0; i < 120; ++i)
            at = english.find('\n', at) + 1;
        shortFile = english.substr(0, at);
    }
    // One setup: the files written into a fresh program folder, the single settings line, and a
    // piece of the one expected message.
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        const char* settings;
        const char* expected;
    };
    const Case cases[] = {
        {"no language list", {}, "", "Language.txt could not be read"},
        {"position without a name",
         {{"Language.txt", "English\n"}},
         "lanCombo.ItemIndex=4",
         "No language is listed at position 4 of"},
        {"missing language file",
         {{"Language.txt", "English\n"}},
         "lanCombo.ItemIndex=0",
         "could not be read"},
        {"short language file",
         {{"Language.txt", "English\n"}, {"English.txt", shortFile}},
         "lanCombo.ItemIndex=0",
         "ends before line 135"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(settingsFile(), std::string("[korvoForm]\r\n") + c.settings + "\r\n");
        messages.clear();
        start(programFolderWith(c.files));
        EXPECT_TRUE(korvoForm->isVisible());
        ASSERT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
        EXPECT_TRUE(messages.first().contains(QString::fromLatin1(c.expected)))
            << messages.first().toStdString();
        stop();
    }

    // The first start's default position, when the list is too short for it, is named too.
    const int defaultPosition = lang::defaultLanguagePosition(lang::systemLanguageId());
    if (defaultPosition > 0) {
        std::filesystem::remove(settingsFile());
        messages.clear();
        start(programFolderWith({{"Language.txt", "English\n"}}));
        ASSERT_EQ(messages.size(), 1) << messages.join(u'\n').toStdString();
        EXPECT_TRUE(messages.first().contains(
            QStringLiteral("No language is listed at position %1 of").arg(defaultPosition)))
            << messages.first().toStdString();
        stop();
    }

    // With the short file, texts before the missing line took the language,
    // the rest kept the built-in ones; a message the file lacks is the
    // built-in English one, so that what it says still reaches the operator.
    writeFile(settingsFile(), "[korvoForm]\r\nlanCombo.ItemIndex=0\r\n");
    start(programFolderWith({{"Language.txt", "English\n"}, {"English.txt", shortFile}}));
    EXPECT_EQ(korvoForm->deviceLabel->text(), QStringLiteral("Source drive:"));
    EXPECT_EQ(korvoForm->r1->text(), QStringLiteral("一般光碟回存路徑"));
    EXPECT_NO_THROW(korvoForm->saveSetClick());
    EXPECT_EQ(korvoForm->messages.message(132), lang::builtInMessage(132).value());
    EXPECT_TRUE(korvoForm->messages.message(132).startsWith(QStringLiteral("A destination folder")));
}

// Reading the table stops at the first line the file lacks, and every text after it in table order
// keeps its built-in value, even a text whose own line comes earlier in the file.
TEST_F(MainWindow, AFileEndingEarlyStopsEveryWindowAtTheSameLineOfTheTable) {
    writeFile(settingsFile(), "[korvoForm]\r\nlanCombo.ItemIndex=0\r\n");
    // The built-in texts, where no language file was read.
    start(programFolderWith({{"Language.txt", "English\n"}}));
    const std::vector<std::pair<int, QString>> builtIn = languageTexts();
    stop();

    // English up to line 183: the trouble report window's title and first label
    // take it; its next label (line 184) is missing, and from there on, in the
    // table's order, every window keeps its built-in texts, even the menu
    // entries whose lines (69, 7, 8) the file holds.
    const QStringList english = fileLines(QStringLiteral("English"));
    const QString shortFile = english.mid(0, 184).join(u'\n') + u'\n';
    messages.clear();
    start(programFolderWith({{"Language.txt", "English\n"}, {"English.txt", shortFile.toStdString()}}));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().contains(QStringLiteral("ends before line 184")))
        << messages.first().toStdString();
    const std::vector<std::pair<int, QString>> texts = languageTexts();
    ASSERT_EQ(texts.size(), builtIn.size());
    bool reachedMissing = false;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const auto& [line, text] = texts.at(i);
        reachedMissing = reachedMissing || line >= 184;
        EXPECT_EQ(text, reachedMissing ? builtIn.at(i).second : english.at(line)) << "line " << line;
    }
    EXPECT_EQ(feebackForm->windowTitle(), english.at(182));
    // The built-in text of the Quit entry is the Chinese one, which shows it was not taken from
    // the English file.
    EXPECT_EQ(korvoForm->Quit->text(), QStringLiteral("離開"));
}

// A directory now occupies the settings file's path, so the save cannot write. The error is shown
// with an error icon, and the window stays up.
TEST_F(MainWindow, AnErrorEndsOnlyTheActionThatRaisedIt) {
    start();
    // A folder where the settings file should be: the save fails.
    std::filesystem::remove(settingsFile());
    std::filesystem::create_directories(settingsFile());
    messages.clear();
    // Save is clicked through the event loop; its failure reaches the
    // application-wide handler, and the program goes on.
    click(korvoForm->saveSet);
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages.first().contains(QStringLiteral("The settings could not be saved")))
        << messages.first().toStdString();
    EXPECT_EQ(icons.back(), ui::MsgIcon::Error);
    EXPECT_TRUE(korvoForm->isVisible());
}

// The report menu opens the report window modally, showing the lines of reportList in their order.
TEST_F(MainWindow, ReportMenuShowsACopyOfTheReport) {
    start();
    korvoForm->reportList.append(QStringLiteral("*********************************************"));
    korvoForm->reportList.append(QStringLiteral("Volume Label: DATA"));
    QString shown;
    clickInNextDialog([&](QWidget* dialog) {
        shown = reportForm->memoLines().join(u'\n');
        dialog->close();
    });
    // trigger() opens the modal report window, and the queued lambda reads its lines and closes
    // it.
    korvoForm->openReport->trigger();
    EXPECT_EQ(shown, QStringLiteral("*********************************************\nVolume Label: DATA"));
}

namespace {

// The desktop's opener, for the help tests: an xdg-open first on PATH that
// notes each file it is given and ends with the status asked for.
class FakeOpener {
public:
    // Writes a shell script that appends its first argument to "opened" and exits with the given
    // status, makes it executable, and puts its folder first on PATH; the destructor puts the old
    // PATH back. folder_ is declared before path_, so the folder exists before the initializer
    // reads PATH.
    explicit FakeOpener(int status) : path_(qgetenv("PATH")) {
        writeFile(folder_ / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + (folder_ / "opened").string() +
                                            "'\nexit " + std::to_string(status) + "\n");
        std::filesystem::permissions(folder_ / "xdg-open", std::filesystem::perms(0755));
        qputenv("PATH", QByteArray(folder_.path().c_str()) + ":" + path_);
    }
    ~FakeOpener() { qputenv("PATH", path_); }
    // The names of the files it was given, once count of them came (or 10 s passed).
    QStringList opened(int count) const {
        QStringList names;
        // Polls every 10 ms, at most 1000 times (about 10 s), and re-reads the whole file each
        // time. If the count is not reached in time, it returns what it has.
        for (int i = 0; i < 1000 && names.size() < count; ++i) {
            QTest::qWait(10);
            names.clear();
            for (const QString& line :
                 QString::fromStdString(readFileIfAny()).split(u'\n', Qt::SkipEmptyParts))
                names.append(QFileInfo(line).fileName());
        }
        return names;
    }

private:
    std::string readFileIfAny() const {
        return std::filesystem::exists(folder_ / "opened") ? readFile(folder_ / "opened") : std::string();
    }
    test::TempDir folder_;
    QByteArray path_;
};

} // namespace

// F1 and Ctrl+H each open the manual once, so the opener is called twice, and no message is
// raised.
TEST_F(MainWindow, F1OpensTheManualAsCtrlHDoes) {
    start();
    FakeOpener opener(0);
    // The window must be active for the key sequences to reach its shortcuts.
    korvoForm->activateWindow();
    for (const QKeySequence& key : {QKeySequence(Qt::Key_F1), QKeySequence(QStringLiteral("Ctrl+H"))})
        QTest::keySequence(korvoForm, key);
    EXPECT_EQ(opener.opened(2).size(), 2);
    EXPECT_TRUE(messages.isEmpty()) << messages.join(u'\n').toStdString();
}

// The compiled manual is opened only when an installed program declares the compiled-help type;
// otherwise the HTML pages are opened. If every opening fails, a message gives the pages' folder.
TEST_F(MainWindow, HelpOpensTheCompiledManualOnlyWhereAProgramTakesIt) {
    start();
    // The desktop's registry of programs, in folders of the test's own.
    test::TempDir desktop;
    // Points the desktop's configuration and data folders at the temporary folder, so the type
    // lookup sees only the entry written below; the scope guard restores the data folder and
    // removes the configuration variable.
    qputenv("XDG_CONFIG_HOME", QByteArray(desktop.path().c_str()) + "/config");
    const QByteArray dataHome = qgetenv("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray(desktop.path().c_str()) + "/data");
    const auto restore = qScopeGuard([&] {
        qputenv("XDG_DATA_HOME", dataHome);
        qunsetenv("XDG_CONFIG_HOME");
    });
    {
        FakeOpener opener(0);
        korvoForm->helpClick();
        EXPECT_EQ(opener.opened(1), QStringList{QStringLiteral("index.html")})
            << "no program for compiled help: its HTML pages";
    }
    // This entry declares the application/vnd.ms-htmlhelp type, which makes help open manual.chm.
    writeFile(desktop / "data/applications/chm-viewer.desktop",
              "[Desktop Entry]\nType=Application\nName=CHM viewer\nExec=true %f\n"
              "MimeType=application/vnd.ms-htmlhelp;\n");
    {
        FakeOpener opener(0);
        korvoForm->helpClick();
        EXPECT_EQ(opener.opened(1), QStringList{QStringLiteral("manual.chm")});
    }
    EXPECT_TRUE(messages.isEmpty());

    // An opener that finds no method (xdg-open's status 3 where no browser is
    // installed), then none at all: the operator is told where the pages are.
    const QString told = QStringLiteral("No program could open the manual. Its pages are in %1.")
                             .arg(QDir(platform::programFolder()).filePath(QStringLiteral("manual")));
    {
        // With status 3 both attempts fail, the compiled file first and then the HTML pages, and
        // only then is the operator told.
        FakeOpener opener(3);
        korvoForm->helpClick();
        EXPECT_EQ(opener.opened(2),
                  (QStringList{QStringLiteral("manual.chm"), QStringLiteral("index.html")}));
        // The message may arrive after helpClick() returns, so this waits up to about 5 s for it.
        for (int i = 0; i < 500 && messages.isEmpty(); ++i)
            QTest::qWait(10);
        EXPECT_EQ(messages, QStringList{told});
    }
    messages.clear();
    const QByteArray path = qgetenv("PATH");
    // PATH now names a folder without xdg-open, so no opener can run, and the same message must
    // follow.
    qputenv("PATH", desktop.path().c_str());
    korvoForm->helpClick();
    for (int i = 0; i < 500 && messages.isEmpty(); ++i)
        QTest::qWait(10);
    qputenv("PATH", path);
    EXPECT_EQ(messages, QStringList{told});
}

// With language position 0 saved, the about window's title and labels use that language, including
// the version label built from VELMORA_VERSION.
TEST_F(MainWindow, TheAboutBoxSpeaksTheChosenLanguage) {
    writeFile(settingsFile(), "[korvoForm]\r\nlanCombo.ItemIndex=0\r\n");
    start();
    QStringList texts;
    for (const QLabel* label : aboutForm->findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_EQ(aboutForm->windowTitle(), QStringLiteral("關於"));
    EXPECT_TRUE(texts.contains(QStringLiteral("版本 ") + QStringLiteral(VELMORA_VERSION)))
        << texts.join(u'|').toStdString();
    EXPECT_TRUE(texts.contains(QStringLiteral("光碟回存。版權所有。"))) << texts.join(u'|').toStdString();
}

// Without the fixture, a plain about window still shows "version" followed by the full version
// string.
TEST(AboutBox, ShowsTheWholeVersion) {
    TaboutForm about;
    QStringList texts;
    for (const QLabel* label : about.findChildren<QLabel*>())
        texts.append(label->text());
    EXPECT_TRUE(texts.contains(QStringLiteral("version ") + QStringLiteral(VELMORA_VERSION)))
        << texts.join(u'|').toStdString();
}
