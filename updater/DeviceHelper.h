#pragma once

#include "updater/AppSpace.h"

#include <map>
#include <memory>
#include <string>

// Stateless per-model knowledge: where the model keeps its firmware version.
class DeviceHelper {
public:
    virtual ~DeviceHelper() = default;
    virtual std::string getExpectedFirmwareVersion() const { return std::string(); }
    // True when the version is read from the application space rather than
    // taken from the firmware build.
    virtual bool usesAppSpaceVersion() const = 0;
    virtual std::string getFirmwareVersion(const AppSpace& appSpace) const = 0;

    // The helper of a display name, owned by the map; std::runtime_error
    // "Not configured to work with <name>" for an unknown name.
    static DeviceHelper* getHelper(const std::string& name);

    static const std::map<std::string, std::shared_ptr<DeviceHelper>> s_helperMap;
};

std::map<std::string, std::shared_ptr<DeviceHelper>> createHelperMap();

// Reads the version word: application-space bytes 12 to 15, unsigned
// little-endian, as decimal text.
class VelloranDevice : public DeviceHelper {
public:
    bool usesAppSpaceVersion() const override { return true; }
    std::string getFirmwareVersion(const AppSpace& appSpace) const override;

    static constexpr unsigned long VERSION_OFFSET = 12;
};

class VelloranArvoS : public VelloranDevice {
public:
    bool usesAppSpaceVersion() const override { return false; }
};
class VelloranBexaS : public VelloranDevice {
public:
    bool usesAppSpaceVersion() const override { return false; }
};
class VelloranCirnS : public VelloranDevice {
public:
    bool usesAppSpaceVersion() const override { return false; }
};
class VelloranDuloS : public VelloranDevice { };
class VelloranEmryS : public VelloranDevice { };
class VelloranFaldS : public VelloranDevice { };
