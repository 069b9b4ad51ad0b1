// Core Audio hardware properties as the device library uses them: the system
// object's device list, each device's name, manufacturer, nominal sample
// rate, clock source and stream formats, and property listeners.
//
// Listeners are called on a notification thread of the audio system, never
// on the thread that made the change. Removing a listener waits until a call
// of that listener already in progress has returned (unless the removal is
// made from inside that very call).
#pragma once

#include <cstdint>

#include <CoreFoundation/CoreFoundation.h>

typedef double Float64;
typedef int32_t OSStatus;

typedef UInt32 AudioObjectID;
typedef UInt32 AudioObjectPropertySelector;
typedef UInt32 AudioObjectPropertyScope;
typedef UInt32 AudioObjectPropertyElement;
typedef UInt32 AudioFormatID;
typedef UInt32 AudioFormatFlags;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;
};

// One stream format; 40 bytes, mReserved last.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
static_assert(sizeof(AudioStreamBasicDescription) == 40, "stream format record is 40 bytes");

// A property listener: the object, the changed addresses and the client data
// given when it was installed. The result is ignored.
typedef OSStatus (*AudioObjectPropertyListenerProc)(AudioObjectID inObjectID, UInt32 inNumberAddresses,
                                                    const AudioObjectPropertyAddress* inAddresses, void* inClientData);

namespace CoreAudioCodes {
constexpr UInt32 fourCharCode(const char (&c)[5])
{
    return (UInt32(UInt8(c[0])) << 24) | (UInt32(UInt8(c[1])) << 16) | (UInt32(UInt8(c[2])) << 8) | UInt32(UInt8(c[3]));
}
} // namespace CoreAudioCodes

// Objects.
enum : AudioObjectID {
    kAudioObjectUnknown = 0,
    kAudioObjectSystemObject = 1
};

// Scopes and elements.
enum : AudioObjectPropertyScope {
    kAudioObjectPropertyScopeGlobal = CoreAudioCodes::fourCharCode("glbl"),
    kAudioObjectPropertyScopeInput = CoreAudioCodes::fourCharCode("inpt"),
    kAudioObjectPropertyScopeOutput = CoreAudioCodes::fourCharCode("outp"),
    kAudioObjectPropertyScopeWildcard = CoreAudioCodes::fourCharCode("****")
};

enum : AudioObjectPropertyElement {
    kAudioObjectPropertyElementMain = 0,
    kAudioObjectPropertyElementWildcard = 0xFFFFFFFF
};

// Selectors.
enum : AudioObjectPropertySelector {
    kAudioObjectPropertySelectorWildcard = CoreAudioCodes::fourCharCode("****"),
    // System object: array of AudioObjectID.
    kAudioHardwarePropertyDevices = CoreAudioCodes::fourCharCode("devs"),
    // Any object: CFStringRef, one reference to the caller.
    kAudioObjectPropertyName = CoreAudioCodes::fourCharCode("name"),
    kAudioObjectPropertyManufacturer = CoreAudioCodes::fourCharCode("mfgr"),
    kAudioObjectPropertySerialNumber = CoreAudioCodes::fourCharCode("snum"),
    // Device, global scope: Float64 Hz.
    kAudioDevicePropertyNominalSampleRate = CoreAudioCodes::fourCharCode("nrat"),
    // Device, global scope: UInt32 clock-source item id.
    kAudioDevicePropertyClockSource = CoreAudioCodes::fourCharCode("clks"),
    // Device, input or output scope: AudioStreamBasicDescription.
    kAudioDevicePropertyStreamFormat = CoreAudioCodes::fourCharCode("sfmt"),
    // Device, input or output scope: array of AudioStreamBasicDescription.
    kAudioDevicePropertyStreamFormats = CoreAudioCodes::fourCharCode("sfm#")
};

// Statuses: 0 or a four-character code.
enum : OSStatus {
    kAudioHardwareNoError = 0,
    kAudioHardwareNotRunningError = OSStatus(CoreAudioCodes::fourCharCode("stop")),
    kAudioHardwareUnspecifiedError = OSStatus(CoreAudioCodes::fourCharCode("what")),
    kAudioHardwareUnknownPropertyError = OSStatus(CoreAudioCodes::fourCharCode("who?")),
    kAudioHardwareBadPropertySizeError = OSStatus(CoreAudioCodes::fourCharCode("!siz")),
    kAudioHardwareIllegalOperationError = OSStatus(CoreAudioCodes::fourCharCode("nope")),
    kAudioHardwareBadObjectError = OSStatus(CoreAudioCodes::fourCharCode("!obj")),
    kAudioHardwareBadDeviceError = OSStatus(CoreAudioCodes::fourCharCode("!dev")),
    kAudioHardwareUnsupportedOperationError = OSStatus(CoreAudioCodes::fourCharCode("unop")),
    kAudioDeviceUnsupportedFormatError = OSStatus(CoreAudioCodes::fourCharCode("!fmt"))
};

// Linear PCM, the only format id the simulated devices offer.
enum : AudioFormatID {
    kAudioFormatLinearPCM = CoreAudioCodes::fourCharCode("lpcm")
};

extern "C" {

// Every call takes an optional qualifier (size and pointer); no property here
// uses one, so it must be size 0 and null.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize);
// ioDataSize: the buffer's size in, the bytes written out. Arrays are cut to
// the whole entries that fit; single values need the whole size.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData);
// Starts the change; the new value takes effect a little later, and the
// property's listeners are then called if the value changed.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData);
// A listener is called for every change whose address matches its own
// (each field equal or a wildcard). Installing the same object, address,
// procedure and client data twice keeps one listener.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData);
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData);
}
