#include "pal/mac/USBManagerImpl.h"

#include "pal/SystemDelegate.h"
#include "pal/Trace.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace Pal {

// Placeholders for the maker's real ids (see the header).
const unsigned short SUPPORTED_VENDOR_ID = 0x2E5A;
const std::vector<unsigned short> SUPPORTED_PRODUCT_IDS = {0x0101, 0x0102, 0x0103, 0x0104, 0x0105, 0x0106};

namespace {

enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_ARRIVED_ENTRY,
    TP_ARRIVED_EXIT,
    TP_REMOVED_ENTRY,
    TP_REMOVED_EXIT,
    TP_HOTPLUG_ARRIVED,
    TP_HOTPLUG_LEFT,
    TP_QUEUE_FULL,
    TP_DESCRIPTOR_FAILED,
    TP_UNSUPPORTED,
    TP_OPEN_FAILED,
    TP_START_FAILED,
    TP_EVENTS_FAILED,
    TP_EVENT_THREAD_EXCEPTION,
    TP_WORK_THREAD_EXCEPTION,
    TP_EVENT_THREAD_ENTRY,
    TP_EVENT_THREAD_EXIT,
    TP_WORK_THREAD_ENTRY,
    TP_WORK_THREAD_EXIT,
    TP_RECONCILE,
    TP_SCAN_FAILED,
    TP_DEVICE_SHUTDOWN_FAILED,
};

// How long the work thread waits between passes when nothing wakes it.
constexpr std::chrono::milliseconds WORK_PASS_INTERVAL{2000};

void traceError(unsigned point, uint64_t a = 0, uint64_t b = 0)
{
    trace(TRACE_ERROR, TRACE_FILE_USB_MANAGER, point, a, b);
}

std::string errorName(int code)
{
    return libusb_error_name(code);
}

// The bus's device list, freed with the references it holds when it goes,
// also when handling one of its devices throws.
class DeviceList {
public:
    explicit DeviceList(libusb_context* context) : m_count(libusb_get_device_list(context, &m_devices)) { }
    ~DeviceList()
    {
        if (m_count >= 0)
            libusb_free_device_list(m_devices, 1);
    }
    DeviceList(const DeviceList&) = delete;
    DeviceList& operator=(const DeviceList&) = delete;

    // The number of devices, or libusb's error code.
    ssize_t count() const { return m_count; }
    libusb_device** begin() const { return m_devices; }
    libusb_device** end() const { return m_devices + (m_count > 0 ? m_count : 0); }

private:
    libusb_device** m_devices = nullptr;
    ssize_t m_count;
};

} // namespace

std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* delegate)
{
    return std::make_shared<USBManagerImpl>(delegate);
}

USBManagerImpl::USBManagerImpl(SystemDelegate* delegate) : m_delegate(delegate)
{
}

USBManagerImpl::~USBManagerImpl()
{
    shutdown();
}

bool USBManagerImpl::isSupportedDevice(const libusb_device_descriptor& descriptor)
{
    return descriptor.idVendor == SUPPORTED_VENDOR_ID &&
           std::find(SUPPORTED_PRODUCT_IDS.begin(), SUPPORTED_PRODUCT_IDS.end(), descriptor.idProduct) !=
               SUPPORTED_PRODUCT_IDS.end();
}

void USBManagerImpl::initialise()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_INITIALISE_ENTRY);

    const int result = libusb_init(&m_context);
    if (result != LIBUSB_SUCCESS) {
        m_context = nullptr;
        throw std::runtime_error("Failed to initialise USB context: " + errorName(result));
    }
    if (!libusb_has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        libusb_exit(m_context);
        m_context = nullptr;
        throw std::runtime_error("libusb doesn't support hot plugging: " + errorName(0));
    }

    m_running = 1;
    m_workThread = std::make_unique<std::thread>(staticWorkerThreadMain, this);
    m_eventThread = std::make_unique<std::thread>(staticEventThreadMain, this);

    // The callbacks are registered before the scan, so an interface plugged
    // in or pulled out while the scan runs is queued rather than missed. An
    // arrival of an interface the scan already took is dropped as a
    // duplicate; a removal is handled as usual once the scan is done.
    int rc = libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED, LIBUSB_HOTPLUG_NO_FLAGS,
                                              SUPPORTED_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                              onDeviceArrived, this, &m_arrivalHandle);
    if (rc != LIBUSB_SUCCESS || m_arrivalHandle == 0)
        throw std::runtime_error("Failed to register device arrival callback: " + errorName(rc));
    rc = libusb_hotplug_register_callback(m_context, LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, LIBUSB_HOTPLUG_NO_FLAGS,
                                          SUPPORTED_VENDOR_ID, LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY,
                                          onDeviceRemoved, this, &m_removalHandle);
    if (rc != LIBUSB_SUCCESS || m_removalHandle == 0)
        throw std::runtime_error("Failed to register device removal callback: " + errorName(rc));

    scanDevices();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_INITIALISE_EXIT);
}

