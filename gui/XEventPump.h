#pragma once

#include <juce_events/juce_events.h>

// Hands JUCE the X events that Xlib has already read but that JUCE's event
// loop was never woken for.
//
// JUCE runs its X event handler only when the display connection's socket is
// readable. A round trip made anywhere else on the message thread (a repaint
// waiting for its shared-memory completion, a window destroyed and synced)
// reads every event that arrived meanwhile into Xlib's own queue, and the
// socket is then empty: those events wait there until the X server next
// sends something. On a quiet display that may be never, so a close request,
// an exposure or a key press is left unanswered. The pump looks at Xlib's
// queue every INTERVAL_MS and, when something waits, runs JUCE's handler.
//
// Made and destroyed on the message thread, while a display is open. Only
// Linux and the BSDs have the X loop; elsewhere it does nothing.
class XEventPump : private juce::Timer {
public:
    static constexpr int INTERVAL_MS = 50;

    XEventPump();
    ~XEventPump() override;

    XEventPump(const XEventPump&) = delete;
    XEventPump& operator=(const XEventPump&) = delete;

private:
    void timerCallback() override;
};
