/*
 * Builds each screen as a map from every widget to its visibility, text producer and bounds index.
 * A base map hides every widget except the version label, and each builder then makes its own
 * widgets visible. Fixed texts become producers that return a captured copy, while the producers
 * that depend on the model come from the caller.
 */
#include "updater/states/Screens.h"

#include "updater/Version.h"

#include <regex>
#include <utility>

namespace Screens {

juce::String text(const std::string& s)
{
    return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
}

juce::String hidden()
{
    return {};
}

UiState setLabel(juce::String label, unsigned boundsIndex)
{
    // The lambda holds its own copy of label, so the producer keeps returning it after the
    // caller's string is gone.
    return UiState{true, [label] { return label; }, boundsIndex};
}

UiState noText()
{
    return setLabel(juce::String());
}

Screen initialiseComponentMap(bool tall)
{
    Screen screen;
    // Each element starts hidden with the empty producer, so a widget that a builder does not set
    // stays off the screen.
    for (const auto& element : SubComponents::AllElements)
        screen[element.first] = UiState{false, hidden, 0};
    screen[SubComponents::VersionLabel] = UiState{true, [] { return text(Version::appVersionString); }, tall ? 1u : 0u};
    return screen;
}

std::string shortName(const std::string& name)
{
    // Removes one trailing S and at most one blank before it: "AB S" and "ABS" both give "AB",
    // while "AB" stays unchanged.
    static const std::regex finalS(" ?S$", std::regex::ECMAScript);
    return std::regex_replace(name, finalS, "");
}

Screen noVelloran()
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = setLabel(NO_VELLORAN_CONNECTED);
    screen[SubComponents::ExitButton] = setLabel(EXIT);
    return screen;
}

namespace {

// The three status lines of a screen about a connected device.
void setStatusLines(Screen& screen, UiState connected, UiState line1, UiState line2)
{
    screen[SubComponents::ConnectedLabel] = std::move(connected);
    screen[SubComponents::CurrentFirmwareLabel] = std::move(line1);
    screen[SubComponents::LatestFirmwareLabel] = std::move(line2);
}

} // namespace

Screen withOptionToUpdate(UiState connected, UiState line1, UiState line2, Producer power, bool large)
{
    auto screen = initialiseComponentMap(large);
    setStatusLines(screen, std::move(connected), std::move(line1), std::move(line2));
    screen[SubComponents::UpdateButton] = setLabel(UPDATE_FIRMWARE);
    // The large layout puts exit at bounds index 2 and the small one at 1; the power button is
    // visible only in the large layout, at index 0.
    screen[SubComponents::ExitButton] = setLabel(EXIT, large ? 2 : 1);
    screen[SubComponents::PowerOptimisationButton] = UiState{large, std::move(power), 0};
    return screen;
}

Screen withNoOptionToUpdate(UiState connected, UiState current, UiState result, Producer power, bool large)
{
    // Always the small base, even when large, so the version label keeps its first place; large
    // only moves exit to index 1 and shows power at index 1.
    auto screen = initialiseComponentMap(false);
    setStatusLines(screen, std::move(connected), std::move(current), std::move(result));
    screen[SubComponents::ExitButton] = setLabel(EXIT, large ? 1 : 0);
    screen[SubComponents::PowerOptimisationButton] = UiState{large, std::move(power), 1};
    return screen;
}

Screen getProgressBarsMap(UiState connected, juce::String mainLabel, juce::String subLabel)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = std::move(connected);
    screen[SubComponents::MainProgressBar] = noText();
    screen[SubComponents::MainProgressLabel] = setLabel(std::move(mainLabel));
    screen[SubComponents::SubProgressBar] = noText();
    screen[SubComponents::SubProgressLabel] = setLabel(std::move(subLabel));
    return screen;
}

Screen exitScreen(UiState line1, UiState line2)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = std::move(line1);
    screen[SubComponents::CurrentFirmwareLabel] = std::move(line2);
    screen[SubComponents::ExitButton] = setLabel(EXIT);
    return screen;
}

} // namespace Screens
