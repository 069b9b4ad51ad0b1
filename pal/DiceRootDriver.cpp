#include "pal/DiceRootDriver.h"

#include "pal/DiceDevice.h"
#include "pal/SystemDelegate.h"
#include "pal/Trace.h"

#include <stdexcept>
#include <string>

namespace Pal {

namespace {

enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_DEVICE_LEFT,
    TP_DEVICE_FOUND,
    TP_DEVICE_START_FAILED,
    TP_CLOCK_SOURCE_CHANGED,
    TP_SAMPLE_RATE_CHANGED,
    TP_BUS_CONFIG_SHORT,
    TP_GUID_COUNT_CLAMPED,
    TP_RELEASE_FAILED,
};

void traceInfo(unsigned point, uint64_t a = 0, uint64_t b = 0)
{
    trace(TRACE_INFO, TRACE_FILE_DICE_ROOT_DRIVER, point, a, b);
}

void traceError(unsigned point, uint64_t a = 0, uint64_t b = 0)
{
    trace(TRACE_ERROR, TRACE_FILE_DICE_ROOT_DRIVER, point, a, b);
}

} // namespace

DiceRootDriver::DiceRootDriver(SystemDelegate* delegate, BusFeatures features)
    : m_delegate(delegate), m_features(features)
{
}

DiceRootDriver::~DiceRootDriver()
{
    releaseDevices();
}

void DiceRootDriver::initialise()
{
    trace(TRACE_FUNCTION, TRACE_FILE_DICE_ROOT_DRIVER, TP_INITIALISE_ENTRY, traceArg(this));
    // The first comparison after a start is made against nothing, so every
    // device just added hears the bus values that are set.
    m_previousBusConfig = BusConfig{};
    try {
        refreshBusConfig();
        refreshDevices();
        notifyDevicesofBusUpdates();
        sendDeviceNotifications();
    } catch (...) {
        // A program told of a device must also be told when it goes.
        releaseDevices();
        throw;
    }
    trace(TRACE_FUNCTION, TRACE_FILE_DICE_ROOT_DRIVER, TP_INITIALISE_EXIT, traceArg(this));
}

void DiceRootDriver::shutdown()
{
    releaseDevices();
}

void DiceRootDriver::releaseDevices() noexcept
{
    std::vector<std::shared_ptr<DiceDevice>> devices;
    devices.swap(m_devices);
    for (const auto& device : devices) {
        // Every device is told, whatever an earlier one's callbacks did.
        try {
            device->shutdown();
        } catch (...) {
            traceError(TP_RELEASE_FAILED, device->guid(), 0);
        }
        try {
            if (m_delegate)
                m_delegate->deviceRemoved(device);
        } catch (...) {
            traceError(TP_RELEASE_FAILED, device->guid(), 1);
        }
        device->detach();
    }
}

void DiceRootDriver::refreshBusConfig()
{
    BusConfig reply{};
    size_t size = sizeof(reply);
    dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_GET_BUS_CONFIG, nullptr, 0, &reply, &size);
    // A short reply is no configuration: taking it would drop every device
    // whose GUID it lacks.
    if (size < sizeof(reply)) {
        traceError(TP_BUS_CONFIG_SHORT, size);
        throw std::runtime_error("Bus configuration reply of " + std::to_string(size) + " bytes, expected " +
                                 std::to_string(sizeof(reply)));
    }
    if (reply.numGuids > DICE_MAX_BUS_DEVICES) {
        trace(TRACE_WARNING, TRACE_FILE_DICE_ROOT_DRIVER, TP_GUID_COUNT_CLAMPED, reply.numGuids);
        reply.numGuids = DICE_MAX_BUS_DEVICES;
    }
    std::lock_guard<std::mutex> lock(m_busConfigMutex);
    m_busConfig = reply;
}

BusConfig DiceRootDriver::busConfig() const
{
    std::lock_guard<std::mutex> lock(m_busConfigMutex);
    return m_busConfig;
}

