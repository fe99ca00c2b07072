// The trouble report and version windows as the operator uses them, against
// a real web server and a real SMTP server on 127.0.0.1: the mail settings
// fetched when the main window is shown, the mail as it arrives, every refusal
// and failure with its message, and the version check.
#include "app/korvoUnit.h"
#include "platform/paths.h"
#include "services/testservers.h"
#include "support/appfixture.h"
#include "support/tempdir.h"
#include "support/troubleUnit.h"
#include "support/versionUnit.h"

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <memory>

using namespace velmora;
using test::qpath;
using test::readFile;
using test::TempDir;
using test::TestServer;
using test::writeFile;

namespace {

// Long enough for any loaded machine; the servers that never answer fail a
// request in about a second (support.ini below).
constexpr int patience = 60'000;

class SupportWindows : public test::AppFixture {
protected:
    // webRoot is declared before web, so it is constructed first and its path already exists when
    // the http server is given it; swapping the two member declarations would hand the server an
    // unconstructed folder.
    SupportWindows() : web({QStringLiteral("http"), qpath(webRoot.path())}) {}

    // The program with its language files and a support.ini naming this server.
    void startWith(const QString& server) {
        // Each start gets a fresh program folder holding copies of the installed language files,
        // so the windows load the same message tables as the real program.
        std::vector<std::pair<std::string, std::string>> files;
        for (const char* name : {"Language.txt", "English.txt", "繁體中文.txt", "简体中文.txt"})
            files.emplace_back(name,
                               readFile((platform::programFolder() + QString::fromUtf8(name)).toStdString()));
        // The download URL uses port 1, which DownloadOpensTheDownloadPage expects back unchanged,
        // and the one-second connect and HTTP timeouts make a silent server fail quickly instead
        // of outlasting patience.
        files.emplace_back("support.ini", "[support]\r\nserver=" + server.toStdString() +
                                              "\r\ndownload=http://127.0.0.1:1/download/\r\n"
                                              "connectTimeout=1\r\nhttpTimeout=1\r\nmailTimeout=5\r\n");
        // Starting again without an intervening stop() is not done here;
        // MailSettingsArriveWithoutHoldingTheWindow calls stop() at the end of each case before
        // the next startWith.
        start(programFolderWith(files));
    }
    // The program fetches the mail settings in the background, so tests that read eServer or eMail
    // must first wait here, for up to patience milliseconds, until the fetch has ended.
    void waitForMailSettings() { QTRY_VERIFY_WITH_TIMEOUT(!korvoForm->mailSettingsPending(), patience); }
    void publishMailSettings(const std::string& text) {
        // TroubleReport publishes the lines in this order, each ending in CRLF: host:port, user,
        // support address, password. The program fetches the file from this path on the web
        // server.
        writeFile(webRoot / "haldor/help/troubleReport.txt", text);
    }
    // Expected texts are looked up by number in the loaded message table, so assertions hold
    // whatever language the settings select.
    QString message(int n) const { return korvoForm->messages.message(n); }
    // The robot log folder holding exactly these files.
    void robotLogs(const std::vector<std::pair<std::string, std::string>>& files) {
        // The folder is removed and recreated so log files left by an earlier test are never
        // attached; an empty list leaves an existing, empty folder.
        const std::filesystem::path folder = platform::robotLogFolder().toStdString();
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        for (const auto& [name, content] : files)
            writeFile(folder / name, content);
    }

