#pragma once

#include "updater/states/UpdaterModel.h"

#include "updater/EventPublisher.h"
#include "updater/FirmwareVersions.h"
#include "updater/VelloranModel.h"

#include <memory>
#include <string>

// The controller's model over VelloranModel.
//
// VelloranModel answers for the first supported interface. After a run the
// interface that was written comes back as a new device at the end of the
// list, behind any other interface, so while the controller pins it (from the
// run's reset to the end of the check that follows) this adapter answers for
// that interface (found by its serial number) while it is present, and for
// the first supported interface otherwise.
//
// It also tells the controller which flash step each progress percentage
// belongs to: the library reports each step from 0 to 100, erase first, so
// the first report after the erase's 100 starts programming.
class VelloranModelAdapter : public UpdaterModel {
public:
    static std::shared_ptr<VelloranModelAdapter> create(EventPublisher* publisher, ProgressCallback progress);

    VelloranModelAdapter(const VelloranModelAdapter&) = delete;
    VelloranModelAdapter& operator=(const VelloranModelAdapter&) = delete;

    std::string getModelName() const override;
    std::string getVersion() const override;
    std::string getLatestVersion() const override;
    bool supportsCurrentSwitching() const override;
    PowerMode getPowerMode() const override;
    void updateFirmware() override;
    void setPowerMode(PowerMode mode) override;
    bool workerRunning() const override;
    void pinWrittenInterface() override;
    void unpinWrittenInterface() override;

    VelloranModel& getModel() { return *m_model; }
    // Serial number of the interface answered for while pinned; "" when not.
    const std::string& getPinnedSerial() const { return m_pinnedSerial; }

private:
    struct StepTracker;

    VelloranModelAdapter(std::shared_ptr<StepTracker> tracker, std::shared_ptr<VelloranModel> model);

    std::shared_ptr<Device> selectDevice() const;
    void startRun(const std::shared_ptr<Device>& device);

    std::shared_ptr<StepTracker> m_tracker;
    std::shared_ptr<VelloranModel> m_model;
    FirmwareVersions m_firmwareVersions;
    std::string m_runSerial;    // of the interface the latest run writes
    std::string m_pinnedSerial; // what a pin follows
};
