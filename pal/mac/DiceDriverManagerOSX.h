#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/DiceDriverManagerOSX.h is internal to the PCIe transport: include pal/Device.h or pal/System.h"
#endif

#include "pal/DiceDriverManager.h"
#include "pal/mac/DiceRootDriverOSX.h"

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace Pal {

// The PCIe transport on the Mac: one root driver per published service of
// the driver extension, followed through IOKit's first-publish and
// terminate notifications.
//
// Every notification, the root drivers' driver notifications included, is
// served on one run loop: the calling thread's when it is running at
// initialise, otherwise a thread of the manager's own. Scans (the first one
// and one per notification) start new root drivers and drop those whose
// service has gone, with the mutex held; delegate calls that follow from
// them arrive on that run loop's thread. A service whose root driver's
// notification registration was refused is tried again on that run loop,
// every RETRY_SECONDS, while it is present.
//
// A root driver that fails to start says why on the standard error stream,
// once per refusal; one whose registration is to be tried again says so once.
class DiceDriverManagerOSX : public DiceDriverManager {
public:
    // The IOKit class of the driver extension's services.
    static constexpr const char* SERVICE_CLASS = "com_quellmont_QuellmontPCIeDriver";
    // How often a refused notification registration is tried again.
    static constexpr CFTimeInterval RETRY_SECONDS = 1.0;

    // The thread's progress.
    enum State : uint32_t {
        STARTING = 0, // also for the whole life of a manager on the caller's run loop
        SCANNED = 1,  // the first scan is done
        STOPPED = 2,  // the thread has left its run loop, or failed to start it
    };

    explicit DiceDriverManagerOSX(SystemDelegate* delegate);
    ~DiceDriverManagerOSX() override;

    // Installs the notifications and runs the first scan, on the caller's
    // run loop or the manager's thread. Throws std::runtime_error, also
    // when the manager's thread fails before its first scan (its cause).
    // Called once.
    void initialise() override;
    // Stops the notifications and the thread, then shuts down and drops
    // every root driver (its devices are reported removed). Safe before
    // initialise and when repeated; not on the manager's own thread, nor
    // from within a delegate call. On the caller's run loop, a call from
    // another thread (the destructor's too) is carried out on that run loop
    // and waits for it: for the scan or notification it is serving, then for
    // the teardown, which happens there (the removals arrive on its thread).
    // When that run loop's thread has ended, the teardown happens here. The
    // wait does not end while that thread lives without running its run loop
    // in the default mode, or waits for the calling thread.
    void shutdown() override;

    // The root drivers listed now, in order of creation.
    std::vector<std::shared_ptr<DiceRootDriverOSX>> rootDrivers() const;
    State state() const { return static_cast<State>(m_state.load()); }

private:
    static void staticThreadMain(DiceDriverManagerOSX* manager);
    void threadMain();
    static void onRunLoopObservation(CFRunLoopObserverRef observer, CFRunLoopActivity activity, void* info);
    void runLoopObservation();
    static void onKextArrived(void* refcon, io_iterator_t iterator);
    static void onKextRemoved(void* refcon, io_iterator_t iterator);
    static void onRetryTimer(CFRunLoopTimerRef timer, void* info);
    static void onHandedOverTeardown(CFRunLoopTimerRef timer, void* info);
    // One scan (or, for the retry timer, only the retries), then the bus
    // updates when it changed the list. Never throws.
    void scanAndNotify(bool retriesOnly = false);
    bool detectAddedOrRemovedKexts();
    // Mutex held. Tries again the services whose registration was refused,
    // those that are still present; true when one is now listed.
    bool retryRefusedRegistrations(const std::function<bool(io_service_t)>& present);
    // Mutex held. Starts the retry timer when a retry is pending and none
    // runs, stops it when none is.
    void scheduleRetries();
    void stopRetryTimer();
    // Makes and starts a root driver for the service; true when it is listed.
    // A refusal is said on the standard error stream, a refused registration
    // only on its first try.
    bool startRootDriver(io_service_t service, bool firstTry);
    bool isDriverAvailble(DiceRootDriverOSX* driver);
    // True also when the lookup fails: that says nothing of the service.
    static bool isPresent(io_service_t service);
    bool isListed(io_service_t service) const;
    void setState(State state);
    // Shutdown's work, on the thread that may do it.
    void tearDown() noexcept;
    // Shutdown from another thread than the caller's run loop's.
    void tearDownOnRunLoop(CFRunLoopRef runLoop);

    SystemDelegate* const m_delegate;
    IONotificationPortRef m_notificationPort = nullptr;
    io_iterator_t m_arrivalIterator = 0;
    io_iterator_t m_terminationIterator = 0;
    CFRunLoopSourceRef m_runLoopSource = nullptr;
    // The run loop the source was added to; retained while the manager
    // holds it.
    CFRunLoopRef m_runLoop = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_condition;
    std::unique_ptr<std::thread> m_thread;
    std::atomic<uint32_t> m_state{STARTING};
    std::vector<std::shared_ptr<DiceRootDriverOSX>> m_rootDrivers;
    // Services whose root driver's notification registration failed: tried
    // again by the retry timer and at the next scan. Each holds a reference.
    std::vector<io_service_t> m_retryServices;
    // On the run loop while m_retryServices is not empty; owned.
    CFRunLoopTimerRef m_retryTimer = nullptr;
    // A teardown handed over to the caller's run loop: its progress.
    enum class Handover {
        NONE,
        POSTED,
        RUNNING,
        DONE,
        CANCELLED, // the run loop's thread ended first: done by the caller
    };
    Handover m_handover = Handover::NONE;
    // What ended the thread before its first scan.
    std::exception_ptr m_threadError;
};

} // namespace Pal
