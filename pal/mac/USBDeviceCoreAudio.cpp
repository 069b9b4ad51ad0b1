// The binding of a USB interface to its Core Audio device: finding it, the
// sample-rate and clock-source setters, and the listener that keeps the
// cached values current.
#include "pal/Trace.h"
#include "pal/mac/CoreAudioHelpers.h"
#include "pal/mac/USBDevice.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pal {

namespace {

// Trace points of the binding; the DCP side of the class (USBDevice.cpp)
// numbers its own below 0x100.
enum : unsigned {
    // Each following point is one higher, so TP_SAMPLE_RATE_SET is 0x110 and TP_CLOCK_SOURCE_SET
    // 0x111; a point inserted in the middle renumbers every point after it.
    TP_SUBSCRIBE_ENTRY = 0x100,
    TP_SUBSCRIBE_EXIT,
    TP_DEVICE_LIST_ENTRY,
    TP_DEVICE_LIST_EXIT,
    TP_FIND_ENTRY,
    TP_FIND_EXIT,
    TP_BOUND,
    TP_WAIT_ENTRY,
    TP_WAIT_EXIT,
    TP_LISTENER_ENTRY,
    TP_LISTENER_EXIT,
    TP_LISTENER_FAILED,
    TP_RATE_CHANGED,
    TP_CLOCK_SOURCE_CHANGED,
    TP_STREAM_FORMAT_WARNING,
    TP_CORE_AUDIO_FAILED,
    TP_SAMPLE_RATE_SET,
    TP_CLOCK_SOURCE_SET,
};

// audioDeviceMatches binds a Core Audio device only if its name contains the first string and its
// manufacturer the second; both must be found.
const char* const MATCH_NAME = "Velloran";
const char* const MATCH_MANUFACTURER = "Quellmont";

// These are file-level, so one setCoreAudioTiming call changes the waits of every USBDevice; their
// defaults match CoreAudioTiming's. Each wait reads them when it starts, so a change applies from
// the next wait on.
std::atomic<long long> s_deviceWaitMs{15000};
std::atomic<long long> s_propertySetWaitMs{5000};

std::chrono::milliseconds propertySetWait()
{
    return std::chrono::milliseconds(s_propertySetWaitMs.load());
}

// A set that was not reported in time is described with the wait in force, e.g. "within 5000 ms"
// under the default timing; any other status is rendered by statusText.
std::string failureText(OSStatus status)
{
    if (status == SET_NOT_TAKEN)
        return "the device did not take the value within " + std::to_string(propertySetWait().count()) + " ms";
    return statusText(status);
}

// Core Audio takes the nominal rate as a Float64, so 48000 is sent as 48000.0. The synchronous set
// waits up to propertySetWait() for the change to be reported, and any failure is thrown.
void setCoreAudioSampleRate(unsigned int device, unsigned int rate)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const Float64 value = Float64(rate);
    const OSStatus status =
        AudioObjectSetPropertyDataSync(device, &address, 0, nullptr, sizeof(value), &value, propertySetWait());
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)), rate);
        throw std::runtime_error("Unable to change sample rate: " + failureText(status));
    }
}

