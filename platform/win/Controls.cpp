// The Windows layer's test controls, behind Win32Test.h (the test library) and
// the driver plugins' host (Win32DriverPlugin.h).
#include "platform/win/Win32StandIn.h"
#include "platform/win/Win32State.h"

#include <dbt.h>

using namespace Win32Layer;

namespace Win32StandIn {

using namespace Win32Test;

// Replaces the backend that CreateFileA opens devices through; files already open keep the backend
// they were opened with.
void setDriverBackend(std::shared_ptr<WinDriverBackend> backend)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.backend = std::move(backend);
}

void deviceInterfaceArrived(const GUID& interfaceClass, const std::string& path)
{
    sendDeviceChange(interfaceClass, DBT_DEVICEARRIVAL, path);
}

void deviceInterfaceRemoved(const GUID& interfaceClass, const std::string& path)
{
    // The driver's queues are purged on surprise removal, before the removal
    // is announced.
    failDeviceHandles(path);
    sendDeviceChange(interfaceClass, DBT_DEVICEREMOVECOMPLETE, path);
}

// Switches timeGetTime, GetTickCount and Sleep to virtualNow, starting at startMs; with
// advanceOnSleep, each Sleep moves the clock forward by itself instead of waiting for
// advanceClock.
void useVirtualClock(DWORD startMs, bool advanceOnSleep)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.virtualClock = true;
    s.advanceOnSleep = advanceOnSleep;
    s.virtualNow = startMs;
    // Wakes sleepers and clock listeners so they re-read the clock after the switch.
    clockMovedLocked(s);
}

void useRealClock()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.virtualClock = false;
    s.advanceOnSleep = false;
    clockMovedLocked(s);
}

void advanceClock(DWORD milliseconds)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Only the virtual clock reads virtualNow, so under the real clock this change is lost when
    // the next useVirtualClock overwrites it.
    s.virtualNow += milliseconds;
    clockMovedLocked(s);
}

bool waitForClockWaiters(std::size_t count, std::chrono::milliseconds timeout)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    // True once clockWaiters reaches `count`, false when the timeout passes first; the predicate
    // is checked before any waiting.
    return s.clockWaitersChanged.wait_for(lock, timeout, [&] { return s.clockWaiters >= count; });
}

void failNextCalls(Call call, DWORD error, unsigned count)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // A count of 0 removes any armed failure for the call; otherwise it replaces the armed one, so
    // counts never add up.
    if (count == 0)
        s.failures.erase(call);
    else
        s.failures[call] = State::Failure{error, count};
}

void clearFailures()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.failures.clear();
}

LiveObjects liveObjects()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    LiveObjects live;
    live.handles = s.kernelObjects.size();
    live.deviceInfoSets = s.deviceInfoSets.size();
    live.windowClasses = s.windowClasses.size();
    live.windows = s.windows.size();
    live.notificationRegistrations = s.registrations.size();
    live.pendingRequests = s.inFlight.size();
    live.windowsEndedWithTheirThread = s.windowsEndedWithTheirThread;
    return live;
}

} // namespace Win32StandIn
