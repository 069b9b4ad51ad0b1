#include "updater/states/UploaderStateMachine.h"

#include <utility>

using namespace UploaderStates;

void UploaderStateMachine::initialise(Entry erasing, Entry uploading, Entry resetting, Entry verification,
                                      Entry disconnected, Entry resetTimeout, Entry failed)
{
    m_machine.addState(
        Erasing,
        {{Events::EraseComplete, Writing}, {Events::DeviceUnmounted, Disconnected}, {Events::UploadFailed, Failed}},
        [this, erasing = std::move(erasing)] {
            m_finished = false;
            erasing();
        });
    m_machine.addState(
        Writing,
        {{Events::WriteComplete, Resetting}, {Events::DeviceUnmounted, Disconnected}, {Events::UploadFailed, Failed}},
        std::move(uploading));
    // The reset makes the interface leave the bus, so DeviceUnmounted is
    // expected here and ignored.
    m_machine.addState(Resetting,
                       {{Events::DeviceMounted, Verifying},
                        {Events::ResetTimedOut, NotReturnedAfterReset},
                        {Events::UploadFailed, Failed}},
                       std::move(resetting));
    m_machine.addState(Verifying, {{Events::VerificationComplete, Idle}, {Events::DeviceUnmounted, Idle}},
                       [this, verification = std::move(verification)] {
                           m_finished = true;
                           verification();
                       });
    m_machine.addState(Disconnected, {{Events::DeviceMounted, Idle}}, [this, disconnected = std::move(disconnected)] {
        m_finished = true;
        disconnected();
    });
    m_machine.addState(NotReturnedAfterReset, {{Events::DeviceMounted, Idle}, {Events::DeviceUnmounted, Idle}},
                       [this, resetTimeout = std::move(resetTimeout)] {
                           m_finished = true;
                           resetTimeout();
                       });
    // Unplugging the interface during erasing or programming also fails the
    // worker, and its UploadFailed can be delivered before the
    // DeviceUnmounted. Either order ends on the Disconnected screen, which
    // asks for the interface again.
    m_machine.addState(Failed, {{Events::DeviceMounted, Idle}, {Events::DeviceUnmounted, Disconnected}},
                       [this, failed = std::move(failed)] {
                           m_finished = true;
                           failed();
                       });
    m_machine.addState(Idle, {{Events::UpdateRequested, Erasing}, {Events::PowerModeToggleRequested, Erasing}}, [] {});
    m_machine.start(Idle);
}

void UploaderStateMachine::offer(Events::Event event)
{
    auto state = m_machine.getCurrent();
    state->processEvent(event, m_machine);
}

std::function<void()> UploaderStateMachine::getEntryFunction()
{
    return [this] {
        if (m_machine.getCurrentKey() != Idle)
            m_machine.changeState(Idle);
        offer(Events::UpdateRequested);
    };
}

void UploaderStateMachine::reset()
{
    if (m_machine.getCurrentKey() != Idle)
        m_machine.changeState(Idle);
    m_finished = true;
}

std::function<bool(Events::Event)> UploaderStateMachine::getSubStateHandler()
{
    return [this](Events::Event event) {
        // Read first: the DeviceMounted that ends the reset must not also
        // move the parent.
        const bool wasFinished = m_finished;
        const UploaderStates::State before = m_machine.getCurrentKey();
        offer(event);
        // A finished run that the event moves on to a further screen of its
        // own (Failed to Disconnected) keeps the parent where it is.
        const UploaderStates::State after = m_machine.getCurrentKey();
        return wasFinished && (after == before || after == Idle);
    };
}
