// The drive engine: device 1 is the image device, then the virtual drives of
// the device bay in letter order, then the machine's optical drives.
#include "bay/bay.h"
#include "driveengine/discmount.h"
#include "driveengine/drivelocks.h"
#include "driveengine/realdrive.h"
#include "driveengine/realdrive_map.h"
#include "driveengine/udisks.h"

#pragma GCC visibility push(default)
#include "driveengine_api.h"
#pragma GCC visibility pop

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace bay = velmora::bay;
namespace fox = velmora::fox;

struct Device {
    enum class Kind { Image, Virtual, Real } kind;
    char letter = 0;
    std::string name;
    std::string path; // device node of a real drive
};

// The engine's state, under mutex, which is held only to look at or change
// it: a drive's work (a readiness wait of a minute, a reader's start) holds
// that drive's own lock instead, so that no call waits on another drive.
std::mutex mutex;
bool initialized = false;
FoxSettings settings{};
std::vector<Device> devices;
// Why the device bay could not be used, for the text of FOX_ERR_BAY: the bay
// file and the line at fault, or who holds its lock.
std::string bayProblem;
// Why a device was last found not ready, for the text of FOX_ERR_NOT_READY.
std::string notReadyReason;
// Why the last tray of a real drive did not open, for the text of FOX_ERR_IO.
std::string ejectReason;
fox::DriveLocks driveLocks; // by letter; 0 for the image device

void setBayProblem(const std::string& problem) {
    std::lock_guard guard(mutex);
    bayProblem = problem;
}

void setNotReady(const std::string& reason) {
    std::lock_guard guard(mutex);
    notReadyReason = reason;
}

std::filesystem::path currentBayFile() {
    return bay::currentBayFile();
}

// Loads the bay; a damaged or unreadable one leaves its reason in bayProblem.
// Called without mutex held.
bay::LoadResult loadBay(const std::filesystem::path& file, bay::Bay& b) {
    std::string problem;
    const bay::LoadResult loaded = bay::load(file, b, &problem);
    if (loaded == bay::LoadResult::Damaged)
        setBayProblem(problem);
    return loaded;
}

// Lists the devices again. A damaged bay lists none and gives FOX_ERR_BAY: it is
// a fault to show, not a machine without drives.
// Under mutex.
int32_t enumerate() {
    devices.clear();
    bay::Bay b;
    std::string problem;
    const bay::LoadResult loaded = bay::load(currentBayFile(), b, &problem);
    if (loaded == bay::LoadResult::Damaged) {
        bayProblem = problem;
        return FOX_ERR_BAY;
    }
    const bool haveBay = loaded == bay::LoadResult::Ok;
    if (settings.enableImageDevice)
        devices.push_back({Device::Kind::Image, 0, "Image Writer", {}});
    std::vector<char> used;
    if (haveBay) {
        for (const bay::Drive& d : b.drives) {
            if (devices.size() >= FOX_MAX_DEVICES)
                break;
            // A drive of the bay at a device node is a real drive under its letter.
            devices.push_back(
                {d.device.empty() ? Device::Kind::Virtual : Device::Kind::Real, d.letter,
                 fox::deviceName(d.letter, d.name.empty() ? "Virtual drive" : d.name, FOX_MAX_NAME),
                 d.device});
            used.push_back(d.letter);
        }
    }
    if (haveBay && !b.realDrives)
        return FOX_OK;
    char next = 'D';
    for (const fox::RealDrive& r : fox::findRealDrives(settings.autoGetDeviceInfo != 0)) {
        while (next <= 'Z' && std::find(used.begin(), used.end(), next) != used.end())
            ++next;
        if (next > 'Z' || devices.size() >= FOX_MAX_DEVICES)
            break;
        devices.push_back(
            {Device::Kind::Real, next, fox::deviceName(next, r.description, FOX_MAX_NAME), r.device});
        ++next;
    }
    return FOX_OK;
}

// Looks up device index (a copy: the list may be made anew meanwhile);
// FOX_OK or the reason it cannot be used.
int32_t find(int32_t index, Device& device) {
    std::lock_guard guard(mutex);
    if (!initialized)
        return FOX_ERR_NOT_INITIALIZED;
    if (index < 1 || index > int32_t(devices.size()))
        return FOX_ERR_BAD_DEVICE;
    device = devices[size_t(index - 1)];
    return FOX_OK;
}

