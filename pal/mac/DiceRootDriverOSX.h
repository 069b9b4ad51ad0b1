#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/DiceRootDriverOSX.h is internal to the PCIe transport: include pal/Device.h or pal/System.h"
#endif

#include "pal/DiceRootDriver.h"

#include <IOKit/IOKitLib.h>

#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <stdexcept>

namespace Pal {

// A registration for the driver's notifications that the driver refused.
// The manager tries such a service again, on a timer and at its next scan,
// while the service is present.
class NotificationRegistrationError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One service of the PCIe driver extension: a user-client connection to it,
// the driver's version check, every DCP command of the bus and its devices
// through the connection's DCP method, and the driver's notifications,
// which arrive on the manager's run loop (driverCallback) and become the
// bus and device refreshes of DiceRootDriver.
//
// Locks: s_notificationLock first, then the root driver's mutex, in
// initialise, shutdown and driverCallback alike. dcpCommand takes neither:
// it holds the connection lock shared for the length of a call, and
// shutdown closes the connection only with it held exclusively, so a
// command on another thread never meets a closed or reused connection.
class DiceRootDriverOSX : public DiceRootDriver {
public:
    // User-client methods of the driver extension.
    static constexpr uint32_t kIoctl_GetVersion = 0;
    static constexpr uint32_t kIoctl_DcpCommand = 2;
    static constexpr uint32_t USER_CLIENT_TYPE = 0;

    // Flags of a driver notification (its first argument).
    static constexpr uint32_t NOTIFY_BUS_AND_DEVICES = 0x1;
    static constexpr uint32_t NOTIFY_BUS_AND_DEVICES_TOO = 0x2;
    static constexpr uint32_t NOTIFY_BUS = 0x8;
    static constexpr uint32_t NOTIFY_APPLY = 0x10;
    static constexpr uint32_t NOTIFY_DEVICE = 0x20;
    static constexpr UInt32 NOTIFICATION_ARGUMENTS = 3;
    // The third word of a registration.
    static constexpr uint64_t NOTIFICATION_REGISTRATION_WORD = 64;
    static constexpr const char* CONNECTION_NOT_OPEN = "The connection to the driver is not open";

    // Process-wide registrations for driver notifications: a notification
    // names its entry and the entry's generation in its reference constant,
    // so one that comes after its root driver has gone, or that belongs to
    // an earlier registration of the same entry, is recognised and dropped.
    static constexpr uint16_t NOTIFICATION_SLOTS = 8;
    static constexpr uint16_t NO_NOTIFICATION_SLOT = NOTIFICATION_SLOTS;
    static constexpr uint16_t FIRST_GENERATION = 2000;
    struct NotificationRefCon {
        DiceRootDriverOSX* owner;
        uint16_t generation;
    };
    // Guarded by s_notificationLock.
    static NotificationRefCon s_notificationRefCons[NOTIFICATION_SLOTS];
    static uint16_t s_notificationRefConGenerationCount;
    static std::recursive_mutex s_notificationLock;

    // The reference constant of a registration: (generation << 16) | slot,
    // as a signed 32-bit value widened to 64 bits.
    static uint64_t referenceConstant(uint16_t slot, uint16_t generation);

    // Takes its own reference to the service; the port is the manager's.
    DiceRootDriverOSX(SystemDelegate* delegate, io_service_t service, IONotificationPortRef notificationPort);
    ~DiceRootDriverOSX() override;

    // Opens the connection, checks the driver's version, opens the root,
    // registers for notifications and starts the bus. Shuts down first. On
    // any failure it shuts down again (nothing stays open) and throws.
    void initialise() override;
    // Releases the devices (unmount, deviceRemoved), unregisters, closes
    // the root and the connection. Does nothing more when the connection is
    // closed.
    void shutdown() override;
    // One DCP exchange through the connection's DCP method. Throws
    // std::runtime_error when the connection is not open.
    void dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command, const void* data,
                    size_t size, void* response, size_t* responseSize) override;

    // The driver's notification, on the manager's run loop.
    static void driverCallback(void* refcon, IOReturn result, void** args, UInt32 numArgs);

    io_service_t service() const { return m_service; }
    // The notification entry this root driver holds; NO_NOTIFICATION_SLOT when none.
    uint16_t notificationSlot() const;

private:
    void handleNotification(uint32_t flags, uint32_t bits, uint64_t deviceId);
    void start();
    void closeConnection();

    const io_service_t m_service;
    // Written with m_mutex held and m_connectionMutex held exclusively.
    io_connect_t m_connection = 0;
    const IONotificationPortRef m_notificationPort;
    mutable std::recursive_mutex m_mutex;
    mutable std::shared_mutex m_connectionMutex; // shared while a call uses m_connection
    uint16_t m_notificationSlot = NO_NOTIFICATION_SLOT;
    bool m_busDirty = false;
    bool m_devicesDirty = false;
};

} // namespace Pal
