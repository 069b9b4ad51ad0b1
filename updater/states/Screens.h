#pragma once

#include "updater/view/SubComponents.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <string>

// The texts of the updater's screens and the builders that lay them out. A
// builder fixes which widgets a screen shows, where and with which fixed
// texts; the controller hands in what depends on the model (its producers
// are called each time the screen is applied). Message thread only.
namespace Screens {

using SubComponents::Screen;
using SubComponents::UiState;
using Producer = std::function<juce::String()>;

inline constexpr const char* NO_VELLORAN_CONNECTED = "No Velloran connected";
inline constexpr const char* EXIT = "Exit";
inline constexpr const char* UPDATE_FIRMWARE = "Update firmware";
inline constexpr const char* ENABLE_POWER_OPTIMISATION = "Enable Power Optimisation";
inline constexpr const char* DISABLE_POWER_OPTIMISATION = "Disable Power Optimisation";

inline constexpr const char* unknownFirmware = "Unknown firmware installed";
inline constexpr const char* unknownFirmwareResult = "Firmware version unknown";
inline constexpr const char* unsuccessfulUpdate = "The update was unsuccessful";
inline constexpr const char* successfulUpdate = "The update was successful!";
inline constexpr const char* firmwareUpToDate = "Firmware is up to date";
inline constexpr const char* velloranDisconnected = "Velloran disconnected";
inline constexpr const char* pleaseReconnect = "Please reconnect the Velloran";
inline constexpr const char* pleaseDisconnect = "Please disconnect and reconnect the Velloran";
inline constexpr const char* noReturnFromReset = "Velloran not detected after reset";

// The captions of the two kinds of run: the whole run, then its three steps.
inline constexpr const char* firmwareUpdateProgress = "Firmware update progress";
inline constexpr const char* erasingFirmware = "Erasing old firmware";
inline constexpr const char* writingFirmware = "Installing new firmware";
inline constexpr const char* verifyingFirmware = "Verifying update";
inline constexpr const char* powerModeProgress = "Power mode switching progress";
inline constexpr const char* removingPowerMode = "Removing previous power mode";
inline constexpr const char* writingPowerMode = "Writing new power mode";
inline constexpr const char* checkingPowerMode = "Checking new power mode";

// The captions of one kind of run, in that order.
struct RunTexts {
    const char* progress;
    const char* erasing;
    const char* writing;
    const char* checking;
};

inline constexpr RunTexts FIRMWARE_RUN{firmwareUpdateProgress, erasingFirmware, writingFirmware, verifyingFirmware};
inline constexpr RunTexts POWER_MODE_RUN{powerModeProgress, removingPowerMode, writingPowerMode, checkingPowerMode};

// UTF-8 text as shown.
juce::String text(const std::string& s);

// A producer of the empty text.
juce::String hidden();

// A visible widget showing `label`, at alternative `boundsIndex` of its place.
UiState setLabel(juce::String label, unsigned boundsIndex = 0);

// A visible widget with an empty text: the progress bars.
UiState noText();

// Every widget hidden with an empty text at its first place, except the
// version label, which every screen shows (at the foot of the large window
// when `tall`).
Screen initialiseComponentMap(bool tall);

// The model's display name without its final "S" (and one blank before it).
std::string shortName(const std::string& name);

// Nothing connected.
Screen noVelloran();

// A device whose firmware can be updated: two status lines, the update and
// exit buttons and, in the large window, the power button.
Screen withOptionToUpdate(UiState connected, UiState line1, UiState line2, Producer power, bool large);

// A device with nothing to update: the current firmware, a result line, exit
// and, for the large layout, the power button (the window stays small).
Screen withNoOptionToUpdate(UiState connected, UiState current, UiState result, Producer power, bool large);

// A run in progress: the step's caption and bar above the run's.
Screen getProgressBarsMap(UiState connected, juce::String mainLabel, juce::String subLabel);

// A run that ended early or failed: two lines and the exit button.
Screen exitScreen(UiState line1, UiState line2);

} // namespace Screens
