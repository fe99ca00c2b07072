// The emulated optical drive's side in each process that uses it: loaded with
// LD_PRELOAD, it recognises the drive's node by its device number when it is
// opened, and from then on answers the drive's ioctls and MMC commands for
// that descriptor from the drive's state (velmora-drivesim changes it), as a
// Linux sr device with a drive behind it would. Reads go to the read-only
// loop device the node stands for, unless the drive has no disc ready or is
// gone. Everything else passes through untouched.
#include "drivestate.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <linux/aio_abi.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <linux/loop.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

using velmora::drivesim::DriveState;

namespace {

// A function's name as a template argument, so that each real function is
// looked up once.
template <std::size_t N> struct Name {
    constexpr Name(const char (&name)[N]) { std::copy_n(name, N, text); }
    char text[N];
};

// The next definition of a function this library stands in for (libc's).
template <typename F, Name name> F real() {
    static const F f = reinterpret_cast<F>(dlsym(RTLD_NEXT, name.text));
    return f;
}

// The descriptors of emulated drives, by descriptor: their nodes; and the
// media changes each node's last change query saw in this process.
std::mutex& tableMutex() {
    static std::mutex m;
    return m;
}
std::map<int, std::string>& table() {
    static std::map<int, std::string> t;
    return t;
}
std::map<std::string, std::int64_t>& seenChanges() {
    static std::map<std::string, std::int64_t> s;
    return s;
}

bool nodeOf(int fd, std::string& node) {
    std::lock_guard lock(tableMutex());
    const auto it = table().find(fd);
    if (it == table().end())
        return false;
    node = it->second;
    return true;
}

// The node an open of path reaches, when it is an emulated drive's.
bool emulatedNode(const char* path, std::string& node) {
    const char* folder = std::getenv("VELMORA_DRIVESIM_DIR");
    struct stat st {};
    if (!folder || !path || ::stat(path, &st) != 0 || !S_ISBLK(st.st_mode))
        return false;
    const std::string entry =
        velmora::drivesim::registryEntry(folder, ::major(st.st_rdev), ::minor(st.st_rdev));
    const int fd = real<int (*)(const char*, int, ...), "open">()(entry.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[4096];
    const ssize_t n = real<ssize_t (*)(int, void*, size_t), "read">()(fd, buffer, sizeof buffer);
    real<int (*)(int), "close">()(fd);
    if (n <= 0)
        return false;
    node.assign(buffer, std::size_t(n));
    while (!node.empty() && node.back() == '\n')
        node.pop_back();
    return true;
}

// What the drive answers now.
enum class Readiness { Gone, TrayOpen, Empty, Settling, Becoming, Attention, Ready };

Readiness readiness(const DriveState& s, bool forCommand = true) {
    if (s.unplugged)
        return Readiness::Gone;
    if (s.trayOpen)
        return Readiness::TrayOpen;
    if (s.image.empty())
        return Readiness::Empty;
    const std::int64_t since = velmora::drivesim::nowMs() - s.loadedAtMs;
    // The first command after a load hears of it, whatever else holds.
    if (s.attention && forCommand)
        return Readiness::Attention;
    if (since < s.settlingMs)
        return Readiness::Settling;
    if (since < s.becomingReadyMs)
        return Readiness::Becoming;
    return Readiness::Ready;
}

struct Profile {
    const char* name;
    std::uint16_t number;
    int discStatus; // CDROM_DISC_STATUS
};
constexpr Profile profiles[] = {
    {"cd-rom", 0x08, CDS_DATA_1},  {"cd-r", 0x09, CDS_DATA_1},    {"cd-rw", 0x0A, CDS_DATA_1},
    {"audio-cd", 0x08, CDS_AUDIO}, {"mixed-cd", 0x08, CDS_MIXED}, {"dvd-rom", 0x10, CDS_DATA_1},
    {"dvd-r", 0x11, CDS_DATA_1},   {"dvd-ram", 0x12, CDS_DATA_1}, {"dvd-rw", 0x14, CDS_DATA_1},
    {"dvd+rw", 0x1A, CDS_DATA_1},  {"dvd+r", 0x1B, CDS_DATA_1},   {"dvd+r-dl", 0x2B, CDS_DATA_1},
    {"bd-rom", 0x40, CDS_DATA_1},  {"bd-r", 0x41, CDS_DATA_1},    {"bd-re", 0x43, CDS_DATA_1},
};

const Profile& profileOf(const DriveState& s) {
    for (const Profile& p : profiles)
        if (s.profile == p.name)
            return p;
    return profiles[5];
}

std::int64_t discBlocks(int fd) {
    std::uint64_t bytes = 0;
    if (real<int (*)(int, unsigned long, ...), "ioctl">()(fd, BLKGETSIZE64, &bytes) != 0)
        return 0;
    return std::int64_t(bytes / 2048);
}

// Lets go of the disc: the tray opens, the loop device is let go (at once,
// or when its last user closes it).
void eject(const std::string& node, DriveState& s) {
    if (!s.loop.empty()) {
        const int loop = real<int (*)(const char*, int, ...), "open">()(s.loop.c_str(), O_RDONLY | O_CLOEXEC);
        if (loop >= 0) {
            real<int (*)(int, unsigned long, ...), "ioctl">()(loop, LOOP_CLR_FD, 0);
            real<int (*)(int), "close">()(loop);
        }
    }
    s.trayOpen = true;
    s.image.clear();
    s.attention = false;
    ++s.changes;
    velmora::drivesim::saveState(node, s);
}

// The sector range [first, first+count) meets the drive's medium error area.
bool mediumError(const DriveState& s, std::int64_t first, std::int64_t count) {
    return s.mediumErrorFirst >= 0 && first <= s.mediumErrorLast && first + count > s.mediumErrorFirst;
}

// The errno a read of the drive meets now, or 0 when it may read.
int readError(const std::string& node, std::int64_t offset, std::int64_t size) {
    DriveState s;
    if (!velmora::drivesim::loadState(node, s))
        return 0;
    switch (readiness(s, false)) {
    case Readiness::Gone:
        return ENODEV;
    case Readiness::TrayOpen:
    case Readiness::Empty:
        return ENOMEDIUM;
    case Readiness::Settling:
    case Readiness::Becoming:
        return EIO;
    case Readiness::Attention:
    case Readiness::Ready:
        break;
    }
    if (size > 0 && mediumError(s, offset / 2048, (offset % 2048 + size + 2047) / 2048)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.mediumErrorDelayMs));
        return EIO;
    }
    return 0;
}

