#pragma once

#include <TDL.h>

#include <cstdint>

namespace Pal {

// Trace levels.
enum TraceLevel : unsigned {
    TRACE_ERROR = 0x40,
    TRACE_WARNING = 0x80,
    TRACE_INFO = 0x100,
    TRACE_FUNCTION = 0x200,
};

// Source-file codes: the upper 12 bits of a message id.
enum TraceFile : unsigned {
    TRACE_FILE_SYSTEM = 0xFA0,
    TRACE_FILE_USB_MANAGER = 0xFA2,
    TRACE_FILE_USB_DEVICE = 0xFA4,
    TRACE_FILE_DEVICE_BASE = 0xFA6,
    TRACE_FILE_DICE_DRIVER_MANAGER_WIN = 0xFAA,
    TRACE_FILE_DICE_ROOT_DRIVER_WIN = 0xFAE,
    TRACE_FILE_DICE_DEVICE = 0xFB0,
    TRACE_FILE_DICE_ROOT_DRIVER = 0xFB2,
};

constexpr unsigned traceMessageId(unsigned file, unsigned point)
{
    return ((file & 0xFFFu) << 12) | (point & 0xFFFu);
}

// Sends one record when the logger is connected and has the level enabled.
inline void trace(unsigned level, unsigned file, unsigned point, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0,
                  uint64_t d = 0)
{
    // The logger sets the pointer and changes the word while we run.
    const uint32_t* levels = __atomic_load_n(&g_TDL_Std_Log_Flags, __ATOMIC_ACQUIRE);
    if (levels != nullptr && (__atomic_load_n(levels, __ATOMIC_RELAXED) & level) != 0)
        TDL_StdMsg(level, traceMessageId(file, point), a, b, c, d);
}

template<typename T> inline uint64_t traceArg(T* pointer)
{
    return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pointer));
}

} // namespace Pal
