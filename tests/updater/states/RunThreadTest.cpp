// Whole runs, with the reset time-out and verification threads running on
// shortened waits.
#include "tests/updater/states/ControllerRig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using namespace rig;
using namespace SubComponents;
using UploaderStates::State;
using Step = UpdaterModel::Step;

const auto RESETTING_SCREEN = progressScreen("Velloran Arvo connected", "Firmware update progress", "Verifying update");

// From UpdateAvailable through erase and programming (reported from a thread
// of its own, as the model's worker does) to the reset screen.
void runToReset(ControllerRig& r)
{
    r.send(Events::UpdateRequested);
    std::thread([&] { r.model->reportStep(Step::Erase); }).join();
    r.send(Events::EraseComplete);
    std::thread([&] { r.model->reportStep(Step::Program); }).join();
    r.send(Events::WriteComplete);
    ASSERT_EQ(r.firmwareStep(), State::Resetting);
}

bool nonDecreasing(const std::vector<double>& values)
{
    return std::is_sorted(values.begin(), values.end());
}

TEST(FirmwareRun, CompleteRunEndsInTheResultOfTheCheckAfterTheUpdate)
{
    const struct {
        std::string versionAfter;
        States::State result;
        std::map<SubComponent, Shown> lines;
    } cases[] = {
        {"1002",
         States::UpdateSucceeded,
         {{CurrentFirmwareLabel, on("Current firmware version: 1002")},
          {LatestFirmwareLabel, on("The update was successful!")}}},
        {"1001",
         States::UpdateFailed,
         {{CurrentFirmwareLabel, on("Current firmware version: 1001")},
          {LatestFirmwareLabel, on("The update was unsuccessful")}}},
        {"0",
         States::UnknownAfterUpdate,
         {{CurrentFirmwareLabel, on("Firmware version unknown")},
          {LatestFirmwareLabel, on("The update was unsuccessful")}}},
    };
    // Each in the small layout and, for a model that can switch its power
    // mode, in the large one: the Power twins of the parent and the result.
    for (const auto& c : cases)
        for (const bool power : {false, true}) {
            SCOPED_TRACE(c.versionAfter + (power ? " (power)" : ""));
            const auto twin = [power](States::State plain) { return power ? States::State(plain + 1) : plain; };
            const States::State parent = power ? States::UpdatingFirmwarePower : States::UpdatingFirmware;
            ControllerRig r;
            r.model->switching = power;
            r.send(Events::DeviceMounted);
            runToReset(r);
            expectScreen(r.view.last(), RESETTING_SCREEN);
            EXPECT_EQ(r.state(), parent);

            // The reset takes the interface off the bus and brings it back.
            r.send(Events::DeviceUnmounted);
            EXPECT_EQ(r.firmwareStep(), State::Resetting);
            r.model->version = c.versionAfter;
            r.send(Events::DeviceMounted);
            EXPECT_EQ(r.firmwareStep(), State::Verifying);
            EXPECT_EQ(r.state(), parent);

            ASSERT_TRUE(r.pumpUntil([&] { return r.state() != parent; }));
            EXPECT_EQ(r.state(), twin(c.result));
            EXPECT_EQ(r.firmwareStep(), State::Idle);
            EXPECT_EQ(r.count(Events::VerificationComplete), 1);
            EXPECT_EQ(r.count(Events::ResetTimedOut), 0);
            const auto& shown = r.view.last();
            for (const auto& line : c.lines)
                EXPECT_EQ(shown[line.first], line.second);
            EXPECT_EQ(shown[ConnectedLabel], on("Velloran Arvo connected"));
            EXPECT_EQ(shown[PowerOptimisationButton].visible, power);
        }
}

