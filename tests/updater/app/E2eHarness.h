// What the end-to-end tests of VelloranUpdater need around the program
// besides the shared harness (tests/support/EndToEnd.h): the screens the
// window is expected to show, drawn by the updater's own view so that a
// screenshot can be compared pixel by pixel with what should be there.
#pragma once

#include "tests/support/EndToEnd.h"
#include "tests/support/XServer.h"

#include "updater/view/SubComponents.h"

#include <juce_graphics/juce_graphics.h>

#include <string>
#include <vector>

namespace e2e {

// One widget as a screen shows it.
struct Shown {
    SubComponents::SubComponent widget;
    juce::String text;
    uint32_t boundsIndex = 0;
};

// A screen as the user should see it. Progress bars are listed apart: they
// are shown, but their fill moves, so their rectangles are not compared.
struct ExpectedScreen {
    std::string name;
    std::vector<Shown> shown;
    std::vector<SubComponents::SubComponent> bars;
    bool large = false;
};

// Draws `screen` with the updater's view and look-and-feel, on the window's
// background colour, at the window's size. Message thread.
juce::Image render(const ExpectedScreen& screen);

std::vector<juce::Rectangle<int>> ignoredRegions(const ExpectedScreen& screen);

// For the harness's own test: the test program, started with this option and
// a file name, starts a child that leaves a process of its own behind, writes
// both pids to the file and waits to be killed.
constexpr const char* HOLD_A_GROUP_OPTION = "--hold-a-group";
int holdAGroupUntilKilled(const std::string& pidFile);

} // namespace e2e
