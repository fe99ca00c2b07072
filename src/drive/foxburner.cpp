/*
 * Loads the drive-engine library at activation, resolves its entry points into Api and starts it
 * with the public settings; every later query goes through Api. Calls that change state record the
 * engine's code in lastError_ through check, while the const queries leave lastError_ and the name
 * list as they are. setActive(true) must come first, and GetDevices must fill the name list before
 * deviceName or the letter lookups find anything.
 */
#include "drive/foxburner.h"

#include "driveengine_api.h"
#include "platform/dynlib.h"

#include <array>

namespace velmora::drive {

namespace {
constexpr int nameBufferSize = 256;
constexpr int pathBufferSize = 4096;
} // namespace

// The library's entry points, resolved once when the component is activated.
struct TFoxBurnerSDK::Api {
    // The library handle lives inside Api, so resetting api_ drops the handle together with the
    // pointers taken from it.
    platform::DynamicLibrary library;
    decltype(&FoxInitialize) initialize = nullptr;
    decltype(&FoxShutdown) shutdown = nullptr;
    decltype(&FoxGetDevices) getDevices = nullptr;
    decltype(&FoxGetDeviceName) getDeviceName = nullptr;
    decltype(&FoxIsDeviceReady) isDeviceReady = nullptr;
    decltype(&FoxGetMediumInformation) getMediumInformation = nullptr;
    decltype(&FoxEjectDevice) ejectDevice = nullptr;
    decltype(&FoxReleaseDevice) releaseDevice = nullptr;
    decltype(&FoxSetBlankBadSectors) setBlankBadSectors = nullptr;
    decltype(&FoxCloseDevice) closeDevice = nullptr;
    decltype(&FoxGetDriveRoot) getDriveRoot = nullptr;
    decltype(&FoxGetVolumeLabel) getVolumeLabel = nullptr;
    decltype(&FoxGetErrorText) getErrorText = nullptr;
    // True only after initialize returned FOX_OK; shutdown is called only then.
    bool started = false;

