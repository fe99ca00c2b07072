// Real servers for the support-service tests, started from servers.py on
// 127.0.0.1 at a free port: an SMTP server with login (and STARTTLS when
// asked), a web server over a folder, and one that accepts and never answers.
// Also the reader of received mails, which parses them with Python's mail parser.
#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <filesystem>

namespace velmora::test {

class TestServer {
public:
    // servers.py with these arguments; returns once it listens.
    explicit TestServer(const QStringList& arguments);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    int port() const { return port_; }
    // "127.0.0.1:port", as the mail settings name a server.
    QString hostPort() const;
    // "http://127.0.0.1:port".
    QString url() const;

private:
    void stop();
    int pid_ = -1;
    int output_ = -1; // the read end of the server's standard output
    int port_ = 0;
};

// An SMTP server that takes the login user/password and keeps every mail in a folder.
class MailServer {
public:
    MailServer(const std::filesystem::path& folder, bool startTls);
    const TestServer& server() const { return server_; }
    // Mails received so far, parsed (see readmail.py), and their envelope and session.
    int mailCount() const;
    QJsonObject mail(int n) const;
    QJsonObject envelope(int n) const;
    int connections() const;
    std::filesystem::path certificate() const { return folder_ / "cert.pem"; }

    static constexpr const char* user = "support";
    static constexpr const char* password = "s3cret";

private:
    std::filesystem::path folder_;
    TestServer server_;
};

// The folder of the tests' scripts (tests/services in the source tree).
QString servicesScriptFolder();
// Runs one of those scripts with /usr/bin/python3 and returns what it printed.
QByteArray runScript(const QString& script, const QStringList& arguments);

} // namespace velmora::test
