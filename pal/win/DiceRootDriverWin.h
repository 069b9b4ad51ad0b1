#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/win/DiceRootDriverWin.h is internal to the PCIe driver transport: include pal/Device.h or pal/System.h"
#endif

#include "pal/DiceRootDriver.h"

#include <windows.h>
#include <winioctl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// The I/O controls of the PCIe driver. Every record is packed and
// little-endian.
constexpr DWORD IOCTL_DICE_GET_VERSION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS);
constexpr DWORD IOCTL_DICE_DCP_COMMAND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Stays pending until the driver has a notification for the handle.
constexpr DWORD IOCTL_DICE_WAIT_NOTIFICATION = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS);
static_assert(IOCTL_DICE_GET_VERSION == 0x222000, "version I/O control");
static_assert(IOCTL_DICE_DCP_COMMAND == 0x222008, "command I/O control");
static_assert(IOCTL_DICE_WAIT_NOTIFICATION == 0x22200C, "notification I/O control");

// What each notification type makes the root driver do.
enum DiceNotificationType : uint32_t {
    DICE_NOTIFY_DEVICE_ARRIVED = 1, // bus, device list, bus changes, device notifications
    DICE_NOTIFY_DEVICE_LEFT = 2,    // bus, device list, bus changes
    DICE_NOTIFY_BUS_CHANGED = 8,    // bus, bus changes
    DICE_NOTIFY_DEVICE = 32,        // the device's notification bits, bus changes, device notifications
};

#pragma pack(push, 1)

// The input of IOCTL_DICE_DCP_COMMAND; the command's payload follows.
struct DiceIoctlRequest {
    uint32_t deviceIdLow; // 0 addresses the driver itself (root commands)
    uint32_t deviceIdHigh;
    uint16_t category;
    uint16_t command;
    uint32_t reserved;
};

// The output of IOCTL_DICE_DCP_COMMAND; room for the response data follows.
struct DiceIoctlResponse {
    uint32_t status;       // preset 1; 0 success, else the device's error
    uint32_t responseSize; // preset 0; the response bytes the driver answered
};

// The output of IOCTL_DICE_WAIT_NOTIFICATION.
struct DiceDriverNotification {
    uint32_t type;  // DiceNotificationType
    uint32_t value; // DICE_NOTIFY_DEVICE: the device's DCP notification bits
    uint32_t deviceIdLow;
    uint32_t deviceIdHigh;
};

#pragma pack(pop)

static_assert(sizeof(DiceIoctlRequest) == 16, "DiceIoctlRequest");
static_assert(sizeof(DiceIoctlResponse) == 8, "DiceIoctlResponse");
static_assert(sizeof(DiceDriverNotification) == 16, "DiceDriverNotification");

namespace Pal {

// One instance of the PCIe driver, reached through the path of its device
// interface: opened for overlapped I/O, every DCP exchange of its bus and
// devices carried by IOCTL_DICE_DCP_COMMAND, and a notification thread that
// keeps one IOCTL_DICE_WAIT_NOTIFICATION pending (sent again after a pause
// when it fails) and turns each record into the bus and device refreshes of
// the base class.
//
// Threads: initialise and shutdown on the manager's window thread (never on
// the notification thread); dcpCommand on any thread. The notification
// mutex serialises each dispatch against shutdown, the command mutex one
// exchange at a time (and the closing of the handle); lock order:
// notification mutex, then command mutex. Delegate callbacks of a dispatch
// arrive on the notification thread while it holds the notification mutex.
//
// The only promise about a driver is that closing a handle ends the requests
// pending on it. So once shutdown has begun (or interrupt was called), no
// wait on the driver is for ever: a request it has not ended after
// STOP_WAIT_MS is cancelled, and one it has not ended STOP_WAIT_MS after
// that is ended by closing the handle.
class DiceRootDriverWin : public DiceRootDriver {
public:
    // Busy or failing driver: the open is retried for this long.
    static constexpr DWORD OPEN_TIMEOUT_MS = 10000;
    // Busy driver: a command is retried for this long.
    static constexpr DWORD COMMAND_BUSY_TIMEOUT_MS = 5000;
    static constexpr DWORD RETRY_PAUSE_MS = 100;
    // Shutdown: how long the driver is given to answer, and then to end a
    // request it was asked to end, before the handle is closed under it.
    static constexpr DWORD STOP_WAIT_MS = 1000;
    // A failed notification wait is sent again after a pause that starts at
    // the first and doubles up to the second; a wait that brings a record
    // ends the outage.
    static constexpr DWORD WAIT_RETRY_FIRST_MS = 100;
    static constexpr DWORD WAIT_RETRY_MAX_MS = 2000;

