#pragma once

#include "pal/DiceBus.h"

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace Pal {

class DiceDevice;
class SystemDelegate;

// One instance of the PCIe driver: the bus configuration it reports and the
// devices made for the GUIDs on its bus. This class holds the platform-neutral
// logic; a platform subclass opens the driver, carries commands to it and
// calls these operations when the driver signals a change.
//
// The operations take no lock of their own for the device list: the subclass
// keeps initialise, shutdown and its notification handling from running at
// the same time, and they all run on its threads. The bus configuration
// itself may be read from any thread (busConfig(), and the devices' getters).
class DiceRootDriver {
public:
    // What the platform's driver offers besides the rate and clock source.
    // With BufferSizeAndRateQuery (the Windows driver) the devices answer
    // whether they support a sample rate (root command 11), report the
    // buffer sizes of the bus configuration and set a new one (root command
    // 9), and a changed buffer size reaches their delegates as
    // bufferSizeChanged. With Basic (the Mac driver extension) the devices
    // keep DeviceBase's defaults for those operations and bufferSizeChanged
    // is never sent.
    enum class BusFeatures {
        Basic,
        BufferSizeAndRateQuery,
    };

    DiceRootDriver(SystemDelegate* delegate, BusFeatures features);
    // Releases the devices as shutdown() does (each is shut down and reported
    // removed) if the subclass has not done so. A subclass's destructor calls
    // shutdown() itself, so that its devices are cut off while the members
    // its dcpCommand uses still exist.
    virtual ~DiceRootDriver();
    DiceRootDriver(const DiceRootDriver&) = delete;
    DiceRootDriver& operator=(const DiceRootDriver&) = delete;

    // Reads the bus, adds its devices, reports the first comparison and the
    // devices' pending notifications. Called by the subclass once the driver
    // is open. When a step throws, the devices already announced are
    // released (see shutdown()) before the exception passes on.
    virtual void initialise();
    // Releases every device in list order: its shutdown() (so unmount()),
    // then the delegate's deviceRemoved, then the device is cut off from
    // this root driver (its operations fail from then on). A subclass that
    // closes its driver here calls this too.
    virtual void shutdown();
    // One exchange with the driver. Device id 0 addresses the driver itself.
    // *responseSize is the capacity going in and the bytes the driver
    // answered coming out (which may exceed the capacity; only `capacity`
    // bytes are written). Every failure, a non-zero status included, is
    // thrown.
    virtual void dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command,
                            const void* data, size_t size, void* response, size_t* responseSize) = 0;

    // Root command 4 into the bus configuration. A reply shorter than the
    // record throws and keeps the previous configuration; a GUID count above
    // the five the record holds counts as five.
    void refreshBusConfig();
    // Drops the devices whose GUID has left the bus, then adds one for each
    // new GUID in bus order (announced by deviceAdded before it starts). A
    // device that fails to start is reported removed and dropped; the next
    // refresh tries its GUID again with a new object.
    void refreshDevices();
    bool deviceIsAvailable(std::shared_ptr<DiceDevice> device) const;
    // Compares the bus configuration with the copy taken last time and tells
    // every device's delegate what changed; true when the clock source, the
    // sample rate or the word at 16 changed.
    bool notifyDevicesofBusUpdates();
    // notifyUpdates() on every device, in list order.
    void sendDeviceNotifications();
    // onDcpNotification(mask) on the listed device with that GUID, if any.
    void refreshDevice(unsigned long long guid, unsigned mask);

    // The last configuration read, as one consistent copy; any thread.
    BusConfig busConfig() const;
    BusFeatures busFeatures() const { return m_features; }
    // The listed devices; on the root driver's own threads only.
    std::vector<std::shared_ptr<DiceDevice>> devices() const { return m_devices; }

protected:
    SystemDelegate* delegate() const { return m_delegate; }

private:
    void releaseDevices() noexcept;
    void removeDevice(const std::shared_ptr<DiceDevice>& device);
    void addDevice(unsigned long long guid);

    SystemDelegate* const m_delegate;
    const BusFeatures m_features;
    mutable std::mutex m_busConfigMutex; // guards m_busConfig; held only to copy it
    BusConfig m_busConfig{};
    BusConfig m_previousBusConfig{};
    std::vector<std::shared_ptr<DiceDevice>> m_devices;
};

} // namespace Pal
