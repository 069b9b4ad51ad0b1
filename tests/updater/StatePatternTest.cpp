#include "updater/StatePattern.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

enum S {
    A,
    B,
    C,
    D,
    Missing
};
enum E {
    Go,
    Stay,
    Feed,
    Blocked,
    Other
};

using Machine = StatePattern::StatePattern<S, E>;

// A machine of four states; every entry function logs its state's name.
// A: Go -> B, Blocked -> C (its handler refuses Blocked), Feed -> C.
// B: Go -> A, Stay -> B.  C: entry feeds Go into the machine; Go -> D.
// D: Go -> Missing (never added).
struct Fixture {
    Machine m;
    std::vector<std::string> log;

    Fixture()
    {
        m.addState(
            A, {{Go, B}, {Blocked, C}, {Feed, C}}, [this] { log.push_back("A"); }, [](E e) { return e != Blocked; });
        m.addState(B, {{Go, A}, {Stay, B}}, [this] { log.push_back("B"); });
        m.addState(C, {{Go, D}}, [this] {
            log.push_back("C");
            m.processEvent(Go);
        });
        m.addState(D, {{Go, Missing}}, [this] { log.push_back("D"); });
    }
};

struct PatternCase {
    const char* name;
    std::function<void(Fixture&)> act; // after start(A) and clearing the log
    std::vector<std::string> entries;  // entry functions run by act, in order
    S endsIn;
};

std::ostream& operator<<(std::ostream& os, const PatternCase& c)
{
    return os << c.name;
}

const std::vector<PatternCase> PATTERN_CASES = {
    {"an event the table does not name changes nothing", [](Fixture& f) { f.m.processEvent(Other); }, {}, A},
    {"a handler answering false blocks a named transition", [](Fixture& f) { f.m.processEvent(Blocked); }, {}, A},
    {"a plain transition runs the new entry once", [](Fixture& f) { f.m.processEvent(Go); }, {"B"}, B},
    {"an entry feeding its own machine ends in the nested target",
     [](Fixture& f) { f.m.processEvent(Feed); },
     {"C", "D"},
     D},
    {"a transition to the current state runs its entry again",
     [](Fixture& f) {
         f.m.processEvent(Go);
         f.m.processEvent(Stay);
     },
     {"B", "B"},
     B},
    {"a second start does nothing, also with another state", [](Fixture& f) { f.m.start(B); }, {}, A},
    {"replacing the current state keeps running the old one until the next change",
     [](Fixture& f) {
         f.m.addState(A, {{Go, C}}, [&f] { f.log.push_back("A2"); });
         f.m.processEvent(Go); // still the old A: Go -> B
         f.m.processEvent(Go); // B: Go -> the new A
         f.m.processEvent(Go); // new A: Go -> C, which feeds Go -> D
     },
     {"B", "A2", "C", "D"},
     D},
    {"a change to a state never added is a logic error and leaves the machine",
     [](Fixture& f) {
         f.m.processEvent(Go);
         EXPECT_THROW(f.m.changeState(Missing), std::logic_error);
         f.m.processEvent(Go); // B still current and working
     },
     {"B", "A"},
     A},
    {"a transition whose target was never added throws from processEvent",
     [](Fixture& f) {
         f.m.changeState(D);
         EXPECT_THROW(f.m.processEvent(Go), std::logic_error);
     },
     {"D"},
     D},
};

class StatePatternTable : public ::testing::TestWithParam<PatternCase> { };

TEST_P(StatePatternTable, Behaves)
{
    Fixture f;
    f.m.start(A);
    ASSERT_EQ(f.log, std::vector<std::string>{"A"});
    f.log.clear();
    GetParam().act(f);
    EXPECT_EQ(f.log, GetParam().entries);
    EXPECT_EQ(f.m.getCurrentKey(), GetParam().endsIn);
}

INSTANTIATE_TEST_SUITE_P(Pattern, StatePatternTable, ::testing::ValuesIn(PATTERN_CASES));

TEST(StatePattern, StartingInAStateNeverAddedIsALogicErrorAndLeavesItUnstarted)
{
    Machine m;
    EXPECT_THROW(m.start(A), std::logic_error);
    EXPECT_FALSE(m.isStarted());
    EXPECT_THROW(m.processEvent(Go), std::logic_error);
    m.addState(A, {}, [] {});
    m.start(A);
    EXPECT_TRUE(m.isStarted());
}

TEST(StatePattern, AnEntryThatThrowsLeavesTheNewStateCurrent)
{
    Machine m;
    m.addState(A, {{Go, B}}, [] {});
    m.addState(B, {}, [] { throw std::runtime_error("entry"); });
    m.start(A);
    EXPECT_THROW(m.processEvent(Go), std::runtime_error);
    EXPECT_EQ(m.getCurrentKey(), B);
}

} // namespace
