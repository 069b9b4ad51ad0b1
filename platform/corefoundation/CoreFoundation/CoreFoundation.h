// CoreFoundation as the device library and the updater call it: strings,
// release of owned objects, the main bundle's resources folder, and per-thread
// run loops with their sources, observers and timers.
//
// On this platform every object is reference counted; a Create or Copy call
// hands the caller one reference, which CFRelease gives back; a Get call
// hands none.
#pragma once

#include <cstdint>

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned long CFHashCode;
typedef double CFTimeInterval;
// Seconds since 1 January 2001, 00:00:00 UTC.
typedef double CFAbsoluteTime;

typedef const void* CFTypeRef;

struct CFAllocatorObject;
struct CFStringObject;
struct CFURLObject;
struct CFBundleObject;
struct CFDictionaryObject;
struct CFRunLoopObject;
struct CFRunLoopSourceObject;
struct CFRunLoopObserverObject;
struct CFRunLoopTimerObject;

typedef const struct CFAllocatorObject* CFAllocatorRef;
typedef const struct CFStringObject* CFStringRef;
typedef const struct CFURLObject* CFURLRef;
typedef struct CFBundleObject* CFBundleRef;
// Made by other layers (an IOKit matching dictionary); here only released.
typedef const struct CFDictionaryObject* CFDictionaryRef;
typedef struct CFDictionaryObject* CFMutableDictionaryRef;
typedef struct CFRunLoopObject* CFRunLoopRef;
typedef struct CFRunLoopSourceObject* CFRunLoopSourceRef;
typedef struct CFRunLoopObserverObject* CFRunLoopObserverRef;
typedef struct CFRunLoopTimerObject* CFRunLoopTimerRef;
typedef CFStringRef CFRunLoopMode;

typedef UInt32 CFStringEncoding;
enum : CFStringEncoding {
    kCFStringEncodingUTF8 = 0x08000100
};

typedef CFIndex CFComparisonResult;
enum : CFComparisonResult {
    kCFCompareLessThan = -1,
    kCFCompareEqualTo = 0,
    kCFCompareGreaterThan = 1
};

typedef unsigned long CFStringCompareFlags;
enum : CFStringCompareFlags {
    // ASCII letters compare without regard to case.
    kCFCompareCaseInsensitive = 1
};

enum : CFIndex {
    kCFNotFound = -1
};

// The default allocator: null, as every Create call accepts.
#define kCFAllocatorDefault ((CFAllocatorRef) nullptr)

// Run loops. Each thread has one, made when the thread first asks for it and
// released when the thread ends (with the sources, observers and timers
// added to it). A run loop runs in one mode at a time and serves only what
// was added in that mode; it returns at once from a mode that has neither
// source nor timer.
typedef CFOptionFlags CFRunLoopActivity;
enum : CFRunLoopActivity {
    kCFRunLoopEntry = 1UL << 0,
    kCFRunLoopBeforeTimers = 1UL << 1,
    kCFRunLoopBeforeSources = 1UL << 2,
    kCFRunLoopBeforeWaiting = 1UL << 5,
    kCFRunLoopAfterWaiting = 1UL << 6,
    kCFRunLoopExit = 1UL << 7,
    kCFRunLoopAllActivities = 0x0FFFFFFFUL
};

// Why CFRunLoopRunInMode returned.
typedef SInt32 CFRunLoopRunResult;
enum : CFRunLoopRunResult {
    kCFRunLoopRunFinished = 1,      // the mode has no source and no timer
    kCFRunLoopRunStopped = 2,       // CFRunLoopStop
    kCFRunLoopRunTimedOut = 3,      // the time given has passed
    kCFRunLoopRunHandledSource = 4, // a source was performed and the caller asked to return then
};

typedef void (*CFRunLoopObserverCallBack)(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);

// `info` is handed to the callbacks; retain (when given) is called on it at
// creation and release when the object is freed.
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopObserverContext;

typedef void (*CFRunLoopTimerCallBack)(CFRunLoopTimerRef timer, void* info);

// As the observer's context: `info` goes to the callback; retain (when given)
// is called on it at creation, release when the timer is invalidated or
// freed, whichever comes first.
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
} CFRunLoopTimerContext;

// A source that is performed on a run loop holding it once it has been
// signalled. Only version 0 is made here; equal, hash, schedule and cancel
// are not called on this platform.
typedef struct {
    CFIndex version;
    void* info;
    const void* (*retain)(const void* info);
    void (*release)(const void* info);
    CFStringRef (*copyDescription)(const void* info);
    Boolean (*equal)(const void* info1, const void* info2);
    CFHashCode (*hash)(const void* info);
    void (*schedule)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*cancel)(void* info, CFRunLoopRef rl, CFRunLoopMode mode);
    void (*perform)(void* info);
} CFRunLoopSourceContext;

extern "C" {

// Reference counting. CFRelease and CFRetain of null are ignored here
// (callers must not rely on that: the system's own code never passes null).
CFTypeRef CFRetain(CFTypeRef object);
void CFRelease(CFTypeRef object);

// A string made from a zero-terminated byte string in the given encoding.
// Null when the bytes are not valid in that encoding or cStr is null.
CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* cStr, CFStringEncoding encoding);
// Length in UTF-16 code units.
CFIndex CFStringGetLength(CFStringRef string);
// Largest number of bytes `length` UTF-16 units can take in the encoding
// (without the terminating zero); kCFNotFound when that does not fit a CFIndex.
CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding);
// Copies the string, zero-terminated, into buffer. False (and buffer holding
// an empty string when bufferSize > 0) when it does not fit or the encoding
// is not supported.
Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding);
// The string's zero-terminated bytes when they are held in that encoding; may be null.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFStringCompareFlags options);

