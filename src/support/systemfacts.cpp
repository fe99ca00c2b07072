/*
 * Gathers the report's system facts from Linux text files, each read with a one-megabyte cap,
 * falling back step by step. The system name comes from /etc/os-release, then /usr/lib/os-release,
 * then uname. The processor name comes from cpuinfo, then Qt's architecture name. Memory comes
 * from meminfo, then sysinfo(). The parsers work on text passed in, so they can also be run on
 * fixed strings.
 */
#include "support/systemfacts.h"

#include "platform/textfile.h"

#include <QList>
#include <QSysInfo>
#include <sys/sysinfo.h>
#include <sys/utsname.h>

namespace velmora::support {

namespace {

QByteArray readSmallFile(const char* path) {
    QByteArray bytes;
    QString error;
    // The error text is discarded; callers go only by the bytes returned, and empty text leads to
    // the next fallback.
    platform::readFileBytes(QString::fromLatin1(path), &bytes, &error, 1024 * 1024);
    return bytes;
}

// The value of a "key = value" or "key: value" line, for the first line with that key.
std::optional<QByteArray> valueOf(const QByteArray& text, const QByteArray& key, char separator) {
    for (const QByteArray& line : text.split('\n')) {
        const qsizetype at = line.indexOf(separator);
        // at > 0 skips lines that start with the separator. Only the part before the first
        // separator is compared after trimming, so "model name\t: X" matches "model name".
        if (at > 0 && line.left(at).trimmed() == key)
            return line.mid(at + 1).trimmed();
    }
    return std::nullopt;
}

int loadPercent(std::uint64_t total, std::uint64_t available) {
    // Zero total would divide by zero, and available above total would wrap the unsigned
    // difference, so both report 0.
    if (total == 0 || available >= total)
        return 0;
    // Adding half of total rounds to the nearest percent. With total 1000 and available 333: (667
    // × 100 + 500) / 1000 = 67.
    return static_cast<int>(((total - available) * 100 + total / 2) / total);
}

} // namespace

QString prettyNameFromOsRelease(const QByteArray& osRelease) {
    std::optional<QByteArray> value = valueOf(osRelease, "PRETTY_NAME", '=');
    if (!value)
        return {};
    QByteArray name = *value;
    // Shell-style quoting: "..." or '...', with backslash escapes inside double quotes.
    if (name.size() >= 2 && (name.front() == '"' || name.front() == '\'') && name.back() == name.front()) {
        const char quote = name.front();
        name = name.mid(1, name.size() - 2);
        if (quote == '"') {
            QByteArray plain;
            for (qsizetype i = 0; i < name.size(); ++i) {
                // Each backslash is dropped and the character after it is kept as is, so Foo \"X\"
                // becomes Foo "X". A backslash in the last position is kept.
                if (name.at(i) == '\\' && i + 1 < name.size())
                    ++i;
                plain.append(name.at(i));
            }
            name = plain;
        }
    }
    return QString::fromUtf8(name).trimmed();
}

QString modelNameFromCpuinfo(const QByteArray& cpuinfo) {
    std::optional<QByteArray> value = valueOf(cpuinfo, "model name", ':');
    // simplified also folds inner runs of tabs and spaces into one space.
    return value ? QString::fromUtf8(*value).simplified() : QString();
}

bool memoryFromMeminfo(const QByteArray& meminfo, SystemFacts& facts) {
    auto kib = [&](const char* key) -> std::optional<std::uint64_t> {
        std::optional<QByteArray> value = valueOf(meminfo, key, ':');
        if (!value)
            return std::nullopt;
        bool ok = false;
        // Values read like "16314784 kB"; the number before the first space is taken, and any
        // other text makes the key count as missing.
        const std::uint64_t n = value->split(' ').front().toULongLong(&ok);
        return ok ? std::optional(n) : std::nullopt;
    };
    const std::optional<std::uint64_t> total = kib("MemTotal");
    if (!total)
        return false;
    std::optional<std::uint64_t> available = kib("MemAvailable");
    // Without MemAvailable or MemFree, available is taken as total, which gives a load of 0.
    if (!available)
        available = kib("MemFree");
    facts.totalMemoryKiB = *total;
    facts.memoryLoadPercent = loadPercent(*total, available.value_or(*total));
    return true;
}

SystemFacts readSystemFacts() {
    SystemFacts facts;
    facts.osName = prettyNameFromOsRelease(readSmallFile("/etc/os-release"));
    if (facts.osName.isEmpty())
        facts.osName = prettyNameFromOsRelease(readSmallFile("/usr/lib/os-release"));
    if (facts.osName.isEmpty()) {
        utsname names{};
        if (uname(&names) == 0)
            facts.osName =
                QString::fromLocal8Bit(names.sysname) + u' ' + QString::fromLocal8Bit(names.release);
    }
    facts.cpuName = modelNameFromCpuinfo(readSmallFile("/proc/cpuinfo"));
    if (facts.cpuName.isEmpty())
        facts.cpuName = QSysInfo::currentCpuArchitecture();
    if (!memoryFromMeminfo(readSmallFile("/proc/meminfo"), facts)) {
        struct sysinfo info {};
        if (sysinfo(&info) == 0) {
            // A mem_unit of 0 is treated as 1, so the figures are still counted in bytes.
            const std::uint64_t unit = info.mem_unit ? info.mem_unit : 1;
            facts.totalMemoryKiB = info.totalram * unit / 1024;
            // Free plus buffer RAM counts as available here. The figures stay in sysinfo's units,
            // which leaves the percentage unchanged.
            facts.memoryLoadPercent = loadPercent(info.totalram, info.freeram + info.bufferram);
        }
    }
    return facts;
}

} // namespace velmora::support
