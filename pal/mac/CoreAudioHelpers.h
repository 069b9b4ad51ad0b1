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
#include <cstdint>
#include <memory>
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

// The client data of a Core Audio property listener. Core Audio does not
// promise that a call of a listener has ended when its removal returns, nor
// that none comes later, so a listener reaches its target only through a
// link: detach() cuts it, waiting for a call in progress on another thread,
// and from then on the target may go; a later call finds the link cut and
// does nothing. Core Audio is given a key naming the link, never a pointer
// that could outlive it.
class ListenerLink {
public:
    explicit ListenerLink(void* target);
    ~ListenerLink(); // detaches
    ListenerLink(const ListenerLink&) = delete;
    ListenerLink& operator=(const ListenerLink&) = delete;

    // What Core Audio is given as the listener's client data.
    void* clientData() const { return reinterpret_cast<void*>(m_key); }
    // Cuts the link; a second call does nothing.
    void detach();

    // For a listener: runs call(target) if the link that clientData names is
    // still attached. A detach meanwhile waits for it.
    template<typename Target, typename Call> static void call(void* clientData, Call&& call)
    {
        const Entry entry(clientData);
        if (entry.target() != nullptr)
            call(static_cast<Target*>(entry.target()));
    }

private:
    struct Record;
    struct Registry;
    static Registry& registry();

    // A listener call in progress through a link.
    class Entry {
    public:
        explicit Entry(void* clientData);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;
        void* target() const;

    private:
        std::shared_ptr<Record> m_record; // null when the link is cut
    };

    uintptr_t m_key;
};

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
