/*
 * Implements the device model as the library's system delegate. Each reported device is wrapped in
 * a Device whose reports become event codes in a queue guarded by m_mutex. The message thread
 * drains that queue with nextEvent and queries the first mounted device through the same mutex.
 * Listeners are told after the lock is released. Construction and destruction leave the mutex free
 * while the library runs, because the library's callbacks take it.
 */
#include "control-panel/DeviceModelImpl.h"

std::shared_ptr<DeviceModel> DeviceModel::create()
{
    return std::make_shared<DeviceModelImpl>();
}

DeviceModelImpl::DeviceModelImpl() : DeviceModelImpl(&Pal::System::createSystem)
{
}

DeviceModelImpl::DeviceModelImpl(const SystemFactory& createSystem)
{
    // The devices present are added and mounted inside this call.
    auto system = createSystem(this);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_system = std::move(system);
}

DeviceModelImpl::~DeviceModelImpl()
{
    // The library first: while it runs, its threads may be inside a device
    // wrapper's callback, so no wrapper may go before it has stopped.
    std::shared_ptr<Pal::System> system;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        system = m_system;
    }
    // Called without the lock because shutdown reports removals through deviceRemoved, which takes
    // m_mutex.
    if (system)
        system->shutdown();
    std::lock_guard<std::mutex> lock(m_mutex);
    // Devices the library did not report removed may be gone with it.
    for (const auto& device : m_devices)
        device->forget();
    // Clearing drops the wrappers; those already detached in deviceRemoved are gone from the list.
    m_devices.clear();
    m_system.reset();
}

void DeviceModelImpl::deviceAdded(std::shared_ptr<Pal::Device> device)
{
    if (!device)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto wrapper = std::make_shared<Device>(device.get());
    wrapper->addListener(this);
    m_devices.push_back(std::move(wrapper));
}

void DeviceModelImpl::deviceRemoved(std::shared_ptr<Pal::Device> device)
{
    bool departed = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Every entry wrapping this library device is removed, not only the first.
        for (auto it = m_devices.begin(); it != m_devices.end();) {
            if ((*it)->libraryDevice() != device.get()) {
                ++it;
                continue;
            }
            (*it)->removeListener(this);
            // A device whose start failed after its mount hears no unmount:
            // its departure is queued here instead.
            departed = departed || (*it)->mounted();
            (*it)->detach();
            it = m_devices.erase(it);
        }
    }
    // Queued after the lock is released, since queueAndTell takes m_mutex itself.
    if (departed)
        queueAndTell(DeviceDeparted);
}

void DeviceModelImpl::deviceChanged(Device*, int what)
{
    switch (what) {
    case Mount:
        queueAndTell(DeviceArrived);
        break;
    case Unmount:
        queueAndTell(DeviceDeparted);
        break;
    case SampleRate:
        queueAndTell(SampleRateUpdated);
        break;
    case BufferSize:
        queueAndTell(BufferSizeUpdated);
        break;
    default:
        // Unknown codes queue nothing but still wake the listeners.
        queueAndTell(NoEvent);
        break;
    }
}

void DeviceModelImpl::queueAndTell(int code)
{
    // Listeners are called after the guard's scope ends, so a listener that calls back into the
    // model does not deadlock.
    if (code != NoEvent) {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(code);
    }
    for (DeviceModelListener* listener : listeners())
        listener->modelChanged();
}

Device* DeviceModelImpl::shownDevice() const
{
    // Caller must hold m_mutex; an unmounted device is skipped even if an earlier one in the list
    // is mounted.
    for (const auto& device : m_devices)
        if (device->mounted())
            return device.get();
    return nullptr;
}

bool DeviceModelImpl::hasDevice()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return shownDevice() != nullptr;
}

template<typename Answer> Answer DeviceModelImpl::askFirst(Answer (Device::*question)(), Answer otherwise)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = shownDevice();
    // The device call runs under m_mutex, so deviceRemoved cannot detach it midway; without a
    // mounted device, getSampleRate gives its `otherwise` argument.
    return device != nullptr ? (device->*question)() : otherwise;
}

void DeviceModelImpl::setSampleRate(const std::string& label)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (Device* device = shownDevice())
        device->setSampleRate(label);
}

bool DeviceModelImpl::setBufferSize(const std::string& text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    Device* device = shownDevice();
    // With no device shown nothing is set and the answer is true.
    return device == nullptr || device->setBufferSize(text);
}

std::string DeviceModelImpl::getSampleRate()
{
    return askFirst<std::string>(&Device::getSampleRate, "");
}

std::vector<std::string> DeviceModelImpl::getSampleRates()
{
    return askFirst<std::vector<std::string>>(&Device::getSampleRates, {});
}

std::string DeviceModelImpl::getBufferSize()
{
    return askFirst<std::string>(&Device::getBufferSize, "");
}

std::vector<std::string> DeviceModelImpl::getBufferSizes()
{
    return askFirst<std::vector<std::string>>(&Device::getBufferSizes, {});
}

int DeviceModelImpl::nextEvent()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_events.empty())
        return NoEvent;
    // Oldest first: codes queued as 1 then 3 are returned 1, 3, then NoEvent.
    const int code = m_events.front();
    m_events.pop_front();
    return code;
}

void DeviceModelImpl::clearEvents()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_events.clear();
}