TEST(FirmwareRun, BarsFollowTheStepsAndTheMainBarNeverGoesBack)
{
    ControllerRig r;
    r.send(Events::DeviceMounted);
    r.send(Events::UpdateRequested);
    std::thread([&] { r.model->reportStep(Step::Erase); }).join();
    r.controller->refreshProgress();
    EXPECT_NEAR(r.view.values(MainProgressBar).back(), 100 / 300.0, 1e-9);
    EXPECT_DOUBLE_EQ(r.view.values(SubProgressBar).back(), 1.0);

    // The worker publishes EraseComplete and goes on programming before the
    // message thread has delivered it: the main bar is already past erasing.
    std::thread([&] {
        r.bus.publish(Events::EraseComplete);
        r.model->reportStep(Step::Program, 0, 50);
    }).join();
    r.controller->refreshProgress();
    EXPECT_NEAR(r.view.values(MainProgressBar).back(), 0.333 + 50 / 300.0, 1e-9);
    r.bus.deliverPendingNow();
    ASSERT_EQ(r.firmwareStep(), State::Writing);
    std::thread([&] { r.model->reportStep(Step::Program, 51, 100); }).join();
    r.controller->refreshProgress();
    EXPECT_NEAR(r.view.values(MainProgressBar).back(), 0.6663333, 1e-6);

    r.send(Events::WriteComplete);
    EXPECT_NEAR(r.view.values(MainProgressBar).back(), 0.70033333, 1e-6);
    EXPECT_NEAR(r.view.values(SubProgressBar).back(), 0.1, 1e-9);

    r.model->version = r.model->latest;
    r.send(Events::DeviceMounted);
    ASSERT_TRUE(r.pumpUntil([&] { return r.state() == States::UpdateSucceeded; }));
    // The verification's last step would take the bar past full: it stops at
    // full, so the bar still draws its text.
    EXPECT_DOUBLE_EQ(r.view.values(MainProgressBar).back(), 1.0);

    const auto main = r.view.values(MainProgressBar);
    EXPECT_TRUE(nonDecreasing(main));
    EXPECT_LE(*std::max_element(main.begin(), main.end()), 1.0);
    for (const auto& p : r.view.progressValues())
        EXPECT_TRUE(p.onMessageThread);

    // A second run starts from empty bars, not from where the first ended.
    r.send(Events::DeviceUnmounted);
    r.model->version = "1001";
    r.send(Events::DeviceMounted);
    r.view.clearProgress();
    r.send(Events::UpdateRequested);
    std::thread([&] { r.model->reportStep(Step::Erase, 0, 30); }).join();
    r.controller->refreshProgress();
    const auto second = r.view.values(MainProgressBar);
    ASSERT_FALSE(second.empty());
    EXPECT_DOUBLE_EQ(second.front(), 0.0);
    EXPECT_NEAR(second.back(), 30 / 300.0, 1e-9);
}

TEST(FirmwareRun, InterfaceNotBackInTimeShowsTheResetScreenOnce)
{
    auto timing = fastTiming();
    timing.resetPolls = 20;
    ControllerRig r(timing);
    r.send(Events::DeviceMounted);
    runToReset(r);
    ASSERT_TRUE(r.pumpUntil([&] { return r.firmwareStep() == State::NotReturnedAfterReset; }));
    EXPECT_EQ(r.state(), States::UpdatingFirmware);
    expectScreen(r.view.last(),
                 exitScreen("Velloran not detected after reset", "Please disconnect and reconnect the Velloran"));
    // Long enough for a second report, were there one.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    r.bus.deliverPendingNow();
    EXPECT_EQ(r.count(Events::ResetTimedOut), 1);

    r.send(Events::DeviceMounted);
    EXPECT_EQ(r.firmwareStep(), State::Idle);
    EXPECT_EQ(r.state(), States::UpdateAvailable);
}

