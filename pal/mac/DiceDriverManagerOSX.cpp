/*
 * Keeps one started root driver for each published service of SERVICE_CLASS, driven by IOKit
 * first-publish and terminate notifications that arrive through a single notification port.
 * initialise attaches the port's run loop source either to the caller's run loop, if it is already
 * running, or to a private thread's run loop, whose entry observer runs the first scan and moves
 * m_state from STARTING to SCANNED. Every scan takes m_mutex, drops drivers whose service has
 * gone, starts drivers for new services, parks refused registrations in m_retryServices for a
 * repeating timer, and tells every driver of bus updates when the list changed. shutdown hands
 * tearDown to the thread that owns the run loop, so the port and the drivers are never destroyed
 * while that run loop is dispatching from them.
 */
#include "pal/mac/DiceDriverManagerOSX.h"

#include <chrono>
#include <iostream>
#include <stdexcept>

namespace Pal {

namespace {

// How long shutdown waits before it stops the thread's run loop again: a
// stop that comes before the run loop runs is lost.
constexpr auto STOP_RETRY = std::chrono::milliseconds(10);

} // namespace

// Only stores the delegate and touches no IOKit object, so a shutdown before initialise finds
// every handle null and does nothing.
DiceDriverManagerOSX::DiceDriverManagerOSX(SystemDelegate* delegate) : m_delegate(delegate)
{
}

DiceDriverManagerOSX::~DiceDriverManagerOSX()
{
    shutdown();
}

void DiceDriverManagerOSX::initialise()
{
    // The same port is handed to every root driver, so the service notifications and all the
    // drivers' own notifications come through this one port.
    m_notificationPort = IONotificationPortCreate(kIOMainPortDefault);
    if (m_notificationPort == nullptr)
        throw std::runtime_error("Unable to create IONotification port");
    // Both iterators start unread, and the first scan drains them. That also picks up services
    // that were already published before this call, and it arms each notification for the next
    // service.
    if (IOServiceAddMatchingNotification(m_notificationPort, kIOFirstPublishNotification,
                                         IOServiceMatching(SERVICE_CLASS), onKextArrived, this,
                                         &m_arrivalIterator) != KERN_SUCCESS)
        throw std::runtime_error("Unable to driver arrival notification");
    if (IOServiceAddMatchingNotification(m_notificationPort, kIOTerminatedNotification,
                                         IOServiceMatching(SERVICE_CLASS), onKextRemoved, this,
                                         &m_terminationIterator) != KERN_SUCCESS)
        throw std::runtime_error("Unable to driver arrival notification");
    // The source belongs to the port and is not retained here. tearDown only nulls it after the
    // port has been destroyed.
    m_runLoopSource = IONotificationPortGetRunLoopSource(m_notificationPort);
    if (m_runLoopSource == nullptr)
        throw std::runtime_error("Unable to get run loop source from notification port");

    CFRunLoopRef current = CFRunLoopGetCurrent();
    // CFRunLoopCopyCurrentMode gives null when the current run loop is not running, and that case
    // falls through to the private thread. The copied mode is released once it has been checked.
    if (CFRunLoopMode mode = CFRunLoopCopyCurrentMode(current)) {
        // The caller's run loop is running: it serves everything, and the
        // first scan happens here.
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // This retain is balanced by the release at the end of tearDown.
            m_runLoop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(current)));
        }
        CFRunLoopAddSource(current, m_runLoopSource, kCFRunLoopDefaultMode);
        CFRelease(mode);
        // The first scan runs synchronously, before initialise returns. For this kind of manager
        // m_state stays STARTING for its whole life.
        scanAndNotify();
        return;
    }

    // The thread sets SCANNED after its first scan. It sets STOPPED when it fails or leaves its
    // run loop. Either state wakes the wait below.
    m_thread = std::make_unique<std::thread>(staticThreadMain, this);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_condition.wait(lock, [this] { return m_state != STARTING; });
    // A thread that could not run has found nothing, and never will.
    if (m_threadError)
        std::rethrow_exception(m_threadError);
}

void DiceDriverManagerOSX::shutdown()
{
    // Only a manager without a thread of its own that still holds a run loop is served on the
    // caller's run loop. Otherwise, including before initialise or after an earlier teardown, the
    // teardown runs right here.
    CFRunLoopRef callersRunLoop = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_thread)
            callersRunLoop = m_runLoop;
    }
    // That run loop may be dispatching from the port right now: only its
    // own thread may take the port and the root drivers away.
    if (callersRunLoop != nullptr && CFRunLoopGetCurrent() != callersRunLoop)
        tearDownOnRunLoop(callersRunLoop);
    else
        tearDown();
}

