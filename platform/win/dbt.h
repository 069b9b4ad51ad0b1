// Device-change events as WM_DEVICECHANGE carries them (<windows.h> registers
// for them).
#pragma once

#include <windows.h>

// wParam of WM_DEVICECHANGE.
#define DBT_DEVICEARRIVAL 0x8000
#define DBT_DEVICEREMOVECOMPLETE 0x8004

#define DBT_DEVTYP_DEVICEINTERFACE 0x00000005

// The filter of RegisterDeviceNotificationA, and what lParam points at in a
// notification: dbcc_size covers the name and its terminating zero.
typedef struct _DEV_BROADCAST_DEVICEINTERFACE_A {
    DWORD dbcc_size;
    DWORD dbcc_devicetype;
    DWORD dbcc_reserved;
    GUID dbcc_classguid;
    char dbcc_name[1];
} DEV_BROADCAST_DEVICEINTERFACE_A;
