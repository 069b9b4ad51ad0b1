#include "pal/win/DiceDriverManagerWin.h"

#include "pal/Trace.h"

#include <dbt.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>

namespace Pal {

namespace {

enum TracePoint : unsigned {
    TP_INITIALISE_ENTRY = 1,
    TP_INITIALISE_EXIT,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_DETECT_ENTRY,
    TP_DETECT_EXIT,
    TP_ADD_ENTRY,
    TP_ADD_EXIT,
    TP_CHANGED_ENTRY,
    TP_CHANGED_EXIT,
    TP_WINDOW_CREATED,
    TP_DEVICE_CHANGE,
    TP_DRIVER_DROPPED,
    TP_INTERFACE_FOUND,
    TP_THREAD_FAILED,
    TP_ADD_FAILED,
    TP_WINDOW_CLEANUP_FAILED,
};

constexpr UINT_PTR DETECTION_RETRY_TIMER = 1;

void traceManager(unsigned level, unsigned point, uint64_t a = 0, uint64_t b = 0)
{
    trace(level, TRACE_FILE_DICE_DRIVER_MANAGER_WIN, point, a, b);
}

} // namespace

// ---- device-information sets -------------------------------------------------------

DiceDriverManagerWin::DeviceInfoListGuard::DeviceInfoListGuard(const GUID& interfaceClass)
    : m_set(SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT)),
      m_class(interfaceClass)
{
}

DiceDriverManagerWin::DeviceInfoListGuard::~DeviceInfoListGuard()
{
    if (valid())
        SetupDiDestroyDeviceInfoList(m_set);
}

DiceDriverManagerWin::InterfaceScan DiceDriverManagerWin::getFirstInterfacePath(const DeviceInfoListGuard& list)
{
    InterfaceScan scan;
    if (!list.valid())
        return scan;
    SP_DEVICE_INTERFACE_DATA interfaceData{};
    interfaceData.cbSize = sizeof(interfaceData);
    if (!SetupDiEnumDeviceInterfaces(list.set(), nullptr, &list.interfaceClass(), 0, &interfaceData)) {
        // No interface of the class is present: a complete answer.
        scan.listed = GetLastError() == ERROR_NO_MORE_ITEMS;
        return scan;
    }
    constexpr size_t DETAIL_SIZE = 256;
    alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) char buffer[DETAIL_SIZE] = {};
    auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    if (!SetupDiGetDeviceInterfaceDetailA(list.set(), &interfaceData, detail, DWORD(DETAIL_SIZE), nullptr, nullptr)) {
        // A path too long for the buffer is listed but cannot be opened
        // here: known, and not usable.
        scan.listed = GetLastError() == ERROR_INSUFFICIENT_BUFFER;
        return scan;
    }
    const size_t room = DETAIL_SIZE - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath);
    scan.listed = true;
    scan.path.assign(detail->DevicePath, strnlen(detail->DevicePath, room));
    return scan;
}

// ---- life cycle ----------------------------------------------------------------------

DiceDriverManagerWin::DiceDriverManagerWin(SystemDelegate* delegate) : m_delegate(delegate)
{
    for (const GUID& interfaceClass : DICE_INTERFACE_CLASS_GUIDS)
        m_interfaceClasses.push_back(interfaceClass);
}

DiceDriverManagerWin::~DiceDriverManagerWin()
{
    shutdown();
}

void DiceDriverManagerWin::initialise()
{
    traceManager(TRACE_FUNCTION, TP_INITIALISE_ENTRY, traceArg(this));
    m_thread = std::make_unique<std::thread>(&DiceDriverManagerWin::staticThreadMain, this);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_startCondition.wait(lock, [this] { return m_state != STARTING || m_startFailed; });
    if (m_startFailed) {
        const std::string cause = m_startError;
        lock.unlock();
        // The thread has ended; what it registered goes with the manager.
        shutdown();
        throw std::runtime_error(cause);
    }
    traceManager(TRACE_FUNCTION, TP_INITIALISE_EXIT, traceArg(this));
}

unsigned long DiceDriverManagerWin::staticThreadMain(DiceDriverManagerWin* manager)
{
    std::string failure;
    try {
        manager->threadMain();
        return 0;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Unexpected failure of the PCIe driver manager's window thread";
    }
    traceManager(TRACE_ERROR, TP_THREAD_FAILED, traceArg(manager));
    // The waiting initialise is woken with the cause, never left waiting.
    std::lock_guard<std::mutex> lock(manager->m_mutex);
    manager->m_startFailed = true;
    manager->m_startError = failure;
    manager->m_startCondition.notify_all();
    return 0;
}

