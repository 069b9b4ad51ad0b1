// Xlib's declarations come with JUCE's own X headers, kept to this file:
// its macros (None, Status, Bool, ...) clash with names elsewhere.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "gui/XEventPump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#if JUCE_LINUX || JUCE_BSD
#include <juce_events/native/juce_linux_EventLoopInternal.h>
#endif

XEventPump::XEventPump()
{
    startTimer(INTERVAL_MS);
}

XEventPump::~XEventPump()
{
    stopTimer();
}

void XEventPump::timerCallback()
{
#if JUCE_LINUX || JUCE_BSD
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    ::Display* display = windowSystem != nullptr ? windowSystem->getDisplay() : nullptr;
    if (display == nullptr)
        return;
    auto* x = juce::X11Symbols::getInstance();
    int connection = -1;
    {
        // Only what Xlib has already read: no read, no flush, no wait.
        juce::XWindowSystemUtilities::ScopedXLock lock;
        if (x->xEventsQueued(display, QueuedAlready) <= 0)
            return;
        connection = x->xConnectionNumber(display);
    }
    // The handler JUCE registered for the connection dispatches everything
    // queued, as it does when the socket wakes the loop.
    juce::LinuxEventLoopInternal::invokeEventLoopCallbackForFd(connection);
#endif
}
