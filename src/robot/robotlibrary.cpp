/*
 * Wraps the dynamically loaded robot library behind one mutex. The first call through any wrapper
 * loads the library and resolves all nine functions into an Api. That attempt is made once, so a
 * missing or unusable file is not retried, and setLibraryFolder after the first call no longer
 * matters. Each wrapper holds mutex_ across both the lazy load and the library call, and returns
 * NoLibrary when no Api was kept.
 */
#include "robot/robotlibrary.h"

#include "platform/dynlib.h"

namespace velmora::robot {

// The loaded library together with one pointer per library function, each typed from the
// function's own declaration.
struct RobotLibrary::Api {
    platform::DynamicLibrary library;
    decltype(&::KQ_Robots_SetProperty) setProperty = nullptr;
    decltype(&::KQ_Robots_Init) init = nullptr;
    decltype(&::KQ_Robots_Connect) connect = nullptr;
    decltype(&::KQ_Robots_Active) active = nullptr;
    decltype(&::KQ_Robots_EnumDrives) enumDrives = nullptr;
    decltype(&::KQ_Robots_GetDriveName) getDriveName = nullptr;
    decltype(&::KQ_Robots_LoadDrive) loadDrive = nullptr;
    decltype(&::KQ_Robots_UnloadDrive) unloadDrive = nullptr;
    decltype(&::KQ_Robots_Close) close = nullptr;

    template <typename F> bool bind(F& fn, const char* symbol) { return library.resolve(symbol, fn); }
    bool bindAll() {
        // The && chain stops at the first symbol that cannot be resolved, and any such failure
        // makes the whole Api unusable.
        return bind(setProperty, "KQ_Robots_SetProperty") && bind(init, "KQ_Robots_Init") &&
               bind(connect, "KQ_Robots_Connect") && bind(active, "KQ_Robots_Active") &&
               bind(enumDrives, "KQ_Robots_EnumDrives") && bind(getDriveName, "KQ_Robots_GetDriveName") &&
               bind(loadDrive, "KQ_Robots_LoadDrive") && bind(unloadDrive, "KQ_Robots_UnloadDrive") &&
               bind(close, "KQ_Robots_Close");
    }
};

RobotLibrary::RobotLibrary() = default;
RobotLibrary::~RobotLibrary() = default;

// Must run with mutex_ held, and every caller here takes it first. Returns null until a load with
// every function bound has succeeded.
RobotLibrary::Api* RobotLibrary::api() {
    if (!tried_) {
        // Set before trying, so a failed attempt is never repeated on later calls.
        tried_ = true;
        auto api = std::make_unique<Api>();
        // The Api is kept only when both the load and every binding succeed; otherwise it is
        // dropped at the end of this block.
        if (api->library.load(QString::fromLatin1(robotLibraryName), libraryFolder_) && api->bindAll())
            api_ = std::move(api);
        else if (!api->library.missing())
            error_ = api->library.errorString();
    }
    return api_.get();
}

bool RobotLibrary::isLoaded() {
    const std::lock_guard lock(mutex_);
    return api() != nullptr;
}

QString RobotLibrary::libraryError() {
    const std::lock_guard lock(mutex_);
    // Called only so the first load attempt has happened and filled error_ where it applies.
    api();
    return error_;
}

std::int32_t RobotLibrary::KQ_Robots_SetProperty(std::int32_t property, const char* value) {
    const std::lock_guard lock(mutex_);
    // Every wrapper follows this pattern: api() under the lock, then the library call, or
    // NoLibrary when there is no library.
    return api() ? api_->setProperty(property, value) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_Init(std::int32_t reserved) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->init(reserved) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_Connect(std::int32_t* robotCount, std::int32_t* robotIds, char* area,
                                             std::uint8_t* usable) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->connect(robotCount, robotIds, area, usable) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_Active(std::int32_t robotId, char* area1, char* area2,
                                            std::int32_t areaSize) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->active(robotId, area1, area2, areaSize) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_EnumDrives(std::int32_t robotId, std::int32_t* driveCount,
                                                std::uint8_t* drives) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->enumDrives(robotId, driveCount, drives) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_GetDriveName(std::uint8_t drive, char* name) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->getDriveName(drive, name) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_LoadDrive(char driveLetter, std::int32_t source, std::int32_t kind,
                                               std::int32_t reserved) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->loadDrive(driveLetter, source, kind, reserved) : NoLibrary;
}

std::int32_t RobotLibrary::KQ_Robots_UnloadDrive(char driveLetter, std::int32_t source, std::int32_t kind,
                                                 std::int32_t reserved) {
    const std::lock_guard lock(mutex_);
    return api() ? api_->unloadDrive(driveLetter, source, kind, reserved) : NoLibrary;
}

void RobotLibrary::KQ_Robots_Close() {
    const std::lock_guard lock(mutex_);
    // Closing a library that never loaded does nothing, and does not load it now.
    if (api_)
        api_->close();
}

} // namespace velmora::robot