    DiceRootDriverWin(SystemDelegate* delegate, const std::string& devicePath);
    ~DiceRootDriverWin() override;

    // Opens the driver (closing an earlier start first), checks its
    // interface version, sends the root open, starts the bus and the
    // notification thread. Throws std::runtime_error; a failure after the
    // open leaves the handle open until shutdown.
    void initialise() override;
    // Releases the devices (unmount, then deviceRemoved), sends the root
    // close, stops the notification thread and closes the driver. Nothing
    // when the driver is not open.
    void shutdown() override;
    void dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command, const void* data,
                    size_t size, void* response, size_t* responseSize) override;
    // For a thread that must see a start in progress end whatever the driver
    // does (the manager's shutdown, while its window thread may be in
    // initialise): from now on every wait on the driver is bounded as in
    // shutdown, and the driver cannot be started again. Any thread.
    void interrupt();

    std::string getDevicePath() const { return m_devicePath; }

private:
    // The thread works on the handle it is given: shutdown may close the
    // handle, and write the member, while the thread still waits.
    static unsigned long staticNotificationThreadMain(void* rootDriver, HANDLE driver);
    // 0 for an orderly end, 1 when it could not wait at all.
    unsigned long notificationThreadMain(HANDLE driver);
    unsigned long waitForNotifications(HANDLE driver, HANDLE event);
    // After a failed wait: says so once per outage, then waits the pause
    // (the next one, in `pause`). False when shutdown has begun.
    bool pauseAfterFailure(DWORD error, DWORD& pause);
    // Reads what may have changed unheard, as a device arrival does.
    void catchUp();
    void dispatch(const DiceDriverNotification& notification);
    void stopNotificationThread();

    void openDriver();
    void readVersion();
    // Opened by initialise and not yet shut down; on their thread only.
    bool isOpen() const;
    // Sends the command with the command lock held; the lock is let go
    // during the pauses between busy retries.
    void sendIoctl(std::unique_lock<std::mutex>& commandLock, const void* request, size_t requestSize, void* response,
                   size_t responseSize);
    // One I/O control on the open handle, awaited; 0 or the Win32 error.
    // Command lock held.
    DWORD ioControl(DWORD code, const void* in, size_t inSize, void* out, size_t outSize, DWORD& bytes);
    // Returns once the pending request of `record` has ended: without a
    // limit until shutdown begins, bounded from then on. Command lock held.
    void awaitExchangeLocked(HANDLE driver, OVERLAPPED& record);
    void closeHandleLocked();

    std::mutex m_notificationMutex;
    std::mutex m_commandMutex; // the exchange in progress; guards m_handle and m_commandEvent (see isOpen)
    const std::string m_devicePath;
    HANDLE m_handle = INVALID_HANDLE_VALUE;
    HANDLE m_commandEvent = nullptr;
    uint32_t m_versionWords[2] = {};
    std::unique_ptr<std::thread> m_notificationThread;
    std::atomic<uint8_t> m_running{0};
    // Manual-reset events, for the object's life: the stop is signalled from
    // the start of shutdown (or by interrupt) to the next initialise; the
    // thread's end by the notification thread as it ends.
    const HANDLE m_stopEvent;
    const HANDLE m_threadEnded;
    std::mutex m_interruptMutex; // m_interrupted, and the stop's reset by initialise
    bool m_interrupted = false;
    // The notification request's issue against its cancellation by shutdown.
    std::mutex m_waitMutex;
    OVERLAPPED m_waitRecord{};
};

} // namespace Pal
