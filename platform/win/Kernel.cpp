// Kernel objects, device I/O, the last error and the clock.
#include "platform/win/Win32State.h"

#include <mmsystem.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace Win32Layer {

State& state()
{
    static State* s_state = new State; // never destroyed: threads may outlive static destruction
    return *s_state;
}

// Milliseconds: virtualNow under the virtual clock, otherwise steady_clock's count since its own
// epoch; the caller holds the mutex.
std::uint64_t nowLocked(State& s)
{
    if (s.virtualClock)
        return s.virtualNow;
    const auto sinceStart = std::chrono::steady_clock::now().time_since_epoch();
    return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceStart).count());
}

// Wakes everything that waits on time: Sleep through clockMoved, and each condition variable in
// clockListeners; each waiter rechecks its own deadline.
void clockMovedLocked(State& s)
{
    s.clockMoved.notify_all();
    for (std::condition_variable* listener : s.clockListeners)
        listener->notify_all();
}

// Loads the driver plugin first, once per process, so a backend the plugin installs is in place
// before the first lookup. It returns a shared copy that the caller can use after the lock is
// released.
std::shared_ptr<Win32Test::WinDriverBackend> installedBackend()
{
    loadDriverPlugin();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.backend;
}

// Consumes one armed failure for `call`: it sets the last error to the armed code and removes the
// entry when its count reaches 0. Example: failNextCalls(c, 5, 2) makes the next two calls fail
// with error 5 and lets the third pass.
bool takeFailure(Win32Test::Call call)
{
    loadDriverPlugin();
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto found = s.failures.find(call);
    if (found == s.failures.end())
        return false;
    SetLastError(found->second.error);
    if (--found->second.count == 0)
        s.failures.erase(found);
    return true;
}

namespace {

// Kept per thread, so each new thread starts with a last error of 0.
thread_local DWORD s_lastError = 0;

// Null both for an unknown handle and for a handle whose entry holds a file rather than an event.
std::shared_ptr<Event> findEventLocked(State& s, HANDLE handle)
{
    const auto found = s.kernelObjects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == s.kernelObjects.end() ? nullptr : found->second.event;
}

std::shared_ptr<DeviceFile> findFileLocked(State& s, HANDLE handle)
{
    const auto found = s.kernelObjects.find(reinterpret_cast<std::uintptr_t>(handle));
    return found == s.kernelObjects.end() ? nullptr : found->second.file;
}

// Removing a request that is not listed does nothing, so more than one ending path can call this.
template<typename T> void eraseInFlightLocked(State& s, const std::shared_ptr<T>& request)
{
    const auto found = std::find(s.inFlight.begin(), s.inFlight.end(), request);
    if (found != s.inFlight.end())
        s.inFlight.erase(found);
}

// Wakes both the event's own waiters (GetOverlappedResult) and every WaitForMultipleObjects call,
// which waits on the shared eventSignalled.
void signalLocked(Event& event)
{
    event.signalled = true;
    event.changed.notify_all();
    state().eventSignalled.notify_all();
}

// Applies `change` to the event under the lock; FALSE for a handle that is
// not an event.
template<typename Change> BOOL changeEvent(HANDLE handle, Change change)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const auto event = findEventLocked(s, handle);
    if (!event) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    change(*event);
    return TRUE;
}

} // namespace

// One DeviceIoControl request between its hand-over to the driver and its end.
class Request : public Win32Test::IoRequest, public std::enable_shared_from_this<Request> {
public:
    // Copies the input bytes but keeps only pointers to the caller's OVERLAPPED and output buffer;
    // deliverLocked writes into both, so they must stay valid until the request ends.
    Request(DWORD code, std::vector<unsigned char> input, std::shared_ptr<DeviceFile> file, OVERLAPPED* overlapped,
            void* output, DWORD capacity)
        : m_code(code),
          m_input(std::move(input)),
          m_file(std::move(file)),
          m_overlapped(overlapped),
          m_output(output),
          m_capacity(capacity)
    {
    }

    DWORD controlCode() const override { return m_code; }
    const std::vector<unsigned char>& input() const override { return m_input; }
    DWORD outputCapacity() const override { return m_capacity; }

