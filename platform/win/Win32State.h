// State shared by the parts of the Windows layer and its test controls.
// Internal to platform/win.
#pragma once

#include "platform/win/Win32Test.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace Win32Layer {

// OVERLAPPED.Internal holds a status as on Windows: pending, success, or a
// Win32 error wrapped in the way Windows wraps one in a status.
constexpr ULONG_PTR STATUS_PENDING_VALUE = 0x103;
inline ULONG_PTR statusFromError(DWORD error)
{
    return error == 0 ? 0 : (0xC0070000u | (error & 0xFFFF));
}
inline DWORD errorFromStatus(ULONG_PTR status)
{
    return status == 0 ? 0 : DWORD(status & 0xFFFF);
}

struct Event {
    bool manualReset = false;
    bool signalled = false;
    std::condition_variable changed;
};

// A timer of a window (SetTimer): due when the clock reaches `due`.
struct Timer {
    UINT elapse = 0;
    std::uint64_t due = 0;
};

// An open device handle and the driver session behind it.
struct DeviceFile {
    std::shared_ptr<Win32Test::WinDriverBackend> backend;
    std::uint64_t session = 0;
    std::string path;
    bool removed = false; // its device interface has gone
};

// A kernel handle: an event or a device.
struct KernelObject {
    std::shared_ptr<Event> event;
    std::shared_ptr<DeviceFile> file;
};

struct DeviceInfoSet {
    GUID interfaceClass;
    std::vector<std::string> paths;
};

class Request;

struct SentMessage {
    HWND window;
    UINT message;
    WPARAM wParam;
    std::unique_ptr<unsigned char[]> data; // what lParam points at
};

struct MessageQueue {
    std::deque<MSG> posted;
    std::deque<SentMessage> sent;
    std::condition_variable changed;
};

struct WindowClass {
    std::string name;
    HINSTANCE instance;
    WNDPROC procedure;
};

struct Window {
    std::string className;
    HINSTANCE instance;
    WNDPROC procedure;
    std::shared_ptr<MessageQueue> queue; // of the thread that owns the window
    LONG_PTR userData = 0;
    std::map<UINT_PTR, Timer> timers; // by id
};

struct Registration {
    HWND window;
    GUID interfaceClass;
};

// Everything below is guarded by `mutex`.
struct State {
    std::mutex mutex;

    std::uintptr_t lastHandle = 0x1000;
    std::uintptr_t newHandle() { return lastHandle += 4; } // never reused

    std::shared_ptr<Win32Test::WinDriverBackend> backend;
    std::unordered_map<std::uintptr_t, KernelObject> kernelObjects;
    std::condition_variable eventSignalled; // any event: the waits on several
    std::unordered_map<std::uintptr_t, DeviceInfoSet> deviceInfoSets;
    std::vector<std::shared_ptr<Request>> inFlight;
    std::condition_variable requestEnded;

    std::vector<WindowClass> windowClasses;
    ATOM lastAtom = 0xC000;
    std::unordered_map<std::uintptr_t, Window> windows;
    // Windows that were still there when their thread ended (never given
    // their DestroyWindow), since the layer started.
    std::size_t windowsEndedWithTheirThread = 0;
    std::unordered_map<std::uintptr_t, Registration> registrations;

    bool virtualClock = false;
    bool advanceOnSleep = false;
    std::uint64_t virtualNow = 0;
    std::condition_variable clockMoved;                   // Sleeps on the virtual clock
    std::vector<std::condition_variable*> clockListeners; // timed waits on the virtual clock
    std::size_t clockWaiters = 0;
    std::condition_variable clockWaitersChanged;

    struct Failure {
        DWORD error;
        unsigned count;
    };
    std::map<Win32Test::Call, Failure> failures;
};

State& state();

// Removes a handle from one of the state's tables: FALSE with
// ERROR_INVALID_HANDLE when the table has no such handle. Takes the lock.
template<typename Table> BOOL eraseHandle(Table State::*table, const void* handle)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if ((s.*table).erase(reinterpret_cast<std::uintptr_t>(handle)) == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}

// The clock in milliseconds (64 bits; callers see the low 32). Lock held.
std::uint64_t nowLocked(State& s);
// Notifies whatever waits on the virtual clock. Lock held.
void clockMovedLocked(State& s);

// Waits on `changed` until `done()` or until `milliseconds` have passed on the
// layer's clock (INFINITE: no limit); returns done(). Lock held.
template<typename Done>
bool waitForLocked(std::unique_lock<std::mutex>& lock, std::condition_variable& changed, DWORD milliseconds, Done done)
{
    State& s = state();
    if (milliseconds == INFINITE) {
        changed.wait(lock, done);
        return true;
    }
    if (!s.virtualClock)
        return changed.wait_for(lock, std::chrono::milliseconds(milliseconds), done);
    const std::uint64_t deadline = s.virtualNow + milliseconds;
    if (done() || s.virtualNow >= deadline)
        return done();
    s.clockListeners.push_back(&changed);
    ++s.clockWaiters;
    s.clockWaitersChanged.notify_all();
    changed.wait(lock, [&] { return done() || s.virtualNow >= deadline; });
    s.clockListeners.erase(std::find(s.clockListeners.begin(), s.clockListeners.end(), &changed));
    --s.clockWaiters;
    return done();
}

// Loads the driver plugin the environment names, once (Win32DriverPlugin.h).
// Called without the lock, before anything that could meet a driver: by
// installedBackend and takeFailure, which every such call starts with.
void loadDriverPlugin();

// The installed driver (null: none). Takes the lock.
std::shared_ptr<Win32Test::WinDriverBackend> installedBackend();

// Whether an injected failure applies to this call of `call`; if so the last
// error is set. Takes the lock.
bool takeFailure(Win32Test::Call call);

// Sends WM_DEVICECHANGE to the windows registered for the class.
void sendDeviceChange(const GUID& interfaceClass, WPARAM event, const std::string& path);
// Fails the device handles opened on the path and their pending requests.
void failDeviceHandles(const std::string& path);

} // namespace Win32Layer