TEST(FirmwareRun, InterfaceBackAtOnceIsNotTakenForATimeOut)
{
    // The return is delivered in the same pass as WriteComplete, before the
    // time-out thread has had a chance to run.
    auto timing = fastTiming();
    timing.resetPolls = 5;
    timing.verificationStep = std::chrono::milliseconds(2); // outlasts the time-out
    ControllerRig r(timing);
    r.send(Events::DeviceMounted);
    r.send(Events::UpdateRequested);
    r.send(Events::EraseComplete);
    r.bus.publish(Events::WriteComplete);
    r.bus.publish(Events::DeviceMounted);
    r.bus.deliverPendingNow();
    EXPECT_EQ(r.firmwareStep(), State::Verifying);
    ASSERT_TRUE(r.pumpUntil([&] { return r.state() != States::UpdatingFirmware; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    r.bus.deliverPendingNow();
    EXPECT_EQ(r.count(Events::ResetTimedOut), 0);
}

TEST(FirmwareRun, UnplugWhileVerifyingGoesToNoDeviceAndTheLateEndIsIgnored)
{
    ControllerRig r;
    r.send(Events::DeviceMounted);
    runToReset(r);
    r.send(Events::DeviceMounted);
    ASSERT_EQ(r.firmwareStep(), State::Verifying);
    r.send(Events::DeviceUnmounted);
    EXPECT_EQ(r.state(), States::NoDevice);
    EXPECT_EQ(r.firmwareStep(), State::Idle);
    ASSERT_TRUE(r.pumpUntil([&] { return r.count(Events::VerificationComplete) == 1; }));
    EXPECT_EQ(r.state(), States::NoDevice);
    expectScreen(r.view.last(), noDeviceScreen());
}

TEST(FirmwareRun, FirmwareCheckBeforeTheVerificationThreadRunsStillStopsIt)
{
    // The helper threads are held at their start until the test lets them
    // go (at the latest when it ends, before the controller joins them).
    struct Gate {
        std::mutex mutex;
        std::condition_variable released;
        bool open = false;
        void wait()
        {
            std::unique_lock<std::mutex> lock(mutex);
            released.wait(lock, [this] { return open; });
        }
        void release()
        {
            {
                std::lock_guard<std::mutex> lock(mutex);
                open = true;
            }
            released.notify_all();
        }
        ~Gate() { release(); }
    } gate;
    ControllerRig r(fastTiming(), [&] { gate.wait(); });
    r.send(Events::DeviceMounted);
    runToReset(r);
    r.send(Events::DeviceMounted); // back from the reset: the verification thread starts
    ASSERT_EQ(r.firmwareStep(), State::Verifying);
    // A further interface arrives: the main machine checks the firmware
    // again before the thread has taken a single step.
    r.send(Events::DeviceMounted);
    ASSERT_EQ(r.state(), States::UpdateAvailable);
    gate.release();
    // The animation (90 steps of 1 ms) would have ended well within this.
    EXPECT_FALSE(r.pumpUntil([&] { return r.count(Events::VerificationComplete) > 0; }, std::chrono::seconds(1)));
}

TEST(FirmwareRun, FailureAfterTheWriteEndsTheRunWithoutATimeOut)
{
    auto timing = fastTiming();
    timing.resetPolls = 30;
    ControllerRig r(timing);
    r.send(Events::DeviceMounted);
    runToReset(r);
    r.send(Events::UploadFailed);
    EXPECT_EQ(r.firmwareStep(), State::Failed);
    expectScreen(r.view.last(), exitScreen("Velloran Arvo connected", "The update was unsuccessful"));
    std::this_thread::sleep_for(std::chrono::milliseconds(80)); // past the time-out
    r.bus.deliverPendingNow();
    EXPECT_EQ(r.count(Events::ResetTimedOut), 0);
    EXPECT_EQ(r.firmwareStep(), State::Failed);
}

TEST(FirmwareRun, SecondRunAfterTheFirstStartsAgain)
{
    ControllerRig r;
    r.send(Events::DeviceMounted);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        runToReset(r);
        r.send(Events::DeviceMounted); // version unchanged: UpdateFailed offers the update again
        ASSERT_TRUE(r.pumpUntil([&] { return r.state() == States::UpdateFailed; }));
    }
    EXPECT_EQ(r.model->firmwareRuns, 2);
}

TEST(PowerModeRun, EndsInAFreshCheckShowingTheNewMode)
{
    ControllerRig r;
    r.model->switching = true;
    r.model->version = r.model->latest;
    r.send(Events::DeviceMounted);
    ASSERT_EQ(r.state(), States::UpToDatePower);
    r.send({Events::PowerModeToggleRequested, Events::EraseComplete, Events::WriteComplete});
    expectScreen(r.view.last(),
                 progressScreen("Velloran Arvo connected", "Power mode switching progress", "Checking new power mode"));
    r.send(Events::DeviceUnmounted);
    r.model->mode = Optimised;
    r.send(Events::DeviceMounted);
    ASSERT_TRUE(r.pumpUntil([&] { return r.state() != States::SwitchingPowerMode; }));
    EXPECT_EQ(r.state(), States::UpToDatePower);
    EXPECT_EQ(r.view.last()[PowerOptimisationButton], on("Disable Power Optimisation", 1));
    EXPECT_EQ(r.model->powerModesSet, std::vector<PowerMode>{Optimised});
}

TEST(Controller, DestroyedWhileTheResetTimeOutWaitsEndsTheThreadWithoutWaitingOutTheTimer)
{
    MainContentComponent::Timing timing; // the real ten-second wait
    timing.progressRefreshHz = 0;
    auto r = std::make_unique<ControllerRig>(timing);
    r->send(Events::DeviceMounted);
    runToReset(*r);
    const auto start = std::chrono::steady_clock::now();
    r->controller.reset(); // tells the thread to stop, then joins it
    // Far below the timer's ten seconds, so that only waiting it out fails.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // Whatever is still on the bus no longer reaches the controller.
    r->bus.publish(Events::DeviceUnmounted);
    r->bus.deliverPendingNow();
    EXPECT_EQ(r->count(Events::DeviceUnmounted), 1);
    EXPECT_EQ(r->count(Events::ResetTimedOut), 0);
}

} // namespace
