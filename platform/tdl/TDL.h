// Driver-logger entry points as the device-access library calls them.
#pragma once

#include <atomic>
#include <cstdint>

typedef std::atomic<uint32_t> TDL_LevelWord;

// Opens the logger connection, or counts one more open. Returns 0 on success.
int TDL_OpenConnection();
// Undoes one open; the last close turns every level off.
int TDL_CloseConnection();
// One trace record: a level bit, a message id and four 64-bit arguments.
int TDL_StdMsg(unsigned level, unsigned messageId, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// The word of enabled levels; null until the first open.
extern std::atomic<TDL_LevelWord*> g_TDL_Std_Log_Flags;
