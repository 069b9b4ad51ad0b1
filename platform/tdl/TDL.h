// Driver-logger entry points as the device-access library calls them.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Opens the logger connection, or counts one more open. Returns 0 on success.
int TDL_OpenConnection(void);
// Undoes one open; the last close turns every level off.
int TDL_CloseConnection(void);
// One trace record: a level bit, a message id and four 64-bit arguments.
int TDL_StdMsg(unsigned level, unsigned messageId, uint64_t a, uint64_t b, uint64_t c, uint64_t d);

// The word of enabled levels; null until the first open. The logger sets the
// pointer and changes the word while callers run, so both are read with
// atomic loads.
extern uint32_t* g_TDL_Std_Log_Flags;

#ifdef __cplusplus
}
#endif
