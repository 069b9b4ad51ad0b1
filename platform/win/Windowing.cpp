// Window classes, message-only windows, message queues and device-interface
// notifications.
#include "platform/win/Win32State.h"

#include <dbt.h>
#include <windows.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

using namespace Win32Layer;

namespace {

// The calling thread's message queue, made on first use. When the thread
// ends, its windows are destroyed (without calls to their procedures) and
// whatever its queue held is dropped, as Windows does.
struct ThreadQueue {
    // Null until the thread first calls something that needs a queue, so a thread that never uses
    // windows leaves nothing behind, and its destructor returns at once.
    std::shared_ptr<MessageQueue> queue;

    // Runs as the thread ends. It erases every window bound to this queue, and that window's
    // timers go with it. Registrations naming those windows stay in the table; sendDeviceChange
    // skips them because it finds no window.
    ~ThreadQueue()
    {
        if (!queue)
            return;
        State& s = state();
        std::lock_guard<std::mutex> lock(s.mutex);
        for (auto it = s.windows.begin(); it != s.windows.end();) {
            if (it->second.queue != queue) {
                ++it;
                continue;
            }
            ++s.windowsEndedWithTheirThread;
            it = s.windows.erase(it);
        }
    }
};

thread_local ThreadQueue s_threadQueue;

const std::shared_ptr<MessageQueue>& currentQueue()
{
    if (!s_threadQueue.queue)
        s_threadQueue.queue = std::make_shared<MessageQueue>();
    return s_threadQueue.queue;
}

// Case-insensitive only for ASCII letters; other bytes must match exactly. The lengths are
// compared first, so "Probe" matches "PROBE" but not "Probe2".
bool sameClassName(const std::string& a, const char* b)
{
    if (a.size() != std::strlen(b))
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// A class is keyed by name and instance together: the same name under another instance is a
// different class. A null name finds nothing, and classes are looked up only by name.
std::vector<WindowClass>::iterator findClassLocked(State& s, LPCSTR name, HINSTANCE instance)
{
    if (name == nullptr)
        return s.windowClasses.end();
    return std::find_if(s.windowClasses.begin(), s.windowClasses.end(), [&](const WindowClass& windowClass) {
        return windowClass.instance == instance && sameClassName(windowClass.name, name);
    });
}

// The pointer is into the window table, so it is valid only while the lock is held and the window
// is not erased.
Window* findWindowLocked(State& s, HWND window)
{
    const auto found = s.windows.find(reinterpret_cast<std::uintptr_t>(window));
    return found == s.windows.end() ? nullptr : &found->second;
}

// A window of the calling thread's queue; null with the last error set when
// there is no such window or it belongs to another thread. Lock held.
Window* ownWindowLocked(State& s, HWND window, const std::shared_ptr<MessageQueue>& queue)
{
    Window* found = findWindowLocked(s, window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    // Windows are bound to the thread that created them, so another thread's window is refused
    // with ERROR_ACCESS_DENIED.
    if (found->queue != queue) {
        SetLastError(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return found;
}

// The window whose user data is asked for; null with the last error set when
// there is no such window or the index is not GWLP_USERDATA. Lock held.
Window* userDataWindowLocked(State& s, HWND window, int index)
{
    Window* found = findWindowLocked(s, window);
    if (found == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    if (index != GWLP_USERDATA) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return found;
}

} // namespace

namespace Win32Layer {

// Nothing is delivered here. One sent message per matching registration is queued on the owning
// thread's queue, and that thread's GetMessageA later calls the procedure outside the lock. A
// window registered twice for the class therefore gets two messages.
void sendDeviceChange(const GUID& interfaceClass, WPARAM event, const std::string& path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const auto& entry : s.registrations) {
        const Registration& registration = entry.second;
        const Window* window = findWindowLocked(s, registration.window);
        if (registration.interfaceClass != interfaceClass || window == nullptr)
            continue;
        const std::size_t nameOffset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name);
        // The buffer is at least the full struct, so the placement new fits even for short paths.
        // For an empty path the buffer is sizeof the struct, while dbcc_size says nameOffset + 1.
        const std::size_t size = std::max(nameOffset + path.size() + 1, sizeof(DEV_BROADCAST_DEVICEINTERFACE_A));
        // The buffer is zeroed and owned by the SentMessage. lParam points into it only while the
        // procedure runs, because GetMessageA frees it after the call returns.
        std::unique_ptr<unsigned char[]> data(new unsigned char[size]());
        auto* broadcast = new (data.get()) DEV_BROADCAST_DEVICEINTERFACE_A{};
        broadcast->dbcc_size = DWORD(nameOffset + path.size() + 1);
        broadcast->dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        broadcast->dbcc_classguid = interfaceClass;
        std::memcpy(data.get() + nameOffset, path.c_str(), path.size() + 1);
        window->queue->sent.push_back(SentMessage{registration.window, WM_DEVICECHANGE, event, std::move(data)});
        window->queue->changed.notify_all();
    }
}

} // namespace Win32Layer

// Injected failures come before any check. The returned atom comes from a counter starting above
// 0xC000 and is never reused.
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass)
{
    if (takeFailure(Win32Test::Call::RegisterClassExA))
        return 0;
    if (windowClass == nullptr || windowClass->cbSize != sizeof(WNDCLASSEXA) || windowClass->lpfnWndProc == nullptr ||
        windowClass->lpszClassName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (findClassLocked(s, windowClass->lpszClassName, windowClass->hInstance) != s.windowClasses.end()) {
        SetLastError(ERROR_CLASS_ALREADY_EXISTS);
        return 0;
    }
    s.windowClasses.push_back(
        WindowClass{windowClass->lpszClassName, windowClass->hInstance, windowClass->lpfnWndProc});
    return ++s.lastAtom;
}

BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = findClassLocked(s, className, instance);
    if (found == s.windowClasses.end()) {
        SetLastError(ERROR_CLASS_DOES_NOT_EXIST);
        return FALSE;
    }
    // A class cannot be unregistered while any window of its name and instance exists.
    for (const auto& entry : s.windows)
        if (entry.second.instance == instance && sameClassName(entry.second.className, className)) {
            SetLastError(ERROR_CLASS_HAS_WINDOWS);
            return FALSE;
        }
    s.windowClasses.erase(found);
    return TRUE;
}

// Only message-only windows are made, each bound to the calling thread's queue. The procedure is
// not called here: no creation messages are sent, so it first runs from GetMessageA or
// DispatchMessageA.
HWND WINAPI CreateWindowExA(DWORD /*exStyle*/, LPCSTR className, LPCSTR /*windowName*/, DWORD /*style*/, int /*x*/,
                            int /*y*/, int /*width*/, int /*height*/, HWND parent, HMENU /*menu*/, HINSTANCE instance,
                            LPVOID /*param*/)
{
    if (takeFailure(Win32Test::Call::CreateWindowExA))
        return nullptr;
    if (parent != HWND_MESSAGE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto& queue = currentQueue();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = findClassLocked(s, className, instance);
    if (found == s.windowClasses.end()) {
        SetLastError(ERROR_CANNOT_FIND_WND_CLASS);
        return nullptr;
    }
    const std::uintptr_t handle = s.newHandle();
    s.windows[handle] = Window{found->name, instance, found->procedure, queue, 0, {}};
    return reinterpret_cast<HWND>(handle);
}

// Only the owning thread may destroy a window. Its queued sent messages are dropped so its
// procedure is never called afterwards, and its timers go with it. Posted messages for it stay
// queued, and DispatchMessageA then fails with ERROR_INVALID_WINDOW_HANDLE.
BOOL WINAPI DestroyWindow(HWND window)
{
    const auto& queue = currentQueue();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (ownWindowLocked(s, window, queue) == nullptr)
        return FALSE;
    auto& sent = queue->sent;
    sent.erase(std::remove_if(sent.begin(), sent.end(), [&](const SentMessage& m) { return m.window == window; }),
               sent.end());
    s.windows.erase(reinterpret_cast<std::uintptr_t>(window));
    return TRUE;
}

// 0 is returned both on failure and when the previous value was 0.
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR newValue)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* found = userDataWindowLocked(s, window, index);
    if (found == nullptr)
        return 0;
    const LONG_PTR previous = found->userData;
    found->userData = newValue;
    return previous;
}

LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const Window* found = userDataWindowLocked(s, window, index);
    return found == nullptr ? 0 : found->userData;
}

