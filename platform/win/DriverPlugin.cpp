// Loading the driver plugin that the environment names (Win32DriverPlugin.h).
#include "platform/win/Win32DriverPlugin.h"
#include "platform/win/Win32StandIn.h"
#include "platform/win/Win32State.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Win32Layer {

void loadDriverPlugin()
{
    static std::once_flag s_loaded;
    std::call_once(s_loaded, [] {
        using namespace Win32DriverPlugin;
        const char* path = std::getenv(DRIVER_PLUGIN_VARIABLE);
        if (path == nullptr || *path == '\0')
            return;
        // Never unloaded: its backend is the layer's.
        void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
        const auto start =
            plugin != nullptr ? reinterpret_cast<EntryPoint>(dlsym(plugin, DRIVER_PLUGIN_ENTRY_POINT)) : nullptr;
        if (start == nullptr) {
            std::fprintf(stderr, "Win32: driver plugin %s not loaded: %s\n", path, dlerror());
            return;
        }
        static const Host s_host{Win32StandIn::setDriverBackend, Win32StandIn::deviceInterfaceArrived,
                                 Win32StandIn::deviceInterfaceRemoved, Win32StandIn::failNextCalls,
                                 Win32StandIn::liveObjects};
        start(s_host);
    });
}

} // namespace Win32Layer