// State of a virtual drive's disc: FOX_OK when it can be read.
struct VirtualDisc {
    int32_t code = FOX_ERR_NOT_READY;
    bay::Disc disc;
    std::filesystem::path folder;
    std::filesystem::path image; // a disc that is an image file, read by our reader
};

VirtualDisc virtualDisc(char letter) {
    VirtualDisc v;
    bay::Bay b;
    const std::filesystem::path file = currentBayFile();
    const bay::LoadResult loaded = loadBay(file, b);
    if (loaded != bay::LoadResult::Ok) {
        v.code = loaded == bay::LoadResult::Damaged ? FOX_ERR_BAY : FOX_ERR_NOT_READY;
        return v;
    }
    const bay::Drive* drive = b.drive(letter);
    if (!drive || drive->trayOpen)
        return v;
    const bay::Disc* disc = b.disc(drive->disc);
    if (!disc) {
        v.code = FOX_ERR_NO_MEDIUM;
        return v;
    }
    v.disc = *disc;
    v.folder = bay::discFolder(file, *disc);
    v.image = bay::discImage(file, *disc);
    std::error_code ec;
    if (!v.image.empty()) {
        // An image file, or a block device standing for a drive (a loop device over an image).
        if (std::filesystem::is_regular_file(v.image, ec) || std::filesystem::is_block_file(v.image, ec))
            v.code = FOX_OK;
        else
            setNotReady("the disc image " + v.image.string() + " is missing");
    } else if (!v.folder.empty() && std::filesystem::is_directory(v.folder, ec)) {
        v.code = FOX_OK;
    }
    return v;
}

// Serves an image disc through our reader; the disc is told apart from another
// by the image file's identity and modification.
fox::Served serveImage(char letter, const VirtualDisc& v) {
    struct stat st {};
    std::string key = v.image.string();
    if (::stat(v.image.c_str(), &st) == 0) {
        for (const long long part : {(long long)st.st_dev, (long long)st.st_ino, (long long)st.st_size,
                                     (long long)st.st_mtim.tv_sec, (long long)st.st_mtim.tv_nsec}) {
            key += ':';
            key += std::to_string(part);
        }
    }
    fox::Served served = fox::serveDisc(letter, v.image.string(), key);
    if (served.code != FOX_OK)
        setNotReady(v.image.string() + ": " + served.reason);
    return served;
}

// Serves the disc of a real drive through our reader, or finds where the system
// mounted it when our reader does not know its file system.
fox::Served serveReal(const Device& d) {
    fox::Served served = fox::serveDisc(d.letter, d.path, fox::realDiscKey(d.path));
    if (served.code == FOX_OK)
        return served;
    std::string root;
    if (fox::realRoot(d.path, root) == FOX_OK)
        return {FOX_OK, root, {}, {}};
    setNotReady(d.path + ": " + served.reason);
    return served;
}

int32_t setTray(char letter, bool open) {
    const std::filesystem::path file = currentBayFile();
    bay::Lock lock(file);
    if (!lock.held()) {
        setBayProblem(lock.error());
        return FOX_ERR_BAY;
    }
    bay::Bay b;
    const bay::LoadResult loaded = loadBay(file, b);
    if (loaded != bay::LoadResult::Ok)
        return loaded == bay::LoadResult::Damaged ? FOX_ERR_BAY : FOX_ERR_BAD_DEVICE;
    bay::Drive* drive = b.drive(letter);
    if (!drive)
        return FOX_ERR_BAD_DEVICE;
    if (drive->trayOpen == open)
        return FOX_OK;
    drive->trayOpen = open;
    return bay::save(file, b) ? FOX_OK : FOX_ERR_IO;
}

int32_t copyText(const std::string& text, char* buffer, int32_t size) {
    if (!buffer || size <= 0)
        return FOX_ERR_BUFFER;
    if (text.size() >= size_t(size)) {
        buffer[0] = '\0';
        return FOX_ERR_BUFFER;
    }
    std::memcpy(buffer, text.c_str(), text.size() + 1);
    return FOX_OK;
}

