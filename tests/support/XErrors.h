#pragma once

#include <dlfcn.h>

// A program built as a JUCE application gets JUCE's X error handler, which
// reports and carries on; a test program does not, and Xlib's default handler
// exits on the first error. Without a window manager some window hints name
// atoms the server does not have, so the tests install the same tolerance.
// Xlib is the one JUCE loads at run time; its handler type is
// int (*)(Display*, XErrorEvent*).
inline void tolerateXErrors()
{
    using ErrorHandler = int (*)(void*, void*);
    using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL);
    if (xlib == nullptr)
        return;
    if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(xlib, "XSetErrorHandler")))
        set([](void*, void*) { return 0; });
}
