// What the driver-logger stand-in keeps beside its entry points, shared with
// its test library (TDLTest.cpp). Not part of the platform interface.
#pragma once

#include <cstdint>
#include <mutex>

namespace TdlStandIn {

// Receives every record sent to the logger; called under the state's mutex.
typedef void (*Sink)(unsigned level, unsigned messageId, const uint64_t (&args)[4]);

struct State {
    std::mutex mutex; // guards every field
    int opens = 0;
    uint32_t levelsOnOpen = 0; // what the first open sets the levels word to
    Sink sink = nullptr;       // none: records go nowhere
};

State& state();

// Sets the word g_TDL_Std_Log_Flags points at once opened (state's mutex held).
void storeLevels(uint32_t levels);

} // namespace TdlStandIn
