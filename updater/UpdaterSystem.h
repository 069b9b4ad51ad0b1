#pragma once

#include "updater/EventPublisher.h"
#include "updater/UpdaterDevice.h"

#include "pal/System.h"
#include "pal/SystemDelegate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

// The application's side of the device library: one Device per library
// device, in order of arrival.
class System : public Pal::SystemDelegate {
public:
    // Starts the library as its last step; interfaces already plugged in may
    // be added and mounted before it returns.
    System(EventPublisher* publisher, Device::ProgressCallback progressCallback);
    ~System() override;
    System(const System&) = delete;
    System& operator=(const System&) = delete;

    // Stops the library and releases it. Call waitForWorkers first.
    void shutdown();

    // std::range_error "There are only N devices" past the end.
    std::shared_ptr<Device> getDevice(unsigned long index) const;
    // The first device that mounted as a supported model; null when none.
    std::shared_ptr<Device> firstSupportedDevice() const;

    // True while a worker of any device, present or removed, runs.
    bool workerRunning() const;
    // Blocks until no worker of any device, present or removed, runs.
    // Message thread; takes no lock while it waits.
    void waitForWorkers();

    // Library threads, with the transport's locks held.
    void deviceAdded(std::shared_ptr<Pal::Device> device) override;
    // Never waits for a worker: a removed device whose worker still runs is
    // set aside and destroyed once the worker has ended, because the worker
    // may itself need the locks the transport holds while it calls this.
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override;

private:
    // Takes the set-aside devices whose workers have ended. m_devicesMutex held.
    std::vector<std::shared_ptr<Device>> takeFinished();

    std::shared_ptr<Pal::System> m_palSystem;
    mutable std::mutex m_devicesMutex;
    std::vector<std::shared_ptr<Device>> m_devices;
    EventPublisher* m_publisher;
    Device::ProgressCallback m_progressCallback;
    // Removed devices not destroyed yet: a worker still runs for them or
    // someone still holds them. Guarded by m_devicesMutex.
    std::vector<std::shared_ptr<Device>> m_removedWithWorker;
};