    // Must stay declared before web; see the constructor.
    TempDir webRoot;
    TestServer web;
};

// A mail server and the program's mail settings pointing at it.
class TroubleReport : public SupportWindows {
protected:
    // The mail server is created before its address is published, and the settings are published
    // before the program starts, because the fetch happens when the main window is shown; waiting
    // for it means Send has a server to use.
    void SetUp() override {
        SupportWindows::SetUp();
        mail = std::make_unique<test::MailServer>(mailFolder.path(), false);
        publishMailSettings(mail->server().hostPort().toStdString() + "\r\n" + test::MailServer::user +
                            "\r\nsupport@example.com\r\n" + test::MailServer::password + "\r\n");
        startWith(web.url());
        waitForMailSettings();
        // By default no robot logs exist, so a mail has only its text part unless a test adds
        // files.
        robotLogs({});
        feebackForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(feebackForm));
    }
    // The window is hidden before the base teardown so it is not still shown when that teardown
    // runs.
    void TearDown() override {
        feebackForm->hide();
        SupportWindows::TearDown();
    }
    void fill(const QString& address, const QString& description) {
        feebackForm->mailBox->setText(address);
        feebackForm->qMemo->setPlainText(description);
    }
    // Presses Send and waits until the answer is shown.
    void send() {
        // Counting the shown messages before the click and waiting for the count to grow ends the
        // wait on any answer, success or refusal alike.
        const qsizetype before = messages.size();
        ASSERT_TRUE(feebackForm->sendBtn->isEnabled());
        QTest::mouseClick(feebackForm->sendBtn, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(messages.size() > before, patience);
        // Once an answer is shown the window must no longer be in its sending state.
        EXPECT_FALSE(feebackForm->sending());
    }
    // Message 232 is the answer for every refusal and failure; the window stays open with what was
    // typed and both buttons usable, so the operator can try again.
    void expectRefusedAndKept(const QString& address, const QString& description) {
        EXPECT_EQ(messages.last(), message(232));
        EXPECT_TRUE(feebackForm->isVisible());
        EXPECT_EQ(feebackForm->mailBox->text(), address);
        EXPECT_EQ(feebackForm->qMemo->toPlainText(), description);
        EXPECT_TRUE(feebackForm->sendBtn->isEnabled());
        EXPECT_TRUE(feebackForm->cancelBtn->isEnabled());
    }

    TempDir mailFolder;
    std::unique_ptr<test::MailServer> mail;
};

} // namespace