    template <typename F> bool bind(F& fn, const char* symbol) { return library.resolve(symbol, fn); }
    // Stops at the first symbol that does not resolve, leaving the later pointers null; any
    // missing symbol fails activation.
    bool bindAll() {
        return bind(initialize, "FoxInitialize") && bind(shutdown, "FoxShutdown") &&
               bind(getDevices, "FoxGetDevices") && bind(getDeviceName, "FoxGetDeviceName") &&
               bind(isDeviceReady, "FoxIsDeviceReady") &&
               bind(getMediumInformation, "FoxGetMediumInformation") && bind(ejectDevice, "FoxEjectDevice") &&
               bind(releaseDevice, "FoxReleaseDevice") && bind(setBlankBadSectors, "FoxSetBlankBadSectors") &&
               bind(closeDevice, "FoxCloseDevice") && bind(getDriveRoot, "FoxGetDriveRoot") &&
               bind(getVolumeLabel, "FoxGetVolumeLabel") && bind(getErrorText, "FoxGetErrorText");
    }
};

TFoxBurnerSDK::TFoxBurnerSDK() = default;

TFoxBurnerSDK::~TFoxBurnerSDK() {
    // Shuts the engine down only if it was started; the Api is dropped either way.
    setActive(false);
}

bool TFoxBurnerSDK::Active() const {
    return api_ && api_->started;
}

void TFoxBurnerSDK::setActive(bool active) {
    if (!active) {
        if (api_ && api_->started)
            api_->shutdown();
        api_.reset();
        names_.clear();
        lastError_ = SdkNotInitialized;
        return;
    }
    // Activating an active component changes nothing; otherwise an Api left by an earlier failed
    // start is dropped before loading again.
    if (Active())
        return;
    api_.reset();
    names_.clear();

    if (DLLName.isEmpty()) {
        lastError_ = SdkFileNotFound;
        return;
    }
    auto api = std::make_unique<Api>();
    if (!api->library.load(DLLName, libraryFolder_)) {
        // A missing library file gives SdkFileNotFound; any other load failure counts as
        // SdkFunctionsNotFound.
        lastError_ = api->library.missing() ? SdkFileNotFound : SdkFunctionsNotFound;
        return;
    }
    if (!api->bindAll()) {
        lastError_ = SdkFunctionsNotFound;
        return;
    }
    const FoxSettings settings{
        .initAspiType = 0,
        .enableImageDevice = EnableImageDevice ? 1 : 0,
        .autoGetDeviceInfo = AutoGetDeviceInfo ? 1 : 0,
        .burningDevicesOnly = BurningDevicesOnly ? 1 : 0,
        .mediaChangeNotification = MediaChangeNotification ? 1 : 0,
        .errorCorrection = ReadErrorCorrectionParams.ErrorCorrection ? 1 : 0,
        .blankBadSectors = ReadErrorCorrectionParams.BlankBadSectors ? 1 : 0,
        .hardwareRetryCount = ReadErrorCorrectionParams.HardwareRetryCount,
        .softwareRetryCount = ReadErrorCorrectionParams.SoftwareRetryCount,
    };
    // api_ is set before initialize so that, when initialize fails, LastErrorText can still turn
    // that code into the engine's text.
    api_ = std::move(api);
    lastError_ = api_->initialize(&settings);
    api_->started = lastError_ == FOX_OK;
}

QString TFoxBurnerSDK::LastErrorText() const {
    switch (lastError_) {
    case SdkNotInitialized:
        return QStringLiteral("SDK DLL is not initialized");
    case SdkFileNotFound:
        return QStringLiteral("SDK DLL file not found");
    case SdkFunctionsNotFound:
        return QStringLiteral("Structure error in SDK DLL: functions not found");
    default:
        break;
    }
    // Any code other than the component's own is the engine's; with no bound library only the
    // number is shown, e.g. "Error 7".
    if (api_ && api_->getErrorText)
        return QString::fromUtf8(api_->getErrorText(lastError_));
    return QStringLiteral("Error %1").arg(lastError_);
}

// Every call routed through here overwrites lastError_, FOX_OK included.
bool TFoxBurnerSDK::check(int code) {
    lastError_ = code;
    return code == FOX_OK;
}

bool TFoxBurnerSDK::GetDevices() {
    // Cleared first, so a failed enumeration leaves DeviceCount at 0.
    names_.clear();
    if (!Active())
        return check(SdkNotInitialized);
    std::int32_t count = 0;
    if (!check(api_->getDevices(&count)))
        return false;
    // A negative count gives no devices, and a count above FOX_MAX_DEVICES is capped.
    count = std::clamp<std::int32_t>(count, 0, FOX_MAX_DEVICES);
    std::array<char, nameBufferSize> name{};
    for (int i = 1; i <= count; ++i) {
        // Zeroed for each device, so a name the engine does not write comes out empty instead of
        // repeating the previous one.
        name.fill(0);
        api_->getDeviceName(i, name.data(), static_cast<std::int32_t>(name.size()));
        // Device i lands at position i - 1, cut to FOX_MAX_NAME characters.
        names_.append(QString::fromUtf8(name.data()).left(FOX_MAX_NAME));
    }
    return true;
}

QString TFoxBurnerSDK::deviceName(int index) const {
    return index >= 1 && index <= names_.size() ? names_.at(index - 1) : QString();
}

bool TFoxBurnerSDK::IsDeviceReady(int device) {
    if (!Active())
        return check(SdkNotInitialized);
    std::int32_t ready = 0;
    // True only when the call succeeds and the ready flag is nonzero; device 0 means BurnDevice.
    return check(api_->isDeviceReady(deviceOf(device), &ready)) && ready != 0;
}

bool TFoxBurnerSDK::GetMediumInformation(int device) {
    // Cleared first, so any failure leaves type and size at zero.
    MediumInformation = {};
    if (!Active())
        return check(SdkNotInitialized);
    std::int32_t type = 0;
    std::int64_t size = 0;
    if (!check(api_->getMediumInformation(deviceOf(device), &type, &size)))
        return false;
    MediumInformation = {type, size};
    return true;
}

void TFoxBurnerSDK::EjectDevice(int device) {
    // When inactive nothing happens and lastError_ keeps its value.
    if (Active())
        check(api_->ejectDevice(deviceOf(device)));
}

namespace {

// The engine's text for a failed device call, without its general prefix.
QString deviceFailure(const char* engineText) {
    const QString text = QString::fromUtf8(engineText);
    const QString prefix = QStringLiteral("Input/output error on the device: ");
    // A text without the prefix comes back whole.
    return text.startsWith(prefix) ? text.mid(prefix.size()) : text;
}

} // namespace

QString TFoxBurnerSDK::ReleaseDevice(int device) {
    if (!Active())
        return {};
    // Not routed through check, so lastError_ stays as it was; an inactive component answers
    // empty, as on success.
    const std::int32_t code = api_->releaseDevice(deviceOf(device));
    return code == FOX_OK ? QString() : deviceFailure(api_->getErrorText(code));
}

QString TFoxBurnerSDK::ejectDevice(int device) const {
    if (!Active())
        return {};
    // device goes to the engine as given: 0 is not replaced by BurnDevice.
    const std::int32_t code = api_->ejectDevice(device);
    return code == FOX_OK ? QString() : deviceFailure(api_->getErrorText(code));
}

void TFoxBurnerSDK::setBlankBadSectors(bool on) {
    // Stored first, so a later activation passes the setting to initialize even if the component
    // is inactive now.
    ReadErrorCorrectionParams.BlankBadSectors = on;
    if (Active())
        check(api_->setBlankBadSectors(on ? 1 : 0));
}

void TFoxBurnerSDK::CloseDevice(int device) {
    if (Active())
        check(api_->closeDevice(deviceOf(device)));
}

// Returns the engine device number from the names GetDevices read; e.g. names "Image", "D: …", "E:
// …" and letter 'e' give 3. Returns 0 when nothing matches.
int TFoxBurnerSDK::deviceOfLetter(QChar letter) const {
    const QChar wanted = letter.toUpper();
    // Device 1 is the image device and has no letter.
    for (int i = 2; i <= names_.size(); ++i) {
        const QString& name = names_.at(i - 1);
        if (!name.isEmpty() && name.at(0).toUpper() == wanted)
            return i;
    }
    return 0;
}

QString TFoxBurnerSDK::driveRoot(QChar letter) const {
    const int device = deviceOfLetter(letter);
    if (!Active() || device == 0)
        return {};
    std::array<char, pathBufferSize> root{};
    // A failing engine call gives an empty root, and lastError_ is left untouched.
    if (api_->getDriveRoot(device, root.data(), static_cast<std::int32_t>(root.size())) != FOX_OK)
        return {};
    return QString::fromUtf8(root.data());
}

QString TFoxBurnerSDK::volumeLabel(QChar letter) const {
    const int device = deviceOfLetter(letter);
    if (!Active() || device == 0)
        return {};
    std::array<char, nameBufferSize> label{};
    if (api_->getVolumeLabel(device, label.data(), static_cast<std::int32_t>(label.size())) != FOX_OK)
        return {};
    return QString::fromUtf8(label.data());
}

QString TFoxBurnerSDK::notReadyReason() const {
    if (!Active() || !api_->getErrorText)
        return {};
    // Asks for the engine's text of its not-ready code and keeps only what follows the prefix; a
    // text without it gives empty.
    const QString text = QString::fromUtf8(api_->getErrorText(FOX_ERR_NOT_READY));
    const QString prefix = QStringLiteral("The device is not ready: ");
    return text.startsWith(prefix) ? text.mid(prefix.size()) : QString();
}

namespace {

// CD-ROM and audio CD types give -4 and DVD gives -5; anything else gives the size in whole
// megabytes rounded down, e.g. 734003200 bytes give 700.
int mediumValue(std::int32_t type, std::int64_t size) {
    switch (type) {
    case FOX_MEDIUM_CDROM:
    case FOX_MEDIUM_CD_AUDIO:
        return -4;
    case FOX_MEDIUM_DVD:
        return -5;
    default:
        return static_cast<int>(size / 1048576);
    }
}

} // namespace

int TFoxBurnerSDK::mediumOf(int device) const {
    std::int32_t ready = 0;
    // -1 when inactive, when the ready query fails, or when the drive is not ready; device is
    // passed as given.
    if (!Active() || api_->isDeviceReady(device, &ready) != FOX_OK || ready == 0)
        return -1;
    std::int32_t type = 0;
    std::int64_t size = 0;
    // -2 when the drive is ready but its medium information cannot be read.
    if (api_->getMediumInformation(device, &type, &size) != FOX_OK)
        return -2;
    return mediumValue(type, size);
}

int getMediaInfo(const TFoxBurnerSDK& fox, int listIndex) {
    // List position 0 is device 2, the inverse of deviceIndexOf's device - 2.
    return fox.mediumOf(listIndex + 2);
}

} // namespace velmora::drive
