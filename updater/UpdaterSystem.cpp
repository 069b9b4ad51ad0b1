/*
 * Keeps one Device wrapper per library device under one mutex and defers destroying removed
 * wrappers. deviceRemoved moves them to a set-aside list. takeFinished, called under the lock from
 * deviceAdded, deviceRemoved and waitForWorkers, hands back the ones whose worker has ended and
 * that nothing else holds. Each caller keeps the returned vector in a local declared outside the
 * locked block, so those wrappers are destroyed only after the lock is released.
 */
#include "updater/UpdaterSystem.h"

#include <algorithm>
#include <stdexcept>
#include <string>

System::System(EventPublisher* publisher, Device::ProgressCallback progressCallback)
    : m_publisher(publisher), m_progressCallback(std::move(progressCallback))
{
    // Started last, once the publisher and callback are set, because deviceAdded may run before
    // this returns and copies both into each new Device.
    m_palSystem = Pal::System::createSystem(this);
}

System::~System()
{
    // Devices go before the rest; each joins its workers and clears its
    // delegate. Whoever destroys the model has waited for the workers.
    std::vector<std::shared_ptr<Device>> gone;
    {
        // The devices are destroyed when gone leaves scope, after the lock is released.
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        gone.swap(m_devices);
        gone.insert(gone.end(), m_removedWithWorker.begin(), m_removedWithWorker.end());
        m_removedWithWorker.clear();
    }
}

void System::shutdown()
{
    if (m_palSystem) {
        // The member is cleared before the library's shutdown runs, so a second call does nothing,
        // and the local copy keeps the library alive through its own shutdown.
        auto system = m_palSystem;
        m_palSystem.reset();
        system->shutdown();
    }
}

std::shared_ptr<Device> System::getDevice(unsigned long index) const
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    if (index >= m_devices.size()) {
        const auto n = m_devices.size();
        // With two devices and index 2 this reads "There are only 2 devices"; with one device it
        // reads "There are only 1 device".
        throw std::range_error("There are only " + std::to_string(n) + (n == 1 ? " device" : " devices"));
    }
    return m_devices[index];
}

std::shared_ptr<Device> System::firstSupportedDevice() const
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    for (const auto& device : m_devices) {
        if (device->isSupported())
            return device;
    }
    return nullptr;
}

bool System::workerRunning() const
{
    std::lock_guard<std::mutex> lock(m_devicesMutex);
    const auto running = [](const std::shared_ptr<Device>& device) { return device->workerRunning(); };
    return std::any_of(m_devices.begin(), m_devices.end(), running) ||
           std::any_of(m_removedWithWorker.begin(), m_removedWithWorker.end(), running);
}

void System::waitForWorkers()
{
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        all = m_devices;
        all.insert(all.end(), m_removedWithWorker.begin(), m_removedWithWorker.end());
    }
    for (const auto& device : all)
        device->joinWorkers();
    // Declared outside the locked block, so the finished devices are destroyed after the lock is
    // released.
    std::vector<std::shared_ptr<Device>> finished;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        finished = takeFinished();
    }
}

std::vector<std::shared_ptr<Device>> System::takeFinished()
{
    std::vector<std::shared_ptr<Device>> finished;
    auto it = m_removedWithWorker.begin();
    while (it != m_removedWithWorker.end()) {
        // Only this list holds it, so nobody can start a new worker on it.
        if (!(*it)->workerRunning() && it->use_count() == 1) {
            finished.push_back(std::move(*it));
            it = m_removedWithWorker.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void System::deviceAdded(std::shared_ptr<Pal::Device> device)
{
    auto wrapper = std::make_shared<Device>(std::move(device), m_publisher, m_progressCallback);
    std::vector<std::shared_ptr<Device>> finished;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        m_devices.push_back(std::move(wrapper));
        finished = takeFinished();
    }
}

void System::deviceRemoved(std::shared_ptr<Pal::Device> device)
{
    // Destroyed after the lock is released, and only those that no worker
    // runs for and nobody else holds.
    std::vector<std::shared_ptr<Device>> gone;
    {
        std::lock_guard<std::mutex> lock(m_devicesMutex);
        auto it = m_devices.begin();
        while (it != m_devices.end()) {
            // Every entry for this library device is set aside, whether or not a worker runs for
            // it; takeFinished may hand it straight back for destruction.
            if ((*it)->getPalDevice() == device) {
                m_removedWithWorker.push_back(std::move(*it));
                it = m_devices.erase(it);
            } else {
                ++it;
            }
        }
        gone = takeFinished();
    }
}