// Covers how the fetched settings file is parsed and that the main window stays responsive while
// the fetch is still running.
TEST_F(SupportWindows, MailSettingsArriveWithoutHoldingTheWindow) {
    struct Case {
        const char* name;
        std::string published; // empty: not published (404)
        bool silentServer;
        QString host, user, eMail, password;
    };
    // A fifth line is ignored and each field is trimmed; with only three lines, no file, or no
    // answer, all four settings stay empty rather than partly filled.
    const Case cases[] = {
        {"four lines, trimmed",
         " smtp.example.com \r\n reporter\t\r\nsupport@example.com \r\n pw \r\nmore\r\n", false,
         QStringLiteral("smtp.example.com"), QStringLiteral("reporter"),
         QStringLiteral("support@example.com"), QStringLiteral("pw")},
        {"three lines", "smtp.example.com\r\nreporter\r\nsupport@example.com\r\n", false, {}, {}, {}, {}},
        {"not published", "", false, {}, {}, {}, {}},
        {"server never answers", "", true, {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case's file is removed so the not-published case really gets a 404.
        std::filesystem::remove_all(webRoot / "haldor");
        if (!c.published.empty())
            publishMailSettings(c.published);
        // A server that never answers exists only for its case and goes away at the end of the
        // iteration.
        std::unique_ptr<TestServer> silent;
        if (c.silentServer)
            silent = std::make_unique<TestServer>(QStringList{QStringLiteral("silent")});
        startWith(silent ? silent->url() : web.url());
        // The window is up while the fetch still runs, and it answers events.
        EXPECT_TRUE(korvoForm->isVisible());
        // The zero-delay timer fires only if the event loop keeps running, and answered becomes
        // true only if the fetch is still pending at that moment, which shows the window handles
        // events while waiting.
        if (c.silentServer) {
            EXPECT_TRUE(korvoForm->mailSettingsPending());
            bool answered = false;
            QTimer::singleShot(0, korvoForm, [&] { answered = korvoForm->mailSettingsPending(); });
            QTRY_VERIFY_WITH_TIMEOUT(answered, patience);
        }
        waitForMailSettings();
        EXPECT_EQ(feebackForm->eServer.host, c.host);
        EXPECT_EQ(feebackForm->eServer.user, c.user);
        EXPECT_EQ(korvoForm->eMail, c.eMail);
        EXPECT_EQ(feebackForm->eServer.password, c.password);
        // Each case starts its own program, so the previous one is stopped first.
        stop();
    }
}

// Exercises a multipart mail with two attachments whose bytes must survive the encoding unchanged.
TEST_F(TroubleReport, MailWithTwoLogFilesArrivesIntact) {
    // The 256 bytes count down from 255 to 0, so every byte value appears once in an attachment.
    QByteArray binary;
    for (int i = 0; i < 256; ++i)
        binary.append(static_cast<char>(255 - i));
    robotLogs({{"KQRobots20261211.log", "line one\r\nline two\r\n"},
               {"KQRobots20261212.log", binary.toStdString()},
               {"Other.log", "not attached"}});
    // The test expects exactly two of the three logs to be attached, with Other.log left out; this
    // order is the one the attachment parts are checked against below.
    const QStringList order = support::troubleLogFiles(platform::robotLogFolder());
    ASSERT_EQ(order.size(), 2);

    fill(QStringLiteral("operator@example.com"), QStringLiteral("Drive E does not open.\nSecond line."));
    send();
    EXPECT_EQ(messages.last(), message(233));
    EXPECT_FALSE(feebackForm->isVisible());
    ASSERT_EQ(mail->mailCount(), 1);

    // The envelope is what the SMTP session carried (MAIL FROM, RCPT TO, whether it
    // authenticated), checked separately from the headers inside the message.
    const QJsonObject envelope = mail->envelope(1);
    EXPECT_EQ(envelope.value(QStringLiteral("from")).toString(), QStringLiteral("operator@example.com"));
    EXPECT_EQ(envelope.value(QStringLiteral("to")).toArray(),
              QJsonArray{QStringLiteral("support@example.com")});
    EXPECT_TRUE(envelope.value(QStringLiteral("authenticated")).toBool());

    const QJsonObject got = mail->mail(1);
    EXPECT_EQ(got.value(QStringLiteral("defects")).toInt(), 0);
    EXPECT_EQ(got.value(QStringLiteral("from")).toString(), QStringLiteral("operator@example.com"));
    EXPECT_EQ(got.value(QStringLiteral("to")).toString(), QStringLiteral("support@example.com"));
    EXPECT_EQ(got.value(QStringLiteral("subject")).toString(), QStringLiteral("Velmora Trouble Report"));
    EXPECT_TRUE(got.value(QStringLiteral("dateValid")).toBool());
    EXPECT_EQ(got.value(QStringLiteral("type")).toString(), QStringLiteral("multipart/mixed"));
    const QJsonArray parts = got.value(QStringLiteral("parts")).toArray();
    ASSERT_EQ(parts.size(), 3);
    const QJsonObject text = parts.at(0).toObject();
    EXPECT_EQ(text.value(QStringLiteral("type")).toString(), QStringLiteral("text/plain"));
    // The text here is plain ASCII and comes out as iso-8859-1; ChineseDescriptionArrivesIntact
    // shows that non-Latin text gets utf-8 instead.
    EXPECT_EQ(text.value(QStringLiteral("charset")).toString(), QStringLiteral("iso-8859-1"));
    const QStringList lines = text.value(QStringLiteral("text")).toString().split(u'\n');
    // Guards the at() calls below before the body layout is checked line by line.
    ASSERT_GE(lines.size(), 9);
    EXPECT_TRUE(lines.at(0).startsWith(QStringLiteral("OS : "))) << lines.at(0).toStdString();
    EXPECT_GT(lines.at(0).size(), 5);
    EXPECT_TRUE(lines.at(1).startsWith(QStringLiteral("CPU : "))) << lines.at(1).toStdString();
    EXPECT_TRUE(lines.at(2).contains(QRegularExpression(QStringLiteral("^RAM :[1-9][0-9]*$"))))
        << lines.at(2).toStdString();
    EXPECT_TRUE(lines.at(3).contains(QRegularExpression(QStringLiteral("^Memory Loaded :[0-9]{1,3} %$"))))
        << lines.at(3).toStdString();
    QStringList expected;
    for (int i = 0; i < korvoForm->deviceCombo->count(); ++i)
        expected.append(QStringLiteral("Device%1 : %2").arg(i).arg(korvoForm->deviceCombo->itemText(i)));
    expected << QString() << QStringLiteral("********************Discription***********************")
             << QStringLiteral("Drive E does not open.") << QStringLiteral("Second line.");
    EXPECT_EQ(lines.mid(4), expected);

    // Part i+1 must carry the file name of the i-th listed log and decode from base64 to exactly
    // that file's bytes.
    for (int i = 0; i < 2; ++i) {
        const QJsonObject file = parts.at(i + 1).toObject();
        EXPECT_EQ(file.value(QStringLiteral("filename")).toString(), QFileInfo(order.at(i)).fileName());
        EXPECT_EQ(QByteArray::fromBase64(file.value(QStringLiteral("data")).toString().toLatin1()),
                  QByteArray::fromStdString(readFile(order.at(i).toStdString())));
    }
}

// With no logs the mail is a single text/plain part, and two reports in a row give two separate
// mails, each addressed only to support.
TEST_F(TroubleReport, WithoutLogFilesOneTextPartAndEachReportItsOwnMail) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        // A successful send hides the window, so the second round shows it again and checks that
        // it reopens empty with Send disabled.
        if (round == 2) {
            feebackForm->show();
            // Every opening starts blank.
            EXPECT_TRUE(feebackForm->mailBox->text().isEmpty());
            EXPECT_TRUE(feebackForm->qMemo->toPlainText().isEmpty());
            EXPECT_FALSE(feebackForm->sendBtn->isEnabled());
        }
        fill(QStringLiteral("operator%1@example.com").arg(round), QStringLiteral("Report %1").arg(round));
        send();
        EXPECT_EQ(messages.last(), message(233));
        // The count equal to the round proves the first report was not sent again with the second.
        ASSERT_EQ(mail->mailCount(), round);
        const QJsonObject got = mail->mail(round);
        EXPECT_EQ(got.value(QStringLiteral("type")).toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(got.value(QStringLiteral("parts")).toArray().size(), 1);
        EXPECT_EQ(got.value(QStringLiteral("from")).toString(),
                  QStringLiteral("operator%1@example.com").arg(round));
        EXPECT_EQ(got.value(QStringLiteral("to")).toString(), QStringLiteral("support@example.com"));
        EXPECT_EQ(mail->envelope(round).value(QStringLiteral("to")).toArray(),
                  QJsonArray{QStringLiteral("support@example.com")});
    }
}

// The description mixes Chinese text with a character outside the Basic Multilingual Plane, which
// must arrive unchanged and in utf-8.
TEST_F(TroubleReport, ChineseDescriptionArrivesIntact) {
    const QString description =
        QStringLiteral("光碟機 E 無法退出光碟。\n第二行：錯誤代碼 423 🙂");
    fill(QStringLiteral("operator@example.com"), description);
    send();
    EXPECT_EQ(messages.last(), message(233));
    ASSERT_EQ(mail->mailCount(), 1);
    const QJsonObject text = mail->mail(1).value(QStringLiteral("parts")).toArray().at(0).toObject();
    EXPECT_EQ(text.value(QStringLiteral("charset")).toString(), QStringLiteral("utf-8"));
    // The text part must end with the banner's closing asterisks, a newline and then the
    // description exactly as typed.
    EXPECT_TRUE(text.value(QStringLiteral("text"))
                    .toString()
                    .endsWith(QStringLiteral("***********************\n") + description))
        << text.value(QStringLiteral("text")).toString().toStdString();
}

// Addresses without a domain dot, without @, or carrying CR, LF or NUL are refused with message
// 232 before anything reaches the mail server.
TEST_F(TroubleReport, BadAddressesAreRefusedBeforeAnyConnection) {
    const QString cases[] = {
        QStringLiteral("operator@example"),
        QStringLiteral("operator.example.com"),
        QStringLiteral("operator@example.com\r\nRCPT TO:<victim@example.com>"),
        QStringLiteral("operator@example.com\nBcc: victim@example.com"),
        QStringLiteral("operator@example.com") + QChar(0),
    };
    for (const QString& address : cases) {
        SCOPED_TRACE(address.toStdString());
        fill(address, QStringLiteral("Description"));
        send();
        expectRefusedAndKept(address, QStringLiteral("Description"));
    }
    // A support address or login from the web that would break a header or command.
    korvoForm->eMail = QStringLiteral("support@example.com\r\nBcc: victim@example.com");
    fill(QStringLiteral("operator@example.com"), QStringLiteral("Description"));
    send();
    expectRefusedAndKept(QStringLiteral("operator@example.com"), QStringLiteral("Description"));
    // Zero connections shows that every refusal above happened before any connection was made.
    EXPECT_EQ(mail->connections(), 0);
    EXPECT_EQ(mail->mailCount(), 0);
}

// Three different failures each leave the window and its contents in place, and restoring the
// settings then sends those same contents.
TEST_F(TroubleReport, FailedSendsKeepTheWindowForAnotherTry) {
    const QString address = QStringLiteral("operator@example.com");
    const QString description = QStringLiteral("Keep me");

    // Wrong password.
    const QString password = feebackForm->eServer.password;
    feebackForm->eServer.password = QStringLiteral("wrong");
    fill(address, description);
    send();
    expectRefusedAndKept(address, description);
    // A failed login also leaves some detail in the status line, not just the general refusal.
    EXPECT_FALSE(feebackForm->statusText->text().isEmpty());
    EXPECT_EQ(mail->mailCount(), 0);

    // The server down.
    feebackForm->eServer.password = password;
    const QString host = feebackForm->eServer.host;
    {
        // The silent server exists only inside this block, so it yields a host:port that no longer
        // has a listener once the block ends.
        TestServer gone({QStringLiteral("silent")});
        feebackForm->eServer.host = gone.hostPort();
    }
    send();
    expectRefusedAndKept(address, description);

    // No mail settings (as before they arrive).
    feebackForm->eServer.host.clear();
    send();
    expectRefusedAndKept(address, description);

    // Right again: the same contents go out.
    feebackForm->eServer.host = host;
    send();
    EXPECT_EQ(messages.last(), message(233));
    // Exactly one mail arrives, so none of the earlier failed attempts delivered anything.
    EXPECT_EQ(mail->mailCount(), 1);
}

// Send depends only on both fields having non-blank text after trimming; " x " enables it even
// though it is no valid address, because addresses are checked only when Send is pressed.
TEST_F(TroubleReport, SendEnabledOnlyWithAddressAndDescription) {
    struct Case {
        const char* address;
        const char* description;
        bool enabled;
    };
    const Case cases[] = {{"", "", false},        {"a@b.c", "", false},     {"", "text", false},
                          {" \t", "text", false}, {"a@b.c", " \n ", false}, {"a@b.c", "text", true},
                          {" x ", " y ", true}};
    for (const Case& c : cases) {
        fill(QString::fromLatin1(c.address), QString::fromLatin1(c.description));
        EXPECT_EQ(feebackForm->sendBtn->isEnabled(), c.enabled) << c.address << "|" << c.description;
    }
}

// Each visible text is checked against its number in the loaded message table.
TEST_F(TroubleReport, WindowTextsFollowTheLanguage) {
    EXPECT_EQ(feebackForm->windowTitle(), message(182));
    EXPECT_EQ(feebackForm->mailBoxLabel->text(), message(183));
    EXPECT_EQ(feebackForm->mailLabel->text(), message(184));
    EXPECT_EQ(feebackForm->qMemoLabel->text(), message(185));
    EXPECT_EQ(feebackForm->sendBtn->text(), message(186));
    EXPECT_EQ(feebackForm->cancelBtn->text(), message(127));
    EXPECT_EQ(versionForm->windowTitle(), message(304));
}

// The menu action opens the window modally, and trigger() returns only when that modal wait ends;
// the zero-delay timer therefore runs inside the wait, fills the window and ends it in one of
// three ways.
TEST_F(TroubleReport, CancelEscapeAndTheCloseRequestEndTheModalWaitAndSendNothing) {
    struct Case {
        const char* how;
        void (*end)();
    } const cases[] = {
        {"Cancel", [] { feebackForm->cancelBtn->click(); }},
        {"Escape", [] { QTest::keyClick(feebackForm, Qt::Key_Escape); }},
        {"close request", [] { feebackForm->close(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // Hidden first so that every case opens the window afresh through the action.
        feebackForm->hide();
        bool tabLeftTheDescription = false;
        QTimer::singleShot(0, [&] {
            QWidget* dialog = QApplication::activeModalWidget();
            ASSERT_EQ(dialog, feebackForm);
            fill(QStringLiteral("operator@example.com"), QStringLiteral("never sent"));
            feebackForm->qMemo->setFocus();
            // Tab must move the focus out of the description rather than insert a tab character
            // into it.
            QTest::keyClick(feebackForm->qMemo, Qt::Key_Tab);
            tabLeftTheDescription =
                !feebackForm->qMemo->hasFocus() && !feebackForm->qMemo->toPlainText().contains(u'\t');
            c.end();
        });
        korvoForm->feeback->trigger();
        EXPECT_TRUE(tabLeftTheDescription);
        EXPECT_FALSE(feebackForm->isVisible());
        // Every way of ending the window counts as rejected, and the connection count below shows
        // nothing was sent.
        EXPECT_EQ(feebackForm->result(), QDialog::Rejected);
    }
    EXPECT_EQ(mail->connections(), 0);
}

// A send pressed inside the modal wait keeps it open until the mail is sent, then ends it as
// accepted, so the mail has already arrived when trigger() returns.
TEST_F(TroubleReport, SuccessEndsTheModalWait) {
    feebackForm->hide();
    QTimer::singleShot(0, [&] {
        fill(QStringLiteral("operator@example.com"), QStringLiteral("sent from the modal window"));
        feebackForm->sendBtn->click();
    });
    korvoForm->feeback->trigger();
    EXPECT_EQ(feebackForm->result(), QDialog::Accepted);
    EXPECT_EQ(messages.last(), message(233));
    EXPECT_EQ(mail->mailCount(), 1);
}

// Each opening starts from the checking message with the download button hidden and the check
// timer running; check() waits until the timer has fired and the request has ended.
class VersionCheck : public SupportWindows {
protected:
    // Opens the window and waits until its check has ended.
    void check() {
        versionForm->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(versionForm));
        EXPECT_EQ(versionForm->vLabel->text(), message(307));
        EXPECT_FALSE(versionForm->downloadNew->isVisible());
        EXPECT_TRUE(versionForm->checkV->isActive());
        QTRY_VERIFY_WITH_TIMEOUT(!versionForm->checkV->isActive() && !versionForm->checking(), patience);
    }
    void close() {
        versionForm->closeBtn->click();
        EXPECT_FALSE(versionForm->isVisible());
    }
};

TEST_F(VersionCheck, PublishedVersionComparedExactly) {
    struct Case {
        const char* name;
        std::string body;
        const char* status; // answer with this status instead
        int message;
        bool download;
    };
    const Case cases[] = {
        {"the same", "1.0.0.0", nullptr, 310, false},
        {"with a line break", "1.0.0.0\n", nullptr, 309, true},
        {"another", "1.0.1.0", nullptr, 309, true},
        {"empty", "", nullptr, 307, false},
        {"server error", "1.0.0.0", "500", 308, false},
    };
    startWith(web.url());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(webRoot / "haldor/help/vmx_version.txt", c.body);
        // The status file from the previous case is removed so only the server-error case answers
        // with 500.
        std::filesystem::remove(webRoot / "haldor/help/vmx_version.txt.status");
        if (c.status)
            writeFile(webRoot / "haldor/help/vmx_version.txt.status", c.status);
        check();
        EXPECT_EQ(versionForm->vLabel->text(), message(c.message));
        EXPECT_EQ(versionForm->downloadNew->isVisible(), c.download);
        close();
    }
}

// A server that never answers ends, once the short HTTP timeout expires, in the same failure
// message as an error status.
TEST_F(VersionCheck, ASilentServerEndsInTheFailureMessage) {
    TestServer silent({QStringLiteral("silent")});
    startWith(silent.url());
    check();
    EXPECT_EQ(versionForm->vLabel->text(), message(308));
    close();
}

// A second opening must reset the label and hide the download button left visible by the first
// check.
TEST_F(VersionCheck, ReopeningHidesTheDownloadButtonAgain) {
    writeFile(webRoot / "haldor/help/vmx_version.txt", "2.0.0.0");
    startWith(web.url());
    check();
    EXPECT_TRUE(versionForm->downloadNew->isVisible());
    close();
    // check() proves the button hidden and the checking message shown at once.
    writeFile(webRoot / "haldor/help/vmx_version.txt", "1.0.0.0");
    check();
    EXPECT_EQ(versionForm->vLabel->text(), message(310));
    EXPECT_FALSE(versionForm->downloadNew->isVisible());
}

// Escape and a close request both end the modal wait and also abandon a request that is still
// running.
TEST_F(VersionCheck, EscapeAndTheCloseRequestDoWhatCloseDoes) {
    TestServer silent({QStringLiteral("silent")});
    startWith(silent.url());
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "close request");
        QTimer::singleShot(0, [&] {
            ASSERT_EQ(QApplication::activeModalWidget(), versionForm);
            if (escape)
                QTest::keyClick(versionForm, Qt::Key_Escape);
            else
                versionForm->close();
        });
        korvoForm->checkVersion->trigger();
        EXPECT_FALSE(versionForm->isVisible());
        EXPECT_FALSE(versionForm->checking()) << "the request is abandoned as Close abandons it";
    }
}