// Moves each direction to the widest channel layout `rate` offers, in the
// bit depth and at the rate in force now. Failures are traced, never thrown.
void setStreamFormatForSampleRate(unsigned int device, unsigned int rate)
{
    struct Format {
        AudioObjectPropertyScope scope;
        AudioStreamBasicDescription current;
        AudioStreamBasicDescription chosen;
    };
    // The two directions are handled apart: a failure in one scope only skips that scope, and the
    // other is still tried.
    Format formats[2] = {{kAudioObjectPropertyScopeInput, {}, {}}, {kAudioObjectPropertyScopeOutput, {}, {}}};
    for (Format& f : formats) {
        const AudioObjectPropertyAddress current{kAudioDevicePropertyStreamFormat, f.scope,
                                                 kAudioObjectPropertyElementMain};
        UInt32 size = sizeof(f.current);
        OSStatus status = AudioObjectGetPropertyData(device, &current, 0, nullptr, &size, &f.current);
        // A short answer would leave part of the description zeroed, so it is treated like a
        // failed read.
        if (status != 0 || size != sizeof(f.current)) {
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
            continue;
        }
        // chosen starts as the current format, so if no offered format fits, the check below finds
        // them equal and nothing is set.
        f.chosen = f.current;

        const AudioObjectPropertyAddress available{kAudioDevicePropertyStreamFormats, f.scope,
                                                   kAudioObjectPropertyElementMain};
        UInt32 listSize = 0;
        if (AudioObjectGetPropertyDataSize(device, &available, 0, nullptr, &listSize) != 0)
            continue;
        // The buffer holds only whole descriptions, and listSize is reset to exactly its bytes, so
        // the read cannot write past it.
        std::vector<AudioStreamBasicDescription> list(listSize / sizeof(AudioStreamBasicDescription));
        listSize = UInt32(list.size() * sizeof(AudioStreamBasicDescription));
        status = AudioObjectGetPropertyData(device, &available, 0, nullptr, &listSize, list.data());
        if (status != 0) {
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
            continue;
        }
        // The list can shrink between the size query and the read; only the entries actually
        // written are kept.
        list.resize(std::min<size_t>(list.size(), listSize / sizeof(AudioStreamBasicDescription)));

        // The widest layout is the highest channel count among the formats offered at the target
        // rate; e.g. if 96000 is offered with 2 and 8 channels, widest is 8.
        UInt32 widest = 0;
        for (const auto& format : list)
            if (format.mSampleRate == Float64(rate) && format.mChannelsPerFrame > widest)
                widest = format.mChannelsPerFrame;
        // The pick keeps the current bit depth and the current rate and changes only the channel
        // count; e.g. 24-bit stereo at 48000 becomes the 24-bit 8-channel format at 48000, if one
        // is listed.
        for (const auto& format : list) {
            if (format.mBitsPerChannel == f.current.mBitsPerChannel && format.mSampleRate == f.current.mSampleRate &&
                format.mChannelsPerFrame == widest) {
                f.chosen = format;
                break;
            }
        }
        // widest is 0 when the target rate is not offered at all in this direction, and then
        // nothing is changed.
        if (widest == 0 || sameFormat(f.chosen, f.current))
            continue;
        status = AudioObjectSetPropertyDataSync(device, &current, 0, nullptr, sizeof(f.chosen), &f.chosen,
                                                propertySetWait());
        if (status != 0)
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
    }
}

// Reads one global property of the bound Core Audio device, which must
// answer with exactly sizeof(T) bytes.
template<typename T> T readGlobalProperty(AudioObjectID device, AudioObjectPropertySelector selector, const char* what)
{
    // An unbound device is refused before any Core Audio call is made with the no-device id.
    if (device == USBDevice::NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    T value{};
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value);
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)));
        throw std::runtime_error(std::string("Error getting device ") + what + ": " + statusText(status));
    }
    // Reading fewer bytes than sizeof(T) would leave the value part zero, so it is thrown rather
    // than returned.
    if (size != sizeof(value)) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, size);
        throw std::runtime_error(std::string("Error getting device ") + what + ": " + std::to_string(size) + " of " +
                                 std::to_string(sizeof(value)) + " bytes answered");
    }
    return value;
}

} // namespace

void USBDevice::setCoreAudioTiming(const CoreAudioTiming& timing)
{
    s_deviceWaitMs = timing.deviceWait.count();
    s_propertySetWaitMs = timing.propertySetWait.count();
}