void setSense(cdrom_generic_command* cgc, int key, int asc, int ascq) {
    if (!cgc->sense)
        return;
    auto* sense = reinterpret_cast<unsigned char*>(cgc->sense);
    std::memset(sense, 0, 18);
    sense[0] = 0x70;
    sense[2] = std::uint8_t(key);
    sense[7] = 10;
    sense[12] = std::uint8_t(asc);
    sense[13] = std::uint8_t(ascq);
}

int fail(cdrom_generic_command* cgc, int key, int asc, int ascq) {
    setSense(cgc, key, asc, ascq);
    cgc->stat = 2; // CHECK CONDITION
    errno = EIO;
    return -1;
}

void put16(unsigned char* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
void put32(unsigned char* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}

// Answers a command of the drive that needs a disc ready: false, with the
// sense of why not, when there is none.
bool discReady(const std::string& node, DriveState& s, cdrom_generic_command* cgc, int& rc) {
    switch (readiness(s)) {
    case Readiness::Gone:
        errno = ENODEV;
        rc = -1;
        return false;
    case Readiness::TrayOpen:
        rc = fail(cgc, 0x02, 0x3A, 0x02);
        return false;
    case Readiness::Empty:
        rc = fail(cgc, 0x02, 0x3A, 0x01);
        return false;
    case Readiness::Settling:
        rc = fail(cgc, 0x02, 0x3A, 0x01);
        return false;
    case Readiness::Becoming:
        rc = fail(cgc, 0x02, 0x04, 0x01);
        return false;
    case Readiness::Attention:
        // Told once, to whichever command comes first after the load.
        s.attention = false;
        velmora::drivesim::saveState(node, s);
        rc = fail(cgc, 0x06, 0x28, 0x00);
        return false;
    case Readiness::Ready:
        return true;
    }
    return true;
}

int packet(int fd, const std::string& node, cdrom_generic_command* cgc) {
    DriveState s;
    if (!velmora::drivesim::loadState(node, s)) {
        errno = EIO;
        return -1;
    }
    if (s.unplugged) {
        errno = ENODEV;
        return -1;
    }
    auto* out = cgc->buffer;
    const unsigned length = cgc->buflen;
    const auto answer = [&](const unsigned char* data, unsigned size) {
        if (out && length)
            std::memcpy(out, data, std::min(size, length));
        return 0;
    };
    int rc = 0;
    const unsigned char* cmd = cgc->cmd;
    switch (cmd[0]) {
    case 0x00: // TEST UNIT READY
        discReady(node, s, cgc, rc);
        return rc;
    case 0x03: { // REQUEST SENSE
        unsigned char sense[18] = {0x70, 0, 0, 0, 0, 0, 0, 10};
        return answer(sense, sizeof sense);
    }
    case 0x12: { // INQUIRY
        unsigned char inquiry[36] = {0x05, 0x80, 0x05, 0x32, 31};
        std::memcpy(inquiry + 8, "VELMORA DRIVESIM        1.0 ", 28);
        return answer(inquiry, sizeof inquiry);
    }
    case 0x46: { // GET CONFIGURATION
        // The profile list, every profile the drive knows (highest first, as
        // drives list them), the disc's flagged current. libcdio reads the
        // list short by one descriptor, as it does a real drive's.
        const bool present = readiness(s) == Readiness::Ready || readiness(s) == Readiness::Attention;
        const std::uint16_t current = present ? profileOf(s).number : 0;
        std::vector<std::uint16_t> numbers;
        for (auto it = std::rbegin(profiles); it != std::rend(profiles); ++it)
            if (std::find(numbers.begin(), numbers.end(), it->number) == numbers.end())
                numbers.push_back(it->number);
        std::sort(numbers.rbegin(), numbers.rend());
        std::vector<unsigned char> config(12 + 4 * numbers.size());
        put32(config.data(), std::uint32_t(config.size() - 4));
        put16(config.data() + 6, current);
        config[11] = std::uint8_t(4 * numbers.size()); // the profile list feature (0000)
        for (std::size_t k = 0; k < numbers.size(); ++k) {
            put16(config.data() + 12 + 4 * k, numbers[k]);
            config[14 + 4 * k] = numbers[k] == current ? 1 : 0;
        }
        return answer(config.data(), unsigned(config.size()));
    }
    case 0x25: { // READ CAPACITY
        if (!discReady(node, s, cgc, rc))
            return rc;
        unsigned char capacity[8] = {};
        put32(capacity, std::uint32_t(std::max<std::int64_t>(discBlocks(fd) - 1, 0)));
        put32(capacity + 4, 2048);
        return answer(capacity, sizeof capacity);
    }
    case 0x4A: { // GET EVENT STATUS NOTIFICATION: the media class
        std::int64_t& seen = seenChanges()[node];
        const bool changed = seen != s.changes;
        seen = s.changes;
        unsigned char event[8] = {0, 6, 4, 0x10};
        event[4] = changed ? (s.image.empty() ? 3 : 2) : 0; // media removal / new media
        event[5] = std::uint8_t((s.trayOpen ? 1 : 0) | (s.image.empty() ? 0 : 2));
        return answer(event, sizeof event);
    }
    case 0x1B: { // START STOP UNIT
        const bool loadEject = cmd[4] & 0x02, start = cmd[4] & 0x01;
        if (loadEject && !start) {
            if (s.locked)
                return fail(cgc, 0x05, 0x53, 0x02); // medium removal prevented
            eject(node, s);
        } else if (loadEject && start) {
            s.trayOpen = false;
            velmora::drivesim::saveState(node, s);
        }
        return 0;
    }
    case 0x1E: // PREVENT ALLOW MEDIUM REMOVAL
        s.locked = cmd[4] & 0x01;
        velmora::drivesim::saveState(node, s);
        return 0;
    case 0x28:   // READ(10)
    case 0xA8: { // READ(12)
        if (!discReady(node, s, cgc, rc))
            return rc;
        std::uint32_t lba = 0;
        for (int i = 2; i < 6; ++i)
            lba = lba << 8 | cmd[i];
        const std::uint32_t count = cmd[0] == 0x28
                                        ? std::uint32_t(cmd[7] << 8 | cmd[8])
                                        : std::uint32_t(cmd[6] << 24 | cmd[7] << 16 | cmd[8] << 8 | cmd[9]);
        if (mediumError(s, lba, count)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(s.mediumErrorDelayMs));
            return fail(cgc, 0x03, 0x11, 0x00);
        }
        const std::size_t bytes = std::min<std::size_t>(std::size_t(count) * 2048, length);
        if (real<ssize_t (*)(int, void*, size_t, off_t), "pread">()(fd, out, bytes, off_t(lba) * 2048) !=
            ssize_t(bytes))
            return fail(cgc, 0x05, 0x21, 0x00); // past the end
        return 0;
    }
    default:
        return fail(cgc, 0x05, 0x20, 0x00); // not a command this drive knows
    }
}