// Stopping the timer and calling its handler directly starts the request at once, so wasChecking
// proves Close was pressed while a request to the silent server was still running.
TEST_F(VersionCheck, CloseEndsTheModalWaitEvenWhileTheRequestRuns) {
    TestServer silent({QStringLiteral("silent")});
    startWith(silent.url());
    bool wasChecking = false;
    QTimer::singleShot(0, [&] {
        ASSERT_EQ(QApplication::activeModalWidget(), versionForm);
        versionForm->checkV->stop();
        versionForm->checkVTimer();
        wasChecking = versionForm->checking();
        versionForm->closeBtn->click();
    });
    korvoForm->checkVersion->trigger();
    EXPECT_TRUE(wasChecking);
    EXPECT_FALSE(versionForm->isVisible());
    // The abandoned request's answer does not land on the next opening.
    EXPECT_FALSE(versionForm->checking());
}

// A UrlCatcher is registered for http so the download page is recorded instead of opened; the
// handler is removed before the assertion so it does not reach later tests.
TEST_F(VersionCheck, DownloadOpensTheDownloadPage) {
    writeFile(webRoot / "haldor/help/vmx_version.txt", "2.0.0.0");
    startWith(web.url());
    test::UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("http"), &catcher, "open");
    check();
    versionForm->downloadNew->click();
    QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
    // The opened URL is the download setting from support.ini, unchanged.
    EXPECT_EQ(catcher.opened, QList<QUrl>{QUrl(QStringLiteral("http://127.0.0.1:1/download/"))});
    close();
}
