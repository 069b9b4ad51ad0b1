// The pump against JUCE's real X loop: an event that Xlib has read while
// the message thread waited for a reply sits in Xlib's queue, with nothing
// left on the socket to wake JUCE.
#include <gtest/gtest.h>

#include <chrono>

// Xlib's declarations come with JUCE's X headers, after GoogleTest's (Xlib's
// macros, None among them, clash with its names).
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include "gui/XEventPump.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace {

using std::chrono::milliseconds;

// A window that counts how often it is painted.
class CountingWindow : public juce::Component {
public:
    CountingWindow()
    {
        setBounds(100, 100, 200, 100);
        setOpaque(true);
        addToDesktop(0);
        setVisible(true);
    }
    void paint(juce::Graphics& g) override
    {
        g.fillAll(juce::Colours::black);
        ++paints;
    }
    int paints = 0;
};

// Runs the message loop until `done` or the time is up.
template<typename Done> bool runLoopUntil(Done done, milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done() && std::chrono::steady_clock::now() < deadline)
        juce::MessageManager::getInstance()->runDispatchLoopUntil(10);
    return done();
}

// Tells the window that all of it needs drawing again, as the X server does
// when a window that covered it goes, and waits for the news to come back
// over JUCE's own connection: the round trip reads it into Xlib's queue, as
// any reply the message thread waits for would.
void queueExposure(juce::Component& window)
{
    auto* x = juce::X11Symbols::getInstance();
    ::Display* display = juce::XWindowSystem::getInstance()->getDisplay();
    const auto target = ::Window(window.getWindowHandle());
    juce::XWindowSystemUtilities::ScopedXLock lock;
    XEvent event{};
    event.xexpose.type = Expose;
    event.xexpose.window = target;
    event.xexpose.width = window.getWidth();
    event.xexpose.height = window.getHeight();
    x->xSendEvent(display, target, False, ExposureMask, &event);
    x->xSync(display, False);
}

TEST(XEventPump, AnEventXlibHasAlreadyReadIsHandled)
{
    CountingWindow window;
    // Shown, painted and quiet: none of its own X traffic is left to come.
    ASSERT_TRUE(runLoopUntil([&] { return window.paints > 0; }, milliseconds(5000)));
    juce::MessageManager::getInstance()->runDispatchLoopUntil(500);
    const int shown = window.paints;

    queueExposure(window);
    // Without the pump JUCE never sees it: this is the fault it mends.
    EXPECT_FALSE(runLoopUntil([&] { return window.paints > shown; }, milliseconds(500)));

    XEventPump pump;
    EXPECT_TRUE(runLoopUntil([&] { return window.paints > shown; }, milliseconds(3000)));

    // And so is the next one.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(300);
    const int again = window.paints;
    queueExposure(window);
    EXPECT_TRUE(runLoopUntil([&] { return window.paints > again; }, milliseconds(3000)));
}

} // namespace
