// Test controls of the CoreFoundation layer; not part of the platform interface.
#pragma once

#include <string>

namespace CoreFoundationTest {

// Makes CFBundleCopyResourcesDirectoryURL answer `path` in place of the
// executable's folder; an empty path restores the executable's folder.
void setResourcesPathForTest(const std::string& path);

// Number of CoreFoundation objects made and not yet released (leak checks).
long liveObjectCount();

} // namespace CoreFoundationTest
