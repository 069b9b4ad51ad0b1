// Test controls of the Windows layer; not part of the Windows interface. Only
// tests (and the drivers they install) link them.
#pragma once

#include "platform/win/WinDriverBackend.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace Win32Test {

// Installs the driver behind enumeration and CreateFileA (null: no driver, no
// interfaces, every open fails with ERROR_FILE_NOT_FOUND). Handles already open
// keep the driver that opened them.
void setDriverBackend(std::shared_ptr<WinDriverBackend> backend);

// An interface of the class has appeared (the driver lists it from now on):
// every window registered for the class is sent DBT_DEVICEARRIVAL.
void deviceInterfaceArrived(const GUID& interfaceClass, const std::string& path);
// An interface of the class has gone (the driver no longer lists it): every
// window registered for the class is sent DBT_DEVICEREMOVECOMPLETE, and the
// handles opened on exactly this path fail: their pending requests end with
// ERROR_OPERATION_ABORTED and later requests fail with ERROR_BAD_COMMAND.
void deviceInterfaceRemoved(const GUID& interfaceClass, const std::string& path);

// The clock of timeGetTime, GetTickCount, Sleep and timed waits.
// A virtual clock starts at `startMs` and moves only by advanceClock, or, with
// advanceOnSleep, also by every Sleep (which then returns at once after moving
// it by its duration). Switch clocks only while no thread waits on one.
void useVirtualClock(DWORD startMs, bool advanceOnSleep);
void useRealClock();
// Moves the virtual clock on; Sleeps and timed waits whose time has come end.
void advanceClock(DWORD milliseconds);
// Waits (in real time, up to `timeout`) until at least `count` threads are
// blocked in Sleep or in a timed wait on the virtual clock; false on timeout.
bool waitForClockWaiters(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Failures that no driver causes, for start-up failure tests: the next
// `count` calls of the function (on any thread) fail with `error`.
enum class Call {
    GetModuleHandleA,
    RegisterClassExA,
    CreateWindowExA,
    RegisterDeviceNotificationA,
    SetupDiGetClassDevsA
};
void failNextCalls(Call call, DWORD error, unsigned count = 1);
// Forgets the failures not yet used.
void clearFailures();

// What exists and has not been closed, destroyed or unregistered (leak checks).
struct LiveObjects {
    std::size_t handles = 0; // events and device handles
    std::size_t deviceInfoSets = 0;
    std::size_t windowClasses = 0;
    std::size_t windows = 0;
    std::size_t notificationRegistrations = 0;
    std::size_t pendingRequests = 0;
    // Not a count of live objects: the windows, since the layer started,
    // that their thread left behind when it ended (Windows destroys them
    // then, without their procedure hearing of it).
    std::size_t windowsEndedWithTheirThread = 0;
};
LiveObjects liveObjects();

} // namespace Win32Test
