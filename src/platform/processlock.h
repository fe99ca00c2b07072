// A lock that one process holds at a time: flock on a file of its own, given up
// when the holder ends however it ends. The holder writes its process id and
// program name into the file, so that a process refused can name it.
#pragma once

#include "platform/filehandle.h"

#include <QString>

namespace velmora::platform {

class ProcessLock {
public:
    // Takes the lock of the file at path (its folder is made when missing)
    // without waiting. False when another process holds it (holder then names
    // it: "process 1234 (velmora-restore)") or the file cannot be used (holder
    // says why). On a file system without locks it goes on without one.
    bool tryLock(const QString& path, QString* holder);
    bool locked() const { return static_cast<bool>(file_); }

private:
    FileHandle file_;
};

} // namespace velmora::platform