void DiceDriverManagerOSX::tearDownOnRunLoop(CFRunLoopRef runLoop)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // POSTED lets onHandedOverTeardown claim the work. If this thread cancels first, a late
        // timer finds another state and returns.
        m_handover = Handover::POSTED;
    }
    // A timer due at once: it fires on that run loop once it has finished
    // what it is serving, in the mode the port's source is in.
    CFRunLoopTimerContext context{0, this, nullptr, nullptr, nullptr};
    // The fire date is now and the interval is 0, which makes a one-shot timer. Its info is this
    // manager.
    CFRunLoopTimerRef timer =
        CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent(), 0, 0, 0, onHandedOverTeardown, &context);
    CFRunLoopAddTimer(runLoop, timer, kCFRunLoopDefaultMode);
    // Set when the run loop's thread has gone, so that the teardown falls back to this thread.
    bool here = false;
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (m_handover != Handover::DONE) {
            // A thread's end empties its run loop: once the port's source
            // has left it, nothing is dispatched from the port any more.
            if (m_handover == Handover::POSTED &&
                !CFRunLoopContainsSource(runLoop, m_runLoopSource, kCFRunLoopDefaultMode)) {
                // CANCELLED also neutralises a timer that fires late, because the timer acts only
                // on POSTED.
                m_handover = Handover::CANCELLED;
                here = true;
                break;
            }
            // The loop polls with a timeout because a thread that ends sends no notify; it only
            // empties its run loop. DONE is signalled and ends the wait early.
            m_condition.wait_for(lock, STOP_RETRY);
        }
    }
    // The timer is invalidated whether or not it fired, so a timer still queued on a live run loop
    // cannot run after this call.
    CFRunLoopTimerInvalidate(timer);
    CFRelease(timer);
    if (here)
        tearDown();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Back to NONE so that a later shutdown can post again.
    m_handover = Handover::NONE;
}

void DiceDriverManagerOSX::onHandedOverTeardown(CFRunLoopTimerRef, void* info)
{
    auto* manager = static_cast<DiceDriverManagerOSX*>(info);
    {
        std::lock_guard<std::mutex> lock(manager->m_mutex);
        // Any state other than POSTED means the waiting thread has already cancelled and done the
        // teardown itself.
        if (manager->m_handover != Handover::POSTED)
            return;
        // RUNNING keeps the waiter from cancelling, because it cancels only from POSTED, even if
        // this thread ends during the teardown.
        manager->m_handover = Handover::RUNNING;
    }
    manager->tearDown();
    std::lock_guard<std::mutex> lock(manager->m_mutex);
    manager->m_handover = Handover::DONE;
    manager->m_condition.notify_all();
}

void DiceDriverManagerOSX::tearDown() noexcept
{
    // The thread first: the port, its source and the root drivers are all
    // used on it.
    if (m_thread) {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // Loops until the thread reports STOPPED. While the thread has not yet retained its
            // run loop, m_runLoop is null and only the wait repeats.
            while (m_state != STOPPED) {
                if (m_runLoop != nullptr)
                    CFRunLoopStop(m_runLoop);
                m_condition.wait_for(lock, STOP_RETRY);
            }
        }
        m_thread->join();
        m_thread.reset();
    } else if (m_runLoop != nullptr && m_runLoopSource != nullptr) {
        // This runs on the caller's run loop thread. Removing the source here stops any further
        // dispatch from the port before the port is destroyed below.
        CFRunLoopRemoveSource(m_runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
    }

    // Each root driver reports its devices removed as it shuts down.
    std::vector<std::shared_ptr<DiceRootDriverOSX>> drivers;
    std::vector<io_service_t> retries;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Swapped out under the mutex, so the drivers' shutdowns, which report removals, run
        // without m_mutex held.
        drivers.swap(m_rootDrivers);
        retries.swap(m_retryServices);
        stopRetryTimer();
    }
    for (const auto& driver : drivers)
        driver->shutdown();
    drivers.clear();
    // Each pending retry holds a reference that startRootDriver took.
    for (io_service_t service : retries)
        IOObjectRelease(service);

    // Each iterator is zeroed as well as released, so a repeated shutdown skips it.
    for (io_iterator_t* iterator : {&m_arrivalIterator, &m_terminationIterator}) {
        if (*iterator != 0)
            IOObjectRelease(*iterator);
        *iterator = 0;
    }
    if (m_notificationPort != nullptr)
        IONotificationPortDestroy(m_notificationPort);
    m_notificationPort = nullptr;
    m_runLoopSource = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_runLoop != nullptr)
        CFRelease(m_runLoop);
    m_runLoop = nullptr;
}

// Returns a copy taken under the mutex, so callers can iterate it while a scan changes the list.
std::vector<std::shared_ptr<DiceRootDriverOSX>> DiceDriverManagerOSX::rootDrivers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_rootDrivers;
}

