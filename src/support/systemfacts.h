// Facts about this computer for the trouble report: the operating system's
// name and version, the processor's model name and the memory figures.
#pragma once

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace velmora::support {

struct SystemFacts {
    QString osName;
    QString cpuName;
    std::uint64_t totalMemoryKiB = 0;
    int memoryLoadPercent = 0; // share of the memory in use, 0 to 100
};

// The facts of this computer: /etc/os-release (PRETTY_NAME) or uname, the
// "model name" of /proc/cpuinfo, MemTotal and MemAvailable of /proc/meminfo.
SystemFacts readSystemFacts();

// The readers of those files, on their text.
QString prettyNameFromOsRelease(const QByteArray& osRelease);
QString modelNameFromCpuinfo(const QByteArray& cpuinfo);
// Total and load from a meminfo text; false when it lacks MemTotal.
bool memoryFromMeminfo(const QByteArray& meminfo, SystemFacts& facts);

} // namespace velmora::support
