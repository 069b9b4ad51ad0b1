/*
 * Forwards each IOKitTest call unchanged to the IOKit layer's function of the same name in
 * IOKitStandIn, so a test reaches the registry of its own program.
 */
#include "platform/iokit/IOKitTest.h"
#include "platform/iokit/IOKitStandIn.h"

namespace IOKitTest {

uint64_t publishService(const std::string& className, std::shared_ptr<ServiceBackend> backend)
{
    // Moves the backend on, so no extra shared_ptr reference is taken.
    return IOKitStandIn::publishService(className, std::move(backend));
}

bool terminateService(uint64_t registryId)
{
    return IOKitStandIn::terminateService(registryId);
}

LiveObjects liveObjects()
{
    return IOKitStandIn::liveObjects();
}

long badHandleUses()
{
    return IOKitStandIn::badHandleUses();
}

void failNext(Call call, unsigned count)
{
    IOKitStandIn::failNext(call, count);
}

} // namespace IOKitTest
