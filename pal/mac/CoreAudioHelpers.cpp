/*
 * Helpers over the Core Audio C API. ListenerLink gives a listener callback a registry key in
 * place of an object pointer; an Entry looks the key up and records its thread. detach removes the
 * key and waits for calls on other threads, after which the target may be destroyed.
 * AudioObjectSetPropertyDataSync uses a link to wait for a change after a set, then reads the
 * property back. The rest converts statuses and CFStrings to std::string.
 */
#include "pal/mac/CoreAudioHelpers.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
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
    ListenerLink::call<SetWaiter>(client, [](SetWaiter* waiter) {
        // Setting the flag under the mutex that the waiting thread holds while it tests the flag
        // means a change cannot land between that test and the wait.
        std::lock_guard<std::mutex> lock(setWaiterMutex());
        waiter->changed = true;
        waiter->condition.notify_one();
    });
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

struct ListenerLink::Record {
    void* target;
    std::vector<std::thread::id> callers; // the threads in a call through the link
};

// Every attached link, by key. Keys are never reused, so a late call with
// the key of a link that is gone finds nothing.
struct ListenerLink::Registry {
    std::mutex mutex;
    std::condition_variable callEnded;
    std::unordered_map<uintptr_t, std::shared_ptr<Record>> links;
    // Starts at 1 and only grows under the mutex, so no live key is 0 and no two links share a
    // key.
    uintptr_t nextKey = 1;
};

ListenerLink::Registry& ListenerLink::registry()
{
    // Never destroyed: a listener may still be called while the program exits.
    static Registry* registry = new Registry;
    return *registry;
}

ListenerLink::ListenerLink(void* target)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    m_key = r.nextKey++;
    r.links.emplace(m_key, std::make_shared<Record>(Record{target, {}}));
}

ListenerLink::~ListenerLink()
{
    detach();
}

void ListenerLink::detach()
{
    Registry& r = registry();
    std::unique_lock<std::mutex> lock(r.mutex);
    const auto it = r.links.find(m_key);
    if (it == r.links.end())
        return;
    // This copy, and each Entry, keep the record alive after it is erased, so its caller list can
    // still be watched here.
    const std::shared_ptr<Record> record = it->second;
    r.links.erase(it);
    // A call on this thread (a listener that detaches its own link) ends
    // after us; any other is waited for.
    const std::thread::id self = std::this_thread::get_id();
    // The wait releases the mutex, so Entry destructors on other threads can remove themselves and
    // notify. Example: threads A and B are both in a call and A detaches; A waits for B's entry
    // only.
    r.callEnded.wait(lock, [&] {
        return std::all_of(record->callers.begin(), record->callers.end(),
                           [self](std::thread::id caller) { return caller == self; });
    });
}

ListenerLink::Entry::Entry(void* clientData)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = r.links.find(reinterpret_cast<uintptr_t>(clientData));
    // An unknown key, such as that of a detached link, leaves the record empty, so target() gives
    // null.
    if (it == r.links.end())
        return;
    m_record = it->second;
    m_record->callers.push_back(std::this_thread::get_id());
}

ListenerLink::Entry::~Entry()
{
    if (!m_record)
        return;
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        auto& callers = m_record->callers;
        // Removes one occurrence only, so a thread that has entered twice stays listed for its
        // outer call.
        callers.erase(std::find(callers.begin(), callers.end(), std::this_thread::get_id()));
    }
    r.callEnded.notify_all();
}

void* ListenerLink::Entry::target() const
{
    return m_record ? m_record->target : nullptr;
}

std::string statusText(OSStatus status)
{
    const uint32_t value = uint32_t(status);
    std::string text;
    // Reads the status as four bytes, highest first, stopping at the first zero byte; a status of
    // 0 gives an empty string.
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
    // A failed read, a size other than one reference, or a null reference gives an empty string,
    // as does a failed conversion.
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
    // Goes before the waiter: its detach waits for a listener call that
    // Core Audio may still be making after the removal.
    ListenerLink link(&waiter);
    OSStatus status = AudioObjectAddPropertyListener(device, address, &devicePropertyChanged, link.clientData());
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, link.clientData());
        return status;
    }
    status = AudioObjectSetPropertyData(device, address, qualifierSize, qualifier, size, data);
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, link.clientData());
        return status;
    }
    {
        std::unique_lock<std::mutex> lock(setWaiterMutex());
        // The wait ends at the timeout or on a change. A timeout is not an error, because the
        // read-back below decides the result.
        waiter.condition.wait_until(lock, std::chrono::steady_clock::now() + wait,
                                    [&waiter] { return waiter.changed; });
    }
    AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, link.clientData());
    // Waits for a listener call already under way on another thread, so the waiter on this stack
    // is not used after it returns.
    link.detach();

    std::vector<unsigned char> now(size, 0);
    UInt32 nowSize = size;
    status = AudioObjectGetPropertyData(device, address, qualifierSize, qualifier, &nowSize, now.data());
    if (status != 0)
        return status;
    const size_t compared = comparedSize(address, size);
    // A reply of another size, or differing bytes, means the set did not take. For a 40-byte
    // stream format, only the 36 bytes before mReserved are compared.
    if (nowSize != size || std::memcmp(now.data(), data, compared) != 0)
        return SET_NOT_TAKEN;
    return 0;
}

} // namespace Pal
