// Small readers and a recording listener for the Core Audio layer's tests.
#pragma once

#include "sim/coreaudio/SimCoreAudio.h"
#include <CoreAudio/CoreAudio.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace CoreAudioTesting {

// Builds a property address in one expression; the defaults, global scope and the main element,
// fit the device-wide properties read below.
inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                          AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal,
                                          AudioObjectPropertyElement element = kAudioObjectPropertyElementMain)
{
    return {selector, scope, element};
}

// All three fields are wildcards, so a listener added with this address matches a change to any
// property of the object.
inline const AudioObjectPropertyAddress EVERYTHING{
    kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard};

// Asks for the byte size first, then reads into a buffer one id larger than that size allows, and
// trims to the bytes actually written. For example, a reported size of 12 gives a vector of 4 ids,
// 16 bytes are offered, and if 12 come back the list is resized to 3. Either call failing yields
// an empty list, which looks the same as having no devices.
inline std::vector<AudioObjectID> deviceList()
{
    const auto a = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &a, 0, nullptr, &size) != 0)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID) + 1);
    size = static_cast<UInt32>(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &a, 0, nullptr, &size, ids.data()) != 0)
        return {};
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

// The returned string is owned by the caller and is released here. A failed read or a null string
// gives "<unreadable>". When CFStringGetCStringPtr offers no direct pointer, the text is empty
// even though the read succeeded.
inline std::string readString(AudioObjectID id, AudioObjectPropertySelector selector)
{
    const auto a = address(selector, kAudioObjectPropertyScopeWildcard);
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    if (AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &s) != 0 || s == nullptr)
        return "<unreadable>";
    const char* p = CFStringGetCStringPtr(s, kCFStringEncodingUTF8);
    std::string text = p != nullptr ? p : "";
    CFRelease(s);
    return text;
}

// A failed read returns -1, so it can never be mistaken for a real rate or for the zero it starts
// from.
inline Float64 readRate(AudioObjectID id)
{
    const auto a = address(kAudioDevicePropertyNominalSampleRate);
    Float64 rate = 0;
    UInt32 size = sizeof rate;
    return AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &rate) == 0 ? rate : -1;
}

// The status is ignored: on failure the caller gets the zero-initialised description or whatever
// the call left in it.
inline AudioStreamBasicDescription readFormat(AudioObjectID id, AudioObjectPropertyScope scope)
{
    const auto a = address(kAudioDevicePropertyStreamFormat, scope);
    AudioStreamBasicDescription f{};
    UInt32 size = sizeof f;
    AudioObjectGetPropertyData(id, &a, 0, nullptr, &size, &f);
    return f;
}

// Records every listener call; the client data of its listener is the recorder.
struct Recorder {
    // One entry per address delivered to the listener, with the thread that called it, so tests
    // can check which thread notifications arrive on.
    struct Event {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::thread::id thread;
    };

    // The client pointer must be a Recorder that outlives the registration. Each address in one
    // call becomes its own event, all appended under the mutex before waiters are woken.
    static OSStatus listener(AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses,
                             void* client)
    {
        auto* self = static_cast<Recorder*>(client);
        std::lock_guard<std::mutex> lock(self->mutex);
        for (UInt32 i = 0; i < count; ++i)
            self->events.push_back({object, addresses[i], std::this_thread::get_id()});
        self->cv.notify_all();
        return 0;
    }

    // The predicate runs under the mutex against the whole history, so events recorded before this
    // call count too. It returns false if the predicate still fails after the timeout, 3 s by
    // default.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(3000))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, timeout, [&] { return done(events); });
    }

    // Matches on selector alone; scope and element are ignored.
    size_t countOf(AudioObjectPropertySelector selector)
    {
        std::lock_guard<std::mutex> lock(mutex);
        size_t n = 0;
        for (const auto& e : events)
            n += e.address.mSelector == selector ? 1 : 0;
        return n;
    }

    // Returns a copy taken under the lock, so the caller can inspect it while the listener keeps
    // appending.
    std::vector<Event> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Event> events;
};

// With the wildcard scope, the default, any scope matches. A given scope must equal the event's
// scope exactly.
inline std::function<bool(const std::vector<Recorder::Event>&)>
seen(AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kAudioObjectPropertyScopeWildcard)
{
    return [=](const std::vector<Recorder::Event>& events) {
        for (const auto& e : events)
            if (e.address.mSelector == selector &&
                (scope == kAudioObjectPropertyScopeWildcard || e.address.mScope == scope))
                return true;
        return false;
    };
}

} // namespace CoreAudioTesting
