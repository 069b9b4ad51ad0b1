#include "pal/win/DiceRootDriverWin.h"

#include "pal/DiceDevice.h"
#include "pal/Trace.h"

#include <mmsystem.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pal {

namespace {

enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_DCP_COMMAND_ENTRY,
    TP_DCP_COMMAND_EXIT,
    TP_SEND_IOCTL_ENTRY,
    TP_SEND_IOCTL_EXIT,
    TP_NOTIFICATION_PENDING,
    TP_NOTIFICATION_RECORD,
    TP_NOTIFICATION_THREAD_END,
    TP_NOTIFICATION_FAILED,
    TP_NOTIFICATION_SKIPPED,
    TP_NOTIFICATION_UNKNOWN_TYPE,
    TP_NOTIFICATION_MUTEX_BUSY,
    TP_DISPATCH_FAILED,
    TP_DISPATCH_FAILED_UNKNOWN,
};

void traceRoot(unsigned level, unsigned point, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0, uint64_t d = 0)
{
    trace(level, TRACE_FILE_DICE_ROOT_DRIVER_WIN, point, a, b, c, d);
}

bool isCancellation(DWORD error)
{
    return error == ERROR_OPERATION_ABORTED || error == ERROR_CANCELLED;
}

// The zero-filled bytes of one side of an exchange: on the stack up to a
// device's transfer size and a record header, on the heap beyond.
class ExchangeBuffer {
public:
    explicit ExchangeBuffer(size_t size) : m_size(size)
    {
        if (size > sizeof(m_inline))
            m_heap.assign(size, 0);
        else
            std::memset(m_inline, 0, size);
    }
    uint8_t* data() { return m_heap.empty() ? m_inline : m_heap.data(); }
    size_t size() const { return m_size; }

private:
    uint8_t m_inline[DiceDevice::TRANSFER_SIZE + sizeof(DiceIoctlRequest)];
    std::vector<uint8_t> m_heap;
    const size_t m_size;
};

} // namespace

DiceRootDriverWin::DiceRootDriverWin(SystemDelegate* delegate, const std::string& devicePath)
    : DiceRootDriver(delegate, BusFeatures::BufferSizeAndRateQuery),
      m_devicePath(devicePath),
      m_stopEvent(CreateEventA(nullptr, TRUE, FALSE, nullptr)),
      m_threadEnded(CreateEventA(nullptr, TRUE, TRUE, nullptr))
{
    if (m_stopEvent == nullptr || m_threadEnded == nullptr) {
        const DWORD error = GetLastError();
        for (const HANDLE event : {m_stopEvent, m_threadEnded})
            if (event != nullptr)
                CloseHandle(event);
        throw std::runtime_error("CreateEvent error: " + std::to_string(error));
    }
}

DiceRootDriverWin::~DiceRootDriverWin()
{
    shutdown();
    CloseHandle(m_stopEvent);
    CloseHandle(m_threadEnded);
}

// ---- start and stop ------------------------------------------------------------

void DiceRootDriverWin::initialise()
{
    traceRoot(TRACE_FUNCTION, TP_INITIALISE_ENTRY, traceArg(this));
    shutdown();
    {
        std::lock_guard<std::mutex> lock(m_interruptMutex);
        if (m_interrupted)
            throw std::runtime_error("Driver start interrupted");
        ResetEvent(m_stopEvent);
    }
    openDriver();
    readVersion();
    dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr);
    DiceRootDriver::initialise();
    HANDLE driver = INVALID_HANDLE_VALUE;
    {
        // An interrupted exchange of the devices' start-up may have closed it.
        std::lock_guard<std::mutex> lock(m_commandMutex);
        driver = m_handle;
    }
    ResetEvent(m_threadEnded);
    m_running = 1;
    m_notificationThread =
        std::make_unique<std::thread>(&DiceRootDriverWin::staticNotificationThreadMain, this, driver);
    traceRoot(TRACE_FUNCTION, TP_INITIALISE_EXIT, traceArg(this));
}

