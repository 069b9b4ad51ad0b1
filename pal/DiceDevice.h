#pragma once

#include "pal/DeviceBase.h"
#include "pal/DiceRootDriver.h"

#include <cstdint>
#include <mutex>
#include <shared_mutex>

namespace Pal {

// One PCIe interface on the bus of a root driver. Its DCP exchanges go
// through the root driver, addressed by its GUID; its sample rate and clock
// source are bus values, set with root commands and read from the root
// driver's bus configuration (so a new value shows only once the driver has
// reported it and the root driver has read the bus again).
//
// The root driver owns its devices. When it lets one go it cuts it off;
// from then on every operation that would reach the root driver throws
// std::runtime_error ROOT_DRIVER_GONE, also for a program that still holds
// the device.
class DiceDevice : public DeviceBase {
public:
    static constexpr unsigned TRANSFER_SIZE = 1024;
    static constexpr const char* ROOT_DRIVER_GONE = "Device has been removed: its driver is gone";

    DiceDevice(DiceRootDriver* root, unsigned long long guid);

    unsigned long long guid() const { return m_guid; }

    void setSampleRate(unsigned rate) override;
    unsigned getSampleRate() const override;
    void setClockSource(unsigned source) override;
    unsigned getClockSource() const override;
    bool isClockLocked() const override;

    // Behaviour of their own only when the root driver's bus features include
    // buffer sizes; otherwise DeviceBase's defaults.
    bool isSampleRateSupported(unsigned rate) override;
    unsigned getMinBufferSize() override;
    unsigned getMaxBufferSize() override;
    unsigned getBufferSize() override;
    void setBufferSize(unsigned size) override;

    void initialise() override;
    bool notifyUpdates() override;
    void onDcpNotification(unsigned mask) override;
    int dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size, void* response,
                   size_t* responseSize) override;
    unsigned maxTransferSize() const override { return TRANSFER_SIZE; }

private:
    friend class DiceRootDriver;

    struct ClockStatus {
        uint32_t values;      // word at 0 of DCP 6/2
        uint32_t extra;       // DCP 6/5
        uint16_t valuesWord4; // words at 4 and 6 of DCP 6/2
        uint16_t valuesWord6;
        uint32_t locked; // 0 or 1
    };

    // Called by the root driver when it lets the device go; waits for an
    // operation that is using the root driver to finish.
    void detach();
    bool extendedBus() const { return m_features == DiceRootDriver::BusFeatures::BufferSizeAndRateQuery; }
    void exchange(unsigned long long deviceId, unsigned short category, unsigned short command, const void* data,
                  size_t size, void* response, size_t* responseSize);
    void rootCommand(unsigned short command, const void* data, size_t size, void* response, size_t* responseSize);
    // Traces `value` and sends it as the one word of a root command.
    void setBusValue(unsigned tracePoint, unsigned short command, uint32_t value);
    BusConfig busConfig() const;

    mutable std::recursive_mutex m_mutex;  // the clock status and the pending mask
    mutable std::shared_mutex m_rootMutex; // m_root: shared while in use, exclusive to cut it off
    DiceRootDriver* m_root;
    const DiceRootDriver::BusFeatures m_features;
    const unsigned long long m_guid;
    ClockStatus m_clockStatus{};
    ClockStatus m_previousClockStatus{};
    uint32_t m_pendingMask = DCP_NOTIFY_SYSTEM_MASK;
};

} // namespace Pal
