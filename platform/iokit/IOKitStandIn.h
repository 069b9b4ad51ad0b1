// The IOKit layer's calls behind its test library (IOKitTest.cpp). Not part
// of the platform interface.
#pragma once

#include "platform/iokit/IOKitTest.h"

namespace IOKitStandIn {

uint64_t publishService(const std::string& className, std::shared_ptr<IOKitTest::ServiceBackend> backend);
bool terminateService(uint64_t registryId);
IOKitTest::LiveObjects liveObjects();
long badHandleUses();
void failNext(IOKitTest::Call call, unsigned count);

} // namespace IOKitStandIn
