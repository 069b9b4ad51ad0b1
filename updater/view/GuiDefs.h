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
inline const std::string FONT_NAME = "Helvetica";
inline const std::string FONT_STYLE = "Light";

namespace Colours {
namespace Palette {
inline constexpr uint32_t GREY_28 = 0xff1c1c1c;
inline constexpr uint32_t GREY_46 = 0xff2e2e2e;
inline constexpr uint32_t GREY_103 = 0xff676767;
inline constexpr uint32_t GREY_151 = 0xff979797;
inline constexpr uint32_t GREY_216 = 0xffd8d8d8;
} // namespace Palette

inline const uint32_t BACKGROUND = Palette::GREY_28;           // window, and behind a progress bar
inline const uint32_t PROGRESS_BAR_FILL_BG = Palette::GREY_46; // empty track of a progress bar
inline const uint32_t PROGRESS_BAR_FILL = Palette::GREY_151;   // filled part of a progress bar
inline const uint32_t SECTION_LINE = Palette::GREY_103;        // face of every button
inline const uint32_t TEXT = Palette::GREY_216;                // label and button text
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

constexpr int WIDTH = 400;
constexpr int HEIGHT = 260;      // the small window
constexpr int TALL_HEIGHT = 315; // the large window

inline const Bounds VELLORAN_CONNECTED_BOUNDS{50, 15, 300, 50};
inline const Bounds CURRENT_FIRMWARE_BOUNDS{50, 65, 300, 50};
inline const Bounds LATEST_FIRMWARE_BOUNDS{50, 115, 300, 50};
inline const Bounds MAIN_PROGRESS_LABEL_BOUNDS{50, 150, 300, 35};
inline const Bounds MAIN_PROGRESS_BAR_BOUNDS{50, 185, 300, 25};
inline const Bounds SUB_PROGRESS_LABEL_BOUNDS{50, 65, 300, 35};
inline const Bounds SUB_PROGRESS_BAR_BOUNDS{50, 100, 300, 25};
inline const Bounds UPDATE_BUTTON_BOUNDS{33, 185, 150, 35};
inline const Bounds CLOSE_BUTTON_BOUNDS{125, 185, 150, 35};       // centred
inline const Bounds RIGHT_CLOSE_BUTTON_BOUNDS{216, 185, 150, 35}; // beside the update button
inline const Bounds LOWER_EXIT_BUTTON_BOUNDS{216, 212, 150, 35};  // large window
inline const Bounds POWER_OPTIMISATION_BUTTON_BOUNDS{33, 240, 150, 35};
inline const Bounds VERSION_LABEL_BOUNDS{100, 225, 300, 35};      // foot of the small window
inline const Bounds TALL_VERSION_LABEL_BOUNDS{100, 280, 300, 35}; // foot of the large window

// The alternative rectangles of each widget, chosen by UiState::boundsIndex.
inline const std::map<SubComponents::SubComponent, std::vector<Bounds>> FIRMWARE_UPDATER_BOUNDS{
    {SubComponents::ConnectedLabel, {VELLORAN_CONNECTED_BOUNDS}},
    {SubComponents::CurrentFirmwareLabel, {CURRENT_FIRMWARE_BOUNDS}},
    {SubComponents::LatestFirmwareLabel, {LATEST_FIRMWARE_BOUNDS}},
    {SubComponents::MainProgressBar, {MAIN_PROGRESS_BAR_BOUNDS}},
    {SubComponents::MainProgressLabel, {MAIN_PROGRESS_LABEL_BOUNDS}},
    {SubComponents::SubProgressBar, {SUB_PROGRESS_BAR_BOUNDS}},
    {SubComponents::SubProgressLabel, {SUB_PROGRESS_LABEL_BOUNDS}},
    {SubComponents::UpdateButton, {UPDATE_BUTTON_BOUNDS}},
    {SubComponents::ExitButton, {CLOSE_BUTTON_BOUNDS, RIGHT_CLOSE_BUTTON_BOUNDS, LOWER_EXIT_BUTTON_BOUNDS}},
    {SubComponents::PowerOptimisationButton, {POWER_OPTIMISATION_BUTTON_BOUNDS, UPDATE_BUTTON_BOUNDS}},
    {SubComponents::VersionLabel, {VERSION_LABEL_BOUNDS, TALL_VERSION_LABEL_BOUNDS}},
};

} // namespace FirmwareUpdate
} // namespace GuiDefs
