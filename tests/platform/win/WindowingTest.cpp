/*
 * Checks the Windows layer's window classes, message-only windows, message loop, device-change
 * notifications and timers through the public Win32 calls. Every window uses recordingProc, which
 * finds a Recorder through the window's user data and stores each call, so tests can compare what
 * was dispatched and on which thread. TestWindow registers a class and makes a window on the
 * calling thread. WindowThread does the same on a new thread, registers it for interface classes
 * and runs a GetMessageA loop until a posted WM_QUIT, handing the window back through a promise.
 * Notifications come from deviceInterfaceArrived and deviceInterfaceRemoved, and the timer tests
 * drive the virtual clock.
 */
#include "tests/platform/win/WinTestSupport.h"

#include <dbt.h>

#include <condition_variable>
#include <future>
#include <thread>

using namespace WinTesting;
using namespace std::chrono_literals;

namespace {

// One call of the window procedure, held by value so it outlives the call. The broadcast fields
// are copied while lParam can still be read inside the procedure.
struct Received {
    HWND window = nullptr;
    UINT message = 0;
    WPARAM wParam = 0;
    LPARAM lParam = 0;
    std::thread::id thread;
    // For WM_DEVICECHANGE: the broadcast record's fields.
    DWORD size = 0;
    DWORD type = 0;
    GUID interfaceClass{};
    std::string name;
};

// What a window procedure was called with; the window finds it through its
// user data.
class Recorder {
public:
    // Returns a copy taken under the lock, so a test can read it while a window thread goes on
    // recording.
    std::vector<Received> calls()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_calls;
    }
    bool waitForCalls(std::size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Gives up after 10 s and returns false, so a notification that never comes fails the test
        // instead of hanging it.
        return m_changed.wait_for(lock, 10s, [&] { return m_calls.size() >= count; });
    }
    void record(Received received)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_calls.push_back(std::move(received));
        // Wakes every waiter on each record; each waiter rechecks its own count.
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Received> m_calls;
};

// Returned for every message except WM_DEVICECHANGE, so tests can tell that DispatchMessageA
// reached recordingProc.
constexpr LRESULT PROCEDURE_RESULT = 42;

LRESULT CALLBACK recordingProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    // The pointer is null until TestWindow sets the user data, and null again once a test sets it
    // to 0; calls made then are not recorded.
    auto* recorder = reinterpret_cast<Recorder*>(GetWindowLongPtrA(window, GWLP_USERDATA));
    if (recorder != nullptr) {
        Received received;
        received.window = window;
        received.message = message;
        received.wParam = wParam;
        received.lParam = lParam;
        received.thread = std::this_thread::get_id();
        if (message == WM_DEVICECHANGE) {
            // Every WM_DEVICECHANGE here is read as an interface broadcast, and its name is copied
            // up to its zero.
            const auto* broadcast = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(lParam);
            received.size = broadcast->dbcc_size;
            received.type = broadcast->dbcc_devicetype;
            received.interfaceClass = broadcast->dbcc_classguid;
            received.name = broadcast->dbcc_name;
        }
        recorder->record(std::move(received));
    }
    // WM_DEVICECHANGE is passed to DefWindowProcA, so its result is the layer's default rather
    // than PROCEDURE_RESULT.
    return message == WM_DEVICECHANGE ? DefWindowProcA(window, message, wParam, lParam) : PROCEDURE_RESULT;
}

WNDCLASSEXA windowClass(const char* name)
{
    WNDCLASSEXA wc{};
    // cbSize must be this build's 80 bytes; a test below sets 48 and is refused.
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = recordingProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = name;
    return wc;
}