void DiceDriverManagerOSX::staticThreadMain(DiceDriverManagerOSX* manager)
{
    manager->threadMain();
}

void DiceDriverManagerOSX::threadMain()
{
    try {
        CFRunLoopRef runLoop = CFRunLoopGetCurrent();
        if (runLoop == nullptr)
            throw std::runtime_error("Cannot get current run loop");
        {
            // Retained: shutdown may stop it while this thread is ending.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_runLoop = static_cast<CFRunLoopRef>(const_cast<void*>(CFRetain(runLoop)));
        }
        // A repeating observer of kCFRunLoopEntry. It fires as CFRunLoopRun enters the run loop
        // below, and that runs the first scan on this thread.
        CFRunLoopObserverContext context{0, this, nullptr, nullptr, nullptr};
        CFRunLoopObserverRef observer =
            CFRunLoopObserverCreate(kCFAllocatorDefault, kCFRunLoopEntry, true, 0, onRunLoopObservation, &context);
        if (observer == nullptr)
            throw std::runtime_error("Unable to create a run loop observer");
        CFRunLoopAddObserver(runLoop, observer, kCFRunLoopDefaultMode);
        CFRunLoopAddSource(runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
        // Returns when tearDown's CFRunLoopStop reaches it, or when the run loop is left with no
        // sources or timers.
        CFRunLoopRun();
        CFRunLoopRemoveObserver(runLoop, observer, kCFRunLoopDefaultMode);
        CFRunLoopRemoveSource(runLoop, m_runLoopSource, kCFRunLoopDefaultMode);
        CFRelease(observer);
    } catch (...) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // An error after the first scan is dropped, because initialise has already returned by
        // then.
        if (m_state == STARTING)
            m_threadError = std::current_exception();
    }
    // Reached on every path, since catch (...) takes any exception. This ends both initialise's
    // wait and tearDown's stop loop.
    setState(STOPPED);
}

void DiceDriverManagerOSX::onRunLoopObservation(CFRunLoopObserverRef, CFRunLoopActivity, void* info)
{
    static_cast<DiceDriverManagerOSX*>(info)->runLoopObservation();
}

void DiceDriverManagerOSX::runLoopObservation()
{
    scanAndNotify();
    // Only the first run loop entry moves the state.
    if (m_state == STARTING)
        setState(SCANNED);
}

void DiceDriverManagerOSX::onKextArrived(void* refcon, io_iterator_t)
{
    // Either notification rescans both iterators, because one scan drains both.
    static_cast<DiceDriverManagerOSX*>(refcon)->scanAndNotify();
}

void DiceDriverManagerOSX::onKextRemoved(void* refcon, io_iterator_t)
{
    static_cast<DiceDriverManagerOSX*>(refcon)->scanAndNotify();
}

void DiceDriverManagerOSX::onRetryTimer(CFRunLoopTimerRef, void* info)
{
    // Only the pending retries are handled here, on the run loop the timer was added to.
    static_cast<DiceDriverManagerOSX*>(info)->scanAndNotify(true);
}

void DiceDriverManagerOSX::setState(State state)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_state = state;
    m_condition.notify_all();
}

void DiceDriverManagerOSX::scanAndNotify(bool retriesOnly)
{
    // Nothing may reach IOKit or CoreFoundation, which call us.
    try {
        bool changed;
        if (retriesOnly) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The timer has no terminate list to go by, so presence is looked up in IOKit afresh.
            changed = retryRefusedRegistrations(isPresent);
            scheduleRetries();
        } else {
            changed = detectAddedOrRemovedKexts();
        }
        // The bus updates go to the copy from rootDrivers(), which is taken after the scan has
        // released the mutex.
        if (changed)
            for (const auto& driver : rootDrivers())
                driver->notifyDevicesofBusUpdates();
    } catch (...) {
    }
}

