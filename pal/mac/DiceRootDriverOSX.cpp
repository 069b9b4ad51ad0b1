/*
 * Connects one driver-extension service through an IOKit user client: open, version check, root
 * open, notification port, and then a registration that hands the driver driverCallback's address
 * along with a reference constant naming a slot in a static table. That table, guarded by
 * s_notificationLock, ties each slot to its owner and generation. A callback that arrives after
 * shutdown, or for a slot reused by a later driver, therefore finds no owner or a different
 * generation and is dropped. Commands hold m_connectionMutex shared and closeConnection holds it
 * exclusively. initialise, shutdown and the callback all take the static lock before the instance
 * lock.
 */
#include "pal/mac/DiceRootDriverOSX.h"

#include <iostream>
#include <string>

namespace Pal {

// Indexed by slot. A null owner marks a free slot.
DiceRootDriverOSX::NotificationRefCon DiceRootDriverOSX::s_notificationRefCons[NOTIFICATION_SLOTS] = {};
uint16_t DiceRootDriverOSX::s_notificationRefConGenerationCount = FIRST_GENERATION;
std::recursive_mutex DiceRootDriverOSX::s_notificationLock;

uint64_t DiceRootDriverOSX::referenceConstant(uint16_t slot, uint16_t generation)
{
    // The generation goes in bits 16 to 31 and the slot in bits 0 to 15; slot 3 with generation 2
    // gives 0x20003. The 32-bit value is then sign-extended, so a generation of 0x8000 or above
    // sets the upper 32 bits as well. driverCallback decodes only the low 32 bits.
    const auto value = static_cast<int32_t>((static_cast<uint32_t>(generation) << 16) | slot);
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

DiceRootDriverOSX::DiceRootDriverOSX(SystemDelegate* delegate, io_service_t service,
                                     IONotificationPortRef notificationPort)
    : DiceRootDriver(delegate, BusFeatures::Basic), m_service(service), m_notificationPort(notificationPort)
{
    // Balanced by the release in the destructor, so the driver keeps its service independently of
    // the caller's reference.
    IOObjectRetain(m_service);
}

DiceRootDriverOSX::~DiceRootDriverOSX()
{
    shutdown();
    IOObjectRelease(m_service);
}

uint16_t DiceRootDriverOSX::notificationSlot() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_notificationSlot;
}

void DiceRootDriverOSX::initialise()
{
    // Static lock first and then the instance lock, the same order the callback path uses.
    std::lock_guard<std::recursive_mutex> notificationLock(s_notificationLock);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Tears down any previous connection, so initialise may be called again.
    shutdown();
    try {
        start();
    } catch (...) {
        // Undoes a start that failed part-way: the connection is closed and any claimed slot is
        // freed.
        shutdown();
        throw;
    }
}

void DiceRootDriverOSX::start()
{
    io_connect_t connection = 0;
    // A zero handle counts as failure even when the call reports success.
    if (IOServiceOpen(m_service, mach_task_self(), USER_CLIENT_TYPE, &connection) != kIOReturnSuccess ||
        connection == 0)
        throw std::runtime_error("Unable to open connection to IOService");
    {
        // Taken exclusively, so the assignment is ordered against dcpCommand's shared readers.
        std::unique_lock<std::shared_mutex> connectionLock(m_connectionMutex);
        m_connection = connection;
    }

    DiceDriverVersion version{};
    size_t versionSize = sizeof(version);
    // A reply shorter than DiceDriverVersion is treated as failure.
    if (IOConnectCallStructMethod(connection, kIoctl_GetVersion, nullptr, 0, &version, &versionSize) !=
            kIOReturnSuccess ||
        versionSize < sizeof(version))
        throw std::runtime_error("Unable to get driver version using: kIoctl_GetVersion");
    // Only the driver's minimum is checked, so any driver whose minimum is at or below
    // PAL_API_VERSION is accepted.
    if (version.minimumApiVersion > PAL_API_VERSION)
        throw std::runtime_error("PAL API version is incompatible with driver. PAL is at " +
                                 std::to_string(PAL_API_VERSION) +
                                 ", Driver minimum: " + std::to_string(version.minimumApiVersion));

    dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr);