HWND createWindow(const char* className)
{
    // HWND_MESSAGE as the parent makes a message-only window, which the layer accepts; a null
    // parent is refused in OnlyMessageOnlyWindowsExist.
    return CreateWindowExA(0, className, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                           HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
}

// Returns null on failure, with the reason left in GetLastError; tests unregister whatever
// succeeds.
HDEVNOTIFY registerFor(HWND window, const GUID& interfaceClass)
{
    DEV_BROADCAST_DEVICEINTERFACE_A filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = interfaceClass;
    return RegisterDeviceNotificationA(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
}

// A message-only window on the calling thread, recording into `recorder`.
class TestWindow {
public:
    // Failures are reported with EXPECT, because a constructor cannot end the test with an ASSERT.
    TestWindow(const char* className, Recorder& recorder) : m_className(className)
    {
        const WNDCLASSEXA wc = windowClass(className);
        EXPECT_NE(RegisterClassExA(&wc), 0);
        window = createWindow(className);
        EXPECT_NE(window, nullptr);
        SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&recorder));
    }
    ~TestWindow()
    {
        // The window goes first, because UnregisterClassA fails with ERROR_CLASS_HAS_WINDOWS while
        // a window of the class still exists.
        DestroyWindow(window);
        UnregisterClassA(m_className, GetModuleHandleA(nullptr));
    }
    TestWindow(const TestWindow&) = delete;
    TestWindow& operator=(const TestWindow&) = delete;

    HWND window = nullptr;

private:
    const char* m_className;
};

// A thread that makes a window registered for the given classes and runs a
// message loop until WM_QUIT; it then unregisters and destroys what it made.
class WindowThread {
public:
    // Blocks until the new thread has made its window and registrations, so window and id() are
    // set by the time the constructor returns.
    WindowThread(const char* className, std::vector<GUID> classes, Recorder& recorder)
    {
        std::promise<HWND> made;
        auto madeFuture = made.get_future();
        // className and classes are copied and the promise is moved in. recorder is captured by
        // reference and must outlive the thread, which quit or the destructor joins.
        m_thread = std::thread([this, &recorder, className, classes, made = std::move(made)]() mutable {
            TestWindow own(className, recorder);
            std::vector<HDEVNOTIFY> registrations;
            for (const GUID& interfaceClass : classes)
                registrations.push_back(registerFor(own.window, interfaceClass));
            // Written before set_value, so get() on the constructing thread sees it before any
            // call to id().
            m_id = std::this_thread::get_id();
            made.set_value(own.window);
            MSG message;
            // GetMessageA returns 0 on WM_QUIT and -1 on error, and both end the loop.
            while (GetMessageA(&message, nullptr, 0, 0) > 0) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            // Registrations are undone on this thread before own's destructor destroys the window
            // and its class.
            for (HDEVNOTIFY registration : registrations)
                UnregisterDeviceNotification(registration);
        });
        window = madeFuture.get();
    }
    ~WindowThread()
    {
        // Joinable only until quit has run, so a test can quit early to make the recordings final
        // before it reads them.
        if (m_thread.joinable())
            quit();
    }
    void quit()
    {
        // Posting to the window puts WM_QUIT in the queue of the thread that owns it, which ends
        // that thread's loop.
        EXPECT_TRUE(PostMessageA(window, WM_QUIT, 0, 0));
        m_thread.join();
    }
    std::thread::id id() const { return m_id; }

    HWND window = nullptr;

private:
    std::thread m_thread;
    std::thread::id m_id;
};

class Windowing : public WinStandin { };

TEST_F(Windowing, PostedMessagesAreTakenInOrderAndDispatchedToTheirWindow)
{
    Recorder recorder;
    TestWindow own("PostedMessages", recorder);
    // The three posts queue in order on this thread, and nothing runs until GetMessageA takes
    // them.
    ASSERT_TRUE(PostMessageA(own.window, 0x400, 1, 2));
    ASSERT_TRUE(PostMessageA(own.window, 0x401, 3, 4));
    ASSERT_TRUE(PostMessageA(own.window, WM_QUIT, 0, 0));

    MSG message;
    for (UINT expected : {0x400u, 0x401u}) {
        ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
        EXPECT_EQ(message.hwnd, own.window);
        EXPECT_EQ(message.message, expected);
        // TranslateMessage returns FALSE here because neither message is a keyboard message it
        // could translate.
        EXPECT_FALSE(TranslateMessage(&message));
        EXPECT_EQ(DispatchMessageA(&message), PROCEDURE_RESULT);
    }
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 0) << "WM_QUIT ends a message loop";
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].message, 0x401u);
    EXPECT_EQ(calls[1].wParam, 3u);
    EXPECT_EQ(calls[1].lParam, 4);

    // Taking only one window's messages fails with -1, so every loop here passes a null window.
    EXPECT_EQ(GetMessageA(&message, own.window, 0, 0), -1) << "filtered takes are not supported";
}

