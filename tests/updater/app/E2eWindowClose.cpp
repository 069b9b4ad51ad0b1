// Closing a window as a window manager does. Xlib's macros (None, True,
// Status, ...) stay in this file, away from JUCE's headers.
#include "tests/updater/app/E2eHarness.h"

#include <X11/Xlib.h>

namespace e2e {

bool defineCloseProtocol(const std::string& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    // Atoms outlive the connection that made them.
    XInternAtom(connection, "WM_PROTOCOLS", False);
    XInternAtom(connection, "WM_DELETE_WINDOW", False);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

bool closeWindow(const std::string& display, const std::string& window)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    const ::Window target = std::stoul(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(connection, target, False, NoEventMask, &event);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

} // namespace e2e
