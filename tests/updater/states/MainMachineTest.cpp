// Event sequences through the main machine that stay clear of the reset and
// verification threads.
#include "tests/updater/states/ControllerRig.h"

#include <gtest/gtest.h>

namespace {

using namespace rig;
using namespace SubComponents;
using UploaderStates::State;

// Shared expected screens. The connected line reads "Velloran Arvo" because the model's default
// name "Velloran Arvo S" loses its final S.
const auto ERASING_SCREEN =
    progressScreen("Velloran Arvo connected", "Firmware update progress", "Erasing old firmware");
const auto WRITING_SCREEN =
    progressScreen("Velloran Arvo connected", "Firmware update progress", "Installing new firmware");
const auto DISCONNECTED_SCREEN = exitScreen("Velloran disconnected", "Please reconnect the Velloran");
const auto FAILED_SCREEN = exitScreen("Velloran Arvo connected", "The update was unsuccessful");

// A rig resting on UpdateAvailable.
struct OutOfDate : ControllerRig {
    OutOfDate()
    {
        send(Events::DeviceMounted);
        EXPECT_EQ(state(), States::UpdateAvailable);
    }
};

TEST(MainMachine, UpdateShowsTheEraseThenTheWriteScreen)
{
    OutOfDate r;
    // One click starts one run: updateFirmware is called once and the first step is Erasing.
    r.send(Events::UpdateRequested);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Erasing);
    EXPECT_EQ(r.model->firmwareRuns, 1);
    expectScreen(r.view.last(), ERASING_SCREEN);

    // EraseComplete advances only the step; the parent state stays UpdatingFirmware.
    r.send(Events::EraseComplete);
    EXPECT_EQ(r.firmwareStep(), State::Writing);
    expectScreen(r.view.last(), WRITING_SCREEN);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
}

TEST(MainMachine, DoubleClickStartsOneRun)
{
    OutOfDate r;
    // The second click is handled while the run is already Erasing and does not call
    // updateFirmware again.
    r.send({Events::UpdateRequested, Events::UpdateRequested});
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Erasing);
    EXPECT_EQ(r.model->firmwareRuns, 1);
}

TEST(MainMachine, ExitDuringARunQuitsWithoutATransition)
{
    OutOfDate r;
    r.send(Events::UpdateRequested);
    // The screen count is saved so the test can show that Exit applies no new screen.
    const auto screens = r.view.screens.size();
    r.send(Events::ExitRequested);
    EXPECT_EQ(r.quits, 1);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Erasing);
    EXPECT_EQ(r.view.screens.size(), screens);
}

TEST(MainMachine, UnplugWhileErasingThenReplugChecksAfresh)
{
    OutOfDate r;
    r.send(Events::UpdateRequested);
    // The unmount moves the run to Disconnected while the parent stays UpdatingFirmware.
    r.send(Events::DeviceUnmounted);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Disconnected);
    expectScreen(r.view.last(), DISCONNECTED_SCREEN);

    // Back with the same old version: a fresh check (not the check after an
    // update, which would call it a failed update).
    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.firmwareStep(), State::Idle);
    EXPECT_EQ(r.state(), States::UpdateAvailable);
    EXPECT_EQ(r.view.last()[LatestFirmwareLabel], on("Latest available firmware: 1002"));
}

TEST(MainMachine, RunLeftBehindByTheParentIsDroppedWhenTheParentIsEnteredAgain)
{
    OutOfDate r;
    r.send(Events::UpdateRequested);
    r.send(Events::DeviceUnmounted); // Disconnected
    r.send(Events::DeviceUnmounted); // a second interface leaves: the parent goes, the run stays Disconnected
    // The parent falls back to NoDevice while the run keeps its Disconnected step.
    EXPECT_EQ(r.state(), States::NoDevice);
    EXPECT_EQ(r.firmwareStep(), State::Disconnected);

    // Entering the parent again drops the stale run, so the click starts a new one; firmwareRuns 2
    // counts both runs.
    r.send(Events::DeviceMounted);
    r.send(Events::UpdateRequested);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Erasing);
    EXPECT_EQ(r.model->firmwareRuns, 2);
    expectScreen(r.view.last(), ERASING_SCREEN);
}

