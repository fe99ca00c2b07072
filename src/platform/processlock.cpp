#include "platform/processlock.h"

#include <QDir>
#include <QFileInfo>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace velmora::platform {

bool ProcessLock::tryLock(const QString& path, QString* holder) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray name = QFile::encodeName(path);
    FileHandle file(::open(name.constData(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file) {
        if (holder)
            *holder = QStringLiteral("%1: %2").arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        // A file system without locks (a data folder on some network shares)
        // cannot tell of another holder: the run goes on unguarded rather than
        // not at all.
        if (errno != EWOULDBLOCK) {
            file_.reset(file.release());
            return true;
        }
        if (holder) {
            char text[256] = {};
            const ssize_t n = ::pread(file.get(), text, sizeof text - 1, 0);
            QString who = QString::fromLocal8Bit(text, n > 0 ? n : 0).trimmed();
            *holder = who.isEmpty() ? QStringLiteral("another process") : who;
        }
        return false;
    }
    const std::string who =
        "process " + std::to_string(::getpid()) + " (" + program_invocation_short_name + ")\n";
    if (::ftruncate(file.get(), 0) == 0)
        (void)::pwrite(file.get(), who.data(), who.size(), 0);
    file_.reset(file.release());
    return true;
}

} // namespace velmora::platform
