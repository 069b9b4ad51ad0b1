#pragma once

#include "pal/DiceRootDriver.h"
#include "sim/pcie/PcieDriver.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A root driver that reaches a simulated PCIe driver in the same process, so
// the core's PCIe logic can be tested without a platform face. It keeps the
// platform root drivers' contract: initialise, shutdown and the handling of
// each notification are serialised by one lock, a notification's failure
// ends only its own handling, and every failure of an exchange is thrown
// (a non-zero status as "Device returned an error: " and the status).
//
// Notifications are handled as the driver's kinds ask: devices changed ->
// bus read, device list refreshed, changes reported, device notifications
// sent; configuration changed -> bus read, changes reported; device
// notification -> that device's bits, changes reported, device
// notifications sent.
class SimRootDriver : public Pal::DiceRootDriver {
public:
    SimRootDriver(Pal::SystemDelegate* delegate, std::shared_ptr<sim::PcieDriver> driver, BusFeatures features);
    ~SimRootDriver() override;

    // Opens a session, sends the root open and starts the bus.
    void initialise() override;
    // Stops the notification thread, sends the root close (failures
    // ignored), closes the session and releases the devices.
    void shutdown() override;
    void dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command, const void* data,
                    size_t size, void* response, size_t* responseSize) override;

    // Handles every queued notification on the calling thread; how many.
    unsigned handleNotifications();
    // Handles notifications on a thread of its own until shutdown.
    void startNotificationThread();

    // What the bus comparison of each notification handled since the last
    // call returned.
    std::vector<bool> takeBusChanges();
    // The texts of the exceptions that ended a notification's handling.
    std::vector<std::string> dispatchErrors() const;
    std::shared_ptr<sim::PcieSession> session() const { return m_session; }

private:
    void dispatch(const sim::PcieNotification& notification);
    void threadMain();

    const std::shared_ptr<sim::PcieDriver> m_driver;
    std::recursive_mutex m_mutex; // initialise, shutdown, each notification
    std::shared_ptr<sim::PcieSession> m_session;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    mutable std::mutex m_resultsMutex;
    std::vector<bool> m_busChanges;
    std::vector<std::string> m_errors;
};