void DiceRootDriverWin::openDriver()
{
    const DWORD start = timeGetTime();
    for (;;) {
        const HANDLE handle = CreateFileA(m_devicePath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        if (handle != INVALID_HANDLE_VALUE) {
            const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            if (event == nullptr) {
                const DWORD error = GetLastError();
                CloseHandle(handle);
                throw std::runtime_error("CreateEvent error opening driver: " + std::to_string(error));
            }
            std::lock_guard<std::mutex> lock(m_commandMutex);
            m_handle = handle;
            m_commandEvent = event;
            return;
        }
        const DWORD error = GetLastError();
        // A driver that is still starting answers busy or a general failure;
        // one that answers nothing at all is given the same time, never an
        // endless spin.
        if (error != ERROR_SUCCESS && error != ERROR_GEN_FAILURE && error != ERROR_BUSY)
            throw std::runtime_error("CreateFile error opening driver: " + std::to_string(error));
        if (DWORD(timeGetTime() - start) > OPEN_TIMEOUT_MS)
            throw std::runtime_error("Driver opening timed out");
        Sleep(RETRY_PAUSE_MS);
    }
}

void DiceRootDriverWin::readVersion()
{
    DiceDriverVersion version{};
    DWORD bytes = 0;
    DWORD error = 0;
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        error = ioControl(IOCTL_DICE_GET_VERSION, nullptr, 0, &version, sizeof(version), bytes);
    }
    if (error != 0)
        throw std::runtime_error("Error requesting driver version");
    // A short record would be read as zeros: a minimum of 0 that any
    // library passes.
    if (bytes < sizeof(version))
        throw std::runtime_error("Error requesting driver version: reply of " + std::to_string(bytes) +
                                 " bytes, expected " + std::to_string(sizeof(version)));
    m_versionWords[0] = uint32_t(version.word8);
    m_versionWords[1] = uint32_t(version.word8 >> 32);
    if (version.minimumApiVersion > PAL_API_VERSION)
        throw std::runtime_error("Driver API mismatch. PAL " + std::to_string(PAL_API_VERSION) + " != Driver minimum " +
                                 std::to_string(version.minimumApiVersion));
}

bool DiceRootDriverWin::isOpen() const
{
    // Only initialise and shutdown write the event, one after the other, so
    // they read it without the command lock, which an exchange may hold for
    // as long as the driver keeps it. The handle itself may already have been
    // closed by a bounded wait.
    return m_commandEvent != nullptr;
}

void DiceRootDriverWin::interrupt()
{
    std::lock_guard<std::mutex> lock(m_interruptMutex);
    m_interrupted = true;
    SetEvent(m_stopEvent);
}

void DiceRootDriverWin::shutdown()
{
    if (!isOpen())
        return;
    // Before anything that may wait for the driver: a dispatch or exchange
    // in progress is bounded from now on, and so is every wait below.
    SetEvent(m_stopEvent);
    std::lock_guard<std::mutex> notificationLock(m_notificationMutex);
    if (!isOpen())
        return;
    traceRoot(TRACE_FUNCTION, TP_SHUTDOWN_ENTRY, traceArg(this));
    // The program hears of its devices' end while their driver can still
    // answer what it asks at unmount.
    DiceRootDriver::shutdown();
    try {
        dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_CLOSE, nullptr, 0, nullptr, nullptr);
    } catch (...) {
        // The driver may be gone already.
    }
    stopNotificationThread();
    {
        std::lock_guard<std::mutex> lock(m_commandMutex);
        closeHandleLocked();
        CloseHandle(m_commandEvent);
        m_commandEvent = nullptr;
    }
    traceRoot(TRACE_FUNCTION, TP_SHUTDOWN_EXIT, traceArg(this));
}

void DiceRootDriverWin::stopNotificationThread()
{
    if (!m_notificationThread)
        return;
    {
        // Either the thread has not yet sent its next request and will see
        // running 0, or the request is with the driver and is cancelled
        // here.
        std::lock_guard<std::mutex> lock(m_waitMutex);
        m_running = 0;
        std::lock_guard<std::mutex> commandLock(m_commandMutex);
        if (m_handle != INVALID_HANDLE_VALUE)
            CancelIoEx(m_handle, &m_waitRecord);
    }
    if (WaitForSingleObject(m_threadEnded, STOP_WAIT_MS) != WAIT_OBJECT_0) {
        // The driver ignores the cancellation: closing the handle ends the
        // request.
        std::lock_guard<std::mutex> commandLock(m_commandMutex);
        closeHandleLocked();
    }
    m_notificationThread->join();
    m_notificationThread.reset();
}