    if (IOConnectSetNotificationPort(connection, 0, IONotificationPortGetMachPort(m_notificationPort), 0) !=
        kIOReturnSuccess)
        throw std::runtime_error("Unable to set notification port on kext connection");

    uint16_t slot = 0;
    // A linear search for the first free slot, done under s_notificationLock, which initialise
    // holds.
    while (slot < NOTIFICATION_SLOTS && s_notificationRefCons[slot].owner != nullptr)
        ++slot;
    if (slot == NOTIFICATION_SLOTS)
        throw std::runtime_error("Maximum number of notification slots have been used");
    // Post-increment gives this driver the current value. The unsigned 16-bit counter wraps to 0
    // after 65535.
    const uint16_t generation = s_notificationRefConGenerationCount++;
    s_notificationRefCons[slot] = {this, generation};
    m_notificationSlot = slot;

    DCP_ROOT_NOTIFICATION_IN registration{reinterpret_cast<uint64_t>(&driverCallback),
                                          referenceConstant(slot, generation), NOTIFICATION_REGISTRATION_WORD};
    try {
        dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_SET_NOTIFICATION, &registration, sizeof(registration), nullptr, nullptr);
    } catch (const std::exception& e) {
        // A root driver that hears nothing of its bus would show stale
        // devices: it does not start.
        s_notificationRefCons[slot].owner = nullptr;
        m_notificationSlot = NO_NOTIFICATION_SLOT;
        // The manager retries NotificationRegistrationError; the other failures in start are plain
        // exceptions and are not retried.
        throw NotificationRegistrationError(std::string("Unable to register for driver notifications: ") + e.what());
    }

    DiceRootDriver::initialise();
}

void DiceRootDriverOSX::shutdown()
{
    std::lock_guard<std::recursive_mutex> notificationLock(s_notificationLock);
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The devices first: once they are cut off, none of them is still in a
    // command on the connection.
    DiceRootDriver::shutdown();
    // A repeated shutdown stops here once closeConnection has zeroed m_connection.
    if (m_connection == 0)
        return;
    if (m_notificationSlot != NO_NOTIFICATION_SLOT) {
        // Freed before the driver is told, so a notification already on its
        // way finds no owner.
        s_notificationRefCons[m_notificationSlot].owner = nullptr;
        m_notificationSlot = NO_NOTIFICATION_SLOT;
        const DCP_ROOT_NOTIFICATION_IN none{};
        // Failure is ignored, because the slot is already free and any later callback is dropped
        // anyway.
        try {
            dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_SET_NOTIFICATION, &none, sizeof(none), nullptr, nullptr);
        } catch (...) {
        }
    }
    // The port is detached even when the deregistration above failed.
    IOConnectSetNotificationPort(m_connection, 0, MACH_PORT_NULL, 0);
    // A failed close is ignored so that the connection is still closed below.
    try {
        dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_CLOSE, nullptr, 0, nullptr, nullptr);
    } catch (...) {
    }
    closeConnection();
}

void DiceRootDriverOSX::closeConnection()
{
    // Waits for the commands still using the connection.
    std::unique_lock<std::shared_mutex> connectionLock(m_connectionMutex);
    IOServiceClose(m_connection);
    m_connection = 0;
}

