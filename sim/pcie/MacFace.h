// The simulated PCIe driver as a Mac program meets the driver extension: each
// driver instance is one IOKit service of the extension's class, and each
// user client (type 0) of that service is a session on the driver.
//
// User-client methods:
//   selector 0, struct method: no input; 16 bytes out, the version record.
//   selector 2: scalars in (device id, DCP category, DCP command), the
//     request as struct input; one scalar out, the DCP status (0 = success,
//     the driver's and the devices' own statuses as 32-bit values), the
//     response as struct output, cut to the room the caller gave.
// A session that is no longer open answers kIOReturnNotOpen.
//
// Notifications: once a client has a notification port
// (IOConnectSetNotificationPort, type 0) and has registered a target with
// root command 3 (callback address, reference constant, a third word), each
// change of the driver is sent to that port as an asynchronous result for
// the target, with three 64-bit arguments: flags, DCP notification bits,
// device id. Devices changed: 0x1 | 0x10 (read the bus and the device list
// again, then apply); configuration changed: 0x8 | 0x10 (read the bus again,
// then apply); a device's notification: 0x20 with its bits and GUID.
#pragma once

#include "platform/iokit/IOKitTest.h"
#include "sim/pcie/PcieDriver.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

// The IOKit class of the driver extension's services.
constexpr char PCIE_MAC_SERVICE_CLASS[] = "com_quellmont_QuellmontPCIeDriver";

enum PcieMacSelector : uint32_t {
    PCIE_MAC_GET_VERSION = 0,
    PCIE_MAC_DCP_COMMAND = 2,
};

// Bits of a notification's first argument.
enum PcieMacFlag : uint64_t {
    PCIE_MAC_BUS_AND_DEVICES = 0x1,
    PCIE_MAC_BUS = 0x8,
    PCIE_MAC_APPLY = 0x10,
    PCIE_MAC_DEVICE = 0x20,
};

class PcieMacFace {
public:
    explicit PcieMacFace(std::shared_ptr<PcieDriver> driver);
    // Unplugs the driver if it is published.
    ~PcieMacFace();
    PcieMacFace(const PcieMacFace&) = delete;
    PcieMacFace& operator=(const PcieMacFace&) = delete;

    const std::shared_ptr<PcieDriver>& driver() const { return m_driver; }

    // Publishes the driver instance as a service (once); its registry entry id.
    uint64_t publish();
    // The driver goes away: its service terminates and every connection ends.
    void unplug();
    bool published() const;
    uint64_t registryId() const;

    // ---- faults of the user client, on top of the driver's own ----
    // The next `count` DCP commands that match are answered `result` by the
    // user client and never reach the driver.
    void failMethod(const PcieMatch& match, IOReturn result, unsigned count = 1);
    // The next `count` notification-port registrations answer `result`.
    void failPortRegistration(IOReturn result, unsigned count = 1);
    // From now on the version request answers only the first `bytes` of the
    // record, as a driver with a shorter record does.
    void shortVersionReply(size_t bytes);

    // While muted, the driver's changes are not notified (they are dropped),
    // as from a driver that says nothing until told to.
    void muteChanges(bool muted);
    // Sends one notification with exactly these arguments to every
    // connection that has a port and a target; to how many it went.
    unsigned sendNotification(const std::vector<uint64_t>& args);

    // ---- record ----
    unsigned connectionsOpened() const;
    // The sessions of the connections still open, in order of opening.
    std::vector<std::shared_ptr<PcieSession>> openSessions() const;
    // Every notification sent so far (its arguments), in order.
    std::vector<std::vector<uint64_t>> sentNotifications() const;

    struct Impl;

private:
    const std::shared_ptr<PcieDriver> m_driver;
    const std::shared_ptr<Impl> m_impl;
};

} // namespace sim
