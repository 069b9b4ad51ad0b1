#pragma once

#include "updater/states/UploaderStates.h"

#include "updater/Events.h"
#include "updater/StatePattern.h"

#include <functional>

// One erase / program / reset / verify run, nested inside a state of the main
// machine. The parent state takes getEntryFunction() as its entry and
// getSubStateHandler() as its sub-state handler; both refer to this object,
// which must outlive the parent machine. Message thread only.
class UploaderStateMachine {
public:
    using Entry = std::function<void()>;

    UploaderStateMachine() = default;
    UploaderStateMachine(const UploaderStateMachine&) = delete;
    UploaderStateMachine& operator=(const UploaderStateMachine&) = delete;

    // The entries of Erasing, Writing, Resetting, Verifying, Disconnected,
    // NotReturnedAfterReset and Failed, in that order. Builds the sub-states
    // and starts in Idle. Call once.
    void initialise(Entry erasing, Entry uploading, Entry resetting, Entry verification, Entry disconnected,
                    Entry resetTimeout, Entry failed);

    // Entry of the parent: starts a run. A run left behind by an earlier
    // visit of a parent (the parent left on a further interface's arrival or
    // departure, or after a failure) is dropped first, so a new run always
    // starts from Idle.
    std::function<void()> getEntryFunction();

    // Sub-state handler of the parent: forwards every event to the current
    // sub-state and answers whether the parent's own transitions may apply:
    // the run had already finished before the event, and the event either
    // left it where it was or ended it in Idle.
    std::function<bool(Events::Event)> getSubStateHandler();

    // Drops a run in progress without running any entry of it: back to Idle,
    // as when the parent was left because the interface went.
    void reset();

    UploaderStates::State getState() const { return m_machine.getCurrentKey(); }

private:
    using Machine = StatePattern::StatePattern<UploaderStates::State, Events::Event>;

    void offer(Events::Event event);

    Machine m_machine;
    // False from entering Erasing until the run reaches Verifying,
    // Disconnected, NotReturnedAfterReset or Failed.
    bool m_finished = false;
};
