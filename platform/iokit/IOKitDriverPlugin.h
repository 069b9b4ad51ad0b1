// Drivers that the IOKit layer loads into a program, as the system loads a
// driver extension: when the environment variable DRIVER_PLUGIN_VARIABLE
// names a shared object, the layer loads it at the program's first
// notification port or service lookup and calls its entry point
// DRIVER_PLUGIN_ENTRY_POINT with the calls the plugin may make of the layer
// (those of IOKitTest.h). Only tests set the variable; without it nothing is
// loaded.
//
// A plugin links iokit_standin_plugin_side instead of iokit_standin_test:
// IOKitTest.h's functions then reach the registry of the program that loaded
// it.
#pragma once

#include "platform/iokit/IOKitTest.h"

namespace IOKitDriverPlugin {

constexpr char DRIVER_PLUGIN_VARIABLE[] = "IOKIT_DRIVER_PLUGIN";
constexpr char DRIVER_PLUGIN_ENTRY_POINT[] = "iokitDriverPluginStart";

// The layer's calls, as the loading program has them.
struct Host {
    uint64_t (*publishService)(const std::string& className, std::shared_ptr<IOKitTest::ServiceBackend> backend);
    bool (*terminateService)(uint64_t registryId);
    IOKitTest::LiveObjects (*liveObjects)();
    long (*badHandleUses)();
    void (*failNext)(IOKitTest::Call call, unsigned count);
};

// The entry point's type. The host outlives the plugin, which is never
// unloaded; the entry point returns once the plugin has started.
using EntryPoint = void (*)(const Host& host);

// On the plugin's side: the layer to reach. Called first by the entry point.
void attach(const Host& host);

} // namespace IOKitDriverPlugin