// Opens (open) or closes the tray of a device. The image device has none.
int32_t moveTray(int32_t index, bool open) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    if (open)
        driveLocks.letGoRequests(d.letter).fetch_add(1);
    std::lock_guard drive(driveLocks.of(d.letter));
    switch (d.kind) {
    case Device::Kind::Image:
        return FOX_OK;
    case Device::Kind::Virtual:
        if (open)
            fox::stopServing(d.letter);
        return setTray(d.letter, open);
    case Device::Kind::Real: {
        if (open)
            fox::stopServing(d.letter);
        if (!open)
            return fox::realClose(d.path);
        std::string reason;
        const int32_t rc = fox::realEject(d.path, &reason);
        std::lock_guard guard(mutex);
        ejectReason = reason;
        return rc;
    }
    }
    return FOX_ERR_BAD_DEVICE;
}

} // namespace

extern "C" {

int32_t FoxInitialize(const FoxSettings* s) {
    std::lock_guard guard(mutex);
    settings = s ? *s : FoxSettings{};
    initialized = true;
    fox::removeStaleMounts();
    fox::setSalvage(settings.blankBadSectors != 0);
    // A damaged bay is reported by FoxGetDevices, which the program calls next.
    enumerate();
    return FOX_OK;
}

void FoxShutdown(void) {
    {
        std::lock_guard guard(mutex);
        initialized = false;
        devices.clear();
    }
    fox::stopServingAll();
    fox::setSalvage(false);
}

int32_t FoxGetDevices(int32_t* count) {
    std::lock_guard guard(mutex);
    if (!initialized)
        return FOX_ERR_NOT_INITIALIZED;
    if (!count)
        return FOX_ERR_BUFFER;
    *count = 0;
    if (int32_t rc = enumerate())
        return rc;
    *count = int32_t(devices.size());
    return FOX_OK;
}

int32_t FoxGetDeviceName(int32_t index, char* buffer, int32_t size) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    return copyText(d.name, buffer, size);
}

int32_t FoxIsDeviceReady(int32_t index, int32_t* ready) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    if (!ready)
        return FOX_ERR_BUFFER;
    *ready = 0;
    // A request to let go of the disc, made while this call waits, ends the wait.
    std::atomic<unsigned>& letGo = driveLocks.letGoRequests(d.letter);
    const unsigned letGoBefore = letGo.load();
    std::lock_guard drive(driveLocks.of(d.letter));
    setNotReady({});
    switch (d.kind) {
    case Device::Kind::Image:
        return FOX_OK;
    case Device::Kind::Virtual: {
        const VirtualDisc v = virtualDisc(d.letter);
        if (v.code == FOX_ERR_BAY)
            return FOX_ERR_BAY;
        // An image disc is ready once its file system opens.
        *ready = v.code == FOX_OK && (v.image.empty() || serveImage(d.letter, v).code == FOX_OK);
        return FOX_OK;
    }
    case Device::Kind::Real: {
        // Ready: the drive answers ready and the disc's file system opens.
        std::string reason;
        const int32_t rc =
            fox::realReady(d.path, *ready, &reason, [&] { return letGo.load() != letGoBefore; });
        if (!reason.empty())
            setNotReady(reason);
        if (rc != FOX_OK || !*ready)
            return rc;
        *ready = serveReal(d).code == FOX_OK;
        return FOX_OK;
    }
    }
    return FOX_OK;
}

int32_t FoxGetMediumInformation(int32_t index, int32_t* extendedMediumType, int64_t* mediumSize) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    if (!extendedMediumType || !mediumSize)
        return FOX_ERR_BUFFER;
    std::lock_guard drive(driveLocks.of(d.letter));
    switch (d.kind) {
    case Device::Kind::Image:
        return FOX_ERR_NO_MEDIUM;
    case Device::Kind::Virtual: {
        const VirtualDisc v = virtualDisc(d.letter);
        if (v.code != FOX_OK)
            return v.code;
        if (v.disc.queryFails)
            return FOX_ERR_MEDIUM_QUERY;
        *extendedMediumType = v.disc.medium;
        *mediumSize = v.disc.size;
        return FOX_OK;
    }
    case Device::Kind::Real:
        return fox::realMedium(d.path, *extendedMediumType, *mediumSize);
    }
    return FOX_ERR_BAD_DEVICE;
}

int32_t FoxSetBlankBadSectors(int32_t on) {
    std::lock_guard guard(mutex);
    if (!initialized)
        return FOX_ERR_NOT_INITIALIZED;
    settings.blankBadSectors = on != 0 ? 1 : 0;
    fox::setSalvage(on != 0);
    return FOX_OK;
}

int32_t FoxEjectDevice(int32_t index) {
    return moveTray(index, true);
}

