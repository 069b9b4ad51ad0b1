// The multimedia timer's clock.
#pragma once

#include <windows.h>

// Milliseconds since start-up, wrapping at 2^32 (the clock of GetTickCount).
DWORD WINAPI timeGetTime();
