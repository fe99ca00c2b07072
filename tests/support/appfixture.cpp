/*
 * Sets up and tears down a whole application for each window test. SetUp collects every message
 * box's text and icon through the message hook, removes the settings file and writes the standard
 * bay. TearDown closes the windows, clears all three dialog hooks, removes the bay and deletes
 * every folder made by programFolderWith. start builds the windows and runs the start-up check at
 * once, and clickAndAnswer drives modal dialogs while a click's handler is still running.
 */
#include "support/appfixture.h"

#include "app/application.h"
#include "app/checkUnit.h"
#include "app/korvoUnit.h"
#include "platform/paths.h"
#include "support/baytext.h"
#include "support/tempdir.h"

#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QTest>
#include <QTimer>
#include <cstdlib>

namespace velmora::test {

// Drives E and F belong to robot 1001, and drive G holds the disc "manual", whose folder is
// discs/manual.
const char* const standardBay = R"([bay]
realDrives = no

[drive E]
name = Robot Drive 1
[drive F]
name = Robot Drive 2
[drive G]
name = Desk Drive
disc = manual

[disc manual]
label = MANUAL
medium = 6
size = 4700000000
folder = discs/manual

[robot 1001]
drives = E F
)";

void AppFixture::SetUp() {
    ui::setMessageHook([this](ui::MsgIcon icon, const QString& text) {
        messages.append(text);
        icons.push_back(icon);
    });
    std::error_code ec;
    // Each test starts without settings left by an earlier one; an error, such as a missing file,
    // is ignored.
    std::filesystem::remove(settingsFile(), ec);
    writeBay(standardBay, {"manual"});
}

void AppFixture::TearDown() {
    stop();
    ui::setMessageHook(nullptr);
    ui::setFolderDialogHook(nullptr);
    ui::setSaveDialogHook(nullptr);
    removeBay();
    std::error_code ec;
    for (const auto& folder : folders_)
        std::filesystem::remove_all(folder, ec);
}

void AppFixture::start(const QString& programFolder) {
    app::createWindows(programFolder);
    ASSERT_FALSE(app::terminationRequested()) << messages.join(u'\n').toStdString();
    // Runs the start-up check directly rather than waiting for its timer.
    checkForm->dCheckTimer();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(korvoForm));
}

void AppFixture::stop() {
    app::destroyWindows();
    app::clearTerminationRequest();
}

void AppFixture::clickAndAnswer(QAbstractButton* button, const std::function<void(QWidget*)>& act) {
    QTimer watcher;
    QWidget* last = nullptr;
    // The click's handler blocks in a modal dialog's event loop, and this timer still fires there
    // every 20 ms. act runs once each time a different widget becomes the active modal one.
    QObject::connect(&watcher, &QTimer::timeout, [&] {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal && modal != last && modal->isVisible())
            act(modal);
        last = modal;
    });
    watcher.start(20);
    QTest::mouseClick(button, Qt::LeftButton);
    watcher.stop();
}

std::filesystem::path AppFixture::settingsFile() const {
    return dataFolder() / "backSettings.ini";
}

QString AppFixture::programFolderWith(const std::vector<std::pair<std::string, std::string>>& files) {
    std::string pattern = (std::filesystem::temp_directory_path() / "velmora-program-XXXXXX").string();
    // mkdtemp replaces the XXXXXX of pattern in place, so pattern then names the new folder.
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a program folder");
    const std::filesystem::path folder = pattern;
    folders_.push_back(folder);
    for (const char* lib : {"libFoxSDKU32w.so", "libKQRobots20.so"})
        std::filesystem::copy_file((platform::programFolder() + QString::fromLatin1(lib)).toStdString(),
                                   folder / lib);
    for (const auto& [name, content] : files)
        writeFile(folder / std::filesystem::u8path(name), content);
    // Ends with '/' because program folder paths are joined to file names by plain concatenation,
    // as in the copy above.
    return QString::fromStdString(folder.string() + "/");
}

} // namespace velmora::test
