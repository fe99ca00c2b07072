// An emulated optical drive made for one test (velmora-drivesim), removed
// with it: its node lies in a folder of its own, and this process (with the
// preload library loaded from the start) sees it once it is made.
#pragma once

#include "support/discimages.h"
#include "support/tempdir.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

namespace velmora::test {

class EmulatedDriveNode {
public:
    explicit EmulatedDriveNode(const std::filesystem::path& programFolder)
        : tool_((programFolder / "velmora-drivesim").string()), node_(folder_.path() / "sr0") {
        const char* preload = std::getenv("LD_PRELOAD");
        if (!preload || !std::string(preload).ends_with("libvelmora_drivesim.so")) {
            unavailable_ =
                "the emulated drive's library is not loaded (it is not, under the sanitizers, whose "
                "runtime must come first)";
            return;
        }
        std::string out;
        if (run({"create", node_.string()}, &out) != 0) {
            unavailable_ = "no emulated drive here (loop devices and device nodes need root): " + out;
            return;
        }
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.starts_with("VELMORA_DRIVESIM_DIR="))
                setenv("VELMORA_DRIVESIM_DIR", line.substr(line.find('=') + 1).c_str(), 1);
    }
    ~EmulatedDriveNode() {
        if (unavailable_.empty())
            run({"destroy", node_.string()});
    }
    EmulatedDriveNode(const EmulatedDriveNode&) = delete;
    EmulatedDriveNode& operator=(const EmulatedDriveNode&) = delete;

    // Why there is no emulated drive (the test skips); empty when there is one.
    const std::string& unavailable() const { return unavailable_; }
    const std::filesystem::path& node() const { return node_; }
    // Runs velmora-drivesim with these arguments; its exit status.
    int run(const std::vector<std::string>& args, std::string* out = nullptr) {
        return runProgram(tool_, args, out);
    }

private:
    TempDir folder_;
    std::string tool_;
    std::filesystem::path node_;
    std::string unavailable_;
};

} // namespace velmora::test