int driveIoctl(int fd, const std::string& node, unsigned long request, void* arg) {
    const auto pass = [&] { return real<int (*)(int, unsigned long, ...), "ioctl">()(fd, request, arg); };
    DriveState s;
    if (!velmora::drivesim::loadState(node, s))
        return pass();
    if (s.unplugged) {
        errno = ENODEV;
        return -1;
    }
    const Readiness ready = readiness(s);
    const bool present = ready == Readiness::Ready || ready == Readiness::Attention;
    switch (request) {
    case CDROM_SEND_PACKET:
        return packet(fd, node, static_cast<cdrom_generic_command*>(arg));
    case CDROM_DRIVE_STATUS:
        return ready == Readiness::TrayOpen ? CDS_TRAY_OPEN
               : ready == Readiness::Empty  ? CDS_NO_DISC
               : present                    ? CDS_DISC_OK
                                            : CDS_DRIVE_NOT_READY;
    case CDROMEJECT:
        if (s.locked) {
            errno = EBUSY;
            return -1;
        }
        eject(node, s);
        return 0;
    case CDROMCLOSETRAY:
        s.trayOpen = false;
        velmora::drivesim::saveState(node, s);
        return 0;
    case CDROM_LOCKDOOR:
        s.locked = reinterpret_cast<std::uintptr_t>(arg) != 0;
        velmora::drivesim::saveState(node, s);
        return 0;
    case CDROM_MEDIA_CHANGED: {
        std::int64_t& seen = seenChanges()[node];
        const bool changed = seen != s.changes;
        seen = s.changes;
        return changed ? 1 : 0;
    }
    case CDROM_GET_CAPABILITY:
        return CDC_CLOSE_TRAY | CDC_OPEN_TRAY | CDC_LOCK | CDC_SELECT_SPEED | CDC_MEDIA_CHANGED |
               CDC_MULTI_SESSION | CDC_DRIVE_STATUS | CDC_GENERIC_PACKET | CDC_CD_R | CDC_CD_RW | CDC_DVD |
               CDC_DVD_R | CDC_DVD_RAM | CDC_MRW | CDC_RAM;
    case CDROM_DISC_STATUS:
        if (!present) {
            errno = ENOMEDIUM;
            return -1;
        }
        return profileOf(s).discStatus;
    case CDROMREADTOCHDR: {
        if (!present) {
            errno = ENOMEDIUM;
            return -1;
        }
        auto* header = static_cast<cdrom_tochdr*>(arg);
        header->cdth_trk0 = 1;
        header->cdth_trk1 = 1;
        return 0;
    }
    case CDROMREADTOCENTRY: {
        if (!present) {
            errno = ENOMEDIUM;
            return -1;
        }
        auto* entry = static_cast<cdrom_tocentry*>(arg);
        if (entry->cdte_track != 1 && entry->cdte_track != CDROM_LEADOUT) {
            errno = EINVAL;
            return -1;
        }
        const std::int64_t lba = entry->cdte_track == 1 ? 0 : discBlocks(fd);
        entry->cdte_adr = 1;
        entry->cdte_ctrl = profileOf(s).discStatus == CDS_AUDIO ? 0 : CDROM_DATA_TRACK;
        entry->cdte_datamode = 1;
        if (entry->cdte_format == CDROM_MSF) {
            const std::int64_t frames = lba + 150;
            entry->cdte_addr.msf.minute = std::uint8_t(frames / (60 * 75));
            entry->cdte_addr.msf.second = std::uint8_t(frames / 75 % 60);
            entry->cdte_addr.msf.frame = std::uint8_t(frames % 75);
        } else {
            entry->cdte_addr.lba = int(lba);
        }
        return 0;
    }
    case CDROMMULTISESSION: {
        if (!present) {
            errno = ENOMEDIUM;
            return -1;
        }
        auto* session = static_cast<cdrom_multisession*>(arg);
        session->xa_flag = 0;
        if (session->addr_format == CDROM_MSF)
            session->addr.msf = {0, 2, 0};
        else
            session->addr.lba = 0;
        return 0;
    }
    case BLKRRPART:
        return 0;
    case BLKGETSIZE64:
    case BLKGETSIZE:
        if (!present) {
            errno = ENOMEDIUM;
            return -1;
        }
        return pass();
    default:
        // What an sr device does not know (DVD_READ_STRUCT, the SCSI address
        // ioctls) it refuses, as a drive without them does.
        if ((request & 0xff00) == 0x5300 || request == 0x5382 || request == 0x5386 ||
            request == DVD_READ_STRUCT) {
            errno = EINVAL;
            return -1;
        }
        return pass();
    }
}

