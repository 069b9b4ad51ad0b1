// CoreFoundation and Core Audio calls as the USB transport uses them: strings
// out of Core Audio, status texts, and a property set that waits until Core
// Audio reports the change.
#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/CoreAudioHelpers.h is internal to the USB transport: include pal/Device.h or pal/System.h"
#endif

#include <CoreAudio/CoreAudio.h>
#include <CoreFoundation/CoreFoundation.h>

#include <chrono>
#include <string>

namespace Pal {

// An OSStatus as its four bytes, most significant first, up to the first zero.
std::string statusText(OSStatus status);

// The UTF-8 form of a string; empty for null or a string that cannot be converted.
std::string CFStringGetStdString(CFStringRef string);

// A string property of a Core Audio object; empty when it cannot be read.
std::string readStringProperty(AudioObjectID id, AudioObjectPropertySelector selector);

// Whether two stream formats are the same: every field but mReserved.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b);

// Answered by AudioObjectSetPropertyDataSync when the property did not take
// the value before the deadline.
constexpr OSStatus SET_NOT_TAKEN = OSStatus(CoreAudioCodes::fourCharCode("tmo?"));

// Sets a property and waits up to `wait` until Core Audio reports it changed.
// The result is 0 only when the property holds the new value by then (also
// when it held it already), SET_NOT_TAKEN when it holds another, or the
// status of the call that failed.
OSStatus AudioObjectSetPropertyDataSync(AudioObjectID device, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data,
                                        std::chrono::milliseconds wait);

} // namespace Pal
