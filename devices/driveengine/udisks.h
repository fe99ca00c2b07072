// Giving a disc back that the desktop's automounter (UDisks2) mounted: while a
// disc is mounted, the kernel keeps the drive's door locked and an eject fails.
// UDisks2 is asked over the system bus to unmount the disc's file system first.
#pragma once

#include <functional>
#include <string>

namespace velmora::fox {

struct Release {
    bool released = true; // false: the disc is still held, reason says why
    std::string reason;
};

// The UDisks2 object of a block device: /dev/sr0 -> /org/freedesktop/UDisks2/block_devices/sr0.
std::string udisksBlockObject(const std::string& device);

// Asks UDisks2 to unmount the file system of device. No system bus, no UDisks2
// or nothing mounted leave nothing to do (released); a refusal (files open on
// the disc, no permission) is not released, with UDisks2's reason.
Release releaseSystemMount(const std::string& device);

// Opens the tray of a real drive: the system's mount of its disc is given back
// first (only when mounted() says there is one), then eject() runs. Returns
// eject()'s FoxError code, or FOX_ERR_IO with *reason when the disc could not be
// let go or the tray did not open.
int ejectReleased(const std::string& device, const std::function<bool()>& mounted,
                  const std::function<bool()>& eject, std::string* reason);

} // namespace velmora::fox
