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
// them arrive on that run loop's thread.
class DiceDriverManagerOSX : public DiceDriverManager {
public:
    // The IOKit class of the driver extension's services.
    static constexpr const char* SERVICE_CLASS = "com_quellmont_QuellmontPCIeDriver";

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
    // initialise and when repeated; not on the manager's own thread. On the
    // caller's run loop, call it on that run loop's thread.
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
    // One scan, then the bus updates when it changed the list. Never throws.
    void scanAndNotify();
    bool detectAddedOrRemovedKexts();
    // Makes and starts a root driver for the service; true when it is listed.
    bool startRootDriver(io_service_t service);
    bool isDriverAvailble(DiceRootDriverOSX* driver);
    bool isListed(io_service_t service) const;
    void setState(State state);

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
    // again at the next scan. Each holds a reference.
    std::vector<io_service_t> m_retryServices;
    // What ended the thread before its first scan.
    std::exception_ptr m_threadError;
};

} // namespace Pal
