#include "platform/tdl/TDLTest.h"
#include "platform/tdl/TDLStandIn.h"

#include <deque>

namespace {

constexpr size_t MAX_RECORDS = 100000;

// Never destroyed: a trace call at program exit may still arrive.
std::deque<TdlTest::Record>& recorded()
{
    static auto* records = new std::deque<TdlTest::Record>;
    return *records;
}

void record(unsigned level, unsigned messageId, const uint64_t (&args)[4])
{
    std::deque<TdlTest::Record>& records = recorded();
    // Once 100000 records are held, the oldest is dropped before the new one is added, so the
    // deque never grows past MAX_RECORDS.
    if (records.size() >= MAX_RECORDS)
        records.pop_front();
    records.push_back({level, messageId, {args[0], args[1], args[2], args[3]}});
}

// Installed before main, so a test sees every record from the start.
[[maybe_unused]] bool s_sinkInstalled = [] {
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.sink = &record;
    return true;
}();

} // namespace

namespace TdlTest {

int openCount()
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return state.opens;
}

void setLevels(uint32_t levels)
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    // With no connection open the value is dropped; the next first open stores levelsOnOpen
    // instead.
    if (state.opens > 0)
        TdlStandIn::storeLevels(levels);
}

void setLevelsOnOpen(uint32_t levels)
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.levelsOnOpen = levels;
}

std::vector<Record> records()
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    return {recorded().begin(), recorded().end()};
}

void clearRecords()
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    recorded().clear();
}

} // namespace TdlTest