    // The driver calls this from any thread; it answers false when the request already ended, by
    // an earlier completion or by failDeviceHandles.
    bool complete(DWORD error, const void* output, DWORD size) override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return endLocked(error, output, size);
    }

    bool pending() const override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return !m_ended;
    }

    bool cancelRequested() const override
    {
        std::lock_guard<std::mutex> lock(state().mutex);
        return m_cancelRequested;
    }

    // Everything below: lock held.

    bool endLocked(DWORD error, const void* output, DWORD size)
    {
        // A second end is ignored, so a completion that races a surprise removal yields exactly
        // one result.
        if (m_ended)
            return false;
        // The output checks apply only to successes; a failure's output and size are discarded.
        if (error == 0 && size > m_capacity)
            throw std::logic_error("I/O-control output larger than the caller's buffer");
        if (error == 0 && size > 0 && output == nullptr)
            throw std::logic_error("I/O-control output size without output");
        m_ended = true;
        if (m_issuing) {
            // Ended while the driver still has the hand-over: DeviceIoControl
            // answers it at once. A success completes the record as it
            // would later; a failure leaves the record alone.
            m_error = error;
            m_immediateSize = size;
            if (error == 0)
                deliverLocked(0, output, size);
            return true;
        }
        deliverLocked(error, output, size);
        return true;
    }

    // Writes the result into the caller's record and buffer and signals the
    // record's event.
    void deliverLocked(DWORD error, const void* output, DWORD size)
    {
        State& s = state();
        // Holding this reference keeps the object alive while it is erased from inFlight, which
        // may hold the last other reference.
        const auto self = shared_from_this();
        if (error == 0 && size > 0)
            std::memcpy(m_output, output, size);
        // InternalHigh gets the byte count only on success. Internal gets the status that
        // GetOverlappedResult maps back with errorFromStatus; leaving STATUS_PENDING_VALUE is what
        // ends that call's wait.
        m_overlapped->InternalHigh = error == 0 ? size : 0;
        m_overlapped->Internal = statusFromError(error);
        if (const auto event = findEventLocked(s, m_overlapped->hEvent))
            signalLocked(*event);
        eraseInFlightLocked(s, self);
        s.requestEnded.notify_all();
    }

    // DeviceIoControl's end of the hand-over. True when the request ended
    // during it; cancelNow tells whether a cancellation came meanwhile.
    bool finishIssueLocked(bool& cancelNow)
    {
        // Example: if the driver completed the request inside ioctl, this returns true and
        // DeviceIoControl answers at once. If CancelIoEx marked the request during ioctl,
        // cancelNow is true and DeviceIoControl passes the cancel on after unlocking.
        m_issuing = false;
        cancelNow = !m_ended && m_cancelRequested;
        return m_ended;
    }

    // Marks a cancellation; true when the driver is to hear of it now (later
    // ones, and those during the hand-over, are told by DeviceIoControl).
    bool requestCancelLocked()
    {
        // Only the first cancellation of a live request counts, so the driver hears of each
        // request at most once.
        if (m_ended || m_cancelRequested)
            return false;
        m_cancelRequested = true;
        return !m_issuing;
    }

    bool endedLocked() const { return m_ended; }
    DWORD immediateError() const { return m_error; }
    DWORD immediateSize() const { return m_immediateSize; }
    const std::shared_ptr<DeviceFile>& file() const { return m_file; }
    const OVERLAPPED* overlapped() const { return m_overlapped; }

private:
    const DWORD m_code;
    const std::vector<unsigned char> m_input;
    const std::shared_ptr<DeviceFile> m_file;
    OVERLAPPED* const m_overlapped;
    void* const m_output;
    const DWORD m_capacity;
    // True from construction until finishIssueLocked, which covers the backend's ioctl call.
    bool m_issuing = true;
    bool m_ended = false;
    bool m_cancelRequested = false;
    DWORD m_error = 0;
    DWORD m_immediateSize = 0;
};

