#pragma once

// A small state-machine framework: a machine keyed by a state enumeration S
// and driven by an event enumeration E. Each state has an entry function, a
// sub-state handler that sees every event first, and a table from events to
// next states. Not thread-safe: a machine is driven from one thread.

#include <functional>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace StatePattern {

template<typename M, typename S, typename E> class StatePatternState {
public:
    using Transitions = std::map<E, S>;
    using EntryFunction = std::function<void()>;
    using SubStateHandler = std::function<bool(E)>;

    StatePatternState(const Transitions& transitions, const EntryFunction& entryFunction,
                      const SubStateHandler& subStateHandler)
        : transitions(transitions), entryFunction(entryFunction), subStateHandler(subStateHandler)
    {
    }

    // Offers one event to this state of `machine`. A handler that answers
    // false has dealt with the event; otherwise the table decides, and an
    // event it does not name is ignored.
    void processEvent(E event, M& machine)
    {
        if (!subStateHandler(event))
            return;
        const auto it = transitions.find(event);
        if (it == transitions.end())
            return;
        machine.changeState(it->second);
    }

    void enter() { entryFunction(); }

private:
    Transitions transitions;
    EntryFunction entryFunction;
    SubStateHandler subStateHandler;
};

template<typename S, typename E> class StatePattern {
public:
    using State = StatePatternState<StatePattern<S, E>, S, E>;
    using Transitions = typename State::Transitions;
    using EntryFunction = typename State::EntryFunction;
    using SubStateHandler = typename State::SubStateHandler;

    StatePattern() = default;
    StatePattern(const StatePattern&) = delete;
    StatePattern& operator=(const StatePattern&) = delete;

    ~StatePattern()
    {
        states.clear();
        current.reset();
    }

    // Stores a new state under `state`, replacing one stored there before (a
    // replaced state that is current stays current until the next change).
    void addState(S state, const Transitions& transitions, const EntryFunction& entryFunction,
                  const SubStateHandler& subStateHandler)
    {
        states[state] = std::make_shared<State>(transitions, entryFunction, subStateHandler);
    }

    // The same, with a handler that lets every event reach the table.
    void addState(S state, const Transitions& transitions, const EntryFunction& entryFunction)
    {
        addState(state, transitions, entryFunction, [](E) { return true; });
    }

    // Makes the state stored under `state` current, then runs its entry
    // function (which may feed events into this machine again). A key that
    // was never added is a programming error: std::logic_error, and the
    // machine stays where it was.
    void changeState(S state)
    {
        const auto it = states.find(state);
        if (it == states.end())
            throw std::logic_error("State machine has no state " + std::to_string(static_cast<long long>(state)));
        current = it->second;
        currentKey = state;
        auto entering = current; // keeps it alive should the entry replace it
        entering->enter();
    }

    // Enters `initial` the first time only; later calls do nothing.
    void start(S initial)
    {
        if (!notStarted)
            return;
        changeState(initial);
        notStarted = false;
    }

    // Offers an event to the current state. std::logic_error before start.
    void processEvent(E event)
    {
        auto state = getCurrent();
        if (!state)
            throw std::logic_error("State machine has not been started");
        state->processEvent(event, *this);
    }

    // The current state (empty before start); hold the copy while using it.
    std::shared_ptr<State> getCurrent() const { return current; }
    // Key of the state last entered; meaningful once a state was entered.
    S getCurrentKey() const { return currentKey; }
    bool isStarted() const { return !notStarted; }

private:
    std::shared_ptr<State> current;
    std::map<S, std::shared_ptr<State>> states;
    bool notStarted = true;
    S currentKey{};
};

} // namespace StatePattern