TEST_F(Windowing, ClassesAreNamedWithoutRegardToCaseAndOutliveNoWindow)
{
    const WNDCLASSEXA wc = windowClass("Alpha");
    ASSERT_NE(RegisterClassExA(&wc), 0);
    const WNDCLASSEXA sameName = windowClass("ALPHA");
    // Class names compare without regard to case, so ALPHA collides with Alpha.
    EXPECT_EQ(RegisterClassExA(&sameName), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_ALREADY_EXISTS));
    WNDCLASSEXA thirtyTwoBit = windowClass("Beta");
    // 48 is not this build's 80-byte WNDCLASSEXA, so the registration is refused as an invalid
    // parameter.
    thirtyTwoBit.cbSize = 48;
    EXPECT_EQ(RegisterClassExA(&thirtyTwoBit), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));

    // The lower-case name finds the class registered as Alpha.
    const HWND window = createWindow("alpha");
    ASSERT_NE(window, nullptr);
    // The class cannot be unregistered while its window lives. It can be once the window is
    // destroyed, and only once.
    EXPECT_FALSE(UnregisterClassA("Alpha", GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_HAS_WINDOWS));
    EXPECT_TRUE(DestroyWindow(window));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_TRUE(UnregisterClassA("Alpha", GetModuleHandleA(nullptr)));
    EXPECT_FALSE(UnregisterClassA("Alpha", GetModuleHandleA(nullptr)));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CLASS_DOES_NOT_EXIST));

    // The class is gone, so creation reports a missing class.
    EXPECT_EQ(createWindow("Alpha"), nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CANNOT_FIND_WND_CLASS));
}

TEST_F(Windowing, OnlyMessageOnlyWindowsExist)
{
    const WNDCLASSEXA wc = windowClass("TopLevel");
    ASSERT_NE(RegisterClassExA(&wc), 0);
    // A null parent asks for an ordinary window, which the layer refuses.
    EXPECT_EQ(
        CreateWindowExA(0, "TopLevel", nullptr, 0, 0, 0, 0, 0, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr),
        nullptr);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    EXPECT_TRUE(UnregisterClassA("TopLevel", GetModuleHandleA(nullptr)));
}

