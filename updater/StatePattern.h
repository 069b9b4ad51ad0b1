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
        : m_transitions(transitions), m_entryFunction(entryFunction), m_subStateHandler(subStateHandler)
    {
    }

    // Offers one event to this state of `machine`. A handler that answers
    // false has dealt with the event; otherwise the table decides, and an
    // event it does not name is ignored.
    void processEvent(E event, M& machine)
    {
        if (!m_subStateHandler(event))
            return;
        const auto it = m_transitions.find(event);
        if (it == m_transitions.end())
            return;
        machine.changeState(it->second);
    }

    void enter() { m_entryFunction(); }

private:
    Transitions m_transitions;
    EntryFunction m_entryFunction;
    SubStateHandler m_subStateHandler;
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
        m_states.clear();
        m_current.reset();
    }

    // Stores a new state under `state`, replacing one stored there before (a
    // replaced state that is current stays current until the next change).
    void addState(S state, const Transitions& transitions, const EntryFunction& entryFunction,
                  const SubStateHandler& subStateHandler)
    {
        m_states[state] = std::make_shared<State>(transitions, entryFunction, subStateHandler);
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
        const auto it = m_states.find(state);
        if (it == m_states.end())
            throw std::logic_error("State machine has no state " + std::to_string(static_cast<long long>(state)));
        m_current = it->second;
        m_currentKey = state;
        auto entering = m_current; // keeps it alive should the entry replace it
        entering->enter();
    }

    // Enters `initial` the first time only; later calls do nothing.
    void start(S initial)
    {
        if (!m_notStarted)
            return;
        changeState(initial);
        m_notStarted = false;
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
    std::shared_ptr<State> getCurrent() const { return m_current; }
    // Key of the state last entered; meaningful once a state was entered.
    S getCurrentKey() const { return m_currentKey; }
    bool isStarted() const { return !m_notStarted; }

private:
    std::shared_ptr<State> m_current;
    std::map<S, std::shared_ptr<State>> m_states;
    bool m_notStarted = true;
    S m_currentKey{};
};

} // namespace StatePattern