// The device-list listener is added before the first search, so a Core Audio device that appears
// between that search and the wait still triggers a search. The lambda captures nothing, which
// lets it convert to the plain function pointer that Core Audio takes.
void USBDevice::subscribeToCoreAudioDevices()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SUBSCRIBE_ENTRY, traceArg(this));
    // A Core Audio device that arrives from now on triggers a search.
    AudioObjectPropertyListenerProc deviceListChanged = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                           void* client) -> OSStatus {
        // The call goes through the listener link, which shutdown() cuts, so a device-list change
        // reported after that is not handled by this device.
        ListenerLink::call<USBDevice>(client, [](USBDevice* device) {
            trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DEVICE_LIST_ENTRY, traceArg(device));
            // Searching and notifying under the transfer mutex, the one waitForCoreAudioDevice
            // sleeps on, means a binding cannot land between its check of the predicate and its
            // sleep.
            std::lock_guard<std::mutex> lock(device->m_transferMutex);
            device->findCoreAudioObject();
            if (device->boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE)
                device->m_condition.notify_all();
            trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DEVICE_LIST_EXIT, traceArg(device));
        });
        return 0;
    };
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
    void* const client = m_coreAudioLink.clientData();
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, client);
    // On a failed search or a timed-out wait, the listener is removed before the exception goes
    // on, so no device-list listener is left registered.
    try {
        {
            std::lock_guard<std::mutex> lock(m_transferMutex);
            findCoreAudioObject();
        }
        // The inner scope has released the transfer mutex by now; the wait takes it again itself.
        waitForCoreAudioDevice();
    } catch (...) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, client);
        throw;
    }
    // Not under the transfer mutex: the removal may wait for a listener call
    // in progress, which takes it. A call that comes later finds the device
    // bound and does nothing.
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, client);
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SUBSCRIBE_EXIT, traceArg(this));
}

// Both callers hold the transfer mutex. The first matching device in Core Audio's list is bound; a
// later match is ignored, and nothing happens once a device is bound or m_stopping is set.
void USBDevice::findCoreAudioObject()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FIND_ENTRY, traceArg(this));
    if (boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE || m_stopping)
        return;
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0)
        return;
    // Same pattern as the format list: whole ids only, and the list is trimmed to what the read
    // actually returned.
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) != 0)
        return;
    ids.resize(std::min<size_t>(ids.size(), size / sizeof(AudioObjectID)));
    for (AudioObjectID id : ids) {
        if (!audioDeviceMatches(id))
            continue;
        m_coreAudioDevice = id;
        const AudioObjectPropertyAddress all{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
        // The wildcard address makes any property change of the bound device call
        // hardwareListenerProc, which rereads both the rate and the clock source.
        AudioObjectAddPropertyListener(id, &all, &USBDevice::hardwareListenerProc, m_coreAudioLink.clientData());
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_BOUND, id);
        break;
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FIND_EXIT, traceArg(this));
}

void USBDevice::waitForCoreAudioDevice()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_WAIT_ENTRY, traceArg(this));
    std::unique_lock<std::mutex> lock(m_transferMutex);
    // The deadline is fixed once, from the wait in force now (15000 ms by default); an already
    // bound device returns at once, and spurious wake-ups recheck the predicate.
    const bool bound = m_condition.wait_until(
        lock, std::chrono::steady_clock::now() + std::chrono::milliseconds(s_deviceWaitMs.load()),
        [this] { return boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE; });
    if (!bound) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, traceArg(this));
        throw std::runtime_error("Timeout waiting for Core Audio object to arrive");
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_WAIT_EXIT, traceArg(this));
}

bool USBDevice::audioDeviceMatches(unsigned int id)
{
    const std::string name = readStringProperty(id, kAudioObjectPropertyName);
    const std::string manufacturer = readStringProperty(id, kAudioObjectPropertyManufacturer);
    return name.find(MATCH_NAME) != std::string::npos && manufacturer.find(MATCH_MANUFACTURER) != std::string::npos;
}

// Exceptions from the rereads are caught and traced, so none leaves through Core Audio's callback;
// the status returned is 0 in every case.
OSStatus USBDevice::hardwareListenerProc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
{
    ListenerLink::call<USBDevice>(client, [](USBDevice* device) {
        trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_LISTENER_ENTRY, traceArg(device));
        try {
            device->audioPropertiesChanged();
        } catch (const std::exception&) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_LISTENER_FAILED, traceArg(device));
        } catch (...) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_LISTENER_FAILED, traceArg(device));
        }
        trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_LISTENER_EXIT, traceArg(device));
    });
    return 0;
}

