// The Windows layer's test calls inside a driver plugin: each goes to the
// program that loaded the plugin (Win32DriverPlugin.h). Only the calls a
// driver makes are here.
#include "platform/win/Win32DriverPlugin.h"

#include <atomic>

namespace {

std::atomic<const Win32DriverPlugin::Host*> s_host{nullptr};

const Win32DriverPlugin::Host& host()
{
    return *s_host.load();
}

} // namespace

namespace Win32DriverPlugin {

void attach(const Host& host)
{
    s_host = &host;
}

} // namespace Win32DriverPlugin

namespace Win32Test {

void setDriverBackend(std::shared_ptr<WinDriverBackend> backend)
{
    host().setDriverBackend(std::move(backend));
}

void deviceInterfaceArrived(const GUID& interfaceClass, const std::string& path)
{
    host().deviceInterfaceArrived(interfaceClass, path);
}

void deviceInterfaceRemoved(const GUID& interfaceClass, const std::string& path)
{
    host().deviceInterfaceRemoved(interfaceClass, path);
}

void failNextCalls(Call call, DWORD error, unsigned count)
{
    host().failNextCalls(call, error, count);
}

LiveObjects liveObjects()
{
    return host().liveObjects();
}

} // namespace Win32Test
