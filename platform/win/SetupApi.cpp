// Enumeration of device interfaces by interface class.
#include "platform/win/Win32State.h"

#include <setupapi.h>
#include <windows.h>

#include <cstddef>
#include <cstring>

using namespace Win32Layer;

namespace {

// The set behind a handle, or null when SetupDiGetClassDevsA never returned that handle or it has
// been destroyed; the pointer is into the table, so it is used only while the lock is held.
DeviceInfoSet* findSetLocked(State& s, HDEVINFO set)
{
    const auto found = s.deviceInfoSets.find(reinterpret_cast<std::uintptr_t>(set));
    return found == s.deviceInfoSets.end() ? nullptr : &found->second;
}

// The checks of both interface calls: the set, or null with the last error
// set. Lock held.
const DeviceInfoSet* interfaceSetLocked(State& s, HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData,
                                        PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    // Only whole-set enumeration is supported: a caller asking for one device's interfaces gets
    // ERROR_NOT_SUPPORTED.
    if (deviceInfoData != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    if (interfaceData == nullptr || interfaceData->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return nullptr;
    }
    const DeviceInfoSet* found = findSetLocked(s, set);
    if (found == nullptr)
        SetLastError(ERROR_INVALID_HANDLE);
    return found;
}

} // namespace

// The set is a snapshot: the backend's paths are copied once here, so later arrivals and removals
// change only sets made after them. The backend is asked before the lock is taken, because the
// driver may call back into the layer. Without a backend the set is valid but empty.
HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* classGuid, PCSTR enumerator, HWND /*parent*/, DWORD flags)
{
    if (takeFailure(Win32Test::Call::SetupDiGetClassDevsA))
        return INVALID_HANDLE_VALUE;
    // Only the flag pair DIGCF_DEVICEINTERFACE | DIGCF_PRESENT with no enumerator is accepted; any
    // other combination fails as unsupported.
    if (flags != (DIGCF_DEVICEINTERFACE | DIGCF_PRESENT) || enumerator != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    if (classGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    DeviceInfoSet set{*classGuid, {}};
    if (const auto backend = installedBackend())
        set.paths = backend->interfacePaths(*classGuid);
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uintptr_t handle = s.newHandle();
    s.deviceInfoSets[handle] = std::move(set);
    return reinterpret_cast<HDEVINFO>(handle);
}

BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA deviceInfoData, const GUID* interfaceClassGuid,
                                        DWORD memberIndex, PSP_DEVICE_INTERFACE_DATA interfaceData)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DeviceInfoSet* found = interfaceSetLocked(s, set, deviceInfoData, interfaceData);
    if (found == nullptr)
        return FALSE;
    if (interfaceClassGuid == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A class other than the set's enumerates as empty, and an index past the end ends the usual
    // loop with ERROR_NO_MORE_ITEMS.
    if (*interfaceClassGuid != found->interfaceClass || memberIndex >= found->paths.size()) {
        SetLastError(ERROR_NO_MORE_ITEMS);
        return FALSE;
    }
    interfaceData->InterfaceClassGuid = found->interfaceClass;
    interfaceData->Flags = SPINT_ACTIVE;
    // Reserved holds the index plus one, so an interface record never filled in here (Reserved 0)
    // is rejected by the detail call. For example, memberIndex 2 stores 3, and the detail call
    // reads paths[2].
    interfaceData->Reserved = ULONG_PTR(memberIndex) + 1;
    return TRUE;
}

// Supports the usual two calls: first with a null detail and a size of 0 to learn requiredSize
// (ERROR_INSUFFICIENT_BUFFER), then with a buffer of that size whose cbSize is the size of the
// fixed struct.
BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interfaceData,
                                             PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail, DWORD detailSize,
                                             PDWORD requiredSize, PSP_DEVINFO_DATA deviceInfoData)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const DeviceInfoSet* found = interfaceSetLocked(s, set, deviceInfoData, interfaceData);
    if (found == nullptr)
        return FALSE;
    if (interfaceData->Reserved == 0 || interfaceData->Reserved > found->paths.size() ||
        interfaceData->InterfaceClassGuid != found->interfaceClass) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string& path = found->paths[interfaceData->Reserved - 1];
    const std::size_t pathOffset = offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    // The fixed part up to DevicePath, plus the path, plus its terminating null: a 10-character
    // path needs the offset plus 11.
    const DWORD needed = DWORD(pathOffset + path.size() + 1);
    if (requiredSize != nullptr)
        *requiredSize = needed;
    if (detail == nullptr) {
        SetLastError(detailSize == 0 ? ERROR_INSUFFICIENT_BUFFER : ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) || detail->cbSize != sizeof(*detail)) {
        SetLastError(ERROR_INVALID_USER_BUFFER);
        return FALSE;
    }
    if (detailSize < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The path and its null are copied at DevicePath; cbSize is left as the caller set it.
    std::memcpy(reinterpret_cast<char*>(detail) + pathOffset, path.c_str(), path.size() + 1);
    return TRUE;
}

// Frees the snapshot. A second destroy of the same handle fails with ERROR_INVALID_HANDLE.
BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set)
{
    return eraseHandle(&State::deviceInfoSets, set);
}
