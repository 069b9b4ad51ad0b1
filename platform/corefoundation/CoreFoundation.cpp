/*
 * Implements the CoreFoundation calls on top of the tagged objects of CoreFoundationObjects, where
 * each handle is an Object carrying a Kind and a Lifetime. Objects made with Lifetime::Counted
 * raise a shared live count when built and lower it when destroyed, and liveObjects reports that
 * count. Strings hold UTF-8 text that is checked when the string is made, and their UTF-16 length
 * is found by decoding that text again. The main bundle is one static Permanent object, which
 * CFRetain and CFRelease leave alone. Its resources folder is the override path when one is set
 * under the mutex, otherwise the folder that holds /proc/self/exe.
 */
#include "platform/corefoundation/CoreFoundationObjects.h"
#include "platform/corefoundation/CoreFoundationStandIn.h"
#include "platform/corefoundation/CoreFoundationTest.h"
#include <CoreFoundation/CoreFoundation.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>

namespace CoreFoundationObjects {

namespace {

// Count of Counted objects now alive; the Object constructor and destructor adjust it, and
// liveObjects reads it.
std::atomic<long> s_liveObjects{0};

} // namespace

Object::Object(Kind k, Lifetime l) : kind(k), lifetime(l)
{
    // Permanent objects, such as the main bundle, never enter the count.
    if (lifetime == Lifetime::Counted)
        s_liveObjects.fetch_add(1);
}

Object::~Object()
{
    if (lifetime == Lifetime::Counted)
        s_liveObjects.fetch_sub(1);
}

std::string textOf(CFStringRef s)
{
    const auto* o = objectOf<const TextObject>(s, Kind::String);
    // A handle that objectOf rejects reads as the empty string.
    return o != nullptr ? o->text : std::string();
}

} // namespace CoreFoundationObjects

using namespace CoreFoundationObjects;

