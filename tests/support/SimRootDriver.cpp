/*
 * A root driver that sends DCP exchanges through a session on a simulated PCIe driver. initialise
 * must come first: it opens the session and sends the root open, and dcpCommand throws until a
 * session exists. Notifications are dispatched either on demand through handleNotifications or by
 * a thread from startNotificationThread. Each dispatch holds the main lock and records its bus
 * comparison or error under a separate results lock. shutdown joins that thread before taking the
 * main lock, then closes the session.
 */
#include "tests/support/SimRootDriver.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <stdexcept>

SimRootDriver::SimRootDriver(Pal::SystemDelegate* delegate, std::shared_ptr<sim::PcieDriver> driver,
                             BusFeatures features)
    : DiceRootDriver(delegate, features), m_driver(std::move(driver))
{
}

SimRootDriver::~SimRootDriver()
{
    // Joins the notification thread before the members it uses are destroyed.
    shutdown();
}

void SimRootDriver::initialise()
{
    // Before the lock: the notification thread of an earlier start may be
    // waiting for it.
    shutdown();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // Each start gets a fresh session; a thread started afterwards copies this one.
    m_session = m_driver->openSession();
    dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr);
    DiceRootDriver::initialise();
}

void SimRootDriver::shutdown()
{
    // Cleared before the join, so threadMain leaves its loop within one 20 ms wait.
    m_running = false;
    if (m_thread.joinable())
        m_thread.join();
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    if (m_session && m_session->isOpen()) {
        // The root close is best effort: its failure is swallowed so the session is still closed
        // and the base shutdown still runs.
        try {
            dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_CLOSE, nullptr, 0, nullptr, nullptr);
        } catch (const std::exception&) {
        }
        m_session->close();
    }
    DiceRootDriver::shutdown();
}

void SimRootDriver::dcpCommand(unsigned long long deviceId, unsigned short category, unsigned short command,
                               const void* data, size_t size, void* response, size_t* responseSize)
{
    if (data == nullptr && size != 0)
        throw std::invalid_argument("Data size is non-zero, but data is null");
    if ((response == nullptr) != (responseSize == nullptr))
        throw std::invalid_argument("Response and response size must be given together");
    if (!m_session)
        throw std::runtime_error("Driver not open");
    const auto* bytes = static_cast<const uint8_t*>(data);
    // Without a response buffer the simulator is offered a capacity of 0.
    const size_t capacity = responseSize ? *responseSize : 0;
    const sim::PcieReply reply =
        m_session->command(deviceId, category, command, std::vector<uint8_t>(bytes, bytes + size), capacity);
    if (reply.status != 0)
        throw std::runtime_error("Device returned an error: " + std::to_string(reply.status));
    if (responseSize) {
        // Copies at most capacity bytes but reports the full reply length, so a short buffer shows
        // up to the caller: capacity 8 with a 12-byte reply copies 8 and sets *responseSize to 12.
        std::memcpy(response, reply.bytes.data(), std::min(capacity, reply.bytes.size()));
        *responseSize = reply.bytes.size();
    }
}

unsigned SimRootDriver::handleNotifications()
{
    unsigned handled = 0;
    sim::PcieNotification notification;
    // Drains the queue on the calling thread; with no session it returns 0.
    while (m_session && m_session->takeNotification(notification)) {
        dispatch(notification);
        ++handled;
    }
    return handled;
}

void SimRootDriver::startNotificationThread()
{
    m_running = true;
    m_thread = std::thread([this] { threadMain(); });
}

void SimRootDriver::threadMain()
{
    // Copied once, so the loop keeps using the session that was current when the thread started.
    const std::shared_ptr<sim::PcieSession> session = m_session;
    while (m_running) {
        sim::PcieNotification notification;
        // A closed session ends the thread at once; a timeout just rechecks m_running.
        const auto result = session->waitNotification(notification, std::chrono::milliseconds(20));
        if (result == sim::PcieSession::Wait::Closed)
            return;
        if (result == sim::PcieSession::Wait::Notification)
            dispatch(notification);
    }
}

void SimRootDriver::dispatch(const sim::PcieNotification& notification)
{
    std::lock_guard<std::recursive_mutex> lock(m_mutex);
    // The result is stored under the results lock, so takeBusChanges and dispatchErrors can run on
    // another thread without taking m_mutex.
    auto compare = [this] {
        const bool changed = notifyDevicesofBusUpdates();
        std::lock_guard<std::mutex> resultsLock(m_resultsMutex);
        m_busChanges.push_back(changed);
    };
    try {
        switch (notification.event) {
        case sim::PcieEvent::DevicesChanged:
            refreshBusConfig();
            refreshDevices();
            compare();
            sendDeviceNotifications();
            break;
        case sim::PcieEvent::ConfigChanged:
            refreshBusConfig();
            compare();
            break;
        case sim::PcieEvent::DeviceNotification:
            refreshDevice(notification.deviceId, notification.bits);
            compare();
            sendDeviceNotifications();
            break;
        }
    } catch (const std::exception& e) {
        // A failure ends only this notification and its text is kept. If it is thrown before
        // compare runs, no bus-change entry is recorded for it.
        std::lock_guard<std::mutex> resultsLock(m_resultsMutex);
        m_errors.emplace_back(e.what());
    }
}

std::vector<bool> SimRootDriver::takeBusChanges()
{
    std::lock_guard<std::mutex> lock(m_resultsMutex);
    std::vector<bool> out;
    // Swapping empties the list, so each result is returned once.
    out.swap(m_busChanges);
    return out;
}

std::vector<std::string> SimRootDriver::dispatchErrors() const
{
    std::lock_guard<std::mutex> lock(m_resultsMutex);
    // Returns a copy; errors are not cleared here.
    return m_errors;
}
