// The screen each resting state shows, read from what the view is told.
#include "tests/updater/states/ControllerRig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using namespace SubComponents;

TEST(MainScreens, StartsOnTheNoDeviceScreenInTheSmallWindow)
{
    // The constructor applies exactly one screen before any event arrives.
    ControllerRig r;
    EXPECT_EQ(r.state(), States::NoDevice);
    ASSERT_EQ(r.view.screens.size(), 1u);
    expectScreen(r.view.last(), noDeviceScreen());
}

TEST(MainScreens, RestingScreenForEachVersionAgainstTheLatest)
{
    const auto connected = on("Velloran Arvo connected");
    // Bounds indices move with the visible buttons: with Update shown, Exit takes slot 1 and the
    // hidden power button slot 0. The large Power screens also put the version label at slot 1,
    // passed as the last argument to screen.
    const struct Case {
        std::string version;
        std::string latest;
        bool switching;
        States::State state;
        AppliedScreen expected;
    } cases[] = {
        {"1002", "1002", false, States::UpToDate,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Current firmware version: 1002")},
                        {LatestFirmwareLabel, on("Firmware is up to date")},
                        {ExitButton, on("Exit")},
                        {PowerOptimisationButton, {false, "Enable Power Optimisation", 1}}})},
        {"1001", "1002", false, States::UpdateAvailable,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Current firmware version: 1001")},
                        {LatestFirmwareLabel, on("Latest available firmware: 1002")},
                        {UpdateButton, on("Update firmware")},
                        {ExitButton, on("Exit", 1)},
                        {PowerOptimisationButton, {false, "Enable Power Optimisation", 0}}})},
        {"0", "1002", false, States::UnknownFirmware,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Unknown firmware installed")},
                        {LatestFirmwareLabel, on("Latest available firmware: 1002")},
                        {UpdateButton, on("Update firmware")},
                        {ExitButton, on("Exit", 1)},
                        {PowerOptimisationButton, {false, "Enable Power Optimisation", 0}}})},
        // "0" is unknown even when the latest version is "0" too.
        {"0", "0", false, States::UnknownFirmware,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Unknown firmware installed")},
                        {LatestFirmwareLabel, on("Latest available firmware: 0")},
                        {UpdateButton, on("Update firmware")},
                        {ExitButton, on("Exit", 1)},
                        {PowerOptimisationButton, {false, "Enable Power Optimisation", 0}}})},
        // A model without a latest version is out of date.
        {"1001", "", false, States::UpdateAvailable,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Current firmware version: 1001")},
                        {LatestFirmwareLabel, on("Latest available firmware: ")},
                        {UpdateButton, on("Update firmware")},
                        {ExitButton, on("Exit", 1)},
                        {PowerOptimisationButton, {false, "Enable Power Optimisation", 0}}})},
        // Models that switch their power mode: the Power twins.
        {"1002", "1002", true, States::UpToDatePower,
         screen(false, {{ConnectedLabel, connected},
                        {CurrentFirmwareLabel, on("Current firmware version: 1002")},
                        {LatestFirmwareLabel, on("Firmware is up to date")},
                        {ExitButton, on("Exit", 1)},
                        {PowerOptimisationButton, on("Enable Power Optimisation", 1)}})},
        {"1001", "1002", true, States::UpdateAvailablePower,
         screen(true,
                {{ConnectedLabel, connected},
                 {CurrentFirmwareLabel, on("Current firmware version: 1001")},
                 {LatestFirmwareLabel, on("Latest available firmware: 1002")},
                 {UpdateButton, on("Update firmware")},
                 {ExitButton, on("Exit", 2)},
                 {PowerOptimisationButton, on("Enable Power Optimisation", 0)}},
                1)},
        {"0", "", true, States::UnknownFirmwarePower,
         screen(true,
                {{ConnectedLabel, connected},
                 {CurrentFirmwareLabel, on("Unknown firmware installed")},
                 {LatestFirmwareLabel, on("Latest available firmware: ")},
                 {UpdateButton, on("Update firmware")},
                 {ExitButton, on("Exit", 2)},
                 {PowerOptimisationButton, on("Enable Power Optimisation", 0)}},
                1)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("version \"" + c.version + "\", latest \"" + c.latest + "\"" + (c.switching ? ", power" : ""));
        ControllerRig r;
        r.model->version = c.version;
        r.model->latest = c.latest;
        r.model->switching = c.switching;
        // One mount per case: the check runs and the resting screen is applied.
        r.send(Events::DeviceMounted);
        EXPECT_EQ(r.state(), c.state);
        // The passing states show nothing: one screen after the start's.
        ASSERT_EQ(r.view.screens.size(), 2u);
        expectScreen(r.view.last(), c.expected);
        // Unplugging goes back to the no-device screen, small again.
        r.send(Events::DeviceUnmounted);
        EXPECT_EQ(r.state(), States::NoDevice);
        expectScreen(r.view.last(), noDeviceScreen());
    }
}

// Only one trailing S goes: BexaS loses it without a space, DuloSS keeps one S, Sable keeps its
// inner S, and Emry keeps both spaces before the S.
TEST(MainScreens, ConnectedLineDropsTheFinalS)
{
    const struct {
        std::string name;
        std::string line;
    } cases[] = {
        {"Velloran Arvo S", "Velloran Arvo connected"},  {"Velloran BexaS", "Velloran Bexa connected"},
        {"Velloran Cirn", "Velloran Cirn connected"},    {"Velloran Sable", "Velloran Sable connected"},
        {"Velloran DuloSS", "Velloran DuloS connected"}, {"Velloran Emry  S", "Velloran Emry  connected"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig r;
        r.model->name = c.name;
        r.send(Events::DeviceMounted);
        EXPECT_EQ(r.view.last()[ConnectedLabel], on(c.line));
    }
}

// The button text is read again on each mount, so a mode change between mounts shows on the next
// screen.
TEST(MainScreens, PowerButtonTextFollowsTheModelEachTimeTheScreenIsShown)
{
    ControllerRig r;
    r.model->switching = true;
    // Equal versions rest on UpToDatePower, where the power button is visible.
    r.model->version = r.model->latest;
    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.view.last()[PowerOptimisationButton].text, "Enable Power Optimisation");
    r.send(Events::DeviceUnmounted);
    // The model is in Optimised mode for the second mount, which turns the text to "Disable".
    r.model->mode = Optimised;
    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.view.last()[PowerOptimisationButton].text, "Disable Power Optimisation");
}

} // namespace
