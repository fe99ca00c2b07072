// A whole application for window tests: a device bay with a robot and a desk
// drive, the ten windows, and the start-up work run at once instead of after
// the splash's second. Message boxes and file dialogs are answered by hooks.
#pragma once

#include "ui/dialogs.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>
#include <vector>

class QAbstractButton;
class QWidget;

namespace velmora::test {

extern const char* const standardBay;

// Receives the addresses the program asks the desktop to open (set it as the
// handler of a scheme with QDesktopServices::setUrlHandler(scheme, &catcher, "open")).
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Creates the windows (with this program folder, if given) and runs the
    // start-up work; the main window is then shown.
    void start(const QString& programFolder = {});
    // Ends the program as closing the main window does; nothing is saved.
    void stop();
    // The settings file of the running test.
    std::filesystem::path settingsFile() const;
    // A program folder holding the device libraries and only the given files
    // (name, content) besides.
    QString programFolderWith(const std::vector<std::pair<std::string, std::string>>& files);

    // Clicks the button and acts on every modal window that opens, as they
    // come, until the click's handler returns.
    static void clickAndAnswer(QAbstractButton* button, const std::function<void(QWidget*)>& act);

    QStringList messages;
    std::vector<ui::MsgIcon> icons;
    std::vector<std::filesystem::path> folders_;
};

} // namespace velmora::test
