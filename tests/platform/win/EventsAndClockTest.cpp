/*
 * Checks the Windows layer's events, waits, per-thread last error and virtual clock through the
 * public Win32 calls. Each test runs under the WinStandin fixture, which installs a FakeDriver
 * and, at tear-down, restores the real clock and expects nothing left open. A waiter that must
 * block runs on another thread through std::async, and a future timeout shows it is still blocked.
 * Clock tests first switch to the virtual clock and move it with advanceClock, or with Sleep when
 * told to. waitForClockWaiters makes sure a sleeper or a timed wait has started before the clock
 * moves.
 */
#include "tests/platform/win/WinTestSupport.h"

#include <mmsystem.h>

#include <future>
#include <thread>

using namespace WinTesting;
using namespace std::chrono_literals;

namespace {

// Long enough for a waiter that should not have woken to show that it did.
constexpr auto STILL_WAITING = 50ms;

// Adds nothing to WinStandin; it only gives these tests their own suite name.
class EventsAndClock : public WinStandin { };

TEST_F(EventsAndClock, ManualResetEventsStaySignalledAndAutoResetOnesServeOneWait)
{
    // The arguments are manual reset, then initial state: this event starts signalled, while the
    // next starts unsignalled and resets itself after each satisfied wait.
    const HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    const HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ASSERT_NE(manual, nullptr);
    ASSERT_NE(automatic, nullptr);

    // A zero timeout only polls, and a manual-reset event stays signalled across polls until
    // ResetEvent clears it.
    EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_OBJECT_0)) << "made signalled";
    EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_TRUE(ResetEvent(manual));
    EXPECT_EQ(WaitForSingleObject(manual, 0), DWORD(WAIT_TIMEOUT));

    EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT));
    EXPECT_TRUE(SetEvent(automatic));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_TIMEOUT)) << "the wait took the signal";

    EXPECT_TRUE(CloseHandle(manual));
    EXPECT_TRUE(CloseHandle(automatic));
    // Once closed, the handle value is dead: a wait fails with ERROR_INVALID_HANDLE instead of
    // blocking or reporting a timeout.
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetEvent(manual));
    // Only unnamed events are expected to work; this named one is refused with
    // ERROR_NOT_SUPPORTED.
    EXPECT_EQ(CreateEventA(nullptr, TRUE, FALSE, "Global\\named"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
}

TEST_F(EventsAndClock, SettingAnEventWakesAWaiterOnAnotherThread)
{
    const HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    // The lambda captures event by reference, and get() below joins the waiter before the handle
    // is closed, so the reference stays valid.
    auto waiter = std::async(std::launch::async, [&] { return WaitForSingleObject(event, INFINITE); });
    // If the INFINITE wait has not finished after 20 ms, that is taken as proof that it blocks on
    // the unsignalled event.
    EXPECT_EQ(waiter.wait_for(20ms), std::future_status::timeout);
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(waiter.get(), DWORD(WAIT_OBJECT_0));
    // The woken waiter consumed the auto-reset signal, so a later poll finds nothing.
    EXPECT_EQ(WaitForSingleObject(event, 0), DWORD(WAIT_TIMEOUT));
    CloseHandle(event);
}

TEST_F(EventsAndClock, TheVirtualClockStartsWhereToldAndWraps)
{
    // Starts 16 ms before the 32-bit tick count wraps. False means Sleep does not move this clock;
    // the next test passes true, and there it does.
    Win32Test::useVirtualClock(0xFFFFFFF0, false);
    EXPECT_EQ(timeGetTime(), 0xFFFFFFF0u);
    EXPECT_EQ(GetTickCount(), 0xFFFFFFF0u);
    // 0xFFFFFFF0 + 0x20 = 0x100000010, which truncates to 0x10 in a DWORD for both timeGetTime and
    // GetTickCount.
    Win32Test::advanceClock(0x20);
    EXPECT_EQ(timeGetTime(), 0x10u);
    EXPECT_EQ(DWORD(timeGetTime() - 0xFFFFFFF0u), 0x20u) << "unsigned differences survive the wrap";
}

TEST_F(EventsAndClock, SleepMovesTheVirtualClockWhenToldTo)
{
    Win32Test::useVirtualClock(1000, true);
    const DWORD start = timeGetTime();
    int sleeps = 0;
    // Each Sleep(100) moves the clock by exactly 100. After 100 sleeps the difference is exactly
    // 10000, which still passes <=, so a 101st sleep brings it to 10100.
    while (timeGetTime() - start <= 10000) {
        Sleep(100);
        ++sleeps;
    }
    EXPECT_EQ(sleeps, 101);
    EXPECT_EQ(timeGetTime(), 1000u + 10100u);
}

TEST_F(EventsAndClock, SleepWaitsForTheVirtualClock)
{
    Win32Test::useVirtualClock(0, false);
    auto sleeper = std::async(std::launch::async, [] { Sleep(500); });
    // Waits until the sleeper is registered with the clock, so the advance below cannot land
    // before Sleep starts counting.
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    Win32Test::advanceClock(499);
    // At 499 of 500 ms the sleeper must still block; STILL_WAITING gives it time to show a wrong
    // wake.
    EXPECT_EQ(sleeper.wait_for(STILL_WAITING), std::future_status::timeout) << "one millisecond early";
    Win32Test::advanceClock(1);
    sleeper.get();
    // With the sleeper gone, no thread waits on the clock, so this returns false after 10 ms.
    EXPECT_FALSE(Win32Test::waitForClockWaiters(1, 10ms));
}

TEST_F(EventsAndClock, ATimedWaitEndsAtItsDeadlineOrAtTheSignal)
{
    Win32Test::useVirtualClock(0, false);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    // The event is manual-reset and unsignalled, so only the 100 ms deadline can end this first
    // wait.
    auto timed = std::async(std::launch::async, [&] { return WaitForSingleObject(event, 100); });
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    Win32Test::advanceClock(99);
    EXPECT_EQ(timed.wait_for(STILL_WAITING), std::future_status::timeout) << "one millisecond early";
    Win32Test::advanceClock(1);
    // The deadline is reached at exactly 100 and the event is still unsignalled, so the wait
    // reports a timeout.
    EXPECT_EQ(timed.get(), DWORD(WAIT_TIMEOUT));

    auto signalled = std::async(std::launch::async, [&] { return WaitForSingleObject(event, 100); });
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    // The clock does not move here, so only the signal can end the second wait.
    EXPECT_TRUE(SetEvent(event));
    EXPECT_EQ(signalled.get(), DWORD(WAIT_OBJECT_0));
    CloseHandle(event);
}

TEST_F(EventsAndClock, TheLastErrorBelongsToTheThread)
{
    // A new thread starts with last error 0, and its SetLastError does not reach this thread.
    SetLastError(ERROR_BUSY);
    DWORD seenThere = 1;
    std::thread([&] {
        seenThere = GetLastError();
        SetLastError(ERROR_CRC);
    }).join();
    EXPECT_EQ(seenThere, 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
}

TEST_F(EventsAndClock, AWaitOnSeveralEventsNamesTheLowestSignalledOne)
{
    const HANDLE automatic = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    const HANDLE manual = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    const HANDLE both[] = {automatic, manual};
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_TIMEOUT));

    SetEvent(automatic);
    SetEvent(manual);
    // Both events are signalled, and a wait for any of them names the lowest signalled index.
    // Index 0 is auto-reset, so this wait consumes its signal.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_OBJECT_0)) << "the lowest index";
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1)) << "the first took its signal";
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), DWORD(WAIT_OBJECT_0 + 1)) << "a manual-reset one keeps it";
    SetEvent(automatic);
    const HANDLE manualFirst[] = {manual, automatic};
    // With the order swapped, index 0 is the still-signalled manual event. The wait is satisfied
    // there and does not consume the automatic event's signal.
    EXPECT_EQ(WaitForMultipleObjects(2, manualFirst, FALSE, 0), DWORD(WAIT_OBJECT_0));
    EXPECT_EQ(WaitForSingleObject(automatic, 0), DWORD(WAIT_OBJECT_0)) << "the one not named keeps its signal";

    // A signal set on another thread ends the wait.
    ResetEvent(manual);
    // Both events are unsignalled here: the single wait above took the automatic one's signal, and
    // the manual one was just reset.
    auto waiter = std::async(std::launch::async, [&] { return WaitForMultipleObjects(2, both, FALSE, INFINITE); });
    EXPECT_EQ(waiter.wait_for(STILL_WAITING), std::future_status::timeout);
    SetEvent(manual);
    EXPECT_EQ(waiter.get(), DWORD(WAIT_OBJECT_0 + 1));

    const HANDLE twice[] = {manual, manual};
    const struct {
        const char* what;
        DWORD count;
        const HANDLE* handles;
        BOOL waitAll;
        DWORD error;
    } refused[] = {
        {"none", 0, both, FALSE, ERROR_INVALID_PARAMETER},
        {"one handle twice", 2, twice, FALSE, ERROR_INVALID_PARAMETER},
        {"all of them", 2, both, TRUE, ERROR_NOT_SUPPORTED},
    };
    // Each refused shape returns WAIT_FAILED with its own error: a zero count and a repeated
    // handle are bad parameters, and waiting for all is not supported.
    for (const auto& c : refused) {
        EXPECT_EQ(WaitForMultipleObjects(c.count, c.handles, c.waitAll, 0), WAIT_FAILED) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    CloseHandle(automatic);
    // One closed handle fails the whole wait, even though the manual event at index 1 is still
    // signalled from above.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    CloseHandle(manual);
}

} // namespace