// compare_exchange_strong lets one of two racing listener calls report each change: with 44100
// cached and the device at 48000, the first call swaps and notifies the delegate, and the second
// fails because the cache already holds 48000. If the rate read throws, the clock source is not
// read on that call.
void USBDevice::audioPropertiesChanged()
{
    const uint32_t rate = getSampleRateFromDevice();
    uint32_t cachedRate = m_sampleRate.load();
    if (rate != cachedRate && m_sampleRate.compare_exchange_strong(cachedRate, rate)) {
        // After a successful swap cachedRate still holds the old value, so the trace shows old
        // then new.
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_RATE_CHANGED, cachedRate, rate);
        if (DeviceDelegate* d = delegate())
            d->sampleRateChanged();
    }
    const uint32_t source = getClockSourceIdFromDevice();
    uint32_t cachedSource = m_clockSource.load();
    if (source != cachedSource && m_clockSource.compare_exchange_strong(cachedSource, source)) {
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_CLOCK_SOURCE_CHANGED, cachedSource, source);
        if (DeviceDelegate* d = delegate())
            d->clockSourceChanged();
    }
}

// The same wildcard address, callback and client data as in findCoreAudioObject are passed, so the
// listener added there is the one removed.
void USBDevice::stopListeningTo(AudioObjectID bound)
{
    if (bound == NO_CORE_AUDIO_DEVICE)
        return;
    const AudioObjectPropertyAddress all{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                         kAudioObjectPropertyElementWildcard};
    AudioObjectRemovePropertyListener(bound, &all, &USBDevice::hardwareListenerProc, m_coreAudioLink.clientData());
}

uint32_t USBDevice::getSampleRateFromDevice() const
{
    const Float64 rate =
        readGlobalProperty<Float64>(boundCoreAudioDevice(), kAudioDevicePropertyNominalSampleRate, "sample rate");
    // Converting a NaN, a negative value or one of 2^32 or more to uint32_t is undefined
    // behaviour, so those are thrown first; a fraction is truncated, e.g. 44100.5 gives 44100.
    if (!std::isfinite(rate) || rate < 0.0 || rate >= 4294967296.0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device reports an invalid sample rate: " + std::to_string(rate));
    }
    return uint32_t(rate);
}

uint32_t USBDevice::getClockSourceIdFromDevice() const
{
    return readGlobalProperty<UInt32>(boundCoreAudioDevice(), kAudioDevicePropertyClockSource, "clock source");
}

void USBDevice::setSampleRate(unsigned rate)
{
    const AudioObjectID device = boundCoreAudioDevice();
    if (device == NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_SAMPLE_RATE_SET, rate);
    // Rising: fit the channel layout to the new rate first, so the rate
    // change is never refused for the layout; falling: the other way round.
    const unsigned cached = m_sampleRate.load();
    if (cached < rate) {
        setStreamFormatForSampleRate(device, rate);
        setCoreAudioSampleRate(device, rate);
    } else if (cached > rate) {
        setCoreAudioSampleRate(device, rate);
        setStreamFormatForSampleRate(device, rate);
    }
}

void USBDevice::setClockSource(unsigned source)
{
    const AudioObjectID device = boundCoreAudioDevice();
    if (device == NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    // A source equal to the cached one is not sent; the cache itself is updated only when Core
    // Audio reports the change to the listener.
    if (source == m_clockSource.load())
        return;
    trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_CLOCK_SOURCE_SET, source);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const UInt32 value = source;
    const OSStatus status =
        AudioObjectSetPropertyDataSync(device, &address, 0, nullptr, sizeof(value), &value, propertySetWait());
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)), source);
        throw std::runtime_error("Unable to change clock source: " + failureText(status));
    }
}

} // namespace Pal
