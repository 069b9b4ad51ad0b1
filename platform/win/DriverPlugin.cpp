// Loading the driver plugin that the environment names (Win32DriverPlugin.h).
#include "platform/DriverPlugin.h"
#include "platform/win/Win32DriverPlugin.h"
#include "platform/win/Win32StandIn.h"
#include "platform/win/Win32State.h"

#include <mutex>

namespace Win32Layer {

void loadDriverPlugin()
{
    static std::once_flag s_loaded;
    std::call_once(s_loaded, [] {
        using namespace Win32DriverPlugin;
        // Never unloaded: its backend is the layer's.
        static const Host s_host{Win32StandIn::setDriverBackend, Win32StandIn::deviceInterfaceArrived,
                                 Win32StandIn::deviceInterfaceRemoved, Win32StandIn::failNextCalls,
                                 Win32StandIn::liveObjects};
        DriverPlugin::start("Win32", DRIVER_PLUGIN_VARIABLE, DRIVER_PLUGIN_ENTRY_POINT, s_host);
    });
}

} // namespace Win32Layer
