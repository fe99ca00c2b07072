// Test helpers for the device libraries: loading a library from the program
// folder the way the program does, and a per-test data home.
#pragma once

#include "support/tempdir.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <filesystem>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::test {

inline std::filesystem::path programFolder() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

// A shared library opened from the program folder; fn<F>(name) looks up a function.
class DeviceLibrary {
public:
    explicit DeviceLibrary(const std::string& file) {
        handle_ = dlopen((programFolder() / file).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_)
            throw std::runtime_error(std::string("cannot load ") + file + ": " + dlerror());
    }
    ~DeviceLibrary() { dlclose(handle_); }
    DeviceLibrary(const DeviceLibrary&) = delete;
    DeviceLibrary& operator=(const DeviceLibrary&) = delete;

    template <typename F> F* fn(const char* name) const {
        void* p = dlsym(handle_, name);
        if (!p)
            throw std::runtime_error(std::string("missing symbol ") + name);
        return reinterpret_cast<F*>(p);
    }

private:
    void* handle_ = nullptr;
};

// XDG_DATA_HOME pointing at a fresh folder for one test; the data folder is
// <it>/Velmora, the robot log folder <it>/HALDOR.
class DataHome {
public:
    DataHome() { setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }
    std::filesystem::path home() const { return dir_.path(); }
    std::filesystem::path data() const { return dir_.path() / "Velmora"; }
    std::filesystem::path bay() const { return data() / "bay.ini"; }
    void writeBay(const std::string& text) const { writeFile(bay(), text); }
    // A disc tree under the data folder, with one file in it.
    std::filesystem::path makeDisc(const std::string& id) const {
        writeFile(data() / "discs" / id / "file.txt", id);
        return data() / "discs" / id;
    }

private:
    TempDir dir_;
};

// Another process (velmora-bayholder) holding the lock of a bay file while the
// object lives; holderPid() is its process id.
class BayHolder {
public:
    explicit BayHolder(const std::filesystem::path& bayFile) {
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            throw std::runtime_error("no pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        const std::string program = (programFolder() / "velmora-bayholder").string();
        std::string file = bayFile.string();
        char* argv[] = {const_cast<char*>(program.c_str()), file.data(), nullptr};
        const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        // The holder says "held" once it holds the lock.
        char line[8] = {};
        const bool held = spawned == 0 && ::read(out[0], line, 4) == 4 && std::string(line, 4) == "held";
        ::close(out[0]);
        if (!held) {
            release();
            throw std::runtime_error("velmora-bayholder did not take the lock");
        }
    }
    ~BayHolder() { release(); }
    BayHolder(const BayHolder&) = delete;
    BayHolder& operator=(const BayHolder&) = delete;
    pid_t holderPid() const { return pid_; }

    // Lets go of the lock and waits for the holder to end.
    void release() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = 0;
    }

private:
    pid_t pid_ = 0;
    int stdin_ = -1;
};

} // namespace velmora::test
