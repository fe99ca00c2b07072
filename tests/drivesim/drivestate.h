// The state of an emulated optical drive, shared by the velmora-drivesim tool
// (which changes it) and the preload library (which answers the drive's
// commands from it, in every process that opens the drive's node).
//
// A drive is a block device node made by the tool for a read-only loop
// device over the disc's image. Its state lives in NODE.state, one
// "key=value" a line, replaced whole by rename; the folder
// $VELMORA_DRIVESIM_DIR holds one file per emulated device number
// ("MAJOR-MINOR") naming its node, so that the library knows a node by the
// device it opens.
#pragma once

#include <cstdint>
#include <string>

namespace velmora::drivesim {

struct DriveState {
    std::string loop;  // the loop device the node stands for ("" when none is attached)
    std::string image; // the disc's image; "" when the drive is empty
    std::string profile = "dvd-rom";
    bool trayOpen = false;
    bool locked = false;              // the door, locked by a program (PREVENT MEDIUM REMOVAL)
    bool unplugged = false;           // every open, read and command fails with ENODEV
    bool denied = false;              // an open fails with EACCES
    std::int64_t loadedAtMs = 0;      // when the tray closed on the disc (CLOCK_REALTIME)
    std::int64_t settlingMs = 0;      // after the load: "no medium" (02/3A/01) this long
    std::int64_t becomingReadyMs = 0; // then "becoming ready" (02/04/01) until this long after the load
    bool attention = false;           // UNIT ATTENTION 06/28/00 waits for the next command
    std::int64_t changes = 0;         // media changes so far (a load or an eject)
    std::int64_t mediumErrorFirst = -1, mediumErrorLast = -1; // sectors that answer 03/11/00
    std::int64_t mediumErrorDelayMs = 0;
    // Ejects by the drive's button (or a robot) while a program still held
    // the drive open: a program reading a disc that is being taken away.
    std::int64_t ejectsWhileHeld = 0;
};

// NODE.state
std::string statePath(const std::string& node);
bool loadState(const std::string& node, DriveState& state);
bool saveState(const std::string& node, const DriveState& state);
// The registry entry of a device number: $VELMORA_DRIVESIM_DIR/MAJOR-MINOR.
std::string registryEntry(const std::string& folder, unsigned major, unsigned minor);
std::int64_t nowMs();

} // namespace velmora::drivesim
