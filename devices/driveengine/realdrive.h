// Real optical drives of this machine (/dev/sr*), reached through libcdio.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace velmora::fox {

struct RealDrive {
    std::string device;      // e.g. /dev/sr0
    std::string description; // vendor and model, or the device path
};

// The machine's optical drives; empty when there are none. readInfo: ask each
// drive for its vendor and model.
std::vector<RealDrive> findRealDrives(bool readInfo);

// Each returns a FoxError code.
// Not ready (ready 0, FOX_OK) with *reason set where the drive cannot be opened.
// The wait for a disc spinning up ends early, not ready, once giveWay says so.
int32_t realReady(const std::string& device, int32_t& ready, std::string* reason = nullptr,
                  const std::function<bool()>& giveWay = {});
int32_t realMedium(const std::string& device, int32_t& type, int64_t& size);
// FOX_ERR_IO with *reason when the tray did not open.
int32_t realEject(const std::string& device, std::string* reason);
int32_t realClose(const std::string& device);
// Tells one disc in the drive from the next: the device, the disc's capacity,
// a digest of its volume descriptors and the media changes the drive told of.
std::string realDiscKey(const std::string& device);
int32_t realRoot(const std::string& device, std::string& root);
int32_t realLabel(const std::string& device, std::string& label);

} // namespace velmora::fox
