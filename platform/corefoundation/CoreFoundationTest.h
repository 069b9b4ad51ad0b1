// Test controls of the CoreFoundation layer; not part of the platform interface.
#pragma once

#include <string>

namespace CoreFoundationTest {

// Makes CFBundleCopyResourcesDirectoryURL answer `path` in place of the
// executable's folder; an empty path restores the executable's folder.
void setResourcesPathForTest(const std::string& path);

// Number of CoreFoundation objects made and not yet released (leak checks).
// Sources, observers and timers count; run loops do not (each lives as long
// as its thread), nor do the main bundle and constant strings.
long liveObjectCount();

// The next `count` calls of CFRunLoopObserverCreate fail (answer null).
void failObserverCreations(unsigned count);

} // namespace CoreFoundationTest