TEST_F(Windowing, UserDataIsPointerWide)
{
    Recorder recorder;
    TestWindow own("UserData", recorder);
    // A value wider than 32 bits shows that the slot keeps a full LONG_PTR. Each set returns the
    // value it replaced, starting with the recorder's address.
    const auto wide = LONG_PTR(0x123456789ABCDEF0);
    EXPECT_EQ(SetWindowLongPtrA(own.window, GWLP_USERDATA, wide), reinterpret_cast<LONG_PTR>(&recorder));
    EXPECT_EQ(GetWindowLongPtrA(own.window, GWLP_USERDATA), wide);
    // Back at 0, recordingProc finds no recorder for the rest of the test.
    EXPECT_EQ(SetWindowLongPtrA(own.window, GWLP_USERDATA, 0), wide);

    SetLastError(0);
    // The error is cleared first because 0 is also a valid stored value; only the error shows that
    // the window is unknown.
    EXPECT_EQ(GetWindowLongPtrA(reinterpret_cast<HWND>(std::uintptr_t(4)), GWLP_USERDATA), 0);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

TEST_F(Windowing, AWindowBelongsToTheThreadThatMadeIt)
{
    Recorder recorder;
    WindowThread other("OtherThread", {}, recorder);
    // Only the thread that made a window may destroy it.
    EXPECT_FALSE(DestroyWindow(other.window));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    // A message posted here is handled there.
    ASSERT_TRUE(PostMessageA(other.window, 0x400, 7, 0));
    ASSERT_TRUE(recorder.waitForCalls(1));
    EXPECT_EQ(recorder.calls()[0].thread, other.id());
    // The fields are hwnd, message, wParam, lParam, time and pt. The count of 1 after quit shows
    // the procedure never saw 0x401.
    MSG foreign{other.window, 0x401, 0, 0, 0, {0, 0}};
    EXPECT_EQ(DispatchMessageA(&foreign), 0) << "another thread's window is not dispatched to here";
    // quit joins the thread, so the count read next is final.
    other.quit();
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST_F(Windowing, TheWindowsOfAThreadEndWithIt)
{
    HWND window = nullptr;
    // The thread ends without destroying its class or its window. The window dies with the thread,
    // but the class does not.
    std::thread([&] {
        const WNDCLASSEXA wc = windowClass("Abandoned");
        ASSERT_NE(RegisterClassExA(&wc), 0);
        window = createWindow("Abandoned");
    }).join();
    ASSERT_NE(window, nullptr);
    // The dead thread's window is no longer counted, and its handle is invalid for both posting
    // and destroying.
    EXPECT_EQ(Win32Test::liveObjects().windows, 0u);
    EXPECT_FALSE(PostMessageA(window, WM_QUIT, 0, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    EXPECT_FALSE(DestroyWindow(window));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
    // The class is not tied to the thread, so it must be unregistered here for TearDown's leak
    // check to pass.
    EXPECT_TRUE(UnregisterClassA("Abandoned", GetModuleHandleA(nullptr)));
}

TEST_F(Windowing, InjectedFailuresHitTheNextCallOnly)
{
    Recorder recorder;
    TestWindow own("Failures", recorder);
    const WNDCLASSEXA other = windowClass("FailuresToo");
    struct Case {
        Win32Test::Call call;
        DWORD error;
        std::function<bool()> succeeds; // makes the call; true on success (and undoes it)
    };
    // Each case names one call to fail once. Its lambda makes the call and, on success, undoes it,
    // so the loop leaves nothing behind.
    const Case cases[] = {
        {Win32Test::Call::GetModuleHandleA, ERROR_GEN_FAILURE, [] { return GetModuleHandleA(nullptr) != nullptr; }},
        {Win32Test::Call::RegisterClassExA, ERROR_NOT_SUPPORTED,
         [&] { return RegisterClassExA(&other) != 0 && UnregisterClassA("FailuresToo", other.hInstance); }},
        {Win32Test::Call::CreateWindowExA, ERROR_ACCESS_DENIED,
         [&] {
             // A second window of the test's class is made and destroyed, so the class stays
             // registered for own.
             const HWND window = createWindow("Failures");
             return window != nullptr && DestroyWindow(window);
         }},
        {Win32Test::Call::RegisterDeviceNotificationA, ERROR_INVALID_PARAMETER,
         [&] {
             // The registration is undone at once so it does not outlive its case.
             const HDEVNOTIFY registration = registerFor(own.window, CLASS_A);
             return registration != nullptr && UnregisterDeviceNotification(registration);
         }},
    };
    for (const Case& c : cases) {
        // With no count given, only one call fails: the first succeeds() sees the injected error
        // and the second runs normally.
        Win32Test::failNextCalls(c.call, c.error);
        // Cleared so the check below proves the injected failure set the error.
        SetLastError(0);
        EXPECT_FALSE(c.succeeds()) << int(c.call);
        EXPECT_EQ(GetLastError(), c.error) << int(c.call);
        EXPECT_TRUE(c.succeeds()) << int(c.call);
    }
}

TEST_F(Windowing, InterfaceChangesReachTheWindowsRegisteredForTheirClass)
{
    Recorder onlyA, both;
    // first listens for CLASS_A only and second for both classes; each has its own thread and
    // recorder.
    WindowThread first("RegisteredForA", {CLASS_A}, onlyA);
    WindowThread second("RegisteredForBoth", {CLASS_A, CLASS_B}, both);

    // Three events, two for CLASS_A and one for CLASS_B, so first should see 2 and second all 3,
    // in order.
    Win32Test::deviceInterfaceArrived(CLASS_A, "\\\\?\\pci#a");
    Win32Test::deviceInterfaceArrived(CLASS_B, "\\\\?\\pci#b");
    Win32Test::deviceInterfaceRemoved(CLASS_A, "\\\\?\\pci#a");
    ASSERT_TRUE(onlyA.waitForCalls(2));
    ASSERT_TRUE(both.waitForCalls(3));
    // Joining both threads before reading makes the recordings final, so the exact sizes below
    // also show that nothing extra arrived.
    first.quit();
    second.quit();

    const auto a = onlyA.calls();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0].message, UINT(WM_DEVICECHANGE));
    EXPECT_EQ(a[0].wParam, WPARAM(DBT_DEVICEARRIVAL));
    EXPECT_EQ(a[0].type, DWORD(DBT_DEVTYP_DEVICEINTERFACE));
    EXPECT_EQ(a[0].interfaceClass, CLASS_A);
    EXPECT_EQ(a[0].name, "\\\\?\\pci#a");
    // The name has 9 characters, so the broadcast is 28 + 9 + 1 = 38 bytes.
    EXPECT_EQ(a[0].size, 28u + 9 + 1) << "the name and its zero";
    EXPECT_EQ(a[0].thread, first.id()) << "the procedure runs on the window's thread";
    EXPECT_EQ(a[1].wParam, WPARAM(DBT_DEVICEREMOVECOMPLETE));

    const auto b = both.calls();
    ASSERT_EQ(b.size(), 3u);
    EXPECT_EQ(b[1].interfaceClass, CLASS_B);
    EXPECT_EQ(b[1].name, "\\\\?\\pci#b");
    EXPECT_EQ(b[2].wParam, WPARAM(DBT_DEVICEREMOVECOMPLETE));
    EXPECT_EQ(b[2].thread, second.id());
}

TEST_F(Windowing, NotificationsAreHandledInsideGetMessageBeforePostedMessages)
{
    Recorder recorder;
    TestWindow own("SentFirst", recorder);
    // This window is on the test's own thread, so the notification waits until this thread calls
    // GetMessageA.
    const HDEVNOTIFY registration = registerFor(own.window, CLASS_A);
    ASSERT_NE(registration, nullptr);

    // A quit posted before the notification does not keep it back.
    ASSERT_TRUE(PostMessageA(own.window, WM_QUIT, 0, 0));
    Win32Test::deviceInterfaceArrived(CLASS_A, "\\\\?\\pci#a");
    EXPECT_TRUE(recorder.calls().empty()) << "nothing runs until the window's thread takes messages";
    MSG message;
    // GetMessageA handles the pending notification before it returns the posted WM_QUIT, so this
    // one call records the arrival and returns 0.
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 0);
    const auto calls = recorder.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].wParam, WPARAM(DBT_DEVICEARRIVAL));

    // No longer registered: nothing more arrives.
    EXPECT_TRUE(UnregisterDeviceNotification(registration));
    EXPECT_FALSE(UnregisterDeviceNotification(registration));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    // The arrival after unregistering is dropped, and the next GetMessageA finds only the WM_QUIT.
    Win32Test::deviceInterfaceArrived(CLASS_A, "\\\\?\\pci#a");
    ASSERT_TRUE(PostMessageA(own.window, WM_QUIT, 0, 0));
    EXPECT_EQ(GetMessageA(&message, nullptr, 0, 0), 0);
    EXPECT_EQ(recorder.calls().size(), 1u);
}

