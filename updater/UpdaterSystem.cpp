#include "updater/UpdaterSystem.h"

#include <algorithm>
#include <stdexcept>
#include <string>

System::System(EventPublisher* publisher, Device::ProgressCallback progressCallback)
    : publisher(publisher), progressCallback(std::move(progressCallback))
{
    palSystem = Pal::System::createSystem(this);
}

System::~System()
{
    // Devices go before the rest; each joins its workers and clears its
    // delegate. Whoever destroys the model has waited for the workers.
    std::vector<std::shared_ptr<Device>> gone;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        gone.swap(devices);
        gone.insert(gone.end(), removedWithWorker.begin(), removedWithWorker.end());
        removedWithWorker.clear();
    }
}

void System::shutdown()
{
    if (palSystem) {
        auto system = palSystem;
        palSystem.reset();
        system->shutdown();
    }
}

std::shared_ptr<Device> System::getDevice(unsigned long index) const
{
    std::lock_guard<std::mutex> lock(devicesMutex);
    if (index >= devices.size()) {
        const auto n = devices.size();
        throw std::range_error("There are only " + std::to_string(n) + (n == 1 ? " device" : " devices"));
    }
    return devices[index];
}

std::shared_ptr<Device> System::firstSupportedDevice() const
{
    std::lock_guard<std::mutex> lock(devicesMutex);
    for (const auto& device : devices) {
        if (device->isSupported())
            return device;
    }
    return nullptr;
}

void System::waitForWorkers()
{
    std::vector<std::shared_ptr<Device>> all;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        all = devices;
        all.insert(all.end(), removedWithWorker.begin(), removedWithWorker.end());
    }
    for (const auto& device : all)
        device->joinWorkers();
    std::vector<std::shared_ptr<Device>> finished;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        finished = takeFinished();
    }
}

std::vector<std::shared_ptr<Device>> System::takeFinished()
{
    std::vector<std::shared_ptr<Device>> finished;
    auto it = removedWithWorker.begin();
    while (it != removedWithWorker.end()) {
        // Only this list holds it, so nobody can start a new worker on it.
        if (!(*it)->workerRunning() && it->use_count() == 1) {
            finished.push_back(std::move(*it));
            it = removedWithWorker.erase(it);
        } else {
            ++it;
        }
    }
    return finished;
}

void System::deviceAdded(std::shared_ptr<Pal::Device> device)
{
    auto wrapper = std::make_shared<Device>(std::move(device), publisher, progressCallback);
    std::vector<std::shared_ptr<Device>> finished;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        devices.push_back(std::move(wrapper));
        finished = takeFinished();
    }
}

void System::deviceRemoved(std::shared_ptr<Pal::Device> device)
{
    // Destroyed after the lock is released, and only those that no worker
    // runs for and nobody else holds.
    std::vector<std::shared_ptr<Device>> gone;
    {
        std::lock_guard<std::mutex> lock(devicesMutex);
        auto it = devices.begin();
        while (it != devices.end()) {
            if ((*it)->getPalDevice() == device) {
                removedWithWorker.push_back(std::move(*it));
                it = devices.erase(it);
            } else {
                ++it;
            }
        }
        gone = takeFinished();
    }
}