// A null window posts a thread message to the caller's own queue. Otherwise the message goes to
// the queue of the window's owning thread, from any thread, and wakes that thread's GetMessageA.
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const auto& ownQueue = currentQueue();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    MessageQueue* queue = ownQueue.get();
    if (window != nullptr) {
        const Window* found = findWindowLocked(s, window);
        if (found == nullptr) {
            SetLastError(ERROR_INVALID_WINDOW_HANDLE);
            return FALSE;
        }
        queue = found->queue.get();
    }
    queue->posted.push_back(MSG{window, message, wParam, lParam, DWORD(nowLocked(s)), POINT{0, 0}});
    queue->changed.notify_all();
    return TRUE;
}

// The order is: sent messages first, each given straight to its procedure; then one posted
// message; then a due timer; otherwise wait. The return is 0 for WM_QUIT, with the message still
// filled in, and -1 on bad arguments. Only unfiltered retrieval of the whole queue is supported.
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax)
{
    if (message == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return -1;
    }
    if (window != nullptr || filterMin != 0 || filterMax != 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return -1;
    }
    const auto& queue = currentQueue();
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    for (;;) {
        if (!queue->sent.empty()) {
            SentMessage sent = std::move(queue->sent.front());
            queue->sent.pop_front();
            const Window* target = findWindowLocked(s, sent.window);
            // A message for a window that has gone is dropped.
            if (target == nullptr || target->queue != queue)
                continue;
            const WNDPROC procedure = target->procedure;
            // The lock is released around the procedure so it can call back into the layer, such
            // as PostMessageA or DestroyWindow, without deadlock.
            lock.unlock();
            procedure(sent.window, sent.message, sent.wParam, reinterpret_cast<LPARAM>(sent.data.get()));
            lock.lock();
            continue;
        }
        if (!queue->posted.empty()) {
            *message = queue->posted.front();
            queue->posted.pop_front();
            return message->message == WM_QUIT ? 0 : 1;
        }
        // Nothing else waits: the timer due first, if any is due.
        const std::uint64_t now = nowLocked(s);
        // Timers make no queued messages: WM_TIMER is made here, so a killed or destroyed timer
        // can never deliver. The earliest due timer among this thread's windows is picked; on a
        // tie the first one found wins.
        Timer* first = nullptr;
        HWND firstWindow = nullptr;
        UINT_PTR firstId = 0;
        for (auto& entry : s.windows) {
            if (entry.second.queue != queue)
                continue;
            for (auto& timer : entry.second.timers)
                if (first == nullptr || timer.second.due < first->due) {
                    first = &timer.second;
                    firstWindow = reinterpret_cast<HWND>(entry.first);
                    firstId = timer.first;
                }
        }
        if (first != nullptr && first->due <= now) {
            // The next due time counts from now rather than from the old due time, so a late timer
            // fires once, not in a burst. For example, with elapse 100 and due 1000, a check at
            // 1250 delivers one message and sets due to 1350.
            first->due = now + first->elapse;
            *message = MSG{firstWindow, WM_TIMER, firstId, 0, DWORD(now), POINT{0, 0}};
            return 1;
        }
        // The wait lasts until the first timer falls due on the layer's clock, or has no limit
        // when there are no timers. A timeout only loops back to check the timers again. For
        // example, due 1350 at now 1250 waits 100 ms.
        const DWORD wait = first == nullptr ? INFINITE : DWORD(first->due - now);
        waitForLocked(lock, queue->changed, wait, [&] { return !queue->sent.empty() || !queue->posted.empty(); });
    }
}

