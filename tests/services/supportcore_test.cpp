// The support services without a window: what the program makes of the mail
// settings and version files, the system facts, the report's body and mail,
// the log files it carries, and the HTTP and SMTP requests against real
// servers on 127.0.0.1.
#include "services/testservers.h"
#include "support/mailsettings.h"
#include "support/supportserver.h"
#include "support/systemfacts.h"
#include "support/tempdir.h"
#include "support/transfer.h"
#include "support/troublemail.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QTimeZone>
#include <gtest/gtest.h>
#include <thread>

using namespace velmora;
using namespace velmora::support;
using test::qpath;
using test::TempDir;
using test::TestServer;
using test::writeFile;

namespace {

// Short limits: a request to a server that never answers fails soon.
const TransferLimits quick{2'000, 3'000};

// All 256 byte values followed by a lone dot between CR LF pairs and a stray LF and CR, so an
// attachment carries every byte and the line-end sequences mail treats specially.
QByteArray allBytes() {
    QByteArray bytes;
    for (int i = 0; i < 256; ++i)
        bytes.append(static_cast<char>(i));
    return bytes + QByteArray("\r\n.\r\nend\n\r", 10);
}

// A composed mail as Python's mail parser reads it.
QJsonObject parsed(const QByteArray& mail) {
    // The mail is written to a temporary file and read by the readmail.py script; its JSON output
    // becomes the returned object, which is empty if that output is not a JSON object.
    TempDir folder;
    writeFile(folder / "mail.eml", mail.toStdString());
    return QJsonDocument::fromJson(
               test::runScript(QStringLiteral("readmail.py"), {qpath(folder / "mail.eml")}))
        .object();
}

} // namespace

TEST(MailSettingsFile, FourLinesApplyTrimmedFewerApplyNothing) {
    struct Case {
        const char* name;
        QByteArray body;
        std::optional<MailSettings> expected;
    };
    const MailSettings full{QStringLiteral("smtp.example.com"), QStringLiteral("reporter"),
                            QStringLiteral("support@example.com"), QStringLiteral("pa ss")};
    // Each four-line case yields full: CR LF, LF and a lone CR all end lines, blanks and tabs at
    // both ends go but the blank inside "pa ss" stays, a leading byte-order mark is dropped, and
    // lines after the fourth are ignored.
    const Case cases[] = {
        {"trimmed, CR LF", " smtp.example.com \t\r\n\treporter\r\nsupport@example.com  \r\n pa ss \r\n",
         full},
        {"later lines ignored", "smtp.example.com\nreporter\nsupport@example.com\npa ss\nfifth\nsixth\n",
         full},
        {"no line end after the fourth", "smtp.example.com\rreporter\rsupport@example.com\rpa ss", full},
        {"byte-order mark", "\xEF\xBB\xBFsmtp.example.com\nreporter\nsupport@example.com\npa ss\n", full},
        {"three lines", "smtp.example.com\r\nreporter\r\nsupport@example.com\r\n", std::nullopt},
        {"three lines without a line end", "smtp.example.com\nreporter\nsupport@example.com", std::nullopt},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<MailSettings> got = parseMailSettings(c.body);
        ASSERT_EQ(got.has_value(), c.expected.has_value());
        // An empty result has no fields to compare; has_value already matched above.
        if (!got)
            continue;
        EXPECT_EQ(got->host, c.expected->host);
        EXPECT_EQ(got->user, c.expected->user);
        EXPECT_EQ(got->eMail, c.expected->eMail);
        EXPECT_EQ(got->password, c.expected->password);
    }
    // An empty fourth line still counts as a line: the password is then empty.
    const std::optional<MailSettings> blankPassword = parseMailSettings("h\nu\ns@e.com\n\n");
    ASSERT_TRUE(blankPassword);
    EXPECT_TRUE(blankPassword->password.isEmpty());
}