// ---- commands ------------------------------------------------------------------

void DiceRootDriverWin::dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command,
                                   const void* data, size_t size, void* response, size_t* responseSize)
{
    traceRoot(TRACE_FUNCTION, TP_DCP_COMMAND_ENTRY, deviceId, category, command, size);
    if (data == nullptr && size != 0)
        throw std::invalid_argument("Data size is non-zero, but data is null");
    if (response == nullptr && responseSize != nullptr)
        throw std::invalid_argument("Response size is non-zero, but response is null");
    if (response != nullptr && responseSize == nullptr)
        throw std::invalid_argument("Response size is zero, but response is non-null");

    const size_t capacity = responseSize ? *responseSize : 0;
    ExchangeBuffer request(sizeof(DiceIoctlRequest) + size);
    const DiceIoctlRequest header{uint32_t(deviceId), uint32_t(deviceId >> 32), category, command, 0};
    std::memcpy(request.data(), &header, sizeof(header));
    if (size != 0)
        std::memcpy(request.data() + sizeof(header), data, size);
    ExchangeBuffer reply(sizeof(DiceIoctlResponse) + capacity);
    const DiceIoctlResponse preset{1, 0};
    std::memcpy(reply.data(), &preset, sizeof(preset));

    {
        std::unique_lock<std::mutex> lock(m_commandMutex);
        try {
            sendIoctl(lock, request.data(), request.size(), reply.data(), reply.size());
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("ioctl error: ") + e.what());
        }
    }

    DiceIoctlResponse answer{};
    std::memcpy(&answer, reply.data(), sizeof(answer));
    if (answer.status != 0)
        throw std::runtime_error("Device returned an error: " + std::to_string(answer.status));
    if (responseSize) {
        // A driver that reports more than the room it was given has not
        // delivered the rest: the caller gets what fits.
        *responseSize = std::min<size_t>(answer.responseSize, capacity);
        std::memcpy(response, reply.data() + sizeof(answer), capacity);
    }
    traceRoot(TRACE_FUNCTION, TP_DCP_COMMAND_EXIT, deviceId, category, command);
}

void DiceRootDriverWin::sendIoctl(std::unique_lock<std::mutex>& commandLock, const void* request, size_t requestSize,
                                  void* response, size_t responseSize)
{
    traceRoot(TRACE_FUNCTION, TP_SEND_IOCTL_ENTRY, requestSize, responseSize);
    if (m_handle == INVALID_HANDLE_VALUE)
        throw std::runtime_error("Driver not initialised, trying to send ioctl with invalid file handle");
    // The clock is read once the driver first answers busy: the retries'
    // time starts with that answer.
    DWORD start = 0;
    bool busy = false;
    for (;;) {
        DWORD bytes = 0;
        const DWORD error = ioControl(IOCTL_DICE_DCP_COMMAND, request, requestSize, response, responseSize, bytes);
        switch (error) {
        case ERROR_SUCCESS:
            traceRoot(TRACE_FUNCTION, TP_SEND_IOCTL_EXIT, bytes);
            return;
        case ERROR_CRC:
            throw std::runtime_error("DeviceIoControl returned ERROR_CRC");
        case ERROR_GEN_FAILURE:
            throw std::runtime_error("DeviceIoControl returned ERROR_GEN_FAILURE");
        case ERROR_INVALID_PARAMETER:
            throw std::invalid_argument("DeviceIoControl returned ERROR_INVALID_PARAMETER");
        case ERROR_BUSY:
            break;
        default:
            throw std::runtime_error("DeviceIoControl returned an error: " + std::to_string(error));
        }
        if (!busy) {
            busy = true;
            start = timeGetTime();
        }
        if (DWORD(timeGetTime() - start) > COMMAND_BUSY_TIMEOUT_MS)
            throw std::runtime_error("Driver opening timed out");
        // The pause is made without the command lock: a busy driver keeps
        // this caller waiting, not every other one (each waits for at most
        // the one exchange in progress).
        commandLock.unlock();
        Sleep(RETRY_PAUSE_MS);
        commandLock.lock();
        if (m_handle == INVALID_HANDLE_VALUE)
            throw std::runtime_error("Driver has an invalid handle after a DeviceIoControl");
    }
}

