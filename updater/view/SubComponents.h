#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>

namespace SubComponents {

// The widgets of the updater's window. The controller describes every screen
// as one UiState per widget; the view owns the widgets themselves.
enum SubComponent : uint32_t {
    ConnectedLabel = 0,          // first status line: the connected model, or none
    CurrentFirmwareLabel = 1,    // second status line
    LatestFirmwareLabel = 2,     // third status line
    MainProgressBar = 3,         // progress of the whole operation
    MainProgressLabel = 4,       // caption of the whole operation
    SubProgressBar = 5,          // progress of the current step
    SubProgressLabel = 6,        // caption of the current step
    UpdateButton = 7,            // starts the firmware update
    ExitButton = 8,              // ends the program
    PowerOptimisationButton = 9, // switches power optimisation on or off
    VersionLabel = 10,           // the application version
};

enum ComponentKind : uint32_t {
    Label = 0,
    TextButton = 1,
    ProgressBar = 2,
};

// Every widget with its kind, in the order the view creates them and stacks
// them (each in front of those before it). The power-optimisation button is
// created before the exit button.
inline const std::array<std::pair<SubComponent, ComponentKind>, 11> AllElements{{
    {ConnectedLabel, Label},
    {CurrentFirmwareLabel, Label},
    {LatestFirmwareLabel, Label},
    {MainProgressBar, ProgressBar},
    {MainProgressLabel, Label},
    {SubProgressBar, ProgressBar},
    {SubProgressLabel, Label},
    {UpdateButton, TextButton},
    {PowerOptimisationButton, TextButton},
    {ExitButton, TextButton},
    {VersionLabel, Label},
}};

// What one screen says about one widget.
struct UiState {
    bool visible = false;
    // Called each time the screen is applied; the result becomes the label or
    // button text. Progress bars ignore it.
    std::function<juce::String()> text;
    // Which of the widget's alternative rectangles to use; an index past the
    // end falls back to the first.
    uint32_t boundsIndex = 0;
};

// A screen: one entry for every one of the eleven widgets.
using Screen = std::map<SubComponent, UiState>;

} // namespace SubComponents