void DiceRootDriverOSX::dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command,
                                   const void* data, size_t size, void* response, size_t* responseSize)
{
    if (data == nullptr && size != 0)
        throw std::invalid_argument("Expected " + std::to_string(size) + " bytes");
    if (response == nullptr && responseSize != nullptr)
        throw std::invalid_argument("No destination provided for response");
    if (response != nullptr && responseSize == nullptr)
        throw std::invalid_argument("No response size provided");

    // Held for the whole call, so closeConnection cannot close the connection while it is in use.
    std::shared_lock<std::shared_mutex> connectionLock(m_connectionMutex);
    if (m_connection == 0)
        throw std::runtime_error(CONNECTION_NOT_OPEN);
    const uint64_t input[3] = {deviceId, category, command};
    // Starts at 1, so a successful call that returns no scalar output still reads as a device
    // error.
    uint64_t status = 1;
    uint32_t statusCount = 1;
    // Carries the buffer's capacity in and the driver's byte count out. It is copied back to
    // *responseSize only after both checks pass.
    size_t answered = responseSize != nullptr ? *responseSize : 0;
    const kern_return_t result =
        IOConnectCallMethod(m_connection, kIoctl_DcpCommand, input, 3, data, size, &status, &statusCount, response,
                            responseSize != nullptr ? &answered : nullptr);
    switch (result) {
    case kIOReturnSuccess:
        break;
    // Treated the same way as a connection this driver has already closed.
    case kIOReturnNotOpen:
        throw std::runtime_error(CONNECTION_NOT_OPEN);
    case kIOReturnBadArgument:
        throw std::invalid_argument("IOConnectCallMethod returned kIOReturnBadArgument");
    default:
        throw std::runtime_error("IOConnectCallMethod returned error: " + std::to_string(static_cast<int32_t>(result)));
    }
    const auto dcpStatus = static_cast<uint32_t>(status);
    // A nonzero device status throws after IOKit succeeded, and *responseSize is left unchanged.
    if (dcpStatus != 0)
        throw std::runtime_error("Device returned error code: " + std::to_string(dcpStatus));
    if (responseSize != nullptr)
        *responseSize = answered;
}

void DiceRootDriverOSX::driverCallback(void* refcon, IOReturn /*result*/, void** args, UInt32 numArgs)
{
    // Anything but the exact argument count is dropped. The result code is ignored.
    if (numArgs != NOTIFICATION_ARGUMENTS || args == nullptr)
        return;
    // Held to the end, so the owner cannot be shut down or destroyed meanwhile.
    std::lock_guard<std::recursive_mutex> notificationLock(s_notificationLock);
    const auto value = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(refcon));
    // Undoes referenceConstant, so refcon 0x20003 gives slot 3 and generation 2.
    const auto slot = static_cast<uint16_t>(value & 0xFFFF);
    const auto generation = static_cast<uint16_t>((value >> 16) & 0xFFFF);
    if (slot >= NOTIFICATION_SLOTS)
        return;
    const NotificationRefCon& entry = s_notificationRefCons[slot];
    // A generation mismatch means the slot now belongs to a later driver.
    if (entry.owner == nullptr || entry.generation != generation)
        return;
    auto argument = [args](unsigned i) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(args[i])); };
    // args[0] is passed as flags and args[1] as bits, each truncated to 32 bits, and args[2] as
    // the device id.
    entry.owner->handleNotification(static_cast<uint32_t>(argument(0)), static_cast<uint32_t>(argument(1)),
                                    argument(2));
}

void DiceRootDriverOSX::handleNotification(uint32_t flags, uint32_t bits, uint64_t deviceId)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    try {
        // Either bus-and-devices flag marks both parts dirty, while NOTIFY_BUS marks only the bus.
        if ((flags & (NOTIFY_BUS_AND_DEVICES | NOTIFY_BUS_AND_DEVICES_TOO)) != 0)
            m_busDirty = m_devicesDirty = true;
        if ((flags & NOTIFY_BUS) != 0)
            m_busDirty = true;
        // Dirty marks accumulate until a notification carries NOTIFY_APPLY. Then refreshes come
        // before notifications. For example, NOTIFY_BUS followed by NOTIFY_APPLY refreshes the bus
        // config and notifies devices, but sends no device notifications.
        if ((flags & NOTIFY_APPLY) != 0) {
            if (m_busDirty)
                refreshBusConfig();
            if (m_devicesDirty)
                refreshDevices();
            if (m_busDirty) {
                notifyDevicesofBusUpdates();
                // A flag is cleared only after its notification, so an exception leaves it set for
                // the next apply.
                m_busDirty = false;
            }
            if (m_devicesDirty) {
                sendDeviceNotifications();
                m_devicesDirty = false;
            }
        }
        // A device notification acts at once and needs no NOTIFY_APPLY.
        if ((flags & NOTIFY_DEVICE) != 0) {
            refreshDevice(deviceId, bits);
            notifyDevicesofBusUpdates();
            sendDeviceNotifications();
        }
    } catch (...) {
        // Errors are swallowed so that none propagates out through driverCallback.
        std::cerr << "Unhandled error in driver notification handler" << std::endl;
    }
}

} // namespace Pal
