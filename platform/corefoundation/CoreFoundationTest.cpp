// Test controls of the CoreFoundation layer: a library of their own, so a
// program never links them.
#include "platform/corefoundation/CoreFoundationTest.h"

#include "platform/corefoundation/CoreFoundationStandIn.h"

namespace CoreFoundationTest {

void setResourcesPathForTest(const std::string& path)
{
    CoreFoundationStandIn::setResourcesOverride(path);
}

long liveObjectCount()
{
    return CoreFoundationStandIn::liveObjects();
}

void failObserverCreations(unsigned count)
{
    CoreFoundationStandIn::setObserverCreationFailures(count);
}

} // namespace CoreFoundationTest
