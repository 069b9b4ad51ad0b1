/*
 * Implements the driver-logger entry points over one shared State. Opens are counted: the first
 * open loads levelsOnOpen into a private levels word, and the last close sets it to 0. Every trace
 * record goes to the installed sink under the state's mutex.
 */
#include "platform/tdl/TDLStandIn.h"
#include <TDL.h>

uint32_t* g_TDL_Std_Log_Flags = nullptr;

namespace {

uint32_t s_levels = 0;

} // namespace

namespace TdlStandIn {

State& state()
{
    static State instance;
    return instance;
}

void storeLevels(uint32_t levels)
{
    __atomic_store_n(&s_levels, levels, __ATOMIC_RELAXED);
}

} // namespace TdlStandIn

extern "C" {

int TDL_OpenConnection(void)
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.opens++ == 0)
        TdlStandIn::storeLevels(state.levelsOnOpen);
    // The pointer is published with release order on every open, so a reader that loads it with
    // acquire order also sees the levels stored before it.
    __atomic_store_n(&g_TDL_Std_Log_Flags, &s_levels, __ATOMIC_RELEASE);
    return 0;
}

int TDL_CloseConnection(void)
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.opens == 0)
        return -1;
    if (--state.opens == 0)
        TdlStandIn::storeLevels(0);
    return 0;
}

int TDL_StdMsg(unsigned level, unsigned messageId, uint64_t a, uint64_t b, uint64_t c, uint64_t d)
{
    TdlStandIn::State& state = TdlStandIn::state();
    std::lock_guard<std::mutex> lock(state.mutex);
    if (state.sink != nullptr)
        state.sink(level, messageId, {a, b, c, d});
    return 0;
}

} // extern "C"
