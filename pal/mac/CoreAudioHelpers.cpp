#include "pal/mac/CoreAudioHelpers.h"

#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <vector>

namespace Pal {

namespace {

struct SetWaiter {
    bool changed = false;
    std::condition_variable condition;
};

std::mutex& setWaiterMutex()
{
    static std::mutex mutex;
    return mutex;
}

OSStatus devicePropertyChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
{
    auto* waiter = static_cast<SetWaiter*>(client);
    std::lock_guard<std::mutex> lock(setWaiterMutex());
    waiter->changed = true;
    waiter->condition.notify_one();
    return 0;
}

// The bytes of a property that say whether a set took effect: all of them,
// but for a stream format every field except mReserved.
size_t comparedSize(const AudioObjectPropertyAddress* address, UInt32 size)
{
    if (address->mSelector == kAudioDevicePropertyStreamFormat && size == sizeof(AudioStreamBasicDescription))
        return offsetof(AudioStreamBasicDescription, mReserved);
    return size;
}

} // namespace

std::string statusText(OSStatus status)
{
    const uint32_t value = uint32_t(status);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((value >> shift) & 0xFF);
        if (c == 0)
            break;
        text += c;
    }
    return text;
}

std::string CFStringGetStdString(CFStringRef string)
{
    if (string == nullptr)
        return std::string();
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
    if (size == kCFNotFound || size < 0)
        return std::string();
    std::vector<char> buffer(size_t(size) + 1, 0);
    if (!CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8))
        return std::string();
    return std::string(buffer.data());
}

std::string readStringProperty(AudioObjectID id, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &string) != 0 || size != sizeof(string) ||
        string == nullptr)
        return std::string();
    std::string text = CFStringGetStdString(string);
    CFRelease(string);
    return text;
}

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    return std::memcmp(&a, &b, offsetof(AudioStreamBasicDescription, mReserved)) == 0;
}

OSStatus AudioObjectSetPropertyDataSync(AudioObjectID device, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data,
                                        std::chrono::milliseconds wait)
{
    SetWaiter waiter;
    OSStatus status = AudioObjectAddPropertyListener(device, address, &devicePropertyChanged, &waiter);
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);
        return status;
    }
    status = AudioObjectSetPropertyData(device, address, qualifierSize, qualifier, size, data);
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);
        return status;
    }
    {
        std::unique_lock<std::mutex> lock(setWaiterMutex());
        waiter.condition.wait_until(lock, std::chrono::steady_clock::now() + wait,
                                    [&waiter] { return waiter.changed; });
    }
    // Returns once no call of the listener is in flight, so the waiter may go.
    AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);

    std::vector<unsigned char> now(size, 0);
    UInt32 nowSize = size;
    status = AudioObjectGetPropertyData(device, address, qualifierSize, qualifier, &nowSize, now.data());
    if (status != 0)
        return status;
    const size_t compared = comparedSize(address, size);
    if (nowSize != size || std::memcmp(now.data(), data, compared) != 0)
        return SET_NOT_TAKEN;
    return 0;
}

} // namespace Pal
