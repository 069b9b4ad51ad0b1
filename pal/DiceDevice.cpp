/*
 * DiceDevice is one device on a PCIe driver bus. It sends its own DCP commands through the shared
 * root driver, addressed by its guid, and sends bus-wide settings as root commands to device id 0.
 * When extendedBus() holds, it reads sample rate, clock source and buffer sizes from the root's
 * bus configuration on each call instead of caching them. Clock notifications refresh a cached
 * clock status under m_mutex and collect a pending mask; notifyUpdates then compares that status
 * with the previous one and calls the delegate outside the lock. detach clears the root under an
 * exclusive lock, and every later exchange or busConfig throws.
 */
#include "pal/DiceDevice.h"

#include "pal/Trace.h"

#include <stdexcept>

namespace Pal {

namespace {

// Each entry takes the next value after 1, so inserting one in the middle renumbers every later
// point in the trace records.
enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_DCP_COMMAND,
    TP_DCP_COMMAND_DONE,
    TP_SET_SAMPLE_RATE,
    TP_SET_CLOCK_SOURCE,
    TP_NOTIFICATION_ENTRY,
    TP_NOTIFICATION_EXIT,
    TP_NOTIFY_UPDATES_ENTRY,
    TP_NOTIFY_UPDATES_EXIT,
    TP_IS_SAMPLE_RATE_SUPPORTED,
    TP_SET_BUFFER_SIZE,
};

void traceDevice(unsigned level, unsigned point, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0)
{
    trace(level, TRACE_FILE_DICE_DEVICE, point, a, b, c, d);
}

// Reads little-endian whatever the host byte order is, so bytes 0x34 0x12 give 0x1234.
uint16_t le16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Bytes 01 00 00 00 give 1 on any host.
uint32_t le32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

} // namespace

// The root is dereferenced here, so it must not be null; the bus features are copied once at
// construction.
DiceDevice::DiceDevice(DiceRootDriver* root, unsigned long long guid)
    : m_root(root), m_features(root->busFeatures()), m_guid(guid)
{
}

void DiceDevice::detach()
{
    // The exclusive lock waits for every exchange and busConfig that holds the shared lock, so
    // once detach returns none of them can still be using the old root.
    std::unique_lock<std::shared_mutex> lock(m_rootMutex);
    m_root = nullptr;
}

void DiceDevice::exchange(unsigned long long deviceId, unsigned short category, unsigned short command,
                          const void* data, size_t size, void* response, size_t* responseSize)
{
    // The shared lock lets commands run concurrently while keeping the root from being detached
    // during the call.
    std::shared_lock<std::shared_mutex> lock(m_rootMutex);
    if (m_root == nullptr)
        throw std::runtime_error(ROOT_DRIVER_GONE);
    m_root->dcpCommand(deviceId, category, command, data, size, response, responseSize);
}

void DiceDevice::rootCommand(unsigned short command, const void* data, size_t size, void* response,
                             size_t* responseSize)
{
    // Root commands go to device id 0, never to this device's guid.
    exchange(0, DCP_CAT_ROOT, command, data, size, response, responseSize);
}

BusConfig DiceDevice::busConfig() const
{
    std::shared_lock<std::shared_mutex> lock(m_rootMutex);
    if (m_root == nullptr)
        throw std::runtime_error(ROOT_DRIVER_GONE);
    return m_root->busConfig();
}

// ---- life cycle ------------------------------------------------------------

void DiceDevice::initialise()
{
    traceDevice(TRACE_FUNCTION, TP_INITIALISE_ENTRY, traceArg(this));
    // The base runs first, so capabilities are cached and mount() has been sent before any clock
    // callback can follow.
    DeviceBase::initialise();
    // A device starts with every system notification pending, so its clock
    // state is read and, when locked, reported once.
    onDcpNotification(DCP_NOTIFY_SYSTEM_MASK);
    // A clock found locked differs from the previous status, so clockLockChanged is sent once
    // here.
    notifyUpdates();
    traceDevice(TRACE_FUNCTION, TP_INITIALISE_EXIT, traceArg(this));
}

int DiceDevice::dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size,
                           void* response, size_t* responseSize)
{
    traceDevice(TRACE_FUNCTION, TP_DCP_COMMAND, category, command, size);
    exchange(m_guid, category, command, data, size, response, responseSize);
    traceDevice(TRACE_FUNCTION, TP_DCP_COMMAND_DONE, category, command);
    // Failures arrive as exceptions from the root, so the return value is always 0.
    return 0;
}

// ---- bus values ------------------------------------------------------------

void DiceDevice::setBusValue(unsigned tracePoint, unsigned short command, uint32_t value)
{
    traceDevice(TRACE_INFO, tracePoint, value);
    rootCommand(command, &value, sizeof(value), nullptr, nullptr);
}

