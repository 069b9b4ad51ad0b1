#pragma once

#include "control-panel/view/PelmoraLookAndFeel.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

// Channel-wise comparison with an allowance for anti-aliasing.
inline bool closeTo(juce::Colour actual, uint32_t expected, int tolerance = 3)
{
    const juce::Colour e(expected);
    return std::abs(actual.getRed() - e.getRed()) <= tolerance &&
           std::abs(actual.getGreen() - e.getGreen()) <= tolerance &&
           std::abs(actual.getBlue() - e.getBlue()) <= tolerance &&
           std::abs(actual.getAlpha() - e.getAlpha()) <= tolerance;
}

// Pixels of `image` inside `area` whose alpha is above half: what was drawn.
inline int inkIn(const juce::Image& image, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            if (image.getPixelAt(x, y).getAlpha() > 128)
                ++count;
    return count;
}

// The control panel's look-and-feel as the default for one test, the way
// the application installs it, removed again before it is destroyed.
class WithPanelLook : public ::testing::Test {
protected:
    WithPanelLook() { juce::LookAndFeel::setDefaultLookAndFeel(&look); }
    ~WithPanelLook() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    PelmoraLookAndFeel look;
};
