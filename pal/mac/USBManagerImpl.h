#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/USBManagerImpl.h is internal to the USB transport: include pal/Device.h or pal/System.h"
#endif

#include "pal/LocklessQueue.h"
#include "pal/USBManager.h"
#include "pal/mac/HotplugEvent.h"
#include "pal/mac/USBDevice.h"
#include "pal/mac/USBDeviceInterruptHandler.h"

#include <libusb.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Pal {

class SystemDelegate;

// The maker's USB vendor id and the product ids of the six supported models.
// These are placeholders for the maker's real ids; the updater's model table
// keeps the same product ids in the same order.
extern const unsigned short SUPPORTED_VENDOR_ID;
extern const std::vector<unsigned short> SUPPORTED_PRODUCT_IDS;

// The USB transport: one libusb context, a start-up scan and hot-plug
// callbacks, an event thread that runs libusb's event handling and a work
// thread that opens, starts and removes devices and delivers their
// notifications.
class USBManagerImpl : public USBManager, public USBDeviceInterruptHandler {
public:
    explicit USBManagerImpl(SystemDelegate* delegate);
    ~USBManagerImpl() override;

    void initialise() override;
    void shutdown() override;
    void onDeviceSignallingInterrupt() override;

    static int LIBUSB_CALL onDeviceArrived(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                           void* user);
    static int LIBUSB_CALL onDeviceRemoved(libusb_context* context, libusb_device* device, libusb_hotplug_event event,
                                           void* user);
    static void staticEventThreadMain(USBManagerImpl* manager);
    static void staticWorkerThreadMain(USBManagerImpl* manager);
    static bool isSupportedDevice(const libusb_device_descriptor& descriptor);

private:
    void eventThreadMain();
    void workThreadMain();
    void scanDevices();
    void deviceArrived(libusb_device* device);
    void deviceRemoved(libusb_device* device);
    void drainQueue();
    void reconcileWithBus();
    bool isListed(libusb_device* device) const;
    void queueEvent(uint32_t type, libusb_device* device);
    void releaseQueuedEvents();

    SystemDelegate* m_delegate;
    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_arrivalHandle = 0;
    libusb_hotplug_callback_handle m_removalHandle = 0;
    std::atomic<uint32_t> m_running{0};
    std::unique_ptr<std::thread> m_eventThread;
    std::unique_ptr<std::thread> m_workThread;
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::vector<std::shared_ptr<USBDevice>> m_devices;
    LocklessQueue<HotplugEvent> m_queue{16, true};

    // Set when a hot-plug event found the queue full: the work thread then
    // compares its list with the bus, so nothing that was lost stays lost.
    std::atomic<bool> m_queueOverflowed{false};
    // Set under the mutex when shutdown begins: from then on no device is opened.
    bool m_stopping = false;
};

} // namespace Pal