void DiceDevice::setSampleRate(unsigned rate)
{
    setBusValue(TP_SET_SAMPLE_RATE, DCP_ROOT_SET_SAMPLE_RATE, rate);
}

unsigned DiceDevice::getSampleRate() const
{
    return busConfig().sampleRate;
}

void DiceDevice::setClockSource(unsigned source)
{
    setBusValue(TP_SET_CLOCK_SOURCE, DCP_ROOT_SET_CLOCK_SOURCE, source);
}

unsigned DiceDevice::getClockSource() const
{
    return busConfig().clockSource;
}

bool DiceDevice::isClockLocked() const
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    return m_clockStatus.locked != 0;
}

bool DiceDevice::isSampleRateSupported(unsigned rate)
{
    if (!extendedBus())
        return DeviceBase::isSampleRateSupported(rate);
    traceDevice(TRACE_INFO, TP_IS_SAMPLE_RATE_SUPPORTED, rate);
    const uint32_t request = rate;
    uint32_t answer = 0;
    size_t answerSize = sizeof(answer);
    // A reply without data leaves the answer 0: not supported.
    rootCommand(DCP_ROOT_IS_SAMPLE_RATE_SUPPORTED, &request, sizeof(request), &answer, &answerSize);
    // Any nonzero word counts as supported.
    return answer != 0;
}

unsigned DiceDevice::getMinBufferSize()
{
    return extendedBus() ? busConfig().minBufferSize : DeviceBase::getMinBufferSize();
}

unsigned DiceDevice::getMaxBufferSize()
{
    return extendedBus() ? busConfig().maxBufferSize : DeviceBase::getMaxBufferSize();
}

unsigned DiceDevice::getBufferSize()
{
    return extendedBus() ? busConfig().bufferSize : DeviceBase::getBufferSize();
}

void DiceDevice::setBufferSize(unsigned size)
{
    if (!extendedBus()) {
        DeviceBase::setBufferSize(size);
        return;
    }
    setBusValue(TP_SET_BUFFER_SIZE, DCP_ROOT_SET_BUFFER_SIZE, size);
}

// ---- notifications ---------------------------------------------------------

void DiceDevice::onDcpNotification(unsigned mask)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    traceDevice(TRACE_FUNCTION, TP_NOTIFICATION_ENTRY, traceArg(this), mask);
    if (mask & DCP_NOTIFY_CLOCK_LOCK) {
        uint8_t status[4] = {};
        size_t size = sizeof(status);
        dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, status, &size);
        // A short reply leaves the zeroed buffer, which reads as unlocked.
        m_clockStatus.locked = le32(status) & DCP_DD2_CLOCK_LOCKED;
    }
    // A lock notification also rereads the values and extra words, so the cached status is
    // refreshed as a whole after either bit.
    if (mask & (DCP_NOTIFY_CLOCK_VALUES | DCP_NOTIFY_CLOCK_LOCK)) {
        uint8_t values[8] = {};
        size_t size = sizeof(values);
        dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_VALUES, nullptr, 0, values, &size);
        m_clockStatus.values = le32(values);
        m_clockStatus.valuesWord4 = le16(values + 4);
        m_clockStatus.valuesWord6 = le16(values + 6);

        uint8_t extra[4] = {};
        size = sizeof(extra);
        dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_EXTRA, nullptr, 0, extra, &size);
        m_clockStatus.extra = le32(extra);
    }
    // Bits accumulate until notifyUpdates clears them, so several notifications between two
    // updates are reported as one.
    m_pendingMask |= mask;
    traceDevice(TRACE_FUNCTION, TP_NOTIFICATION_EXIT, traceArg(this), m_pendingMask);
}

bool DiceDevice::notifyUpdates()
{
    traceDevice(TRACE_FUNCTION, TP_NOTIFY_UPDATES_ENTRY, traceArg(this));
    bool lockChanged = false;
    uint32_t vendorBits = 0;
    {
        // The delegate is called without the lock: its own locks may be
        // held by a thread that is waiting here in isClockLocked.
        std::lock_guard<std::recursive_mutex> lock(m_mutex);
        // Only the locked flag is compared; a change in values or extra alone sends no callback.
        lockChanged = m_clockStatus.locked != m_previousClockStatus.locked;
        vendorBits = m_pendingMask & DCP_NOTIFY_USER_MASK;
        m_previousClockStatus = m_clockStatus;
        m_pendingMask = 0;
    }
    // A null delegate still has its pending state cleared above, so those updates are dropped
    // rather than kept.
    DeviceDelegate* d = delegate();
    if (lockChanged && d)
        d->clockLockChanged();
    if (vendorBits != 0 && d)
        d->userDcpReceived(vendorBits);
    // The result says whether a callback was due, even when no delegate was set.
    const bool changed = lockChanged || vendorBits != 0;
    traceDevice(TRACE_FUNCTION, TP_NOTIFY_UPDATES_EXIT, traceArg(this), changed);
    return changed;
}

} // namespace Pal
