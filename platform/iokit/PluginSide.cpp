// The IOKit layer's test calls inside a driver plugin: each goes to the
// program that loaded the plugin (IOKitDriverPlugin.h).
#include "platform/iokit/IOKitDriverPlugin.h"
#include "platform/iokit/IOKitStandIn.h"

#include <atomic>

namespace {

std::atomic<const IOKitDriverPlugin::Host*> s_host{nullptr};

const IOKitDriverPlugin::Host& host()
{
    return *s_host.load();
}

} // namespace

namespace IOKitDriverPlugin {

void attach(const Host& host)
{
    s_host = &host;
}

} // namespace IOKitDriverPlugin

namespace IOKitStandIn {

uint64_t publishService(const std::string& className, std::shared_ptr<IOKitTest::ServiceBackend> backend)
{
    return host().publishService(className, std::move(backend));
}

bool terminateService(uint64_t registryId)
{
    return host().terminateService(registryId);
}

IOKitTest::LiveObjects liveObjects()
{
    return host().liveObjects();
}

long badHandleUses()
{
    return host().badHandleUses();
}

void failNext(IOKitTest::Call call, unsigned count)
{
    host().failNext(call, count);
}

} // namespace IOKitStandIn