// Marks every open file on `path` as removed, so later DeviceIoControl calls on it fail with
// ERROR_BAD_COMMAND. Each in-flight request on that path is then aborted.
void failDeviceHandles(const std::string& path)
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (auto& entry : s.kernelObjects)
        if (entry.second.file && entry.second.file->path == path)
            entry.second.file->removed = true;
    // Iterates over a copy because ending a request erases it from inFlight.
    const auto inFlight = s.inFlight;
    for (const auto& request : inFlight)
        if (request->file()->path == path) {
            request->file()->removed = true;
            // A request still in its hand-over ends at once, so its DeviceIoControl returns
            // ERROR_OPERATION_ABORTED and leaves the OVERLAPPED untouched; a later request gets
            // the error in its record.
            request->endLocked(ERROR_OPERATION_ABORTED, nullptr, 0);
        }
}

} // namespace Win32Layer

using namespace Win32Layer;

DWORD WINAPI GetLastError()
{
    return s_lastError;
}

void WINAPI SetLastError(DWORD error)
{
    s_lastError = error;
}

DWORD WINAPI timeGetTime()
{
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Truncated to 32 bits, so the value wraps after about 49.7 days of clock time.
    return DWORD(nowLocked(s));
}

DWORD WINAPI GetTickCount()
{
    return timeGetTime();
}

// Real clock: an ordinary sleep with the lock released. Virtual clock with advanceOnSleep: moves
// the clock by the request and yields to other threads. Otherwise it waits on clockMoved for
// `milliseconds`; the predicate never ends the wait early.
void WINAPI Sleep(DWORD milliseconds)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (!s.virtualClock) {
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
        return;
    }
    if (s.advanceOnSleep) {
        s.virtualNow += milliseconds;
        clockMovedLocked(s);
        lock.unlock();
        std::this_thread::yield();
        return;
    }
    waitForLocked(lock, s.clockMoved, milliseconds, [] { return false; });
}

HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES /*attributes*/, BOOL manualReset, BOOL initialState, LPCSTR name)
{
    if (name != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto event = std::make_shared<Event>();
    event->manualReset = manualReset != FALSE;
    event->signalled = initialState != FALSE;
    // Events and device files share the kernelObjects table and its handle numbers, so CloseHandle
    // closes either kind.
    const std::uintptr_t handle = s.newHandle();
    s.kernelObjects[handle].event = std::move(event);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI SetEvent(HANDLE handle)
{
    return changeEvent(handle, [](Event& event) { signalLocked(event); });
}

BOOL WINAPI ResetEvent(HANDLE handle)
{
    return changeEvent(handle, [](Event& event) { event.signalled = false; });
}

DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds)
{
    return WaitForMultipleObjects(1, &handle, FALSE, milliseconds);
}

DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds)
{
    bool repeated = false;
    // Rejects a handle that appears twice. The loop stops at MAXIMUM_WAIT_OBJECTS, so an oversized
    // count is rejected without a long scan.
    for (DWORD i = 1; handles != nullptr && i < count && i <= MAXIMUM_WAIT_OBJECTS; ++i)
        repeated = repeated || std::find(handles, handles + i, handles[i]) != handles + i;
    if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr || repeated) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return WAIT_FAILED;
    }
    if (waitAll) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return WAIT_FAILED;
    }
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    std::vector<std::shared_ptr<Event>> events;
    // Every handle must be an event; one bad handle fails the whole call before any waiting.
    for (DWORD i = 0; i < count; ++i) {
        events.push_back(findEventLocked(s, handles[i]));
        if (!events.back()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return WAIT_FAILED;
        }
    }
    // Gives the index of the lowest signalled event, or count when none is signalled. Example:
    // with events 1 and 2 both signalled, the call returns WAIT_OBJECT_0 + 1.
    const auto firstSignalled = [&] {
        return DWORD(std::find_if(events.begin(), events.end(), [](const auto& event) { return event->signalled; }) -
                     events.begin());
    };
    if (!waitForLocked(lock, s.eventSignalled, milliseconds, [&] { return firstSignalled() < count; }))
        return WAIT_TIMEOUT;
    const DWORD index = firstSignalled();
    // Only the chosen auto-reset event is reset; other signalled events stay signalled for the
    // next wait.
    if (!events[index]->manualReset)
        events[index]->signalled = false;
    return WAIT_OBJECT_0 + index;
}

