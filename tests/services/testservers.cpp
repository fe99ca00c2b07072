#include "services/testservers.h"

#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <stdexcept>

namespace velmora::test {

QString servicesScriptFolder() {
    const QByteArray source = qgetenv("VELMORA_SOURCE_DIR");
    if (source.isEmpty())
        throw std::runtime_error("VELMORA_SOURCE_DIR is not set");
    return QString::fromLocal8Bit(source) + QStringLiteral("/tests/services/");
}

TestServer::TestServer(const QStringList& arguments) {
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.start(QStringLiteral("/usr/bin/python3"),
                   QStringList{servicesScriptFolder() + QStringLiteral("servers.py")} + arguments);
    // The server prints "READY <port>" once it listens.
    QByteArray output;
    while (!output.contains('\n')) {
        if (!process_.waitForReadyRead(60'000))
            throw std::runtime_error("the test server did not start: " + arguments.join(u' ').toStdString());
        output += process_.readAllStandardOutput();
    }
    const QList<QByteArray> words = output.trimmed().split(' ');
    if (words.size() != 2 || words.at(0) != "READY")
        throw std::runtime_error("unexpected output of the test server: " + output.toStdString());
    port_ = words.at(1).toInt();
}

TestServer::~TestServer() {
    process_.kill();
    process_.waitForFinished();
}

QString TestServer::hostPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString TestServer::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

namespace {
QStringList mailServerArguments(const std::filesystem::path& folder, bool startTls) {
    QStringList arguments{QStringLiteral("smtp"), qpath(folder), QString::fromLatin1(MailServer::user),
                          QString::fromLatin1(MailServer::password)};
    if (startTls)
        arguments << QStringLiteral("--tls") << qpath(folder);
    return arguments;
}

QJsonObject readJson(const QByteArray& bytes) {
    const QJsonDocument document = QJsonDocument::fromJson(bytes);
    if (!document.isObject())
        throw std::runtime_error("not a JSON object: " + bytes.toStdString());
    return document.object();
}
} // namespace

MailServer::MailServer(const std::filesystem::path& folder, bool startTls)
    : folder_(folder), server_(mailServerArguments(folder, startTls)) {}

int MailServer::mailCount() const {
    return static_cast<int>(
        QDir(qpath(folder_)).entryList({QStringLiteral("mail-*.json")}, QDir::Files).size());
}

QJsonObject MailServer::mail(int n) const {
    QProcess reader;
    reader.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    reader.start(QStringLiteral("/usr/bin/python3"),
                 {servicesScriptFolder() + QStringLiteral("readmail.py"),
                  qpath(folder_ / ("mail-" + std::to_string(n) + ".eml"))});
    reader.waitForFinished(60'000);
    return readJson(reader.readAllStandardOutput());
}

QJsonObject MailServer::envelope(int n) const {
    return readJson(QByteArray::fromStdString(readFile(folder_ / ("mail-" + std::to_string(n) + ".json"))));
}

int MailServer::connections() const {
    std::error_code ec;
    if (!std::filesystem::exists(folder_ / "connections", ec))
        return 0;
    const std::string text = readFile(folder_ / "connections");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace velmora::test