TEST_F(Windowing, RegistrationNeedsAnInterfaceFilterAndAWindow)
{
    Recorder recorder;
    TestWindow own("Filters", recorder);
    // Each case starts from this valid filter and changes only its size and type; the recipient
    // and flags come from the case.
    DEV_BROADCAST_DEVICEINTERFACE_A good{};
    good.dbcc_size = sizeof good;
    good.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    good.dbcc_classguid = CLASS_A;
    struct Case {
        const char* what;
        HANDLE recipient;
        DWORD size;
        DWORD type;
        DWORD flags;
        DWORD error;
    };
    const Case cases[] = {
        {"short filter", own.window, sizeof good - 1, DBT_DEVTYP_DEVICEINTERFACE, 0, ERROR_INVALID_PARAMETER},
        {"handle filter", own.window, sizeof good, 6, 0, ERROR_NOT_SUPPORTED},
        {"all interface classes", own.window, sizeof good, DBT_DEVTYP_DEVICEINTERFACE, 4, ERROR_NOT_SUPPORTED},
        {"no such window", reinterpret_cast<HANDLE>(std::uintptr_t(8)), sizeof good, DBT_DEVTYP_DEVICEINTERFACE, 0,
         ERROR_INVALID_WINDOW_HANDLE},
    };
    for (const Case& c : cases) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter = good;
        filter.dbcc_size = c.size;
        filter.dbcc_devicetype = c.type;
        // Every case returns null. The error separates malformed input, a short size or an unknown
        // window, from shapes the layer does not support.
        EXPECT_EQ(RegisterDeviceNotificationA(c.recipient, &filter, c.flags), nullptr) << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
}

