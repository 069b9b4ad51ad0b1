// Drivers that the Windows layer loads into a program, as the system loads
// an installed driver: when the environment variable DRIVER_PLUGIN_VARIABLE
// names a shared object, the layer loads it at the program's first call that
// could meet a driver (module handle, window class or window, device
// notification, interface enumeration, CreateFileA) and calls its entry
// point DRIVER_PLUGIN_ENTRY_POINT with the calls the plugin may make of the
// layer (those of Win32Test.h it needs). Only tests and the simulation's run
// command set the variable; without it nothing is loaded.
//
// A plugin links win32_standin_plugin_side instead of win32_standin_test:
// the Win32Test.h functions it uses then reach the layer of the program that
// loaded it.
#pragma once

#include "platform/win/Win32Test.h"

namespace Win32DriverPlugin {

constexpr char DRIVER_PLUGIN_VARIABLE[] = "WIN32_DRIVER_PLUGIN";
constexpr char DRIVER_PLUGIN_ENTRY_POINT[] = "win32DriverPluginStart";

// The layer's calls, as the loading program has them.
struct Host {
    void (*setDriverBackend)(std::shared_ptr<Win32Test::WinDriverBackend> backend);
    void (*deviceInterfaceArrived)(const GUID& interfaceClass, const std::string& path);
    void (*deviceInterfaceRemoved)(const GUID& interfaceClass, const std::string& path);
    void (*failNextCalls)(Win32Test::Call call, DWORD error, unsigned count);
    Win32Test::LiveObjects (*liveObjects)();
};

// The entry point's type. The host outlives the plugin, which is never
// unloaded. The entry point runs before the call that loaded it goes on, so
// what it installs is there for that call; it returns once the plugin has
// started.
using EntryPoint = void (*)(const Host& host);

// On the plugin's side: the layer to reach. Called first by the entry point.
void attach(const Host& host);

} // namespace Win32DriverPlugin