int32_t FoxCloseDevice(int32_t index) {
    return moveTray(index, false);
}

int32_t FoxReleaseDevice(int32_t index) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    driveLocks.letGoRequests(d.letter).fetch_add(1);
    std::lock_guard drive(driveLocks.of(d.letter));
    if (d.kind == Device::Kind::Image)
        return FOX_OK;
    fox::stopServing(d.letter);
    if (d.kind != Device::Kind::Real)
        return FOX_OK;
    std::string root;
    const fox::Release release =
        fox::realRoot(d.path, root) == FOX_OK ? fox::releaseSystemMount(d.path) : fox::Release{};
    std::lock_guard guard(mutex);
    ejectReason = release.released ? std::string() : "the disc could not be let go: " + release.reason;
    return release.released ? FOX_OK : FOX_ERR_IO;
}

int32_t FoxGetDriveRoot(int32_t index, char* buffer, int32_t size) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    std::lock_guard drive(driveLocks.of(d.letter));
    std::string root;
    int32_t rc = FOX_ERR_NO_MEDIUM;
    if (d.kind == Device::Kind::Virtual) {
        const VirtualDisc v = virtualDisc(d.letter);
        rc = v.code;
        root = v.folder.string();
        if (rc == FOX_OK && !v.image.empty()) {
            const fox::Served served = serveImage(d.letter, v);
            rc = served.code;
            root = served.root;
        }
    } else if (d.kind == Device::Kind::Real) {
        const fox::Served served = serveReal(d);
        rc = served.code;
        root = served.root;
    }
    return rc == FOX_OK ? copyText(root, buffer, size) : rc;
}

int32_t FoxGetVolumeLabel(int32_t index, char* buffer, int32_t size) {
    Device d;
    if (int32_t rc = find(index, d))
        return rc;
    std::lock_guard drive(driveLocks.of(d.letter));
    std::string label;
    int32_t rc = FOX_ERR_NO_MEDIUM;
    if (d.kind == Device::Kind::Virtual) {
        const VirtualDisc v = virtualDisc(d.letter);
        rc = v.code;
        label = v.disc.label;
        // An image disc without a label of its own in the bay shows its volume's.
        if (rc == FOX_OK && !v.image.empty() && label.empty()) {
            const fox::Served served = serveImage(d.letter, v);
            rc = served.code;
            label = served.label;
        }
    } else if (d.kind == Device::Kind::Real) {
        // The label of the file system the disc is read with (a UDF-only BD has
        // no ISO 9660 descriptor to take it from).
        const fox::Served served = fox::serveDisc(d.letter, d.path, fox::realDiscKey(d.path));
        rc = served.code;
        label = served.label;
        if (rc != FOX_OK)
            rc = fox::realLabel(d.path, label);
    }
    return rc == FOX_OK ? copyText(label, buffer, size) : rc;
}

const char* FoxGetErrorText(int32_t code) {
    if (code == FOX_ERR_BAY) {
        // The reason of the last bay fault, copied for this thread so that the
        // text stays put while the caller reads it.
        thread_local std::string text;
        std::lock_guard guard(mutex);
        text = bayProblem.empty() ? "The device bay file is damaged"
                                  : "The device bay cannot be used: " + bayProblem;
        return text.c_str();
    }
    switch (code) {
    case FOX_OK:
        return "No error";
    case FOX_ERR_NOT_INITIALIZED:
        return "The drive engine is not initialized";
    case FOX_ERR_BAD_DEVICE:
        return "No such device";
    case FOX_ERR_NOT_READY: {
        thread_local std::string text;
        std::lock_guard guard(mutex);
        text =
            notReadyReason.empty() ? "The device is not ready" : "The device is not ready: " + notReadyReason;
        return text.c_str();
    }
    case FOX_ERR_NO_MEDIUM:
        return "No medium in the device";
    case FOX_ERR_MEDIUM_QUERY:
        return "The medium information could not be read";
    case FOX_ERR_BAY:
        return "The device bay file is damaged";
    case FOX_ERR_BUFFER:
        return "The buffer is missing or too small";
    case FOX_ERR_IO: {
        thread_local std::string text;
        std::lock_guard guard(mutex);
        text = ejectReason.empty() ? "Input/output error on the device"
                                   : "Input/output error on the device: " + ejectReason;
        return text.c_str();
    }
    default:
        return "Unknown drive engine error";
    }
}

} // extern "C"
