/*
 * Tests how the platform layer finds folders and shared libraries on this system. EnvGuard saves
 * one environment variable and puts it back when it goes out of scope, so the data-folder test can
 * change XDG_DATA_HOME and HOME without affecting later tests. The library tests map Windows-style
 * names to local shared-object file names and load a probe library placed next to the executable.
 * They also check that a missing file and a file that cannot be loaded are reported differently
 * through missing() and errorString().
 */
#include "platform/dynlib.h"
#include "platform/paths.h"
#include "support/tempdir.h"

#include <QCoreApplication>
#include <QDir>
#include <cstdlib>
#include <gtest/gtest.h>

namespace velmora::platform {
namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
public:
    // Copies the current value into old_ before the test changes the variable, so the destructor
    // has the original text to restore.
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name))
            old_ = value, had_ = true;
    }
    // Writes back the saved value, or removes the variable when it had none, so a variable that
    // was absent before the test is absent after it.
    ~EnvGuard() {
        if (had_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::string old_;
    // Tells an unset variable apart from one set to an empty string, which old_ alone could not.
    bool had_ = false;
};

// The folder comes back with a trailing slash, so a file name can be appended directly, as the
// broken-library test does.
TEST(Paths, ProgramFolderIsTheExecutablesFolder) {
    const QString folder = programFolder();
    EXPECT_TRUE(folder.endsWith('/'));
    EXPECT_TRUE(QDir(folder).exists());
    EXPECT_EQ(folder, QCoreApplication::applicationDirPath() + "/");
}

TEST(Paths, DataFoldersFollowXdgDataHome) {
    // Both guards restore their variables on return. HOME is fixed so that the fallback path below
    // is predictable.
    EnvGuard xdg("XDG_DATA_HOME"), home("HOME");
    setenv("HOME", "/home/operator", 1);

    // The trailing slash is dropped, so "/tmp/data-home/" yields "/tmp/data-home". The user and
    // log folders each add one name under that base.
    setenv("XDG_DATA_HOME", "/tmp/data-home/", 1);
    EXPECT_EQ(appDataFolder(), QString("/tmp/data-home"));
    EXPECT_EQ(userDataFolder(), QString("/tmp/data-home/Velmora"));
    EXPECT_EQ(robotLogFolder(), QString("/tmp/data-home/HALDOR"));

    // A relative value is ignored, as is an empty one.
    setenv("XDG_DATA_HOME", "relative/data", 1);
    // Only an absolute value counts. Anything else falls back to HOME plus "/.local/share".
    EXPECT_EQ(appDataFolder(), QString("/home/operator/.local/share"));
    setenv("XDG_DATA_HOME", "", 1);
    EXPECT_EQ(appDataFolder(), QString("/home/operator/.local/share"));
    // An unset variable falls back the same way, and userDataFolder builds on that fallback.
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(userDataFolder(), QString("/home/operator/.local/share/Velmora"));
}

TEST(DynamicLibrary, FileNamesFollowThisPlatform) {
    // A .dll extension is dropped in any letter case, and any folder part before a backslash or
    // slash is removed. The result gets "lib" in front and ".so" at the end; a name without an
    // extension only gains the prefix and suffix.
    const std::pair<const char*, const char*> cases[] = {
        {"FoxSDKU32w.dll", "libFoxSDKU32w.so"},
        {"KQRobots20.DLL", "libKQRobots20.so"},
        {"Plain", "libPlain.so"},
        {"C:\\Windows\\evil.dll", "libevil.so"},
        {"../up/evil.Dll", "libevil.so"},
    };
    // Streaming the input name labels which pair failed.
    for (const auto& [windows, file] : cases)
        EXPECT_EQ(libraryFileName(windows), QString(file)) << windows;
}

TEST(DynamicLibrary, LoadsFromTheProgramFolderAndResolves) {
    DynamicLibrary library;
    // The name is given in Windows form. The file looked for is libVelmoraProbe.so in the program
    // folder, as the copy in the next test shows.
    ASSERT_TRUE(DynamicLibrary::fileExists("VelmoraProbe.dll"));
    ASSERT_TRUE(library.load("VelmoraProbe.dll")) << library.errorString().toStdString();
    EXPECT_TRUE(library.isLoaded());
    // resolve returns an untyped address, which is cast to the function's known signature before
    // the call.
    auto answer = reinterpret_cast<int (*)()>(library.resolve("velmora_probe_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);

    // A failed lookup returns null and leaves an error message that names the symbol.
    EXPECT_EQ(library.resolve("no_such_symbol"), nullptr);
    EXPECT_TRUE(library.errorString().contains("no_such_symbol")) << library.errorString().toStdString();
    library.unload();
    EXPECT_FALSE(library.isLoaded());
}

TEST(DynamicLibrary, MissingAndBrokenLibrariesAreToldApart) {
    DynamicLibrary library;
    EXPECT_FALSE(DynamicLibrary::fileExists("NoSuchLibrary.dll"));
    // With no file at all, load fails and missing() is true. resolve on the unloaded object then
    // returns null.
    EXPECT_FALSE(library.load("NoSuchLibrary.dll"));
    EXPECT_TRUE(library.missing());
    EXPECT_FALSE(library.errorString().isEmpty());
    EXPECT_EQ(library.resolve("anything"), nullptr);

    // A text file under the mapped name exists but cannot be loaded, so missing() is false while
    // load still fails. The file is removed afterwards.
    const std::filesystem::path broken = programFolder().toStdString() + "libVelmoraBroken.so";
    test::writeFile(broken, "this is no shared library");
    EXPECT_TRUE(DynamicLibrary::fileExists("VelmoraBroken.dll"));
    EXPECT_FALSE(library.load("VelmoraBroken.dll"));
    EXPECT_FALSE(library.missing());
    EXPECT_FALSE(library.errorString().isEmpty());
    EXPECT_FALSE(library.isLoaded());
    std::filesystem::remove(broken);

    // Another folder is searched instead of the program folder, never besides it.
    test::TempDir folder;
    // Given a folder, only that folder is searched. The probe in the program folder is not found
    // from the empty temporary folder.
    EXPECT_FALSE(DynamicLibrary::fileExists("VelmoraProbe.dll", test::qpath(folder.path())));
    EXPECT_FALSE(library.load("VelmoraProbe.dll", test::qpath(folder.path())));
    EXPECT_TRUE(library.missing());
    std::filesystem::copy_file(programFolder().toStdString() + "libVelmoraProbe.so",
                               folder / "libVelmoraProbe.so");
    ASSERT_TRUE(library.load("VelmoraProbe.dll", test::qpath(folder.path())))
        << library.errorString().toStdString();
    EXPECT_FALSE(library.missing());
    // This resolve overload fills a typed function pointer and reports success as a bool.
    int (*answer)() = nullptr;
    ASSERT_TRUE(library.resolve("velmora_probe_answer", answer));
    EXPECT_EQ(answer(), 42);
}

} // namespace
} // namespace velmora::platform
