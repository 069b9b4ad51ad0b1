// The machine's USB devices as sysfs lists them (internal to the simulated
// Core Audio): the device list holds one device for each.
#pragma once

#include <string>
#include <vector>

namespace SimCoreAudio {

struct SysfsEntry {
    std::string path;
    std::string name;         // "product"
    std::string manufacturer; // "manufacturer"
    std::string serial;       // "serial"
};

// One entry per USB device (not interface, not root hub) under `root`, in
// the order of their paths; none when root is "" or cannot be read.
std::vector<SysfsEntry> scanSysfs(const std::string& root);

// Text fit for a CFString: valid UTF-8, no control characters. Anything
// else becomes '?', so a device's odd attribute never loses the device.
std::string cleanText(const std::string& in);

} // namespace SimCoreAudio
