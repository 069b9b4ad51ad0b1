// Simulated Core Audio device list: the test controls (library sim_coreaudio;
// a program gets the list without them, from sim_coreaudio_face).
//
// One device list per process. It holds one device for each USB device found
// under the sysfs root (by default /sys/bus/usb/devices, rescanned on every
// device-list read and every 200 ms) and the devices tests add. Listeners are
// called on the simulation's own listener thread, one changed address per
// call. Sets take effect after the change delay, then fire the listeners of
// the changed properties (none when the value did not change).
//
// Do not call waitUntilIdle or reset from inside a listener.
#pragma once

#include "sim/coreaudio/SimCoreAudioDevices.h"
#include "sim/coreaudio/SimCoreAudioEngine.h"

#include <CoreAudio/CoreAudio.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace SimCoreAudio {

// Adds a device at the end of the list and fires the device-list listeners.
// Names that are not valid UTF-8 have the bad bytes replaced by '?'.
AudioObjectID addDevice(const DeviceSpec& spec);
// Removes a device (test-added or sysfs) and fires the device-list listeners.
// Its listeners stay installed until their owners remove them; calls on the
// id answer kAudioHardwareBadObjectError.
bool removeDevice(AudioObjectID id);
std::vector<AudioObjectID> deviceIds();
std::optional<DeviceSpec> device(AudioObjectID id);

// Changes made elsewhere (system settings, another program): they take effect
// at once, unchecked against the lists, and fire the listeners. A rate change
// moves both directions' formats to that rate as a set of the rate does.
bool changeRate(AudioObjectID id, Float64 rate);
bool changeClockSource(AudioObjectID id, UInt32 source);
bool changeStreamFormat(AudioObjectID id, AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format);
// Fires the listeners for `address` on `object` without changing anything.
void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress& address);

// Matches every object in setFailure and setSetIgnored.
constexpr AudioObjectID ANY_OBJECT = kAudioObjectUnknown;

// From now on, `operation` on a matching object/selector/scope answers
// `status` and does nothing else. Selector and scope may be the wildcards
// (matching any); status 0 removes the failure.
void setFailure(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                Operation operation, OSStatus status);
// Sets of a matching property answer 0 but never take effect.
void setSetIgnored(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   bool ignored);
// Time between a set and its effect; default 2 ms.
void setChangeDelay(std::chrono::microseconds delay);

// Every Core Audio call made, in order.
struct Call {
    Operation operation;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<UInt8> data; // the data of a set
    OSStatus result;
};
std::vector<Call> calls();
void clearCalls();

// Listeners installed on `object`.
size_t listenerCount(AudioObjectID object);

// Whether removing a listener waits for a call of it in progress (the
// default, and again after reset). With false, a removal returns at once and
// a call already on its way (in progress, or due for a change notified before
// the removal) still happens: the real platform promises no more.
void setRemovalWaitsForCalls(bool waits);

// Waits until every pending set has taken effect and every listener call
// queued so far has returned. False on time-out.
bool waitUntilIdle(std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

// Back to the start state: no test devices, no listeners (waits for a call in
// flight), no failures, default delay and sysfs root, empty call log. Device
// ids are never reused.
void reset();

// Where USB devices are listed; "" lists none. Rescans at once.
void setSysfsRootForTest(const std::string& path);
// Rescans the sysfs root now (also done on every device-list read).
void rescanSysfs();
void setSysfsPollInterval(std::chrono::milliseconds interval);
// Stops the periodic rescans until reset(), once a scan in progress has
// ended, so that what the sysfs root shows (the USB emulation's test bed, for
// one) can be taken away without a scan on another thread reading it.
// Rescans on request still run.
void holdSysfsPolling();

} // namespace SimCoreAudio