BOOL WINAPI TranslateMessage(const MSG* /*message*/)
{
    return FALSE;
}

// Thread messages (null hwnd) and windows of other threads return 0 without calling anything. The
// procedure runs without the lock, and its result is returned.
LRESULT WINAPI DispatchMessageA(const MSG* message)
{
    if (message == nullptr || message->hwnd == nullptr)
        return 0;
    const auto& queue = currentQueue();
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    const Window* target = findWindowLocked(s, message->hwnd);
    if (target == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return 0;
    }
    if (target->queue != queue)
        return 0;
    const WNDPROC procedure = target->procedure;
    lock.unlock();
    return procedure(message->hwnd, message->message, message->wParam, message->lParam);
}

// Only window timers with a nonzero id and no callback are supported. The elapse is clamped to
// USER_TIMER_MINIMUM..USER_TIMER_MAXIMUM, so 0 becomes the minimum. Setting an existing id
// replaces that timer and restarts its count.
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc)
{
    if (window == nullptr || id == 0 || timerProc != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return 0;
    }
    const auto& queue = currentQueue();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* found = ownWindowLocked(s, window, queue);
    if (found == nullptr)
        return 0;
    const UINT held = std::min<UINT>(std::max<UINT>(elapse, USER_TIMER_MINIMUM), USER_TIMER_MAXIMUM);
    found->timers[id] = Timer{held, nowLocked(s) + held};
    return id;
}

BOOL WINAPI KillTimer(HWND window, UINT_PTR id)
{
    const auto& queue = currentQueue();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    Window* found = ownWindowLocked(s, window, queue);
    if (found == nullptr)
        return FALSE;
    // An id that is not set fails with ERROR_INVALID_PARAMETER.
    if (found->timers.erase(id) == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    return TRUE;
}

// Returns TRUE for WM_DEVICECHANGE, which accepts the change, and 0 for anything else.
LRESULT WINAPI DefWindowProcA(HWND /*window*/, UINT message, WPARAM /*wParam*/, LPARAM /*lParam*/)
{
    return message == WM_DEVICECHANGE ? TRUE : 0;
}

// Only window recipients and device-interface filters are accepted. The class GUID is copied, so
// the filter need not outlive the call. The window may belong to any thread, and it is not checked
// against the calling thread.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID notificationFilter, DWORD flags)
{
    if (takeFailure(Win32Test::Call::RegisterDeviceNotificationA))
        return nullptr;
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    const auto* filter = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_A*>(notificationFilter);
    if (filter == nullptr || filter->dbcc_size < sizeof(DEV_BROADCAST_DEVICEINTERFACE_A)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    if (filter->dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const HWND window = static_cast<HWND>(recipient);
    if (findWindowLocked(s, window) == nullptr) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    const std::uintptr_t handle = s.newHandle();
    s.registrations[handle] = Registration{window, filter->dbcc_classguid};
    return reinterpret_cast<HDEVNOTIFY>(handle);
}

// Messages already queued by sendDeviceChange stay queued. A second call with the same handle
// fails with ERROR_INVALID_HANDLE.
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY handle)
{
    return eraseHandle(&State::registrations, handle);
}
