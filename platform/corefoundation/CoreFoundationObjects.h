// The objects behind the CoreFoundation layer's opaque handles, shared by
// its own source files. Not part of the platform interface.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <map>
#include <string>

namespace CoreFoundationObjects {

enum class Kind {
    String,
    URL,
    Bundle,
    Dictionary,
    RunLoop,
    RunLoopSource,
    RunLoopObserver,
    RunLoopTimer
};

enum class Lifetime {
    // Freed by its last CFRelease and counted by liveObjectCount.
    Counted,
    // Freed by its last CFRelease, not counted: a thread's run loop, which
    // lives as long as its thread unless someone retains it.
    Uncounted,
    // Never freed; CFRetain and CFRelease do nothing (the main bundle,
    // constant strings).
    Permanent
};

// Every handle the layer gives out points at one of these.
struct Object {
    Object(Kind k, Lifetime l);
    virtual ~Object();
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    std::atomic<long> references{1};
    const Kind kind;
    const Lifetime lifetime;
};

// A string's UTF-8 bytes, or a URL's file-system path.
struct TextObject : Object {
    TextObject(Kind k, Lifetime l, std::string t) : Object(k, l), text(std::move(t)) { }
    const std::string text;
};

struct DictionaryObject : Object {
    explicit DictionaryObject(std::map<std::string, std::string> e)
        : Object(Kind::Dictionary, Lifetime::Counted), entries(std::move(e))
    {
    }
    const std::map<std::string, std::string> entries;
};

// The object behind a handle when it is of the kind asked for, else null.
template<class T> T* objectOf(CFTypeRef ref, Kind kind)
{
    auto* o = const_cast<Object*>(static_cast<const Object*>(ref));
    return (o != nullptr && o->kind == kind) ? static_cast<T*>(o) : nullptr;
}

inline CFTypeRef handleOf(const Object* o)
{
    return static_cast<CFTypeRef>(o);
}

// The text of a string handle; empty for null or another kind.
std::string textOf(CFStringRef s);

} // namespace CoreFoundationObjects
