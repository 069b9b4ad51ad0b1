// The Windows layer's calls behind its test library (Win32Test.cpp) and the
// host it hands a driver plugin (Win32DriverPlugin.h). Not part of the
// Windows interface; see Win32Test.h for what each does.
#pragma once

#include "platform/win/Win32Test.h"

namespace Win32StandIn {

void setDriverBackend(std::shared_ptr<Win32Test::WinDriverBackend> backend);
void deviceInterfaceArrived(const GUID& interfaceClass, const std::string& path);
void deviceInterfaceRemoved(const GUID& interfaceClass, const std::string& path);
void useVirtualClock(DWORD startMs, bool advanceOnSleep);
void useRealClock();
void advanceClock(DWORD milliseconds);
bool waitForClockWaiters(std::size_t count, std::chrono::milliseconds timeout);
void failNextCalls(Win32Test::Call call, DWORD error, unsigned count);
void clearFailures();
Win32Test::LiveObjects liveObjects();

} // namespace Win32StandIn
