/*
 * Runs the Python scripts of the services test folder as child processes and reads what they print
 * through a pipe. runScript waits for a script to finish and returns all of its output. TestServer
 * starts servers.py, takes its port from the first line it prints, and kills and reaps it when it
 * is stopped or destroyed. MailServer starts that server in SMTP mode and reads back what it
 * leaves in its folder: mail-N.json envelopes read directly, mail-N.eml messages parsed by
 * readmail.py, and a connections file with one line per session.
 */
#include "services/testservers.h"

#include "support/tempdir.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Handed to posix_spawn so the script runs with the test's own environment.
extern char** environ;

namespace velmora::test {

QString servicesScriptFolder() {
    const QByteArray source = qgetenv("VELMORA_SOURCE_DIR");
    if (source.isEmpty())
        throw std::runtime_error("VELMORA_SOURCE_DIR is not set");
    return QString::fromLocal8Bit(source) + QStringLiteral("/tests/services/");
}

namespace {

// Starts /usr/bin/python3 with a script of this folder; its standard output
// comes through the returned pipe. posix_spawn rather than fork, which the
// thread checker does not allow once the test runs threads.
std::pair<pid_t, int> spawnScript(const QString& script, const QStringList& arguments) {
    // words owns the argument bytes and argv only points into them. So argv is built after the
    // last push_back, since a later one could move them, and both must live until posix_spawn
    // returns.
    std::vector<QByteArray> words{"/usr/bin/python3", (servicesScriptFolder() + script).toLocal8Bit()};
    for (const QString& argument : arguments)
        words.push_back(argument.toLocal8Bit());
    std::vector<char*> argv;
    for (QByteArray& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);
    int pipeEnds[2];
    // Both ends are close-on-exec so the child keeps neither under its own number. The dup2 onto
    // standard output makes a new descriptor without that flag, and that is the one the script
    // writes to.
    if (pipe2(pipeEnds, O_CLOEXEC) != 0)
        throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, argv.front(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write end, or a read to the end would never see end of file after
    // the script exits.
    close(pipeEnds[1]);
    if (failed != 0) {
        close(pipeEnds[0]);
        throw std::runtime_error("cannot start /usr/bin/python3");
    }
    return {pid, pipeEnds[0]};
}

// Reads until a line end (or, with untilEnd, to the end of the output).
QByteArray readOutput(int fd, bool untilEnd) {
    QByteArray output;
    char buffer[4096];
    // Without untilEnd, any bytes after the first line end that arrived in the same read stay in
    // the result, and nothing more is read.
    while (untilEnd || !output.contains('\n')) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        // Zero is end of file, and a negative value other than EINTR is an error; either ends the
        // loop with what was read so far.
        if (n <= 0)
            break;
        output.append(buffer, n);
    }
    return output;
}

} // namespace

QByteArray runScript(const QString& script, const QStringList& arguments) {
    const auto [pid, fd] = spawnScript(script, arguments);
    const QByteArray output = readOutput(fd, true);
    close(fd);
    int status = 0;
    // Reaps the finished script; its exit status is not looked at, so a failing script shows only
    // through its output.
    waitpid(pid, &status, 0);
    return output;
}

TestServer::TestServer(const QStringList& arguments) {
    std::tie(pid_, output_) = spawnScript(QStringLiteral("servers.py"), arguments);
    // The server prints "READY <port>" once it listens.
    const QByteArray output = readOutput(output_, false);
    // For "READY 8025\n", trimming and splitting give the two words "READY" and "8025", and the
    // port becomes 8025.
    const QList<QByteArray> words = output.trimmed().split(' ');
    if (words.size() != 2 || words.at(0) != "READY") {
        // A constructor that throws runs no destructor, so the process is killed and its pipe
        // closed here.
        stop();
        throw std::runtime_error("unexpected output of the test server: " + output.toStdString());
    }
    port_ = words.at(1).toInt();
}

TestServer::~TestServer() {
    stop();
}

void TestServer::stop() {
    // pid_ is -1 after a stop, so a second call from the destructor does nothing.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    close(output_);
    pid_ = -1;
}

QString TestServer::hostPort() const {
    return QStringLiteral("127.0.0.1:%1").arg(port_);
}

QString TestServer::url() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(port_);
}

namespace {
QStringList mailServerArguments(const std::filesystem::path& folder, bool startTls) {
    // The arguments come in the order "smtp", folder, user, password, then "--tls" and the folder
    // again when STARTTLS is asked.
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
    // Counts the envelope files, so a mail counts once its JSON is in the folder.
    return static_cast<int>(
        QDir(qpath(folder_)).entryList({QStringLiteral("mail-*.json")}, QDir::Files).size());
}

QJsonObject MailServer::mail(int n) const {
    return readJson(
        runScript(QStringLiteral("readmail.py"), {qpath(folder_ / ("mail-" + std::to_string(n) + ".eml"))}));
}

QJsonObject MailServer::envelope(int n) const {
    return readJson(QByteArray::fromStdString(readFile(folder_ / ("mail-" + std::to_string(n) + ".json"))));
}

int MailServer::connections() const {
    std::error_code ec;
    // No connections file means no session has been recorded yet, and an error while checking
    // counts the same way.
    if (!std::filesystem::exists(folder_ / "connections", ec))
        return 0;
    const std::string text = readFile(folder_ / "connections");
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

} // namespace velmora::test