int openedDrive(const char* path, int fd) {
    std::string node;
    if (fd < 0 || !emulatedNode(path, node))
        return fd;
    std::lock_guard lock(tableMutex());
    table()[fd] = node;
    return fd;
}

// An open of an emulated drive that the drive refuses: the errno, else 0.
int refusedOpen(const char* path) {
    std::string node;
    DriveState s;
    if (!emulatedNode(path, node) || !velmora::drivesim::loadState(node, s))
        return 0;
    return s.unplugged ? ENODEV : s.denied ? EACCES : 0;
}

template <typename Open, typename... Args>
int openWith(Open open, const char* path, int flags, Args... args) {
    if (const int error = refusedOpen(path)) {
        errno = error;
        return -1;
    }
    (void)flags;
    return openedDrive(path, open(args...));
}

ssize_t readWith(int fd, std::int64_t offset, std::int64_t size, const std::function<ssize_t()>& read) {
    std::string node;
    if (nodeOf(fd, node)) {
        if (const int error = readError(node, offset, size)) {
            errno = error;
            return -1;
        }
    }
    return read();
}

} // namespace

extern "C" {

int open(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return openWith(real<int (*)(const char*, int, ...), "open">(), path, flags, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return openWith(real<int (*)(const char*, int, ...), "open64">(), path, flags, path, flags, mode);
}

int __open_2(const char* path, int flags) {
    return openWith(real<int (*)(const char*, int), "__open_2">(), path, flags, path, flags);
}

int __open64_2(const char* path, int flags) {
    return openWith(real<int (*)(const char*, int), "__open64_2">(), path, flags, path, flags);
}

int openat(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return openWith(real<int (*)(int, const char*, int, ...), "openat">(), path, flags, dir, path, flags,
                    mode);
}

int openat64(int dir, const char* path, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = va_arg(ap, mode_t);
    va_end(ap);
    return openWith(real<int (*)(int, const char*, int, ...), "openat64">(), path, flags, dir, path, flags,
                    mode);
}

int close(int fd) {
    {
        std::lock_guard lock(tableMutex());
        table().erase(fd);
    }
    return real<int (*)(int), "close">()(fd);
}

int ioctl(int fd, unsigned long request, ...) {
    va_list ap;
    va_start(ap, request);
    void* arg = va_arg(ap, void*);
    va_end(ap);
    std::string node;
    if (nodeOf(fd, node))
        return driveIoctl(fd, node, request, arg);
    return real<int (*)(int, unsigned long, ...), "ioctl">()(fd, request, arg);
}

ssize_t read(int fd, void* buffer, size_t size) {
    std::string node;
    const off_t at = nodeOf(fd, node) ? lseek(fd, 0, SEEK_CUR) : 0;
    return readWith(fd, at, std::int64_t(size),
                    [&] { return real<ssize_t (*)(int, void*, size_t), "read">()(fd, buffer, size); });
}

ssize_t pread(int fd, void* buffer, size_t size, off_t offset) {
    return readWith(fd, offset, std::int64_t(size), [&] {
        return real<ssize_t (*)(int, void*, size_t, off_t), "pread">()(fd, buffer, size, offset);
    });
}

ssize_t pread64(int fd, void* buffer, size_t size, off_t offset) {
    return readWith(fd, offset, std::int64_t(size), [&] {
        return real<ssize_t (*)(int, void*, size_t, off_t), "pread64">()(fd, buffer, size, offset);
    });
}

// Reads queued with the kernel (io_submit) meet the drive as preads do: one
// the drive would refuse is refused at submission.
long syscall(long number, ...) {
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long& v : a)
        v = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_io_submit) {
        auto** requests = reinterpret_cast<iocb**>(a[2]);
        for (long i = 0; i < a[1]; ++i) {
            std::string node;
            if (requests && requests[i] && nodeOf(int(requests[i]->aio_fildes), node)) {
                if (const int error =
                        readError(node, requests[i]->aio_offset, std::int64_t(requests[i]->aio_nbytes))) {
                    errno = error;
                    return -1;
                }
            }
        }
    }
    return real<long (*)(long, ...), "syscall">()(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

} // extern "C"