TEST(MainMachine, FailureOfTheModelEndsTheRunOnTheUnsuccessfulScreen)
{
    // Each case picks which run to start and which events to send before the failure, so both
    // Erasing and Writing are covered.
    const struct {
        const char* name;
        bool power;
        std::vector<Events::Event> before;
    } cases[] = {
        {"firmware, while erasing", false, {}},
        {"firmware, while writing", false, {Events::EraseComplete}},
        {"power mode, while erasing", true, {}},
        {"power mode, while writing", true, {Events::EraseComplete}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig for each case starts quits, runs and screens from zero.
        ControllerRig r;
        // Power cases need switching on, so the mount rests on a Power state where the toggle
        // starts a run.
        r.model->switching = c.power;
        r.send(Events::DeviceMounted);
        r.send(c.power ? Events::PowerModeToggleRequested : Events::UpdateRequested);
        for (auto e : c.before)
            r.send(e);
        r.send(Events::UploadFailed);
        const auto step = [&] { return c.power ? r.powerStep() : r.firmwareStep(); };
        EXPECT_EQ(step(), State::Failed);
        EXPECT_EQ(r.state(), c.power ? States::SwitchingPowerMode : States::UpdatingFirmware);
        expectScreen(r.view.last(), FAILED_SCREEN);

        // Exit on the failed screen quits, and the run still answers the unplug that follows.
        r.send(Events::ExitRequested);
        EXPECT_EQ(r.quits, 1);
        // Unplugging then asks for the interface again.
        r.send(Events::DeviceUnmounted);
        EXPECT_EQ(step(), State::Disconnected);
        EXPECT_EQ(r.state(), c.power ? States::SwitchingPowerMode : States::UpdatingFirmware);
        expectScreen(r.view.last(), DISCONNECTED_SCREEN);
    }
}

// Unplugging while erasing or programming also fails the worker; its
// UploadFailed and the library's DeviceUnmounted come from different threads
// and reach the message thread in either order.
TEST(MainMachine, UnplugThatFailsTheRunEndsAlikeWhicheverEventComesFirst)
{
    using Events::DeviceUnmounted;
    using Events::UploadFailed;
    // The two arrival orders, crossed below with firmware or power and erasing or writing: 2 × 2 ×
    // 2 = 8 runs.
    const std::vector<Events::Event> orders[] = {{DeviceUnmounted, UploadFailed}, {UploadFailed, DeviceUnmounted}};
    for (const bool power : {false, true}) {
        for (const bool writing : {false, true}) {
            for (const auto& order : orders) {
                SCOPED_TRACE(std::string(power ? "power mode" : "firmware") + (writing ? ", writing" : ", erasing") +
                             (order.front() == DeviceUnmounted ? ", unmount first" : ", failure first"));
                ControllerRig r;
                r.model->switching = power;
                r.send(Events::DeviceMounted);
                r.send(power ? Events::PowerModeToggleRequested : Events::UpdateRequested);
                if (writing)
                    r.send(Events::EraseComplete);
                const auto step = [&] { return power ? r.powerStep() : r.firmwareStep(); };
                const States::State parent = power ? States::SwitchingPowerMode : States::UpdatingFirmware;

                // From here every query throws, so whichever event is handled second meets a model
                // that no longer answers.
                r.model->failing = {"*"}; // the interface has gone
                for (auto e : order)
                    r.send(e);
                EXPECT_EQ(step(), State::Disconnected);
                EXPECT_EQ(r.state(), parent);
                expectScreen(r.view.last(), DISCONNECTED_SCREEN);

                // Plugged back in: a fresh check.
                r.model->failing.clear();
                r.send(Events::DeviceMounted);
                EXPECT_EQ(step(), State::Idle);
                EXPECT_EQ(r.state(), power ? States::UpdateAvailablePower : States::UpdateAvailable);
            }
        }
    }
}

TEST(MainMachine, UploadFailedOutsideARunIsIgnored)
{
    OutOfDate r;
    const auto screens = r.view.screens.size();
    // None of these start a run, so the resting state keeps its screen. DeviceMounted is included
    // to show that a mount while already mounted applies nothing.
    r.send({Events::UploadFailed, Events::EraseComplete, Events::WriteComplete, Events::ResetTimedOut,
            Events::VerificationComplete, Events::DeviceMounted});
    EXPECT_EQ(r.state(), States::UpdateAvailable);
    EXPECT_EQ(r.view.screens.size(), screens);
}

TEST(MainMachine, InterfaceGoneBeforeItsMountIsDeliveredShowsNoDevice)
{
    ControllerRig r;
    // Every query throws, so the check made on the mount fails.
    r.model->failing = {"*"};
    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.state(), States::NoDevice);
    expectScreen(r.view.last(), noDeviceScreen());

    // It comes back; everything works again.
    r.model->failing.clear();
    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.state(), States::UpdateAvailable);
}

