// The Core Audio calls, answered by the simulated device list.
#include <CoreAudio/CoreAudio.h>

#include "sim/coreaudio/SimCoreAudioEngine.h"

extern "C" {

// Passes every argument unchanged to the simulated engine and returns its status as it is;
// outDataSize is written only by the engine.
OSStatus AudioObjectGetPropertyDataSize(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* outDataSize)
{
    return SimCoreAudio::getPropertyDataSize(inObjectID, inAddress, inQualifierDataSize, inQualifierData, outDataSize);
}

// ioDataSize is passed as the same pointer, so the engine reads the caller's buffer size and
// writes back the byte count through it.
OSStatus AudioObjectGetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32* ioDataSize,
                                    void* outData)
{
    return SimCoreAudio::getPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, ioDataSize,
                                         outData);
}

// Any delay before the new value takes effect, and the listener calls that follow, happen inside
// the engine, not here.
OSStatus AudioObjectSetPropertyData(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                    UInt32 inQualifierDataSize, const void* inQualifierData, UInt32 inDataSize,
                                    const void* inData)
{
    return SimCoreAudio::setPropertyData(inObjectID, inAddress, inQualifierDataSize, inQualifierData, inDataSize,
                                         inData);
}

// The object, address, procedure and client data go through exactly as given; a later removal must
// repeat these same values.
OSStatus AudioObjectAddPropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                        AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    return SimCoreAudio::addPropertyListener(inObjectID, inAddress, inListener, inClientData);
}

// Removal forwards the same four values, and the engine matches them against the listeners it has
// installed.
OSStatus AudioObjectRemovePropertyListener(AudioObjectID inObjectID, const AudioObjectPropertyAddress* inAddress,
                                           AudioObjectPropertyListenerProc inListener, void* inClientData)
{
    return SimCoreAudio::removePropertyListener(inObjectID, inAddress, inListener, inClientData);
}

} // extern "C"