DWORD DiceRootDriverWin::ioControl(DWORD code, const void* in, size_t inSize, void* out, size_t outSize, DWORD& bytes)
{
    const HANDLE driver = m_handle;
    OVERLAPPED record{};
    record.hEvent = m_commandEvent;
    if (DeviceIoControl(driver, code, const_cast<void*>(in), DWORD(inSize), out, DWORD(outSize), &bytes, &record))
        return ERROR_SUCCESS;
    const DWORD error = GetLastError();
    // A request refused at once leaves its record alone: nothing to wait for.
    if (error != ERROR_IO_PENDING)
        return error;
    awaitExchangeLocked(driver, record);
    if (!GetOverlappedResult(driver, &record, &bytes, FALSE))
        return GetLastError();
    return ERROR_SUCCESS;
}

void DiceRootDriverWin::awaitExchangeLocked(HANDLE driver, OVERLAPPED& record)
{
    const HANDLE ends[] = {m_commandEvent, m_stopEvent};
    if (WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0)
        return;
    // Shutdown has begun: the answer gets a bounded time, then the request is
    // cancelled, then the handle is closed, which is sure to end it.
    if (WaitForSingleObject(m_commandEvent, STOP_WAIT_MS) == WAIT_OBJECT_0)
        return;
    CancelIoEx(driver, &record);
    if (WaitForSingleObject(m_commandEvent, STOP_WAIT_MS) == WAIT_OBJECT_0)
        return;
    closeHandleLocked();
    WaitForSingleObject(m_commandEvent, INFINITE);
}

void DiceRootDriverWin::closeHandleLocked()
{
    if (m_handle == INVALID_HANDLE_VALUE)
        return;
    CloseHandle(m_handle);
    m_handle = INVALID_HANDLE_VALUE;
}

// ---- notifications ---------------------------------------------------------------

unsigned long DiceRootDriverWin::staticNotificationThreadMain(void* rootDriver, HANDLE driver)
{
    return static_cast<DiceRootDriverWin*>(rootDriver)->notificationThreadMain(driver);
}

unsigned long DiceRootDriverWin::notificationThreadMain(HANDLE driver)
{
    // Shutdown waits for this, a bounded time.
    struct SayEnded {
        HANDLE ended;
        ~SayEnded() { SetEvent(ended); }
    } sayEnded{m_threadEnded};
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        const DWORD error = GetLastError();
        traceRoot(TRACE_ERROR, TP_NOTIFICATION_FAILED, error);
        std::cerr << "PCIe driver " << m_devicePath << ": no notification event (error " << error
                  << "); changes of its bus will not be heard" << std::endl;
        return 1;
    }
    const unsigned long result = waitForNotifications(driver, event);
    CloseHandle(event);
    return result;
}

