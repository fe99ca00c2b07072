#include "driveengine/realdrive.h"

#include "driveengine/realdrive_map.h"
#include "driveengine/udisks.h"
#include "driveengine_api.h"

#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>
#include <cdio/mmc_hl_cmds.h>
#include <cdio/mmc_ll_cmds.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/cdrom.h>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

namespace velmora::fox {

namespace {

// libcdio writes its warnings to stderr unless a handler takes them.
void quietLog(cdio_log_level_t, const char*) {}

void silenceCdio() {
    static std::once_flag once;
    std::call_once(once, [] { cdio_log_set_handler(quietLog); });
}

struct CdioClose {
    void operator()(CdIo_t* p) const { cdio_destroy(p); }
};
using CdioPtr = std::unique_ptr<CdIo_t, CdioClose>;

CdioPtr openDrive(const std::string& device) {
    silenceCdio();
    return CdioPtr(cdio_open(device.c_str(), DRIVER_LINUX));
}

std::string canonical(const std::string& path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::canonical(path, ec);
    return ec ? path : p.string();
}

} // namespace

std::vector<RealDrive> findRealDrives(bool readInfo) {
    silenceCdio();
    std::vector<RealDrive> drives;
    // With no drive the list may be NULL or empty; both mean none.
    char** list = cdio_get_devices(DRIVER_LINUX);
    for (char** d = list; d && *d; ++d) {
        RealDrive drive{*d, *d};
        if (readInfo) {
            if (CdioPtr p = openDrive(*d)) {
                cdio_hwinfo_t info{};
                if (cdio_get_hwinfo(p.get(), &info)) {
                    std::string text = std::string(info.psz_vendor) + " " + info.psz_model;
                    if (text.find_first_not_of(' ') != std::string::npos)
                        drive.description = text;
                }
            }
        }
        drives.push_back(drive);
    }
    if (list)
        cdio_free_device_list(list);
    return drives;
}

std::string whyNoDrive(const std::string& device, int error) {
    switch (error) {
    case EACCES:
    case EPERM:
        return "no permission to read " + device + ": add the user to the group cdrom";
    case ENODEV:
    case ENXIO:
    case ENOENT:
        return "the drive " + device + " is gone (unplugged or switched off)";
    default:
        return device + ": " + std::strerror(error);
    }
}

int32_t realReady(const std::string& device, int32_t& ready, std::string* reason,
                  const std::function<bool()>& giveWay) {
    ready = 0;
    errno = 0;
    CdioPtr p = openDrive(device);
    if (!p) {
        const int error = errno;
        if (reason && error != 0)
            *reason = whyNoDrive(device, error);
        return FOX_OK;
    }
    // After a load a drive answers UNIT ATTENTION first (the medium may have
    // changed, or the drive was reset): ask again. Then it answers "becoming
    // ready" (02/04/xx) while it spins up, seconds: wait for it in steps, at
    // most a minute; right after the tray closed, "no medium" (02/3A/xx) for
    // a moment too. An empty drive or one that is ready answers at once.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::optional<std::chrono::steady_clock::time_point> loaded;
    for (;;) {
        if (mmc_test_unit_ready(p.get(), 0) == DRIVER_OP_SUCCESS) {
            ready = 1;
            return FOX_OK;
        }
        cdio_mmc_request_sense_t* sense = nullptr;
        const int length = mmc_last_cmd_sense(p.get(), &sense);
        const int key = length >= 14 && sense ? sense->sense_key : -1;
        const int asc = length >= 14 && sense ? sense->asc : -1;
        std::free(sense);
        const auto now = std::chrono::steady_clock::now();
        if (now >= until)
            return FOX_OK;
        if (key == 0x06 && (asc == 0x28 || asc == 0x29)) {
            loaded = now;
            continue;
        }
        const bool spinning = key == 0x02 && asc == 0x04;
        const bool settling = key == 0x02 && asc == 0x3A && loaded && now - *loaded < std::chrono::seconds(3);
        if (!spinning && !settling)
            return FOX_OK;
        // Waits in short steps, so that a request to let go of the disc is
        // answered within a tenth of a second.
        const auto next = now + std::chrono::milliseconds(spinning ? 500 : 200);
        while (std::chrono::steady_clock::now() < next) {
            if (giveWay && giveWay())
                return FOX_OK;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
}

namespace {

// 64-bit FNV-1a over bytes, folded into h.
void digest(std::uint64_t& h, const unsigned char* data, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        h ^= data[i];
        h *= 0x100000001b3ULL;
    }
}

std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
           std::uint32_t(p[3]) << 24;
}

} // namespace

std::string realDiscKey(const std::string& device) {
    // Discs of one capacity are common (every disc but the last of a set
    // that spans several): a disc is told by its volume descriptors (the ISO
    // 9660 descriptors from sector 16, the UDF anchor at 256 and the
    // descriptors it points to), its capacity, and each media change the
    // drive reports.
    static std::mutex changesMutex;
    static std::map<std::string, std::uint64_t> changes;
    CdioPtr p = openDrive(device);
    const lsn_t last = p ? cdio_get_disc_last_lsn(p.get()) : CDIO_INVALID_LSN;
    p.reset();
    std::uint64_t h = 0xcbf29ce484222325ULL;
    std::uint64_t changed = 0;
    // Read from the disc itself, past the page cache: what the cache holds
    // may be the disc before.
    const int fd = ::open(device.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_DIRECT);
    if (fd >= 0) {
        struct alignas(4096) Block {
            unsigned char bytes[2048];
        };
        const auto buffer = std::make_unique<Block>();
        unsigned char* const block = buffer->bytes;
        const auto sector = [fd](std::uint64_t lba, unsigned char* out) {
            return ::pread(fd, out, 2048, off_t(lba * 2048)) == 2048;
        };
        std::uint32_t root = 0;
        for (std::uint64_t lba = 16; lba < 48 && sector(lba, block); ++lba) {
            digest(h, block, 2048);
            if (block[0] == 1 && std::memcmp(block + 1, "CD001", 5) == 0)
                root = le32(block + 156 + 2); // the root folder's extent
            if (block[0] == 255)
                break;
        }
        // The root folder's first block: discs of one set often differ in
        // little but their files' names.
        if (root != 0 && sector(root, block))
            digest(h, block, 2048);
        // A UDF anchor (tag 2) names its main descriptor sequence: length, location.
        if (sector(256, block)) {
            digest(h, block, 2048);
            if ((block[0] | block[1] << 8) == 2) {
                const std::uint32_t count = std::min<std::uint32_t>(le32(block + 16) / 2048, 16);
                const std::uint32_t at = le32(block + 20);
                for (std::uint32_t k = 0; k < count; ++k)
                    if (sector(at + k, block))
                        digest(h, block, 2048);
            }
        }
        const bool mediaChanged = ::ioctl(fd, CDROM_MEDIA_CHANGED, CDSL_CURRENT) == 1;
        ::close(fd);
        std::lock_guard lock(changesMutex);
        changed = changes[device] += mediaChanged ? 1 : 0;
    }
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", (unsigned long long)h);
    return device + ":" + std::to_string(last) + ":" + text + ":" + std::to_string(changed);
}

int32_t realMedium(const std::string& device, int32_t& type, int64_t& size) {
    CdioPtr p = openDrive(device);
    if (!p || mmc_test_unit_ready(p.get(), 0) != DRIVER_OP_SUCCESS)
        return FOX_ERR_NOT_READY;
    cdio_mmc_feature_profile_t profile = CDIO_MMC_FEATURE_PROF_NON_CONFORM;
    if (mmc_get_disctype(p.get(), 0, &profile) != DRIVER_OP_SUCCESS)
        profile = CDIO_MMC_FEATURE_PROF_NON_CONFORM;
    lsn_t lastSession = 0;
    const bool multisession =
        cdio_get_last_session(p.get(), &lastSession) == DRIVER_OP_SUCCESS && lastSession > 0;
    const int medium = mediumType(profile, cdio_get_discmode(p.get()), multisession);
    const lsn_t last = cdio_get_disc_last_lsn(p.get());
    if (medium < 0 || last == CDIO_INVALID_LSN)
        return FOX_ERR_MEDIUM_QUERY;
    type = medium;
    size = int64_t(last) * CDIO_CD_FRAMESIZE;
    return FOX_OK;
}

int32_t realEject(const std::string& device, std::string* reason) {
    silenceCdio();
    // A disc the desktop mounted locks the door: it is given back first.
    return ejectReleased(
        device,
        [&device] {
            std::string root;
            return realRoot(device, root) == FOX_OK;
        },
        [&device] { return cdio_eject_media_drive(device.c_str()) == DRIVER_OP_SUCCESS; }, reason);
}

int32_t realClose(const std::string& device) {
    silenceCdio();
    driver_id_t driver = DRIVER_LINUX;
    return cdio_close_tray(device.c_str(), &driver) == DRIVER_OP_SUCCESS ? FOX_OK : FOX_ERR_IO;
}

int32_t realRoot(const std::string& device, std::string& root) {
    std::ifstream in("/proc/mounts");
    std::ostringstream text;
    text << in.rdbuf();
    const std::string wanted = canonical(device);
    for (const MountEntry& m : parseMounts(text.str())) {
        if (m.device.starts_with("/") && canonical(m.device) == wanted) {
            root = m.mountPoint;
            return FOX_OK;
        }
    }
    return FOX_ERR_NOT_READY;
}

int32_t realLabel(const std::string& device, std::string& label) {
    const std::string wanted = canonical(device);
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/dev/disk/by-label", ec)) {
        if (canonical(entry.path().string()) == wanted) {
            label = decodeUdevLabel(entry.path().filename().string());
            return FOX_OK;
        }
    }
    // Not known to udev: read the volume identifier of the ISO 9660 descriptor.
    CdioPtr p = openDrive(device);
    if (!p)
        return FOX_ERR_NOT_READY;
    unsigned char sector[CDIO_CD_FRAMESIZE];
    if (cdio_read_data_sectors(p.get(), sector, 16, CDIO_CD_FRAMESIZE, 1) != DRIVER_OP_SUCCESS)
        return FOX_ERR_IO;
    label = isoVolumeId(sector, sizeof sector);
    return FOX_OK;
}

} // namespace velmora::fox
