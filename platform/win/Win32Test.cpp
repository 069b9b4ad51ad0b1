/*
 * Test-library side of the Win32Test controls: each function hands its arguments unchanged to the
 * Win32StandIn function of the same name, which acts on the layer linked into this same program. A
 * driver plugin links the plugin-side versions instead, and those reach the loading program's
 * layer through the host it was given.
 */
#include "platform/win/Win32Test.h"
#include "platform/win/Win32StandIn.h"

namespace Win32Test {

void setDriverBackend(std::shared_ptr<WinDriverBackend> backend)
{
    Win32StandIn::setDriverBackend(std::move(backend));
}

void deviceInterfaceArrived(const GUID& interfaceClass, const std::string& path)
{
    Win32StandIn::deviceInterfaceArrived(interfaceClass, path);
}

void deviceInterfaceRemoved(const GUID& interfaceClass, const std::string& path)
{
    Win32StandIn::deviceInterfaceRemoved(interfaceClass, path);
}

void useVirtualClock(DWORD startMs, bool advanceOnSleep)
{
    Win32StandIn::useVirtualClock(startMs, advanceOnSleep);
}

void useRealClock()
{
    Win32StandIn::useRealClock();
}

void advanceClock(DWORD milliseconds)
{
    Win32StandIn::advanceClock(milliseconds);
}

bool waitForClockWaiters(std::size_t count, std::chrono::milliseconds timeout)
{
    return Win32StandIn::waitForClockWaiters(count, timeout);
}

void failNextCalls(Call call, DWORD error, unsigned count)
{
    Win32StandIn::failNextCalls(call, error, count);
}

void clearFailures()
{
    Win32StandIn::clearFailures();
}

LiveObjects liveObjects()
{
    return Win32StandIn::liveObjects();
}

} // namespace Win32Test