unsigned long DiceRootDriverWin::waitForNotifications(HANDLE driver, HANDLE event)
{
    // 0 while the waits work; during an outage, the pause before the next try.
    DWORD pause = 0;
    bool missed = false; // notifications may have been missed since the last wait
    for (;;) {
        DiceDriverNotification record{};
        DWORD bytes = 0;
        DWORD error = ERROR_SUCCESS;
        {
            std::lock_guard<std::mutex> lock(m_waitMutex);
            if (m_running == 0)
                break;
            m_waitRecord = OVERLAPPED{};
            m_waitRecord.hEvent = event;
            traceRoot(TRACE_INFO, TP_NOTIFICATION_PENDING, traceArg(this));
            if (!DeviceIoControl(driver, IOCTL_DICE_WAIT_NOTIFICATION, nullptr, 0, &record, sizeof(record), &bytes,
                                 &m_waitRecord))
                error = GetLastError();
        }
        if (error == ERROR_SUCCESS || error == ERROR_IO_PENDING) {
            if (missed) {
                // With the wait armed again, nothing more can be missed: what
                // changed meanwhile is read now.
                missed = false;
                catchUp();
            }
            error = GetOverlappedResult(driver, &m_waitRecord, &bytes, TRUE) ? ERROR_SUCCESS : GetLastError();
        }
        if (isCancellation(error))
            break;
        if (error != ERROR_SUCCESS) {
            if (!pauseAfterFailure(error, pause))
                break;
            missed = true;
            continue;
        }
        pause = 0;
        if (bytes != sizeof(record)) {
            traceRoot(TRACE_ERROR, TP_NOTIFICATION_SKIPPED, bytes);
            continue;
        }
        if (m_running == 0)
            break;
        // A shutdown that holds the lock is waiting for this thread to end.
        std::unique_lock<std::mutex> lock(m_notificationMutex, std::try_to_lock);
        if (!lock.owns_lock()) {
            traceRoot(TRACE_WARNING, TP_NOTIFICATION_MUTEX_BUSY, traceArg(this));
            break;
        }
        dispatch(record);
    }
    traceRoot(TRACE_INFO, TP_NOTIFICATION_THREAD_END, traceArg(this));
    return 0;
}

bool DiceRootDriverWin::pauseAfterFailure(DWORD error, DWORD& pause)
{
    traceRoot(TRACE_ERROR, TP_NOTIFICATION_FAILED, error);
    if (pause == 0) {
        // Once per outage, not once per try.
        std::cerr << "PCIe driver " << m_devicePath << ": waiting for notifications failed with error " << error
                  << "; trying again, and the changes made meanwhile are read once it works" << std::endl;
        pause = WAIT_RETRY_FIRST_MS;
    } else {
        pause = std::min(pause * 2, WAIT_RETRY_MAX_MS);
    }
    // Shutdown ends the pause, and the thread, at once.
    return WaitForSingleObject(m_stopEvent, pause) == WAIT_TIMEOUT;
}

void DiceRootDriverWin::catchUp()
{
    // A shutdown that holds the lock has no use for it.
    std::unique_lock<std::mutex> lock(m_notificationMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // The bus and its devices are read again as an arrival makes them be.
    dispatch(DiceDriverNotification{DICE_NOTIFY_DEVICE_ARRIVED, 0, 0, 0});
}

void DiceRootDriverWin::dispatch(const DiceDriverNotification& notification)
{
    const unsigned long long deviceId =
        uint64_t(notification.deviceIdLow) | (uint64_t(notification.deviceIdHigh) << 32);
    traceRoot(TRACE_INFO, TP_NOTIFICATION_RECORD, notification.type, deviceId, notification.value);
    // A failure ends this dispatch only; the next notification tries again.
    try {
        switch (notification.type) {
        case DICE_NOTIFY_DEVICE_ARRIVED:
            refreshBusConfig();
            refreshDevices();
            notifyDevicesofBusUpdates();
            sendDeviceNotifications();
            break;
        case DICE_NOTIFY_DEVICE_LEFT:
            refreshBusConfig();
            refreshDevices();
            notifyDevicesofBusUpdates();
            break;
        case DICE_NOTIFY_BUS_CHANGED:
            refreshBusConfig();
            notifyDevicesofBusUpdates();
            break;
        case DICE_NOTIFY_DEVICE:
            refreshDevice(deviceId, notification.value);
            notifyDevicesofBusUpdates();
            sendDeviceNotifications();
            break;
        default:
            traceRoot(TRACE_ERROR, TP_NOTIFICATION_UNKNOWN_TYPE, notification.type);
            break;
        }
    } catch (const std::exception&) {
        traceRoot(TRACE_ERROR, TP_DISPATCH_FAILED, notification.type);
    } catch (...) {
        traceRoot(TRACE_WARNING, TP_DISPATCH_FAILED_UNKNOWN, notification.type);
    }
}

} // namespace Pal
