#include "updater/states/UploaderStateMachine.h"

#include <utility>

using namespace UploaderStates;

void UploaderStateMachine::initialise(Entry erasing, Entry uploading, Entry resetting, Entry verification,
                                      Entry disconnected, Entry resetTimeout, Entry failed)
{
    machine.addState(
        Erasing,
        {{Events::EraseComplete, Writing}, {Events::DeviceUnmounted, Disconnected}, {Events::UploadFailed, Failed}},
        [this, erasing = std::move(erasing)] {
            finished = false;
            erasing();
        });
    machine.addState(
        Writing,
        {{Events::WriteComplete, Resetting}, {Events::DeviceUnmounted, Disconnected}, {Events::UploadFailed, Failed}},
        std::move(uploading));
    // The reset makes the interface leave the bus, so DeviceUnmounted is
    // expected here and ignored.
    machine.addState(Resetting,
                     {{Events::DeviceMounted, Verifying},
                      {Events::ResetTimedOut, NotReturnedAfterReset},
                      {Events::UploadFailed, Failed}},
                     std::move(resetting));
    machine.addState(Verifying, {{Events::VerificationComplete, Idle}, {Events::DeviceUnmounted, Idle}},
                     [this, verification = std::move(verification)] {
                         finished = true;
                         verification();
                     });
    machine.addState(Disconnected, {{Events::DeviceMounted, Idle}}, [this, disconnected = std::move(disconnected)] {
        finished = true;
        disconnected();
    });
    machine.addState(NotReturnedAfterReset, {{Events::DeviceMounted, Idle}, {Events::DeviceUnmounted, Idle}},
                     [this, resetTimeout = std::move(resetTimeout)] {
                         finished = true;
                         resetTimeout();
                     });
    machine.addState(Failed, {{Events::DeviceMounted, Idle}, {Events::DeviceUnmounted, Idle}},
                     [this, failed = std::move(failed)] {
                         finished = true;
                         failed();
                     });
    machine.addState(Idle, {{Events::UpdateRequested, Erasing}, {Events::PowerModeToggleRequested, Erasing}}, [] {});
    machine.start(Idle);
}

void UploaderStateMachine::offer(Events::Event event)
{
    auto state = machine.getCurrent();
    state->processEvent(event, machine);
}

std::function<void()> UploaderStateMachine::getEntryFunction()
{
    return [this] {
        if (machine.getCurrentKey() != Idle)
            machine.changeState(Idle);
        offer(Events::UpdateRequested);
    };
}

std::function<bool(Events::Event)> UploaderStateMachine::getSubStateHandler()
{
    return [this](Events::Event event) {
        // Read first: the DeviceMounted that ends the reset must not also
        // move the parent.
        const bool wasFinished = finished;
        offer(event);
        return wasFinished;
    };
}