BOOL WINAPI CloseHandle(HANDLE handle)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    const auto found = s.kernelObjects.find(reinterpret_cast<std::uintptr_t>(handle));
    if (found == s.kernelObjects.end()) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const auto file = found->second.file;
    s.kernelObjects.erase(found);
    // The backend's close runs after the lock is released, so it may call back into the layer; by
    // then the handle is already invalid.
    lock.unlock();
    if (file)
        file->backend->close(file->session);
    return TRUE;
}

HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD /*desiredAccess*/, DWORD /*shareMode*/,
                          LPSECURITY_ATTRIBUTES /*attributes*/, DWORD creationDisposition, DWORD flagsAndAttributes,
                          HANDLE /*templateFile*/)
{
    if (fileName == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    // Only OPEN_EXISTING or OPEN_ALWAYS with FILE_FLAG_OVERLAPPED is accepted, matching
    // DeviceIoControl, which requires an OVERLAPPED.
    if ((creationDisposition != OPEN_EXISTING && creationDisposition != OPEN_ALWAYS) ||
        (flagsAndAttributes & FILE_FLAG_OVERLAPPED) == 0) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return INVALID_HANDLE_VALUE;
    }
    const auto backend = installedBackend();
    if (!backend) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    auto file = std::make_shared<DeviceFile>();
    file->backend = backend;
    file->path = fileName;
    DWORD error = 0;
    // The backend opens the session without the lock held. If it refuses, its error becomes the
    // last error and no handle is created.
    if (!backend->open(file->path, file->session, error)) {
        SetLastError(error);
        return INVALID_HANDLE_VALUE;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const std::uintptr_t handle = s.newHandle();
    s.kernelObjects[handle].file = std::move(file);
    // Clears any stale last error on success.
    SetLastError(ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(handle);
}

BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                            DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped)
{
    State& s = state();
    std::shared_ptr<Request> request;
    std::shared_ptr<DeviceFile> file;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        file = findFileLocked(s, device);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        // The handle is checked before the parameters, so an unknown handle reports
        // ERROR_INVALID_HANDLE even when the buffers are also wrong.
        if (overlapped == nullptr || (inBufferSize > 0 && inBuffer == nullptr) ||
            (outBufferSize > 0 && outBuffer == nullptr)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return FALSE;
        }
        std::shared_ptr<Event> event;
        if (overlapped->hEvent != nullptr) {
            event = findEventLocked(s, overlapped->hEvent);
            if (!event) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
        }
        // A file whose device was removed rejects new requests, while its handle stays valid until
        // CloseHandle.
        if (file->removed) {
            SetLastError(ERROR_BAD_COMMAND);
            return FALSE;
        }
        // The record reads as pending and its event as unsignalled before the driver sees the
        // request, so these resets never overwrite a completion from another thread.
        overlapped->Internal = STATUS_PENDING_VALUE;
        overlapped->InternalHigh = 0;
        if (event)
            event->signalled = false;
        const auto* in = static_cast<const unsigned char*>(inBuffer);
        request = std::make_shared<Request>(ioControlCode, std::vector<unsigned char>(in, in + inBufferSize), file,
                                            overlapped, outBuffer, outBufferSize);
        s.inFlight.push_back(request);
    }

    // The driver gets the request without the lock held; it may complete it inline, from another
    // thread, or later.
    file->backend->ioctl(file->session, request);

    bool cancelNow = false;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        if (request->finishIssueLocked(cancelNow)) {
            const DWORD error = request->immediateError();
            // Example: a driver that completes with error E inside ioctl makes this call return
            // FALSE with last error E. The request is dropped from inFlight here because
            // deliverLocked never ran for it.
            if (error != 0) {
                // A request failed at once leaves the record and its event alone.
                eraseInFlightLocked(s, request);
                SetLastError(error);
                return FALSE;
            }
            // On an immediate success, deliverLocked has already filled the OVERLAPPED and
            // signalled its event.
            if (bytesReturned != nullptr)
                *bytesReturned = request->immediateSize();
            return TRUE;
        }
    }
    // A cancel that arrived during ioctl is passed on now, with the lock released.
    if (cancelNow)
        file->backend->cancel(file->session, request);
    // FALSE with ERROR_IO_PENDING is the normal asynchronous answer; the result arrives through
    // the OVERLAPPED.
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

