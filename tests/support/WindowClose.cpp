// Closing and raising a window as a window manager does. Xlib's macros (None, True,
// Status, ...) stay in this file, away from JUCE's headers.
#include "tests/support/EndToEnd.h"

#include <X11/Xlib.h>

namespace e2e {

bool defineCloseProtocol(const std::string& display)
{
    // Opens a short-lived connection of its own; false when the display cannot be reached.
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    // Atoms outlive the connection that made them.
    XInternAtom(connection, "WM_PROTOCOLS", False);
    XInternAtom(connection, "WM_DELETE_WINDOW", False);
    // Makes sure the server has created both atoms before the connection goes.
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

bool closeWindow(const std::string& display, const std::string& window)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return false;
    // The window id comes as decimal text; stoul throws on text that is not a number.
    const ::Window target = std::stoul(window);
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = target;
    event.xclient.message_type = XInternAtom(connection, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    // With format 32, data.l carries the protocol atom and then a timestamp.
    event.xclient.data.l[0] = long(XInternAtom(connection, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    // Sent straight to the target with an empty event mask, so it goes to the window's owning
    // client.
    XSendEvent(connection, target, False, NoEventMask, &event);
    XSync(connection, False);
    XCloseDisplay(connection);
    return true;
}

ActivationWatcher::ActivationWatcher(const std::string& display)
{
    Display* connection = XOpenDisplay(display.c_str());
    if (connection == nullptr)
        return;
    // Requests are sent to the root window for whoever watches its children.
    XSelectInput(connection, DefaultRootWindow(connection), SubstructureNotifyMask);
    XSync(connection, False);
    // Set only once the selection has been synced, so a null connection makes raiseOnRequest
    // return false.
    m_connection = connection;
}

ActivationWatcher::~ActivationWatcher()
{
    if (m_connection != nullptr)
        XCloseDisplay(static_cast<Display*>(m_connection));
}

bool ActivationWatcher::raiseOnRequest(const std::string& window, milliseconds timeout)
{
    auto* connection = static_cast<Display*>(m_connection);
    if (connection == nullptr)
        return false;
    const ::Window target = std::stoul(window);
    const Atom activate = XInternAtom(connection, "_NET_ACTIVE_WINDOW", False);
    // Polls every 20 ms until the target's activation request arrives or the timeout passes; other
    // events read along the way are dropped.
    return waitUntil(
        [&] {
            while (XPending(connection) > 0) {
                XEvent event;
                XNextEvent(connection, &event);
                if (event.type == ClientMessage && event.xclient.message_type == activate &&
                    event.xclient.window == target) {
                    // Raises the window, then syncs so the stacking change reaches the server
                    // before returning true.
                    XRaiseWindow(connection, target);
                    XSync(connection, False);
                    return true;
                }
            }
            return false;
        },
        timeout, milliseconds(20));
}

} // namespace e2e