bool DiceDriverManagerOSX::detectAddedOrRemovedKexts()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    bool changed = false;

    // Each iterator is read to its end: only then is its notification armed
    // for the next service.
    std::vector<io_service_t> terminated;
    // Terminated services are collected first. Then a single scan neither keeps a driver whose
    // service has gone nor starts one for a service that arrived and left between scans.
    while (io_service_t service = IOIteratorNext(m_terminationIterator))
        terminated.push_back(service);
    auto gone = [&terminated](io_service_t service) {
        for (io_service_t t : terminated)
            if (IOObjectIsEqualTo(t, service))
                return true;
        return false;
    };

    for (size_t i = 0; i < m_rootDrivers.size();) {
        const std::shared_ptr<DiceRootDriverOSX> driver = m_rootDrivers[i];
        // A driver stays only when its service is neither in the terminate list nor missing from a
        // fresh lookup.
        if (!gone(driver->service()) && isDriverAvailble(driver.get())) {
            ++i;
            continue;
        }
        driver->shutdown();
        // i is not advanced after an erase, because the next driver has moved into slot i.
        m_rootDrivers.erase(m_rootDrivers.begin() + static_cast<std::ptrdiff_t>(i));
        changed = true;
    }

    // The call comes before || changed, so it always runs. A service started here is then listed,
    // and its arrival entry below is skipped.
    changed = retryRefusedRegistrations([&gone](io_service_t service) { return !gone(service); }) || changed;

    while (io_service_t service = IOIteratorNext(m_arrivalIterator)) {
        if (!gone(service) && !isListed(service))
            changed = startRootDriver(service, true) || changed;
        // The iterator's reference is dropped in every case. The driver and the retry list each
        // take their own reference.
        IOObjectRelease(service);
    }

    for (io_service_t service : terminated)
        IOObjectRelease(service);
    // Starts or stops the timer to match whatever this scan left in m_retryServices.
    scheduleRetries();
    return changed;
}

bool DiceDriverManagerOSX::retryRefusedRegistrations(const std::function<bool(io_service_t)>& present)
{
    bool changed = false;
    std::vector<io_service_t> retries;
    // Swapped out first. A service refused again is pushed by startRootDriver into the now empty
    // list, so it is tried only once per pass.
    retries.swap(m_retryServices);
    for (io_service_t service : retries) {
        if (present(service))
            changed = startRootDriver(service, false) || changed;
        // Releases the old list's reference. A renewed retry entry has already taken its own.
        IOObjectRelease(service);
    }
    return changed;
}

void DiceDriverManagerOSX::scheduleRetries()
{
    if (m_retryServices.empty()) {
        stopRetryTimer();
        return;
    }
    // A timer that is already running is kept, and without a run loop there is nowhere to put a
    // timer.
    if (m_retryTimer != nullptr || m_runLoop == nullptr)
        return;
    CFRunLoopTimerContext context{0, this, nullptr, nullptr, nullptr};
    // The first try is RETRY_SECONDS from now and then one follows every RETRY_SECONDS. With 1.0,
    // that is 1 s, 2 s and 3 s after scheduling, until stopRetryTimer runs.
    m_retryTimer = CFRunLoopTimerCreate(kCFAllocatorDefault, CFAbsoluteTimeGetCurrent() + RETRY_SECONDS, RETRY_SECONDS,
                                        0, 0, onRetryTimer, &context);
    if (m_retryTimer != nullptr)
        CFRunLoopAddTimer(m_runLoop, m_retryTimer, kCFRunLoopDefaultMode);
}

void DiceDriverManagerOSX::stopRetryTimer()
{
    if (m_retryTimer == nullptr)
        return;
    CFRunLoopTimerInvalidate(m_retryTimer);
    CFRelease(m_retryTimer);
    m_retryTimer = nullptr;
}

bool DiceDriverManagerOSX::startRootDriver(io_service_t service, bool firstTry)
{
    // Whatever one service's start throws, the scan goes on with the rest.
    try {
        // The driver shares the manager's port, so its notifications are dispatched on this same
        // run loop.
        auto driver = std::make_shared<DiceRootDriverOSX>(m_delegate, service, m_notificationPort);
        try {
            driver->initialise();
        } catch (const NotificationRegistrationError& e) {
            if (firstTry)
                std::cerr << e.what() << "; trying again" << std::endl;
            // The retry list's own reference. It is released in retryRefusedRegistrations or in
            // tearDown.
            IOObjectRetain(service);
            m_retryServices.push_back(service);
            return false;
        }
        m_rootDrivers.push_back(std::move(driver));
        return true;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return false;
    } catch (...) {
        return false;
    }
}

bool DiceDriverManagerOSX::isListed(io_service_t service) const
{
    for (const auto& driver : m_rootDrivers)
        if (IOObjectIsEqualTo(driver->service(), service))
            return true;
    return false;
}

bool DiceDriverManagerOSX::isDriverAvailble(DiceRootDriverOSX* driver)
{
    // Each call runs a full IOKit lookup of every service of the class.
    return isPresent(driver->service());
}

bool DiceDriverManagerOSX::isPresent(io_service_t wanted)
{
    io_iterator_t services = 0;
    // A failed lookup says nothing of the service; its termination would
    // have come through the terminate notification.
    if (IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(SERVICE_CLASS), &services) != KERN_SUCCESS)
        return true;
    bool found = false;
    while (io_service_t service = IOIteratorNext(services)) {
        // found short-circuits the comparison, but the loop still drains and releases every
        // service.
        found = found || IOObjectIsEqualTo(service, wanted);
        IOObjectRelease(service);
    }
    if (services != 0)
        IOObjectRelease(services);
    return found;
}

} // namespace Pal
