#pragma once

#include "updater/view/SubComponents.h"

#include <juce_graphics/juce_graphics.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The updater's look constants (typeface and colours) and its window layout.
namespace GuiDefs {

// Wanted typeface. Where it is not installed the look-and-feel substitutes a
// metric-compatible face that is (see VelloranLookAndFeel).
inline const std::string fontName = "Helvetica";
inline const std::string fontStyle = "Light";

namespace Colours {
namespace Palette {
inline constexpr uint32_t grey_28 = 0xff1c1c1c;
inline constexpr uint32_t grey_46 = 0xff2e2e2e;
inline constexpr uint32_t grey_103 = 0xff676767;
inline constexpr uint32_t grey_151 = 0xff979797;
inline constexpr uint32_t grey_216 = 0xffd8d8d8;
} // namespace Palette

inline const uint32_t background = Palette::grey_28;        // window, and behind a progress bar
inline const uint32_t progressBarFillBg = Palette::grey_46; // empty track of a progress bar
inline const uint32_t progressBarFill = Palette::grey_151;  // filled part of a progress bar
inline const uint32_t sectionLine = Palette::grey_103;      // face of every button
inline const uint32_t text = Palette::grey_216;             // label and button text
} // namespace Colours

namespace FirmwareUpdate {

// One rectangle in view coordinates.
struct Bounds {
    int32_t x = 0;
    int32_t y = 0;
    int32_t width = 0;
    int32_t height = 0;

    juce::Rectangle<int> toRectangle() const { return {x, y, width, height}; }
    bool operator==(const Bounds& o) const { return x == o.x && y == o.y && width == o.width && height == o.height; }
};

constexpr int width = 400;
constexpr int height = 260;     // the small window
constexpr int tallHeight = 315; // the large window

inline const Bounds velloranConnected_bounds{50, 15, 300, 50};
inline const Bounds currentFirmware_bounds{50, 65, 300, 50};
inline const Bounds latestFirmware_bounds{50, 115, 300, 50};
inline const Bounds mainProgressLabel_bounds{50, 150, 300, 35};
inline const Bounds mainProgressBar_bounds{50, 185, 300, 25};
inline const Bounds subProgressLabel_bounds{50, 65, 300, 35};
inline const Bounds subProgressBar_bounds{50, 100, 300, 25};
inline const Bounds updateButton_bounds{33, 185, 150, 35};
inline const Bounds closeButton_bounds{125, 185, 150, 35};      // centred
inline const Bounds rightCloseButton_bounds{216, 185, 150, 35}; // beside the update button
inline const Bounds lowerExitButton_bounds{216, 212, 150, 35};  // large window
inline const Bounds powerOptimisationButton_bounds{33, 240, 150, 35};
inline const Bounds versionLabel_bounds{100, 225, 300, 35};     // foot of the small window
inline const Bounds tallVersionLabel_bounds{100, 280, 300, 35}; // foot of the large window

// The alternative rectangles of each widget, chosen by UiState::boundsIndex.
inline const std::map<SubComponents::SubComponent, std::vector<Bounds>> firmwareUpdaterBounds{
    {SubComponents::ConnectedLabel, {velloranConnected_bounds}},
    {SubComponents::CurrentFirmwareLabel, {currentFirmware_bounds}},
    {SubComponents::LatestFirmwareLabel, {latestFirmware_bounds}},
    {SubComponents::MainProgressBar, {mainProgressBar_bounds}},
    {SubComponents::MainProgressLabel, {mainProgressLabel_bounds}},
    {SubComponents::SubProgressBar, {subProgressBar_bounds}},
    {SubComponents::SubProgressLabel, {subProgressLabel_bounds}},
    {SubComponents::UpdateButton, {updateButton_bounds}},
    {SubComponents::ExitButton, {closeButton_bounds, rightCloseButton_bounds, lowerExitButton_bounds}},
    {SubComponents::PowerOptimisationButton, {powerOptimisationButton_bounds, updateButton_bounds}},
    {SubComponents::VersionLabel, {versionLabel_bounds, tallVersionLabel_bounds}},
};

} // namespace FirmwareUpdate
} // namespace GuiDefs