BOOL WINAPI GetOverlappedResult(HANDLE /*file*/, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait)
{
    State& s = state();
    std::unique_lock<std::mutex> lock(s.mutex);
    if (overlapped == nullptr || bytesTransferred == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A finished record skips straight to reading its result, whatever `wait` is.
    if (overlapped->Internal == STATUS_PENDING_VALUE) {
        if (!wait) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
        // A pending record with no in-flight request can never change, so waiting on it would
        // block forever; the process aborts instead.
        const bool inFlight = std::any_of(s.inFlight.begin(), s.inFlight.end(),
                                          [&](const auto& request) { return request->overlapped() == overlapped; });
        if (!inFlight) {
            std::fprintf(stderr, "GetOverlappedResult: waiting on an OVERLAPPED record that no pending request uses "
                                 "(its request failed at once?) would never end\n");
            std::abort();
        }
        if (overlapped->hEvent != nullptr) {
            const auto event = findEventLocked(s, overlapped->hEvent);
            if (!event) {
                SetLastError(ERROR_INVALID_HANDLE);
                return FALSE;
            }
            // Waits on the event rather than the status, so an auto-reset event is consumed here.
            // The status is checked again afterwards because SetEvent can signal the event without
            // the request ending.
            event->changed.wait(lock, [&] { return event->signalled; });
            if (!event->manualReset)
                event->signalled = false;
        } else {
            s.requestEnded.wait(lock, [&] { return overlapped->Internal != STATUS_PENDING_VALUE; });
        }
        if (overlapped->Internal == STATUS_PENDING_VALUE) {
            SetLastError(ERROR_IO_INCOMPLETE);
            return FALSE;
        }
    }
    *bytesTransferred = DWORD(overlapped->InternalHigh);
    // An Internal of 0 means success; any other status is mapped back to an error code for the
    // last error. The byte count is written in both cases and is 0 on failure.
    if (overlapped->Internal == 0)
        return TRUE;
    SetLastError(errorFromStatus(overlapped->Internal));
    return FALSE;
}

BOOL WINAPI CancelIoEx(HANDLE handle, LPOVERLAPPED overlapped)
{
    State& s = state();
    std::vector<std::shared_ptr<Request>> toTell;
    std::shared_ptr<DeviceFile> file;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        file = findFileLocked(s, handle);
        if (!file) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        bool found = false;
        // A null overlapped cancels every live request on this file; otherwise only the requests
        // using that record are cancelled.
        for (const auto& request : s.inFlight) {
            if (request->file() != file || (overlapped != nullptr && request->overlapped() != overlapped) ||
                request->endedLocked())
                continue;
            found = true;
            if (request->requestCancelLocked())
                toTell.push_back(request);
        }
        // ERROR_NOT_FOUND only when no live request matched; a match that was already cancelled
        // still counts as found and returns TRUE.
        if (!found) {
            SetLastError(ERROR_NOT_FOUND);
            return FALSE;
        }
    }
    // The driver is told outside the lock, so it can complete the request from within cancel.
    for (const auto& request : toTell)
        file->backend->cancel(file->session, request);
    return TRUE;
}

// Device I/O here always goes through an OVERLAPPED, so this always reports nothing to cancel.
BOOL WINAPI CancelSynchronousIo(std::thread::native_handle_type /*thread*/)
{
    SetLastError(ERROR_NOT_FOUND);
    return FALSE;
}

HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName)
{
    // An armed failure takes precedence over everything else and leaves the armed error as the
    // last error.
    if (takeFailure(Win32Test::Call::GetModuleHandleA))
        return nullptr;
    if (moduleName != nullptr) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return nullptr;
    }
    return reinterpret_cast<HMODULE>(std::uintptr_t(0x140000000)); // the usual image base of a 64-bit program
}
