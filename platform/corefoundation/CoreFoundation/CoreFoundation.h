// CoreFoundation as the device library and the updater call it: strings,
// release of owned objects and the main bundle's resources folder.
//
// On this platform every object is reference counted; a Create or Copy call
// hands the caller one reference, which CFRelease gives back.
#pragma once

#include <cstdint>

typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;
typedef int32_t SInt32;
typedef long CFIndex;

typedef const void* CFTypeRef;

struct CFAllocatorObject;
struct CFStringObject;
struct CFURLObject;
struct CFBundleObject;

typedef const struct CFAllocatorObject* CFAllocatorRef;
typedef const struct CFStringObject* CFStringRef;
typedef const struct CFURLObject* CFURLRef;
typedef struct CFBundleObject* CFBundleRef;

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
}