void DiceDriverManagerWin::threadMain()
{
    // The window belongs to this thread: it is destroyed here, however the
    // thread ends.
    struct WindowCleanup {
        DiceDriverManagerWin* manager;
        ~WindowCleanup() { manager->destroyNotificationWindow(); }
    } cleanup{this};

    createNotificationWindow();
    registerForDeviceNotifications();
    // No window message can be dispatched yet, and initialise waits without
    // the mutex: the first detection needs no lock.
    runDetection();
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        uint32_t expected = STARTING;
        const bool running = m_state.compare_exchange_strong(expected, RUNNING);
        m_startCondition.notify_all();
        // A shutdown that began meanwhile has already asked the loop to end.
        if (!running)
            return;
    }
    MSG message;
    for (;;) {
        const BOOL result = GetMessageA(&message, nullptr, 0, 0);
        if (result == 0 || result == -1 || m_state != RUNNING)
            break;
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

void DiceDriverManagerWin::shutdown()
{
    // From here on no detection starts, also while one in progress holds
    // the manager mutex.
    if (m_state.exchange(SHUT_DOWN) == SHUT_DOWN)
        return;
    traceManager(TRACE_FUNCTION, TP_SHUTDOWN_ENTRY, traceArg(this));
    {
        // The window thread may be waiting for a driver that never answers.
        std::lock_guard<std::mutex> lock(m_startingMutex);
        if (m_starting)
            m_starting->interrupt();
    }
    {
        std::lock_guard<std::mutex> lock(m_registrationMutex);
        for (const HDEVNOTIFY handle : m_notificationHandles)
            if (handle != nullptr)
                UnregisterDeviceNotification(handle);
        m_notificationHandles.clear();
    }
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_thread) {
        // Without a window the thread has ended or will end after its first
        // detection.
        if (m_window != nullptr)
            PostMessageA(m_window, WM_QUIT, 0, 0);
        // A window procedure in progress may be waiting for the mutex.
        lock.unlock();
        m_thread->join();
        lock.lock();
        m_thread.reset();
    }
    for (const auto& driver : m_rootDrivers)
        driver->shutdown();
    m_rootDrivers.clear();
    traceManager(TRACE_FUNCTION, TP_SHUTDOWN_EXIT, traceArg(this));
}

std::vector<std::string> DiceDriverManagerWin::rootDriverPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> paths;
    for (const auto& driver : m_rootDrivers)
        paths.push_back(driver->getDevicePath());
    return paths;
}

// ---- the window ------------------------------------------------------------------------

void DiceDriverManagerWin::createNotificationWindow()
{
    const HMODULE module = GetModuleHandleA(nullptr);
    if (module == nullptr)
        throw std::runtime_error("Error creating module class");
    m_module = module;
    // Each manager registers a class name of its own.
    std::snprintf(m_className, sizeof(m_className), "QuellmontPCIe %d", int(GetTickCount() + unsigned(std::rand())));

    WNDCLASSEXA windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = &DiceDriverManagerWin::windowProc;
    windowClass.hInstance = module;
    windowClass.lpszClassName = m_className;
    if (RegisterClassExA(&windowClass) == 0)
        throw std::runtime_error("Unable to register Window class");
    m_classRegistered = true;

    const HWND window = CreateWindowExA(0, m_className, nullptr, 0, CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT,
                                        CW_USEDEFAULT, HWND_MESSAGE, nullptr, module, nullptr);
    traceManager(TRACE_INFO, TP_WINDOW_CREATED, traceArg(window));
    if (window == nullptr)
        throw std::runtime_error("Unable to create notification Window");
    // The window procedure finds its manager here; a pointer needs the
    // pointer-wide slot.
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    std::lock_guard<std::mutex> lock(m_mutex);
    m_window = window;
}

void DiceDriverManagerWin::registerForDeviceNotifications()
{
    for (const GUID& interfaceClass : m_interfaceClasses) {
        DEV_BROADCAST_DEVICEINTERFACE_A filter{};
        filter.dbcc_size = sizeof(filter);
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = interfaceClass;
        // A shutdown that has begun has unregistered what there was.
        std::lock_guard<std::mutex> lock(m_registrationMutex);
        if (m_state == SHUT_DOWN)
            return;
        const HDEVNOTIFY handle = RegisterDeviceNotificationA(m_window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (handle == nullptr)
            throw std::runtime_error("Unable to register for device notifications");
        m_notificationHandles.push_back(handle);
    }
}

void DiceDriverManagerWin::destroyNotificationWindow() noexcept
{
    HWND window = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        window = m_window;
        m_window = nullptr;
    }
    if (window != nullptr && !DestroyWindow(window))
        traceManager(TRACE_WARNING, TP_WINDOW_CLEANUP_FAILED, 0, GetLastError());
    if (m_classRegistered && !UnregisterClassA(m_className, m_module))
        traceManager(TRACE_WARNING, TP_WINDOW_CLEANUP_FAILED, 1, GetLastError());
    m_classRegistered = false;
}

