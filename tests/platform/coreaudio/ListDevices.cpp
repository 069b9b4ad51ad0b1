// Prints one line per Core Audio device: id, name and manufacturer, tab-separated.
#include <CoreAudio/CoreAudio.h>

#include <cstdio>
#include <string>
#include <vector>

// Reads a CFString property across all scopes. A failed read, a null string or a failed conversion
// gives "", so a device still prints with empty columns. The returned CFString belongs to the
// caller and is released once copied.
static std::string readString(AudioObjectID id, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    CFStringRef s = nullptr;
    UInt32 size = sizeof s;
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &s) != kAudioHardwareNoError || s == nullptr)
        return std::string();
    std::vector<char> buffer(
        static_cast<size_t>(CFStringGetMaximumSizeForEncoding(CFStringGetLength(s), kCFStringEncodingUTF8) + 1));
    std::string text;
    if (CFStringGetCString(s, buffer.data(), static_cast<CFIndex>(buffer.size()), kCFStringEncodingUTF8))
        text = buffer.data();
    CFRelease(s);
    return text;
}

int main()
{
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    // Asks for the byte size first, then fetches into a vector of that many ids.
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0)
        return 1;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    // An empty list skips the fetch, so no null data pointer is passed.
    if (!ids.empty() &&
        AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) != 0)
        return 1;
    // The fetch rewrites size with the bytes it actually filled, and the list is cut to that many
    // ids.
    ids.resize(size / sizeof(AudioObjectID));
    for (AudioObjectID id : ids)
        std::printf("%u\t%s\t%s\n", id, readString(id, kAudioObjectPropertyName).c_str(),
                    readString(id, kAudioObjectPropertyManufacturer).c_str());
    return 0;
}