// The running program's bundle. Its resources folder is the folder that
// holds the executable.
CFBundleRef CFBundleGetMainBundle(void);
// The resources folder's URL (one reference to the caller); null when unknown.
CFURLRef CFBundleCopyResourcesDirectoryURL(CFBundleRef bundle);
// The URL's file-system path, zero-terminated, in buffer. False when it does
// not fit in maxBufLen bytes or an argument is null.
Boolean CFURLGetFileSystemRepresentation(CFURLRef url, Boolean resolveAgainstBase, UInt8* buffer, CFIndex maxBufLen);

// The mode that CFRunLoopRun runs in.
extern const CFRunLoopMode kCFRunLoopDefaultMode;

// The calling thread's run loop (no reference to the caller).
CFRunLoopRef CFRunLoopGetCurrent(void);
// The mode the run loop is running in now (one reference to the caller), or
// null when it is not running.
CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef rl);
// Runs the calling thread's run loop in the default mode until it is stopped
// or the mode has no source left.
void CFRunLoopRun(void);
// Runs the calling thread's run loop in `mode` for at most `seconds` (0: one
// pass without waiting); with returnAfterSourceHandled, only until a source
// has been performed. Runs may nest.
CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode mode, CFTimeInterval seconds, Boolean returnAfterSourceHandled);
// Makes the innermost run of the run loop return; a run loop that is not
// running is not affected (the next run does not see it).
void CFRunLoopStop(CFRunLoopRef rl);
// Wakes the run loop if it is waiting (or makes its next wait end at once).
void CFRunLoopWakeUp(CFRunLoopRef rl);
// True while the run loop is running and waiting for something to do.
Boolean CFRunLoopIsWaiting(CFRunLoopRef rl);

// Adding retains the source or observer, removing releases it; adding what
// is there already, or removing what is not, does nothing. An observer
// belongs to at most one run loop.
void CFRunLoopAddSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopRemoveSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);
void CFRunLoopAddObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode);
void CFRunLoopRemoveObserver(CFRunLoopRef rl, CFRunLoopObserverRef observer, CFRunLoopMode mode);

// A source of the context's version (0 only) and order (lower first).
CFRunLoopSourceRef CFRunLoopSourceCreate(CFAllocatorRef allocator, CFIndex order, CFRunLoopSourceContext* context);
// Marks the source to be performed; the run loop does so the next time it
// looks, which for a waiting run loop is after CFRunLoopWakeUp.
void CFRunLoopSourceSignal(CFRunLoopSourceRef source);
// Removes the source from every run loop; it is never performed again.
void CFRunLoopSourceInvalidate(CFRunLoopSourceRef source);

// An observer called for the given activities of the run loop it is added
// to, in order (lower first); one that does not repeat is invalidated after
// its first call. Context may be null.
CFRunLoopObserverRef CFRunLoopObserverCreate(CFAllocatorRef allocator, CFOptionFlags activities, Boolean repeats,
                                             CFIndex order, CFRunLoopObserverCallBack callout,
                                             CFRunLoopObserverContext* context);

// Whether the source is in the run loop's mode.
Boolean CFRunLoopContainsSource(CFRunLoopRef rl, CFRunLoopSourceRef source, CFRunLoopMode mode);

// The current time.
CFAbsoluteTime CFAbsoluteTimeGetCurrent(void);

// A timer that fires first at fireDate (at once when that has passed) and
// then every `interval` seconds; with an interval of 0 or less it fires once
// and is invalidated. A repeating timer that could not fire in time (its run
// loop was busy or ran in another mode) fires once, late, and then keeps to
// its schedule, missing the firings that passed meanwhile. It fires only
// while its run loop runs in a mode it was added to, before that pass's
// sources (kCFRunLoopBeforeTimers comes first), and a firing does not count
// as a performed source. `flags` is unused (0). Context may be null.
CFRunLoopTimerRef CFRunLoopTimerCreate(CFAllocatorRef allocator, CFAbsoluteTime fireDate, CFTimeInterval interval,
                                       CFOptionFlags flags, CFIndex order, CFRunLoopTimerCallBack callout,
                                       CFRunLoopTimerContext* context);
// Adding retains the timer (as for sources) until it leaves the run loop.
// A timer belongs to one run loop at most (in any number of its modes);
// adding it to another, or an invalidated timer, does nothing. Safe from any
// thread: a waiting run loop keeps the new timer's time without being woken.
void CFRunLoopAddTimer(CFRunLoopRef rl, CFRunLoopTimerRef timer, CFRunLoopMode mode);
// The timer leaves every mode of its run loop and never fires again; its
// context's release is called. Safe from any thread, also from its own
// callback.
void CFRunLoopTimerInvalidate(CFRunLoopTimerRef timer);
Boolean CFRunLoopTimerIsValid(CFRunLoopTimerRef timer);
}