void USBManagerImpl::scanDevices()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const DeviceList list(m_context);
    if (list.count() < 0)
        throw std::runtime_error("Failed to get USB device list: " + errorName(static_cast<int>(list.count())));
    for (libusb_device* device : list)
        deviceArrived(device);
}

bool USBManagerImpl::isListed(libusb_device* device) const
{
    return std::any_of(m_devices.begin(), m_devices.end(),
                       [device](const std::shared_ptr<USBDevice>& d) { return d->usbDevice() == device; });
}

// With the mutex held.
void USBManagerImpl::deviceArrived(libusb_device* device)
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_ARRIVED_ENTRY, traceArg(device));
    if (m_stopping || isListed(device))
        return;

    libusb_device_descriptor descriptor{};
    int rc = libusb_get_device_descriptor(device, &descriptor);
    if (rc != LIBUSB_SUCCESS) {
        traceError(TP_DESCRIPTOR_FAILED, static_cast<uint64_t>(rc));
        return;
    }
    if (!isSupportedDevice(descriptor)) {
        trace(TRACE_INFO, TRACE_FILE_USB_MANAGER, TP_UNSUPPORTED, descriptor.idVendor, descriptor.idProduct);
        return;
    }
    libusb_device_handle* handle = nullptr;
    rc = libusb_open(device, &handle);
    if (rc != LIBUSB_SUCCESS) {
        traceError(TP_OPEN_FAILED, static_cast<uint64_t>(rc));
        return;
    }

    auto usbDevice = std::make_shared<USBDevice>(handle, device, this);
    // Takes the device back whatever the delegate's calls throw on the way,
    // so its handle is always closed. A program that heard mount() (mount()
    // itself threw, or a step after it) hears unmount() before the removal,
    // as when any device goes; one that did not is told only of the removal.
    auto undo = [&] {
        traceError(TP_START_FAILED, traceArg(device));
        auto shutDown = [&] {
            try {
                usbDevice->shutdown();
            } catch (...) {
                traceError(TP_DEVICE_SHUTDOWN_FAILED, traceArg(device));
            }
        };
        const bool mounted = usbDevice->mountSent();
        if (mounted)
            shutDown();
        try {
            if (m_delegate)
                m_delegate->deviceRemoved(usbDevice);
        } catch (...) {
            traceError(TP_START_FAILED, traceArg(device));
        }
        if (!mounted)
            shutDown();
        usbDevice.reset();
        libusb_close(handle);
    };
    try {
        if (m_delegate)
            m_delegate->deviceAdded(usbDevice);
        usbDevice->initialise();
        m_devices.push_back(usbDevice);
        trace(TRACE_INFO, TRACE_FILE_USB_MANAGER, TP_ARRIVED_EXIT, traceArg(device));
    } catch (const std::exception&) {
        undo();
    } catch (...) {
        // Not one of ours: the device is undone all the same, and the
        // exception goes on to the caller.
        undo();
        throw;
    }
}

// With the mutex held.
void USBManagerImpl::deviceRemoved(libusb_device* device)
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_REMOVED_ENTRY, traceArg(device));
    // The first thing the delegate's calls throw goes on once every entry is
    // shut down, reported and closed.
    std::exception_ptr failure;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        if ((*it)->usbDevice() != device) {
            ++it;
            continue;
        }
        std::shared_ptr<USBDevice> removed = *it;
        it = m_devices.erase(it);
        try {
            removed->shutdown();
        } catch (...) {
            failure = std::current_exception();
        }
        try {
            if (m_delegate)
                m_delegate->deviceRemoved(removed);
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        libusb_close(removed->handle());
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_REMOVED_EXIT, traceArg(device));
    if (failure)
        std::rethrow_exception(failure);
}

void USBManagerImpl::queueEvent(uint32_t type, libusb_device* device)
{
    // Every queued event holds a reference, so the pointer cannot be reused
    // for another device before the work thread has compared it.
    libusb_ref_device(device);
    try {
        m_queue.push({type, device});
    } catch (const std::overflow_error&) {
        libusb_unref_device(device);
        m_queueOverflowed = true;
        traceError(TP_QUEUE_FULL, type, traceArg(device));
    }
    m_condition.notify_one();
}

int LIBUSB_CALL USBManagerImpl::onDeviceArrived(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                                void* user)
{
    auto* manager = static_cast<USBManagerImpl*>(user);
    trace(TRACE_INFO, TRACE_FILE_USB_MANAGER, TP_HOTPLUG_ARRIVED, traceArg(device));
    manager->queueEvent(HotplugEvent::Arrived, device);
    return 0;
}