LRESULT CALLBACK DiceDriverManagerWin::windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    const bool deviceChange =
        message == WM_DEVICECHANGE && (wParam == DBT_DEVICEARRIVAL || wParam == DBT_DEVICEREMOVECOMPLETE);
    if (deviceChange)
        traceManager(TRACE_INFO, TP_DEVICE_CHANGE, wParam);
    if (deviceChange || (message == WM_TIMER && wParam == DETECTION_RETRY_TIMER)) {
        auto* manager = reinterpret_cast<DiceDriverManagerWin*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (manager != nullptr) {
            try {
                std::lock_guard<std::mutex> lock(manager->m_mutex);
                // A notification sent before shutdown unregistered still
                // arrives here; once shutdown has begun it changes nothing.
                if (manager->m_state == RUNNING)
                    manager->runDetection();
            } catch (...) {
                // The list keeps what this detection did before the failure.
            }
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

// ---- detection ---------------------------------------------------------------------------

void DiceDriverManagerWin::runDetection()
{
    bool complete = true;
    if (detectAddedOrRemovedDrivers(complete))
        onDriversChanged();
    // Nothing else would look again: a removal it could not see would leave
    // a driver that has gone listed until some later device message.
    if (!complete && !m_retrying)
        m_retrying = SetTimer(m_window, DETECTION_RETRY_TIMER, DETECTION_RETRY_MS, nullptr) != 0;
    else if (complete && m_retrying) {
        KillTimer(m_window, DETECTION_RETRY_TIMER);
        m_retrying = false;
    }
}

bool DiceDriverManagerWin::detectAddedOrRemovedDrivers(bool& complete)
{
    traceManager(TRACE_FUNCTION, TP_DETECT_ENTRY, traceArg(this));
    std::vector<InterfaceScan> scans;
    for (const GUID& interfaceClass : m_interfaceClasses)
        scans.push_back(getFirstInterfacePath(DeviceInfoListGuard(interfaceClass)));
    complete = std::all_of(scans.begin(), scans.end(), [](const InterfaceScan& scan) { return scan.listed; });

    bool changed = false;
    for (auto it = m_rootDrivers.begin(); it != m_rootDrivers.end();) {
        if (isDriverAvailable(**it, scans)) {
            ++it;
            continue;
        }
        traceManager(TRACE_INFO, TP_DRIVER_DROPPED, traceArg(this), traceArg(it->get()));
        (*it)->shutdown();
        it = m_rootDrivers.erase(it);
        changed = true;
    }
    for (size_t i = 0; i < scans.size(); ++i) {
        if (scans[i].path.empty())
            continue;
        traceManager(TRACE_INFO, TP_INTERFACE_FOUND, i);
        changed = addRootDriver(scans[i].path) || changed;
    }
    traceManager(TRACE_FUNCTION, TP_DETECT_EXIT, traceArg(this), changed);
    return changed;
}

bool DiceDriverManagerWin::isDriverAvailable(const DiceRootDriverWin& driver, const std::vector<InterfaceScan>& scans)
{
    // Only an enumeration that answered can tell that a driver has gone.
    for (const InterfaceScan& scan : scans)
        if (!scan.listed || scan.path == driver.getDevicePath())
            return true;
    return false;
}

bool DiceDriverManagerWin::addRootDriver(const std::string& path)
{
    traceManager(TRACE_FUNCTION, TP_ADD_ENTRY, traceArg(this));
    for (const auto& driver : m_rootDrivers)
        if (driver->getDevicePath() == path)
            return false;
    // However the start ends, it is no longer in progress (and a failed
    // driver goes outside the lock).
    struct ClearStarting {
        DiceDriverManagerWin* manager;
        ~ClearStarting()
        {
            std::shared_ptr<DiceRootDriverWin> started;
            std::lock_guard<std::mutex> lock(manager->m_startingMutex);
            started.swap(manager->m_starting);
        }
    } clearStarting{this};
    try {
        auto driver = std::make_shared<DiceRootDriverWin>(m_delegate, path);
        {
            std::lock_guard<std::mutex> lock(m_startingMutex);
            // Once shutdown has begun nothing more is started.
            if (m_state == SHUT_DOWN)
                return false;
            m_starting = driver;
        }
        driver->initialise();
        m_rootDrivers.push_back(std::move(driver));
    } catch (const std::exception& e) {
        // Dropped (its destructor shuts it down); the next detection tries
        // the path again. Said, or a refused driver (its version, say) would
        // leave the program on "no hardware" with no word of why.
        traceManager(TRACE_ERROR, TP_ADD_FAILED, traceArg(this));
        std::cerr << e.what() << '\n';
        return false;
    }
    traceManager(TRACE_FUNCTION, TP_ADD_EXIT, traceArg(this));
    return true;
}

void DiceDriverManagerWin::onDriversChanged()
{
    traceManager(TRACE_FUNCTION, TP_CHANGED_ENTRY, traceArg(this));
    traceManager(TRACE_FUNCTION, TP_CHANGED_EXIT, traceArg(this));
}

} // namespace Pal
