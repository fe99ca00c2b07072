// The fuzzer's bytes as a file the program reads by name (a memory file that
// lives as long as the process, rewritten for each input).
#pragma once

#include <QString>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>

inline QString inputFile(const std::uint8_t* data, std::size_t size) {
    static const int fd = memfd_create("input", MFD_CLOEXEC);
    if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size))
        return {};
    return QStringLiteral("/proc/self/fd/%1").arg(fd);
}