bool DiceRootDriver::deviceIsAvailable(std::shared_ptr<DiceDevice> device) const
{
    const BusConfig config = busConfig();
    for (unsigned i = 0; i < config.numGuids; ++i)
        if (config.guids[i] == device->guid())
            return true;
    return false;
}

void DiceRootDriver::refreshDevices()
{
    for (size_t i = 0; i < m_devices.size();) {
        const std::shared_ptr<DiceDevice> device = m_devices[i];
        if (deviceIsAvailable(device)) {
            ++i;
            continue;
        }
        removeDevice(device);
        m_devices.erase(m_devices.begin() + static_cast<std::ptrdiff_t>(i));
        device->detach();
    }

    const BusConfig config = busConfig();
    for (unsigned i = 0; i < config.numGuids; ++i) {
        bool listed = false;
        for (const auto& device : m_devices)
            listed = listed || device->guid() == config.guids[i];
        if (!listed)
            addDevice(config.guids[i]);
    }
}

void DiceRootDriver::removeDevice(const std::shared_ptr<DiceDevice>& device)
{
    traceInfo(TP_DEVICE_LEFT, device->guid());
    device->shutdown();
    if (m_delegate)
        m_delegate->deviceRemoved(device);
}

void DiceRootDriver::addDevice(unsigned long long guid)
{
    auto device = std::make_shared<DiceDevice>(this, guid);
    traceInfo(TP_DEVICE_FOUND, guid);
    try {
        if (m_delegate)
            m_delegate->deviceAdded(device);
        device->initialise();
    } catch (...) {
        // Dropped, not listed: its GUID stays on the bus, so the next
        // refresh tries again with a new object.
        traceError(TP_DEVICE_START_FAILED, guid);
        try {
            if (m_delegate)
                m_delegate->deviceRemoved(device);
        } catch (...) {
            device->detach();
            throw;
        }
        device->detach();
        return;
    }
    m_devices.push_back(device);
}

bool DiceRootDriver::notifyDevicesofBusUpdates()
{
    const BusConfig current = busConfig();
    const BusConfig& previous = m_previousBusConfig;
    auto tellEveryDelegate = [this](void (DeviceDelegate::*callback)()) {
        for (const auto& device : m_devices)
            if (DeviceDelegate* d = device->delegate())
                (d->*callback)();
    };

    bool changed = false;
    if (current.clockSource != previous.clockSource) {
        traceInfo(TP_CLOCK_SOURCE_CHANGED, previous.clockSource, current.clockSource);
        tellEveryDelegate(&DeviceDelegate::clockSourceChanged);
        changed = true;
    }
    if (current.sampleRate != previous.sampleRate) {
        traceInfo(TP_SAMPLE_RATE_CHANGED, previous.sampleRate, current.sampleRate);
        tellEveryDelegate(&DeviceDelegate::sampleRateChanged);
        changed = true;
    }
    if (current.word16 != previous.word16)
        changed = true;
    // Only a driver that reports buffer sizes has a change of one to tell;
    // it does not count as a change of the bus. New limits are told the same
    // way: a program that lists the sizes it offers must hear of them, or it
    // goes on offering sizes the driver refuses.
    if (m_features == BusFeatures::BufferSizeAndRateQuery &&
        (current.bufferSize != previous.bufferSize || current.minBufferSize != previous.minBufferSize ||
         current.maxBufferSize != previous.maxBufferSize))
        tellEveryDelegate(&DeviceDelegate::bufferSizeChanged);
    m_previousBusConfig = current;
    return changed;
}

void DiceRootDriver::sendDeviceNotifications()
{
    for (const auto& device : m_devices)
        device->notifyUpdates();
}

void DiceRootDriver::refreshDevice(unsigned long long guid, unsigned mask)
{
    for (const auto& device : m_devices) {
        if (device->guid() == guid) {
            device->onDcpNotification(mask);
            return;
        }
    }
}

} // namespace Pal
