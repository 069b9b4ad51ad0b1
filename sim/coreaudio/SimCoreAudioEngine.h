// The simulation's answers to the Core Audio calls; the Core Audio layer
// forwards each call here unchanged.
#pragma once

#include <CoreAudio/CoreAudio.h>

namespace SimCoreAudio {

OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void* qualifier, UInt32* outSize);
OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void* qualifier, UInt32* ioSize, void* outData);
OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void* qualifier, UInt32 size, const void* data);
OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                             AudioObjectPropertyListenerProc proc, void* clientData);
OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                AudioObjectPropertyListenerProc proc, void* clientData);

// The five calls by name.
enum class Operation {
    GetDataSize,
    GetData,
    SetData,
    AddListener,
    RemoveListener
};

} // namespace SimCoreAudio