namespace {

const TextObject* stringObject(CFStringRef s)
{
    return objectOf<const TextObject>(s, Kind::String);
}

// Length of a valid UTF-8 sequence starting at p (at most `left` bytes
// available), 0 when the bytes there are not valid UTF-8.
size_t utf8SequenceLength(const unsigned char* p, size_t left, uint32_t* codePoint)
{
    const unsigned char b = p[0];
    // Example: bytes C3 A9 give b & 0xE0 == 0xC0, so n = 2 and cp = 0x03; the continuation byte
    // makes cp = (0x03 << 6) | 0x29 = 0xE9, and the function returns 2.
    size_t n;
    uint32_t cp;
    if (b < 0x80) {
        *codePoint = b;
        return 1;
    } else if ((b & 0xE0) == 0xC0) {
        n = 2;
        cp = b & 0x1F;
    } else if ((b & 0xF0) == 0xE0) {
        n = 3;
        cp = b & 0x0F;
    } else if ((b & 0xF8) == 0xF0) {
        n = 4;
        cp = b & 0x07;
    } else {
        return 0;
    }
    // A lead byte that promises more bytes than remain, such as a lone C3 at the end of the text,
    // is rejected.
    if (n > left)
        return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (p[i] & 0x3F);
    }
    static const uint32_t SMALLEST_CODE_POINT[] = {0, 0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF, and UTF-16
    // surrogate values.
    if (cp < SMALLEST_CODE_POINT[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    *codePoint = cp;
    return n;
}

bool validUtf8(const std::string& s, CFIndex* utf16Units)
{
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    size_t left = s.size();
    CFIndex units = 0;
    while (left > 0) {
        uint32_t cp = 0;
        const size_t n = utf8SequenceLength(p, left, &cp);
        if (n == 0)
            return false;
        // A code point from U+10000 up needs a surrogate pair, so the four bytes F0 9F 98 80
        // (0x1F600) count as 2 units.
        units += cp >= 0x10000 ? 2 : 1;
        p += n;
        left -= n;
    }
    // utf16Units is written only when the whole text decodes.
    if (utf16Units != nullptr)
        *utf16Units = units;
    return true;
}

// Guards s_resourcesOverride, which setResourcesOverride writes and
// CFBundleCopyResourcesDirectoryURL reads.
std::mutex s_bundleMutex;
std::string s_resourcesOverride;

std::string executableFolder()
{
    char buffer[4096];
    // readlink does not add a terminating zero, so only the n bytes it reports are used.
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0)
        return std::string();
    std::string path(buffer, static_cast<size_t>(n));
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    // "/usr/bin/app" gives "/usr/bin", while an executable directly under the root gives "/"
    // rather than an empty string.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The bundle itself is never released by its users (a Get call).
Object s_mainBundle(Kind::Bundle, Lifetime::Permanent);

} // namespace

namespace CoreFoundationStandIn {

void setResourcesOverride(const std::string& path)
{
    std::lock_guard<std::mutex> lock(s_bundleMutex);
    s_resourcesOverride = path;
}

long liveObjects()
{
    return CoreFoundationObjects::s_liveObjects.load();
}

CFMutableDictionaryRef createDictionary(std::map<std::string, std::string> entries)
{
    const Object* o = new DictionaryObject(std::move(entries));
    return reinterpret_cast<CFMutableDictionaryRef>(const_cast<void*>(handleOf(o)));
}

bool dictionaryValue(CFDictionaryRef dictionary, const std::string& key, std::string* value)
{
    const auto* d = objectOf<const DictionaryObject>(dictionary, Kind::Dictionary);
    if (d == nullptr)
        return false;
    // When the handle is not a dictionary or the key is absent, the result is false and *value is
    // left untouched.
    const auto it = d->entries.find(key);
    if (it == d->entries.end())
        return false;
    *value = it->second;
    return true;
}

} // namespace CoreFoundationStandIn

extern "C" {

CFTypeRef CFRetain(CFTypeRef ref)
{
    auto* o = const_cast<Object*>(static_cast<const Object*>(ref));
    // The argument itself is returned, so the call can be used inline; Permanent objects keep no
    // count.
    if (o != nullptr && o->lifetime != Lifetime::Permanent)
        o->references.fetch_add(1);
    return ref;
}

void CFRelease(CFTypeRef ref)
{
    auto* o = const_cast<Object*>(static_cast<const Object*>(ref));
    if (o == nullptr || o->lifetime == Lifetime::Permanent)
        return;
    // fetch_sub returns the value before the decrement, so only the release that finds the count
    // at 1 deletes the object.
    if (o->references.fetch_sub(1) == 1)
        delete o;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding)
{
    // Only UTF-8 is accepted; any other encoding, like invalid bytes, gives null.
    if (cStr == nullptr || encoding != kCFStringEncodingUTF8)
        return nullptr;
    std::string text(cStr);
    if (!validUtf8(text, nullptr))
        return nullptr;
    return static_cast<CFStringRef>(handleOf(new TextObject(Kind::String, Lifetime::Counted, std::move(text))));
}

CFIndex CFStringGetLength(CFStringRef s)
{
    const TextObject* o = stringObject(s);
    CFIndex units = 0;
    // Text that does not decode reports length 0.
    if (o == nullptr || !validUtf8(o->text, &units))
        return 0;
    return units;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding)
{
    if (encoding != kCFStringEncodingUTF8 || length < 0)
        return kCFNotFound;
    // One UTF-16 unit takes at most three UTF-8 bytes (a pair takes four).
    if (length > std::numeric_limits<CFIndex>::max() / 3)
        return kCFNotFound;
    return length * 3;
}

Boolean CFStringGetCString(CFStringRef s, char* buffer, CFIndex bufferSize, CFStringEncoding encoding)
{
    if (buffer == nullptr || bufferSize <= 0)
        return false;
    // Once the buffer is known to be usable, every failure after this point leaves it holding an
    // empty string.
    buffer[0] = '\0';
    const TextObject* o = stringObject(s);
    if (o == nullptr || encoding != kCFStringEncodingUTF8)
        return false;
    // Room is needed for the terminating zero, so "abc" needs a bufferSize of at least 4.
    if (o->text.size() + 1 > static_cast<size_t>(bufferSize))
        return false;
    std::memcpy(buffer, o->text.c_str(), o->text.size() + 1);
    return true;
}

const char* CFStringGetCStringPtr(CFStringRef s, CFStringEncoding encoding)
{
    const TextObject* o = stringObject(s);
    if (o == nullptr || encoding != kCFStringEncodingUTF8)
        return nullptr;
    // The pointer refers into the object's own text and stays valid only while the object is
    // alive.
    return o->text.c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options)
{
    const TextObject* oa = stringObject(a);
    const TextObject* ob = stringObject(b);
    const std::string empty;
    // A handle that is not a string compares as the empty string.
    const std::string& ta = oa != nullptr ? oa->text : empty;
    const std::string& tb = ob != nullptr ? ob->text : empty;
    const size_t n = std::min(ta.size(), tb.size());
    for (size_t i = 0; i < n; ++i) {
        unsigned char ca = static_cast<unsigned char>(ta[i]);
        unsigned char cb = static_cast<unsigned char>(tb[i]);
        // Only ASCII letters are folded; other bytes compare by their unsigned value.
        if ((options & kCFCompareCaseInsensitive) != 0) {
            if (ca >= 'A' && ca <= 'Z')
                ca = static_cast<unsigned char>(ca - 'A' + 'a');
            if (cb >= 'A' && cb <= 'Z')
                cb = static_cast<unsigned char>(cb - 'A' + 'a');
        }
        if (ca != cb)
            return ca < cb ? kCFCompareLessThan : kCFCompareGreaterThan;
    }
    if (ta.size() == tb.size())
        return kCFCompareEqualTo;
    // When one string is a prefix of the other, the shorter is less: "ab" is less than "abc".
    return ta.size() < tb.size() ? kCFCompareLessThan : kCFCompareGreaterThan;
}

CFBundleRef CFBundleGetMainBundle(void)
{
    // No reference is handed out; the bundle is Permanent.
    return static_cast<CFBundleRef>(const_cast<void*>(handleOf(&s_mainBundle)));
}

CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle)
{
    if (objectOf<const Object>(bundle, Kind::Bundle) == nullptr)
        return nullptr;
    std::string path;
    {
        std::lock_guard<std::mutex> lock(s_bundleMutex);
        // The path is copied under the lock, so the lock is not held while the executable's path
        // is read.
        path = s_resourcesOverride;
    }
    if (path.empty())
        path = executableFolder();
    if (path.empty())
        return nullptr;
    // The caller receives a new Counted URL object and must release it.
    return static_cast<CFURLRef>(handleOf(new TextObject(Kind::URL, Lifetime::Counted, std::move(path))));
}

Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean, UInt8* buffer, CFIndex maxBufLen)
{
    const auto* o = objectOf<const TextObject>(url, Kind::URL);
    if (o == nullptr || buffer == nullptr || maxBufLen <= 0)
        return false;
    // As with strings, the terminating zero must fit.
    if (o->text.size() + 1 > static_cast<size_t>(maxBufLen))
        return false;
    std::memcpy(buffer, o->text.c_str(), o->text.size() + 1);
    return true;
}

} // extern "C"
