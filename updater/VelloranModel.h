#pragma once

#include "updater/FirmwareVersions.h"
#include "updater/PowerMode.h"
#include "updater/UpdaterSystem.h"

#include <memory>
#include <string>
#include <vector>

// What the controller knows of the hardware: every query and command acts on
// the first supported device and throws std::runtime_error "System has no
// supported devices" when there is none. Message thread only.
class VelloranModel {
public:
    static std::shared_ptr<VelloranModel> create(EventPublisher* publisher, Device::ProgressCallback progressCallback);

    // Lets running workers finish, then shuts the library down.
    ~VelloranModel();
    VelloranModel(const VelloranModel&) = delete;
    VelloranModel& operator=(const VelloranModel&) = delete;

    std::string getModelName() const;
    std::string getVersion() const;
    std::string getLatestVersion() const;
    bool supportsCurrentSwitching() const;
    PowerMode getPowerMode() const;

    // Writes the model's embedded image; a missing or wrong-sized image is
    // refused with UploadFailed.
    void updateFirmware();
    void setPowerMode(PowerMode mode);

    // The firmware image the program carries for a model; empty when none.
    static std::vector<char> embeddedImage(const std::string& modelName);

    // The device list, for callers that need more than the first device.
    System& getSystem() { return m_deviceSystem; }

private:
    VelloranModel(EventPublisher* publisher, Device::ProgressCallback progressCallback);

    System m_deviceSystem;
    FirmwareVersions m_firmwareVersions;
};
