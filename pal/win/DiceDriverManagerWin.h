#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/win/DiceDriverManagerWin.h is internal to the PCIe driver transport: include pal/System.h"
#endif

#include "pal/DiceDriverManager.h"
#include "pal/win/DiceRootDriverWin.h"

#include <setupapi.h>
#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace Pal {

// The device-interface classes under which the PCIe driver's instances
// appear, first and second; detection walks them in this order.
// PLACEHOLDERS: values of our own, not the driver's. Replace both with the
// interface class GUIDs the driver's installation registers.
constexpr GUID DICE_INTERFACE_CLASS_GUIDS[] = {
    {0x5c3e9a71, 0x2d84, 0x4f16, {0xa9, 0x0b, 0x6e, 0x21, 0x7c, 0x43, 0xd8, 0x01}},
    {0x5c3e9a71, 0x2d84, 0x4f16, {0xa9, 0x0b, 0x6e, 0x21, 0x7c, 0x43, 0xd8, 0x02}},
};

// The Windows transport of the PCIe driver: one DiceRootDriverWin per
// driver instance found through the device interfaces of the two classes.
// A thread of its own (the window thread) owns a hidden message-only window
// registered for the interfaces' arrival and removal, and runs every
// detection: the first one before initialise returns, then one for each
// arrival or removal of an interface of either class. A detection that could
// not complete (the enumeration of a class failed, so nothing is known of
// its interfaces) is run again every DETECTION_RETRY_MS, by a timer of the
// window, until one completes.
//
// Callbacks a detection causes (deviceAdded, mount, unmount, deviceRemoved)
// arrive on the window thread, under the manager mutex. Lock order: manager
// mutex, then a root driver's locks.
class DiceDriverManagerWin : public DiceDriverManager {
public:
    static constexpr UINT DETECTION_RETRY_MS = 500;

    explicit DiceDriverManagerWin(SystemDelegate* delegate);
    ~DiceDriverManagerWin() override;

    // Starts the window thread and returns once the first detection has run
    // (the devices present have been added and mounted). When the thread
    // fails before that, throws std::runtime_error with its cause.
    void initialise() override;
    // Stops everything once: the window thread, then every root driver (its
    // devices get unmount, then deviceRemoved). Not on the window thread.
    void shutdown() override;

    // The device paths of the root drivers listed now; for tests, not while
    // a detection may run.
    std::vector<std::string> rootDriverPaths() const;

private:
    enum State : uint32_t {
        STARTING = 0,
        RUNNING = 1,
        SHUT_DOWN = 2,
    };

    // Owns one device-information set and the class it lists.
    class DeviceInfoListGuard {
    public:
        explicit DeviceInfoListGuard(const GUID& interfaceClass);
        ~DeviceInfoListGuard();
        DeviceInfoListGuard(const DeviceInfoListGuard&) = delete;
        DeviceInfoListGuard& operator=(const DeviceInfoListGuard&) = delete;

        bool valid() const { return m_set != INVALID_HANDLE_VALUE; }
        HDEVINFO set() const { return m_set; }
        const GUID& interfaceClass() const { return m_class; }

    private:
        HDEVINFO m_set;
        GUID m_class;
    };

    // What one class lists at interface index 0. `listed` is false when the
    // enumeration itself failed, so nothing is known of the class.
    struct InterfaceScan {
        bool listed = false;
        std::string path; // empty: no usable interface
    };

    static unsigned long staticThreadMain(DiceDriverManagerWin* manager);
    void threadMain();
    static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

    void createNotificationWindow();
    void registerForDeviceNotifications();
    // On the window thread, when it ends: the window and its class go.
    void destroyNotificationWindow() noexcept;

    // A detection on the window thread, again after a pause while none has
    // completed since the last that did not.
    void runDetection();
    // `complete`: every class was enumerated.
    bool detectAddedOrRemovedDrivers(bool& complete);
    void onDriversChanged();
    static bool isDriverAvailable(const DiceRootDriverWin& driver, const std::vector<InterfaceScan>& scans);
    bool addRootDriver(const std::string& path);
    static InterfaceScan getFirstInterfacePath(const DeviceInfoListGuard& list);

    SystemDelegate* const m_delegate;
    std::atomic<uint32_t> m_state{STARTING};
    std::unique_ptr<std::thread> m_thread;
    char m_className[64] = {};
    HMODULE m_module = nullptr;
    bool m_classRegistered = false; // window thread only
    bool m_retrying = false;        // window thread only: the retry timer is set
    HWND m_window = nullptr;
    std::mutex m_registrationMutex; // m_notificationHandles: shutdown ends them without waiting for a detection
    std::vector<HDEVNOTIFY> m_notificationHandles;
    std::vector<GUID> m_interfaceClasses;
    mutable std::mutex m_mutex;
    std::condition_variable m_startCondition; // the first detection is over, or the window thread failed
    bool m_startFailed = false;
    std::string m_startError;
    std::vector<std::shared_ptr<DiceRootDriverWin>> m_rootDrivers;
    // The root driver that addRootDriver is starting, so that shutdown can
    // cut its start short (DiceRootDriverWin::interrupt) whatever its driver
    // does; held without the manager mutex, which the start holds.
    std::mutex m_startingMutex;
    std::shared_ptr<DiceRootDriverWin> m_starting;
};

} // namespace Pal
