// Shared libraries loaded at run time from the program folder (or a folder given
// instead), named as the rest of the system names them ("FoxSDKU32w.dll" is the
// file "libFoxSDKU32w.so").
#pragma once

#include <QLibrary>
#include <QString>

namespace velmora::platform {

// The file name of a library on this platform: "FoxSDKU32w.dll" gives
// "libFoxSDKU32w.so", "KQRobots20.DLL" gives "libKQRobots20.so". Only the file
// name part of windowsName counts.
QString libraryFileName(const QString& windowsName);

// A library loaded at run time from one folder only: the program folder unless
// another is given. It tells "no library file" (missing()) from "a file that cannot
// be loaded" and "a library without a function" (errorString() says which and why).
// The library is unloaded when the object goes.
class DynamicLibrary {
public:
    DynamicLibrary() = default;
    ~DynamicLibrary() { unload(); }
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The full path the library is loaded from: folder (the program folder when
    // empty) + libraryFileName().
    static QString filePath(const QString& windowsName, const QString& folder = {});
    // Whether the library's file is present in that folder.
    static bool fileExists(const QString& windowsName, const QString& folder = {});

    // Loads the library from folder (the program folder when empty) only. Unloads a
    // library loaded before.
    bool load(const QString& windowsName, const QString& folder = {});
    bool isLoaded() const { return library_.isLoaded(); }
    // Whether the last load() failed because there is no library file at all.
    bool missing() const { return missing_; }
    // The address of an exported symbol, or null (errorString() tells why).
    QFunctionPointer resolve(const char* symbol);
    // Sets function to the exported symbol of that name; false when it is missing.
    template <typename Function> bool resolve(const char* symbol, Function& function) {
        function = reinterpret_cast<Function>(resolve(symbol));
        return function != nullptr;
    }
    // The reason of the last failure of load() or resolve().
    QString errorString() const { return error_; }
    void unload();

private:
    QLibrary library_;
    QString error_;
    bool missing_ = false;
};

} // namespace velmora::platform
