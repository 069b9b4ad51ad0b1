// Enumeration of the present device interfaces of one interface class.
#pragma once

#include <windows.h>

typedef PVOID HDEVINFO;

#define DIGCF_PRESENT 0x00000002
#define DIGCF_DEVICEINTERFACE 0x00000010

#define SPINT_ACTIVE 0x00000001

typedef struct _SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
} SP_DEVINFO_DATA, *PSP_DEVINFO_DATA;

typedef struct _SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
} SP_DEVICE_INTERFACE_DATA, *PSP_DEVICE_INTERFACE_DATA;

typedef struct _SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
} SP_DEVICE_INTERFACE_DETAIL_DATA_A, *PSP_DEVICE_INTERFACE_DETAIL_DATA_A;

// A set holding the interfaces of `classGuid` present at the time of the call
// (later arrivals and removals do not change it). Only the shape
// DIGCF_DEVICEINTERFACE | DIGCF_PRESENT with a class and no enumerator is
// supported (others fail with ERROR_NOT_SUPPORTED). Failure:
// INVALID_HANDLE_VALUE.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND parent, DWORD flags);

// Interface `memberIndex` of the set's class: fails with ERROR_NO_MORE_ITEMS
// past the last one or for another class, ERROR_INVALID_USER_BUFFER when
// cbSize is not sizeof(SP_DEVICE_INTERFACE_DATA). Device-information records
// are not supported (deviceInfoData must be null).
BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                        DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData);

// The interface's path. *requiredSize (when given) gets the bytes the detail
// record needs, the path's terminating zero included; a smaller buffer (or
// none) fails with ERROR_INSUFFICIENT_BUFFER. detail->cbSize must be
// sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A), else ERROR_INVALID_USER_BUFFER.
// deviceInfoData must be null.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData);

BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);
