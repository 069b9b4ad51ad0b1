// Composition of I/O-control codes.
#pragma once

#include <windows.h>

// Builds I/O-control codes: CTL_CODE packs device type, access, function and method into one code.
#define FILE_DEVICE_UNKNOWN 0x00000022
#define METHOD_BUFFERED 0
#define FILE_ANY_ACCESS 0

#define CTL_CODE(DeviceType, Function, Method, Access)                                                                 \
    (((DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))
