// Loading a driver plugin into a program, as a platform stand-in does when
// the environment names one (IOKitDriverPlugin.h, Win32DriverPlugin.h): the
// shared object is opened (and never closed: what it installs is the
// layer's) and its entry point is called with the layer's host calls.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace DriverPlugin {

// Does nothing when `variable` is unset or empty; a plugin that cannot be
// loaded is reported on standard error under the layer's name.
template<typename Host> void start(const char* layer, const char* variable, const char* entryPoint, const Host& host)
{
    const char* path = std::getenv(variable);
    if (path == nullptr || *path == '\0')
        return;
    using EntryPoint = void (*)(const Host&);
    void* plugin = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    const auto entry = plugin != nullptr ? reinterpret_cast<EntryPoint>(dlsym(plugin, entryPoint)) : nullptr;
    if (entry == nullptr) {
        std::fprintf(stderr, "%s: driver plugin %s not loaded: %s\n", layer, path, dlerror());
        return;
    }
    entry(host);
}

} // namespace DriverPlugin
