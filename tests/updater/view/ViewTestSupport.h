#pragma once

#include "updater/EventPublisher.h"
#include "updater/view/MainComponentViewImpl.h"
#include "updater/view/VelloranLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <vector>

// Records what the view publishes; the view publishes on the message thread.
class PublishedEvents : public EventPublisher {
public:
    void subscribe(Subscriber) override { }
    void publish(Events::Event event) override { events.push_back(event); }
    std::vector<Events::Event> events;
};

// Lets posted messages (clicks, progress hand-over, timers) run.
inline void pumpMessages(int milliseconds = 50)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil(milliseconds);
}

// Every widget hidden with an empty text, as the screens start out.
inline SubComponents::Screen hiddenScreen()
{
    SubComponents::Screen screen;
    for (const auto& element : SubComponents::AllElements)
        screen[element.first] = {false, [] { return juce::String(); }, 0};
    return screen;
}

inline SubComponents::UiState shown(const juce::String& text, uint32_t boundsIndex = 0)
{
    return {true, [text] { return text; }, boundsIndex};
}

// Channel-wise comparison with a small allowance for anti-aliasing.
inline bool sameColour(juce::Colour actual, uint32_t expected, int tolerance = 2)
{
    const juce::Colour e(expected);
    return std::abs(actual.getRed() - e.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - e.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - e.getBlue()) <= tolerance &&
           std::abs(actual.getAlpha() - e.getAlpha()) <= tolerance;
}

// Installs the updater's look-and-feel as the default for one test, the way
// the application does, and removes it again before it is destroyed.
class WithUpdaterLook : public ::testing::Test {
protected:
    WithUpdaterLook() { juce::LookAndFeel::setDefaultLookAndFeel(&look); }
    ~WithUpdaterLook() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    VelloranLookAndFeel look;
};

// A view of its own per test, on a bus that records what it publishes.
class ViewTest : public WithUpdaterLook {
protected:
    PublishedEvents bus;
    MainComponentViewImpl view{&bus};

    juce::Label& label(SubComponents::SubComponent which) { return dynamic_cast<juce::Label&>(*view.getWidget(which)); }
    juce::TextButton& button(SubComponents::SubComponent which)
    {
        return dynamic_cast<juce::TextButton&>(*view.getWidget(which));
    }
};