TEST(VersionFile, ComparedExactlyAsReceived) {
    struct Case {
        const char* name;
        bool ok;
        QByteArray body;
        VersionAnswer expected;
    };
    // Only the byte-exact body counts as Same: an added line end, blank or digit makes it
    // Different, an empty or whitespace-only body is Blank, and a failed transfer is Failed
    // whatever its body.
    const Case cases[] = {
        {"the same", true, "1.0.0.0", VersionAnswer::Same},
        {"with a line break", true, "1.0.0.0\n", VersionAnswer::Different},
        {"with CR LF", true, "1.0.0.0\r\n", VersionAnswer::Different},
        {"with a blank", true, " 1.0.0.0", VersionAnswer::Different},
        {"higher", true, "1.0.0.1", VersionAnswer::Different},
        {"lower", true, "0.9", VersionAnswer::Different},
        {"empty", true, "", VersionAnswer::Blank},
        {"only blanks", true, " \t\r\n", VersionAnswer::Blank},
        {"failed", false, "1.0.0.0", VersionAnswer::Failed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransferResult fetched;
        fetched.ok = c.ok;
        fetched.body = c.body;
        EXPECT_EQ(compareVersion(fetched, QStringLiteral("1.0.0.0")), c.expected);
    }
}

TEST(SupportServerSettings, ReadFromTheProgramFolder) {
    TempDir folder;
    SupportServer none = readSupportServer(qpath(folder.path()));
    EXPECT_TRUE(none.server.isEmpty());
    EXPECT_TRUE(none.versionUrl().isEmpty());
    // Without a support.ini there is no server and no version address, and the mail limit keeps
    // its 60,000 ms default.
    EXPECT_EQ(none.mail.totalMs, 60'000);

    // The server value ends in a slash and a blank; the addresses derived below still join it to
    // the path with a single slash.
    writeFile(folder / "support.ini", "[support]\r\nserver = http://support.example.com:8080/ \r\n"
                                      "download=https://example.com/get\r\nconnectTimeout=0.5\r\n"
                                      "httpTimeout=2\r\nmailTimeout=nonsense\r\n");
    const SupportServer read = readSupportServer(qpath(folder.path()));
    EXPECT_EQ(read.mailSettingsUrl(),
              QStringLiteral("http://support.example.com:8080/haldor/help/troubleReport.txt"));
    EXPECT_EQ(read.versionUrl(),
              QStringLiteral("http://support.example.com:8080/haldor/help/vmx_version.txt"));
    EXPECT_EQ(read.downloadPage, QStringLiteral("https://example.com/get"));
    // connectTimeout is in seconds and applies to both HTTP and mail, so 0.5 gives 500 ms;
    // httpTimeout 2 gives 2,000 ms, and an unreadable mailTimeout leaves the 60,000 ms default.
    EXPECT_EQ(read.http.connectMs, 500);
    EXPECT_EQ(read.mail.connectMs, 500);
    EXPECT_EQ(read.http.totalMs, 2'000);
    EXPECT_EQ(read.mail.totalMs, 60'000);

    // Only web addresses count.
    writeFile(folder / "support.ini", "[support]\nserver=file:///etc\ndownload=javascript:alert(1)\n");
    const SupportServer refused = readSupportServer(qpath(folder.path()));
    EXPECT_TRUE(refused.server.isEmpty());
    EXPECT_TRUE(refused.downloadPage.isEmpty());
}

TEST(SupportServerSettings, TheAdministratorsFileComesFirst) {
    TempDir folder, etc;
    writeFile(folder / "support.ini", "[support]\nserver=http://packaged.example.com\n");
    // The second argument names the administrator's file; while it does not exist the program
    // folder's file is used, and once written it wins.
    const QString system = qpath(etc / "support.ini");
    EXPECT_EQ(readSupportServer(qpath(folder.path()), system).server, QStringLiteral("http://packaged.example.com"))
        << "no file of the administrator's";
    writeFile(etc / "support.ini", "[support]\nserver=http://local.example.com\n");
    EXPECT_EQ(readSupportServer(qpath(folder.path()), system).server, QStringLiteral("http://local.example.com"));
}

TEST(SystemFactsReaders, NameProcessorAndMemory) {
    // PRETTY_NAME is returned with its double or single quotes removed and escaped quotes
    // unescaped; with no PRETTY_NAME the result is empty.
    EXPECT_EQ(prettyNameFromOsRelease("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              QStringLiteral("Debian GNU/Linux 12 (bookworm)"));
    EXPECT_EQ(prettyNameFromOsRelease("PRETTY_NAME='Plain Linux'\n"), QStringLiteral("Plain Linux"));
    EXPECT_EQ(prettyNameFromOsRelease("PRETTY_NAME=Unquoted\n"), QStringLiteral("Unquoted"));
    EXPECT_EQ(prettyNameFromOsRelease("PRETTY_NAME=\"Say \\\"hi\\\"\"\n"), QStringLiteral("Say \"hi\""));
    EXPECT_TRUE(prettyNameFromOsRelease("NAME=x\n").isEmpty());

    // The first model name is taken, and its run of two blanks shrinks to one.
    EXPECT_EQ(modelNameFromCpuinfo("processor\t: 0\nmodel name\t: Intel(R) Xeon(R)  CPU @ 2.20GHz\n"
                                   "processor\t: 1\nmodel name\t: other\n"),
              QStringLiteral("Intel(R) Xeon(R) CPU @ 2.20GHz"));

    SystemFacts facts;
    // Load is the used share of total memory, from MemAvailable: (8,000,000 − 2,000,000) /
    // 8,000,000 = 75 %.
    ASSERT_TRUE(memoryFromMeminfo(
        "MemTotal:        8000000 kB\nMemFree:  100 kB\nMemAvailable:    2000000 kB\n", facts));
    EXPECT_EQ(facts.totalMemoryKiB, 8'000'000u);
    EXPECT_EQ(facts.memoryLoadPercent, 75);
    // Without MemAvailable, MemFree stands in: (1000 − 333) / 1000 = 66.7 %, rounded to 67.
    ASSERT_TRUE(memoryFromMeminfo("MemTotal: 1000 kB\nMemFree: 333 kB\n", facts));
    EXPECT_EQ(facts.memoryLoadPercent, 67);
    // Without MemTotal nothing can be computed, and the reader fails.
    EXPECT_FALSE(memoryFromMeminfo("MemFree: 1 kB\n", facts));

    // This machine's own facts.
    const SystemFacts here = readSystemFacts();
    EXPECT_FALSE(here.osName.isEmpty());
    EXPECT_FALSE(here.cpuName.isEmpty());
    EXPECT_GT(here.totalMemoryKiB, 0u);
    EXPECT_GE(here.memoryLoadPercent, 0);
    EXPECT_LE(here.memoryLoadPercent, 100);
}

TEST(TroubleBody, LinesInTheirOrder) {
    const SystemFacts facts{QStringLiteral("Debian GNU/Linux 12 (bookworm)"), QStringLiteral("Xeon"), 8123456,
                            42};
    const QString body =
        troubleBody(facts, {QStringLiteral("E: Robot Drive 1"), QStringLiteral("G: Desk Drive")},
                    QStringLiteral("first\nsecond\r\nthird"));
    // Every line ends in CR LF, the description's bare LF included; RAM and Memory Loaded have no
    // blank after the colon, devices are numbered from 0, and a blank line and a starred heading
    // separate the facts from the description.
    EXPECT_EQ(body, QStringLiteral("OS : Debian GNU/Linux 12 (bookworm)\r\n"
                                   "CPU : Xeon\r\n"
                                   "RAM :8123456\r\n"
                                   "Memory Loaded :42 %\r\n"
                                   "Device0 : E: Robot Drive 1\r\n"
                                   "Device1 : G: Desk Drive\r\n"
                                   "\r\n"
                                   "********************Discription***********************\r\n"
                                   "first\r\nsecond\r\nthird"));
}

TEST(TroubleAddresses, TestsBeforeAnyConnection) {
    struct Case {
        const char* address;
        bool complete;
    };
    // These cases accept a dot on either side of the @, as in "a.b@c" and "first.last@localhost",
    // and refuse an address lacking either the @ or any dot.
    const Case cases[] = {
        {"operator@example.com", true}, {"first.last@localhost", true},  {"a.b@c", true},
        {"operator@example", false},    {"operator.example.com", false}, {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(addressLooksComplete(QString::fromLatin1(c.address)), c.complete) << c.address;

    // Each holds a control character: CR LF followed by an SMTP command line, a lone LF or CR, a
    // NUL, DEL and a tab.
    const QString bad[] = {
        QStringLiteral("a@b.c\r\nRCPT TO:<x@y.z>"), QStringLiteral("a@b.c\n"),   QStringLiteral("a@b.c\r"),
        QStringLiteral("a@b.c") + QChar(0) + u'x',  QStringLiteral("a\x7f@b.c"), QStringLiteral("a\t@b.c")};
    for (const QString& text : bad)
        EXPECT_TRUE(hasControlCharacter(text)) << text.toStdString();
    // U+2028, the Unicode line separator, counts as a control character too, while Chinese letters
    // in the user and domain do not.
    EXPECT_TRUE(hasControlCharacter(QStringLiteral("a@b.c") + QChar(0x2028)));
    EXPECT_FALSE(hasControlCharacter(QStringLiteral("用户@例子.中国")));

    const MailServer server{QStringLiteral("127.0.0.1:25"), QStringLiteral("user"), QStringLiteral("pw"), {}};
    EXPECT_TRUE(readyToSend(server, QStringLiteral("a@b.c"), QStringLiteral("support@example.com")));
    EXPECT_FALSE(
        readyToSend(server, QStringLiteral("a@b.c\r\nBcc: x@y.z"), QStringLiteral("support@example.com")));
    EXPECT_FALSE(readyToSend(server, QStringLiteral("a@b.c"), QStringLiteral("support@example.com\r\n")));
    EXPECT_FALSE(readyToSend(server, QStringLiteral("a@b.c"), QString()));
    // Host, user and password in turn each get CR LF and a command appended through a member
    // pointer, and each such server is refused.
    for (QString MailServer::*field : {&MailServer::host, &MailServer::user, &MailServer::password}) {
        MailServer broken = server;
        broken.*field += QStringLiteral("\r\nQUIT");
        EXPECT_FALSE(readyToSend(broken, QStringLiteral("a@b.c"), QStringLiteral("support@example.com")));
    }
    // An empty server is refused even with good addresses.
    EXPECT_FALSE(readyToSend(MailServer{}, QStringLiteral("a@b.c"), QStringLiteral("support@example.com")));
}

TEST(TroubleLogFiles, RobotLogsDirectlyInTheFolder) {
    TempDir folder;
    // Only files directly in the folder whose names start with KQRobots and end in .log are
    // carried: other.log, a .txt, a file in a subfolder and a folder named like a log are left
    // out.
    for (const char* name : {"KQRobots20261211.log", "KQRobots20261212.log", "KQRobots.log", "other.log",
                             "KQRobots1.txt", "sub/KQRobots2.log"})
        writeFile(folder / name, name);
    std::filesystem::create_directory(folder / "KQRobotsFolder.log");
    QStringList names;
    for (const QString& file : troubleLogFiles(qpath(folder.path())))
        names.append(QFileInfo(file).fileName());
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("KQRobots.log"), QStringLiteral("KQRobots20261211.log"),
                                  QStringLiteral("KQRobots20261212.log")}));
    // A folder that does not exist yields an empty list.
    EXPECT_TRUE(troubleLogFiles(qpath(folder / "missing")).isEmpty());
}

TEST(TroubleMail, ReadBackByAMailParser) {
    // A fixed date at UTC+1, which the parser gives back as +0100.
    const QDateTime date(QDate(2026, 12, 12), QTime(9, 30, 5), QTimeZone(3600));
    struct Case {
        const char* name;
        QString body;
        QList<MailAttachment> attachments;
        const char* charset;
    };
    // A body that fits Latin-1, so the mail declares iso-8859-1; it carries a lone-dot line, a
    // trailing blank, a 200-character line far over the 78-byte limit and a literal =3D, each of
    // which must come back unchanged.
    const QString latin1 = QStringLiteral("Caf\u00e9 = ok.\r\n.\r\nTrailing blank \r\n") +
                           QString(200, u'x') + QStringLiteral("\r\n=3D is not a code\r\nend.");
    // Chinese text and an emoji force utf-8, and 120 wide characters make one line too long to
    // send as it is.
    const QString chinese = QStringLiteral("光碟機無法讀取 🙂\r\n") + QString(120, QChar(0x4e2d)) +
                            QStringLiteral("\r\nend");
    const Case cases[] = {
        {"Latin-1, one part", latin1, {}, "iso-8859-1"},
        {"Chinese, one part", chinese, {}, "utf-8"},
        {"Chinese, with attachments",
         chinese,
         {{QStringLiteral("KQRobots1.log"), allBytes()},
          {QStringLiteral("KQRobots 日誌.log"), QByteArray("log\n")},
          {QStringLiteral("KQRobots\"q\".log"), QByteArray()}},
         "utf-8"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MailMessage message{QStringLiteral("operator@例子.tw"),
                                  QStringLiteral("support@example.com"),
                                  troubleSubject,
                                  date,
                                  c.body,
                                  c.attachments};
        const QByteArray mail = composeMail(message);
        // Every line ends in CR LF and keeps within the limits of mail.
        for (const QByteArray& line : mail.split('\n')) {
            EXPECT_LE(line.size(), 78) << line.toStdString();
            if (!line.isEmpty()) {
                EXPECT_TRUE(line.endsWith('\r')) << line.toStdString();
            }
        }
        const QJsonObject read = parsed(mail);
        EXPECT_EQ(read.value(QStringLiteral("defects")).toInt(), 0);
        // The sender's non-ASCII domain comes back in its ASCII-compatible form.
        EXPECT_EQ(read.value(QStringLiteral("from")).toString(), QStringLiteral("operator@xn--fsqu00a.tw"));
        EXPECT_EQ(read.value(QStringLiteral("to")).toString(), QStringLiteral("support@example.com"));
        EXPECT_EQ(read.value(QStringLiteral("subject")).toString(), QStringLiteral("Velmora Trouble Report"));
        EXPECT_EQ(read.value(QStringLiteral("date")).toString(),
                  QStringLiteral("Sat, 12 Dec 2026 09:30:05 +0100"));
        const QJsonArray parts = read.value(QStringLiteral("parts")).toArray();
        // One text part plus one part per attachment; without attachments the mail is plain text
        // instead of multipart.
        ASSERT_EQ(parts.size(), 1 + c.attachments.size());
        EXPECT_EQ(read.value(QStringLiteral("type")).toString(),
                  c.attachments.isEmpty() ? QStringLiteral("text/plain") : QStringLiteral("multipart/mixed"));
        const QJsonObject text = parts.at(0).toObject();
        EXPECT_EQ(text.value(QStringLiteral("type")).toString(), QStringLiteral("text/plain"));
        EXPECT_EQ(text.value(QStringLiteral("charset")).toString(), QString::fromLatin1(c.charset));
        // The parser gives line ends as LF.
        EXPECT_EQ(text.value(QStringLiteral("text")).toString(),
                  QString(c.body).replace(QStringLiteral("\r\n"), QStringLiteral("\n")));
        for (qsizetype i = 0; i < c.attachments.size(); ++i) {
            const QJsonObject file = parts.at(i + 1).toObject();
            EXPECT_EQ(file.value(QStringLiteral("filename")).toString(), c.attachments.at(i).fileName);
            // Attachments come back base64-encoded from the script and must match byte for byte,
            // allBytes included.
            EXPECT_EQ(QByteArray::fromBase64(file.value(QStringLiteral("data")).toString().toLatin1()),
                      c.attachments.at(i).data);
        }
    }
}

class Transfers : public ::testing::Test {
protected:
    // root is declared before web, so the folder exists when the server is built to serve it over
    // HTTP.
    Transfers() : web({QStringLiteral("http"), qpath(root.path())}) {}
    TempDir root;
    TestServer web;
};

TEST_F(Transfers, HttpGetGivesTheBodyOrFails) {
    writeFile(root / "haldor/help/vmx_version.txt", "1.0.0.0");
    writeFile(root / "broken.txt", "x");
    // The .status file beside broken.txt makes the test server answer 500 for it, as the status
    // check below confirms.
    writeFile(root / "broken.txt.status", "500");
    // One byte over maxHttpBody, so httpGet must refuse the body instead of returning it.
    writeFile(root / "large.txt", std::string(maxHttpBody + 1, 'x'));
    const TransferResult got = httpGet(web.url() + QStringLiteral("/haldor/help/vmx_version.txt"), quick);
    EXPECT_TRUE(got.ok) << got.error.toStdString();
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.body, QByteArray("1.0.0.0"));

    // A missing file, an error status and an oversized body each fail with an empty body and an
    // error text.
    for (const char* path : {"/missing.txt", "/broken.txt", "/large.txt"}) {
        const TransferResult failed = httpGet(web.url() + QString::fromLatin1(path), quick);
        EXPECT_FALSE(failed.ok) << path;
        EXPECT_TRUE(failed.body.isEmpty()) << path;
        EXPECT_FALSE(failed.error.isEmpty()) << path;
    }
    EXPECT_EQ(httpGet(web.url() + QStringLiteral("/broken.txt"), quick).status, 500);
    // An empty address fails.
    EXPECT_FALSE(httpGet(QString(), quick).ok);
}

TEST_F(Transfers, ASilentServerOrAnAbortEndsTheRequest) {
    TestServer silent({QStringLiteral("silent")});
    // The silent server never answers, so the request ends within the quick limits.
    const TransferResult timedOut = httpGet(silent.url() + QStringLiteral("/x"), quick);
    EXPECT_FALSE(timedOut.ok);

    // An abort set from another thread ends a request that would otherwise
    // wait for the whole time-out.
    std::atomic<bool> abort{false};
    TransferResult aborted;
    std::thread request([&] {
        // Limits of 60 s and 600 s mean the join below returns soon only if the abort flag is
        // honoured; the flag may be set before the request even begins.
        aborted = httpGet(silent.url() + QStringLiteral("/x"), {60'000, 600'000}, &abort);
    });
    abort = true;
    request.join();
    EXPECT_FALSE(aborted.ok);
}

class Mail : public ::testing::Test {
protected:
    SmtpJob job(const test::MailServer& server) const {
        // A job against the given test server, with its login and its certificate as the trusted
        // authority, carrying a composed mail with a one-word body.
        SmtpJob j;
        j.host = server.server().hostPort();
        j.user = QString::fromLatin1(test::MailServer::user);
        j.password = QString::fromLatin1(test::MailServer::password);
        j.from = QStringLiteral("operator@example.com");
        j.to = QStringLiteral("support@example.com");
        j.message = composeMail(
            {j.from, j.to, troubleSubject, QDateTime::currentDateTime(), QStringLiteral("body"), {}});
        j.caFile = qpath(server.certificate());
        return j;
    }
    TempDir folder;
};

TEST_F(Mail, StartTlsWhenTheServerOffersIt) {
    // The second argument makes the server offer STARTTLS.
    test::MailServer server(folder.path(), true);
    const TransferResult sent = smtpSend(job(server), quick);
    ASSERT_TRUE(sent.ok) << sent.error.toStdString();
    ASSERT_EQ(server.mailCount(), 1);
    const QJsonObject envelope = server.envelope(1);
    EXPECT_TRUE(envelope.value(QStringLiteral("tls")).toBool());
    EXPECT_TRUE(envelope.value(QStringLiteral("authenticated")).toBool());
    EXPECT_EQ(envelope.value(QStringLiteral("from")).toString(), QStringLiteral("operator@example.com"));
    EXPECT_EQ(envelope.value(QStringLiteral("to")).toArray(),
              QJsonArray{QStringLiteral("support@example.com")});

    // A certificate nobody vouches for ends the send; the login never goes out in the clear.
    SmtpJob untrusted = job(server);
    // With no CA file, the server's certificate cannot be verified.
    untrusted.caFile.clear();
    EXPECT_FALSE(smtpSend(untrusted, quick).ok);
    // Still one mail, so nothing was sent.
    EXPECT_EQ(server.mailCount(), 1);
}

TEST_F(Mail, PlainSmtpOnlyWhenNoTlsIsOffered) {
    test::MailServer server(folder.path(), false);
    const TransferResult sent = smtpSend(job(server), quick);
    ASSERT_TRUE(sent.ok) << sent.error.toStdString();
    ASSERT_EQ(server.mailCount(), 1);
    // With no TLS offered, the login still happens, in plain text.
    EXPECT_FALSE(server.envelope(1).value(QStringLiteral("tls")).toBool());
    EXPECT_TRUE(server.envelope(1).value(QStringLiteral("authenticated")).toBool());

    SmtpJob wrong = job(server);
    wrong.password = QStringLiteral("wrong");
    const TransferResult refused = smtpSend(wrong, quick);
    EXPECT_FALSE(refused.ok);
    // The wrong password is refused, and no second mail arrives.
    EXPECT_EQ(server.mailCount(), 1);
}

TEST_F(Mail, NoServerOrASilentOneFails) {
    SmtpJob down;
    {
        // The server is destroyed at the end of this scope, so the job points at an address
        // nothing listens on any more.
        test::MailServer gone(folder.path(), false);
        down = job(gone);
    }
    EXPECT_FALSE(smtpSend(down, quick).ok);

    TestServer silent({QStringLiteral("silent")});
    SmtpJob waiting = down;
    // The same job, aimed at a server that never answers; the quick limits end it.
    waiting.host = silent.hostPort();
    EXPECT_FALSE(smtpSend(waiting, quick).ok);
}