TEST(MainMachine, ProducerThatFailsShowsWhatItLastShowedThenNoDevice)
{
    ControllerRig r;
    r.send(Events::DeviceMounted);
    r.send(Events::DeviceUnmounted);

    // Version and latest still answer (the check passes), the name no more.
    r.model->failing = {"getModelName"};
    r.model->version = "1000";
    r.send(Events::DeviceMounted);
    // The check applies the update screen and the failure then applies the no-device screen, so
    // the update screen is second from the end.
    ASSERT_GE(r.view.screens.size(), 2u);
    const auto& updateScreen = r.view.screens[r.view.screens.size() - 2];
    EXPECT_EQ(updateScreen[ConnectedLabel], on("Velloran Arvo connected"));
    EXPECT_EQ(updateScreen[CurrentFirmwareLabel], on("Current firmware version: 1000"));
    EXPECT_EQ(r.state(), States::NoDevice);
    expectScreen(r.view.last(), noDeviceScreen());
}

TEST(MainMachine, ProducerThatFailsDuringARunKeepsTheRun)
{
    OutOfDate r;
    r.send(Events::UpdateRequested);
    r.model->failing = {"getModelName"}; // the interface is on its way out
    // The run ignores the failing query and still moves to Writing.
    r.send(Events::EraseComplete);
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    EXPECT_EQ(r.firmwareStep(), State::Writing);
    expectScreen(r.view.last(), WRITING_SCREEN);
}

TEST(MainMachine, CommandThatFailsShowsNoDeviceLeavesNoRunAndALaterRunStarts)
{
    // The interface went between the click and its handling: the command
    // that starts the run finds no interface.
    const struct {
        const char* name;
        bool switching;
        const char* command;
        Events::Event click;
    } cases[] = {
        {"firmware", false, "updateFirmware", Events::UpdateRequested},
        {"power mode", true, "setPowerMode", Events::PowerModeToggleRequested},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ControllerRig r;
        r.model->switching = c.switching;
        r.send(Events::DeviceMounted);
        // Only the command that starts the run fails; the check made on the mount has already
        // succeeded.
        r.model->failing = {c.command};
        r.send(c.click);
        EXPECT_EQ(r.state(), States::NoDevice);
        expectScreen(r.view.last(), noDeviceScreen());
        // Neither run is left in its first step, where nothing would end it.
        EXPECT_EQ(r.firmwareStep(), State::Idle);
        EXPECT_EQ(r.powerStep(), State::Idle);

        r.model->failing.clear();
        r.send({Events::DeviceMounted, c.click});
        EXPECT_EQ(c.switching ? r.powerStep() : r.firmwareStep(), State::Erasing);
        // The sum is 1 because the failed command threw before it was counted, and only the later
        // successful click counts.
        EXPECT_EQ(r.model->firmwareRuns + int(r.model->powerModesSet.size()), 1);
    }
}

TEST(MainMachine, PowerToggleStartsThePowerRunWithTheOtherMode)
{
    const struct {
        PowerMode mode;
        PowerMode written;
    } cases[] = {{Standard, Optimised}, {Optimised, Standard}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ControllerRig r;
        r.model->switching = true;
        r.model->mode = c.mode;
        r.send(Events::DeviceMounted);
        ASSERT_EQ(r.state(), States::UpdateAvailablePower);
        // The resting power screen uses the large window; the progress screens below are small.
        EXPECT_TRUE(r.view.last().large);
        r.send(Events::PowerModeToggleRequested);
        EXPECT_EQ(r.state(), States::SwitchingPowerMode);
        EXPECT_EQ(r.powerStep(), State::Erasing);
        EXPECT_EQ(r.firmwareStep(), State::Idle);
        // The mode written is the opposite of the current one.
        EXPECT_EQ(r.model->powerModesSet, std::vector<PowerMode>{c.written});
        // The progress screens are in the small window.
        expectScreen(r.view.last(), progressScreen("Velloran Arvo connected", "Power mode switching progress",
                                                   "Removing previous power mode"));
        r.send(Events::EraseComplete);
        expectScreen(r.view.last(), progressScreen("Velloran Arvo connected", "Power mode switching progress",
                                                   "Writing new power mode"));
    }
}

TEST(MainMachine, LargeUpdateUsesThePowerParent)
{
    ControllerRig r;
    r.model->switching = true;
    // With switching on, an update click uses the Power parent.
    r.send({Events::DeviceMounted, Events::UpdateRequested});
    EXPECT_EQ(r.state(), States::UpdatingFirmwarePower);
    EXPECT_EQ(r.firmwareStep(), State::Erasing);
    // The firmware progress screens are in the small window.
    EXPECT_FALSE(r.view.last().large);
}

} // namespace