TEST_F(Windowing, ATimerReportsOnceDueWhenNothingElseWaitsAndNeverPilesUp)
{
    Win32Test::useVirtualClock(0, false);
    Recorder recorder;
    TestWindow own("Timers", recorder);
    // With a window given, SetTimer returns the caller's id, and the first report falls due at 100
    // on the virtual clock.
    ASSERT_EQ(SetTimer(own.window, 7, 100, nullptr), 7u);
    MSG message;

    Win32Test::advanceClock(100);
    // The timer is already due, yet the posted message is taken first; a timer reports only when
    // nothing is posted.
    ASSERT_TRUE(PostMessageA(own.window, 0x400, 0, 0));
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, 0x400u) << "a posted message comes before a timer";
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.hwnd, own.window);
    EXPECT_EQ(message.message, UINT(WM_TIMER));
    EXPECT_EQ(message.wParam, 7u);
    EXPECT_EQ(message.lParam, 0);
    // time is the clock at the moment the message was taken: 100.
    EXPECT_EQ(message.time, 100u);
    EXPECT_EQ(DispatchMessageA(&message), PROCEDURE_RESULT);
    ASSERT_EQ(recorder.calls().size(), 1u);
    EXPECT_EQ(recorder.calls()[0].message, UINT(WM_TIMER));

    // Three and a half intervals late: one report, the next one a whole
    // interval after it (the message loop waits for it meanwhile).
    Win32Test::advanceClock(350);
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    // Due times 200, 300 and 400 have all passed by 450, yet only one WM_TIMER comes, and the next
    // is not until 550.
    EXPECT_EQ(message.time, 450u);
    // GetMessageA below blocks on the virtual clock. This thread waits until it is blocked, then
    // advances 100 to wake it.
    auto clock = std::async(std::launch::async, [] {
        EXPECT_TRUE(Win32Test::waitForClockWaiters(1));
        Win32Test::advanceClock(100);
    });
    ASSERT_EQ(GetMessageA(&message, nullptr, 0, 0), 1);
    EXPECT_EQ(message.message, UINT(WM_TIMER));
    EXPECT_EQ(message.time, 550u);
    clock.get();

    EXPECT_TRUE(KillTimer(own.window, 7));
    // The timer is gone, so a second KillTimer fails with ERROR_INVALID_PARAMETER.
    EXPECT_FALSE(KillTimer(own.window, 7));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
}

TEST_F(Windowing, TimersBelongToTheWindowsOfTheCallingThread)
{
    Recorder recorder;
    WindowThread other("TimersElsewhere", {}, recorder);
    // A timer on another thread's window is refused, as DestroyWindow is.
    EXPECT_EQ(SetTimer(other.window, 1, 100, nullptr), 0u);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_ACCESS_DENIED));

    HWND gone = nullptr;
    {
        TestWindow own("TimersOwn", recorder);
        gone = own.window;
        const auto procedure = [](HWND, UINT, UINT_PTR, DWORD) {};
        // Only a window with a non-zero id and no TIMERPROC is supported; a null window, a zero id
        // or a procedure each gives ERROR_NOT_SUPPORTED.
        const struct {
            HWND window;
            UINT_PTR id;
            TIMERPROC procedure;
        } unsupported[] = {{nullptr, 1, nullptr}, {own.window, 0, nullptr}, {own.window, 1, procedure}};
        for (const auto& shape : unsupported) {
            EXPECT_EQ(SetTimer(shape.window, shape.id, 100, shape.procedure), 0u);
            EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        }
        // The timer is left running; TestWindow's destructor at the end of this block destroys the
        // window, and the timer with it.
        EXPECT_EQ(SetTimer(own.window, 1, 100, nullptr), 1u);
    }
    // Its window's end ended it.
    EXPECT_FALSE(KillTimer(gone, 1));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_WINDOW_HANDLE));
}

} // namespace