int LIBUSB_CALL USBManagerImpl::onDeviceRemoved(libusb_context*, libusb_device* device, libusb_hotplug_event,
                                                void* user)
{
    auto* manager = static_cast<USBManagerImpl*>(user);
    trace(TRACE_INFO, TRACE_FILE_USB_MANAGER, TP_HOTPLUG_LEFT, traceArg(device));
    manager->queueEvent(HotplugEvent::Left, device);
    return 0;
}

void USBManagerImpl::onDeviceSignallingInterrupt()
{
    m_condition.notify_one();
}

void USBManagerImpl::staticEventThreadMain(USBManagerImpl* manager)
{
    manager->eventThreadMain();
}

void USBManagerImpl::staticWorkerThreadMain(USBManagerImpl* manager)
{
    manager->workThreadMain();
}

void USBManagerImpl::eventThreadMain()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_EVENT_THREAD_ENTRY);
    while (m_running == 1) {
        try {
            timeval timeout{5, 0};
            const int rc = libusb_handle_events_timeout(m_context, &timeout);
            if (rc != LIBUSB_SUCCESS && rc != LIBUSB_ERROR_INTERRUPTED)
                traceError(TP_EVENTS_FAILED, static_cast<uint64_t>(rc));
        } catch (...) {
            traceError(TP_EVENT_THREAD_EXCEPTION);
        }
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_EVENT_THREAD_EXIT);
}

// With the mutex held.
void USBManagerImpl::drainQueue()
{
    if (m_queueOverflowed.exchange(false))
        reconcileWithBus();
    while (m_queue.count() != 0) {
        const HotplugEvent event = m_queue.pop();
        try {
            if (event.type == HotplugEvent::Arrived)
                deviceArrived(event.device);
            else if (event.type == HotplugEvent::Left)
                deviceRemoved(event.device);
        } catch (...) {
            libusb_unref_device(event.device);
            throw;
        }
        libusb_unref_device(event.device);
    }
}

// With the mutex held. Brings the list in line with the bus after hot-plug
// events were lost: listed devices that have gone are removed, supported
// ones that are present but not listed arrive. Events still queued are then
// handled as usual; arrivals of listed devices are dropped as duplicates.
void USBManagerImpl::reconcileWithBus()
{
    trace(TRACE_INFO, TRACE_FILE_USB_MANAGER, TP_RECONCILE);
    const DeviceList list(m_context);
    if (list.count() < 0) {
        traceError(TP_SCAN_FAILED, static_cast<uint64_t>(list.count()));
        m_queueOverflowed = true; // try again next pass
        return;
    }
    std::vector<libusb_device*> gone;
    for (const auto& d : m_devices)
        if (std::find(list.begin(), list.end(), d->usbDevice()) == list.end())
            gone.push_back(d->usbDevice());
    for (libusb_device* device : gone)
        deviceRemoved(device);
    for (libusb_device* device : list)
        deviceArrived(device);
}

void USBManagerImpl::workThreadMain()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_WORK_THREAD_ENTRY);
    if (m_running != 1)
        return;
    for (;;) {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_condition.wait_for(lock, WORK_PASS_INTERVAL);
        if (m_running != 1)
            break;
        try {
            drainQueue();
            for (const auto& device : m_devices) {
                if (device->pendingNotifications() != 0)
                    device->sendDeviceNotifications();
            }
        } catch (...) {
            traceError(TP_WORK_THREAD_EXCEPTION);
        }
        lock.unlock();
        if (m_running != 1)
            break;
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_WORK_THREAD_EXIT);
}

void USBManagerImpl::releaseQueuedEvents()
{
    while (m_queue.count() != 0)
        libusb_unref_device(m_queue.pop().device);
}

void USBManagerImpl::shutdown()
{
    if (m_running == 0)
        return;
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_SHUTDOWN_ENTRY);
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        // Every device is stopped and closed; what the delegate's unmount
        // throws here is traced and goes no further.
        for (const auto& device : m_devices) {
            try {
                device->shutdown();
            } catch (...) {
                traceError(TP_DEVICE_SHUTDOWN_FAILED, traceArg(device->usbDevice()));
            }
            libusb_close(device->handle());
        }
        m_running = 0;
    }
    m_condition.notify_all();

    if (m_arrivalHandle != 0)
        libusb_hotplug_deregister_callback(m_context, m_arrivalHandle);
    if (m_removalHandle != 0)
        libusb_hotplug_deregister_callback(m_context, m_removalHandle);
    m_arrivalHandle = m_removalHandle = 0;

    if (m_eventThread && m_eventThread->joinable())
        m_eventThread->join();
    if (m_workThread && m_workThread->joinable())
        m_workThread->join();

    // Nothing produces or consumes any more: give back what is still queued.
    releaseQueuedEvents();
    libusb_exit(m_context);
    m_context = nullptr;
    trace(TRACE_FUNCTION, TRACE_FILE_USB_MANAGER, TP_SHUTDOWN_EXIT);
}

} // namespace Pal
