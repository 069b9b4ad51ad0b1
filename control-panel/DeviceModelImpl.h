#pragma once

#include "control-panel/Device.h"
#include "control-panel/DeviceListener.h"
#include "control-panel/DeviceModel.h"

#include "pal/System.h"
#include "pal/SystemDelegate.h"

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The device model over the device-access library. It is the library's
// system delegate: each device the library reports is wrapped in a Device,
// whose reports become event codes in a locked queue. Only the first device
// is shown and set.
//
// The model mutex guards the queue and the device list, and is held across
// every library call the model makes, so a device the library removes
// (deviceRemoved takes the mutex) is never called after its removal.
class DeviceModelImpl : public DeviceModel, public Pal::SystemDelegate, public DeviceListener {
public:
    // How the library is started; the program's is Pal::System::createSystem.
    using SystemFactory = std::function<std::shared_ptr<Pal::System>(Pal::SystemDelegate*)>;

    DeviceModelImpl();
    explicit DeviceModelImpl(const SystemFactory& createSystem);
    // Shuts the library down (its threads end and it reports its devices
    // removed), then lets go of what is left.
    ~DeviceModelImpl() override;
    DeviceModelImpl(const DeviceModelImpl&) = delete;
    DeviceModelImpl& operator=(const DeviceModelImpl&) = delete;

    bool hasDevice() override;
    void setSampleRate(const std::string& label) override;
    std::string getSampleRate() override;
    std::vector<std::string> getSampleRates() override;
    bool setBufferSize(const std::string& text) override;
    std::string getBufferSize() override;
    std::vector<std::string> getBufferSizes() override;
    int nextEvent() override;
    void clearEvents() override;

    // Library threads.
    void deviceAdded(std::shared_ptr<Pal::Device> device) override;
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override;
    void deviceChanged(Device* device, int what) override;

private:
    // Queues `code` (unless NoEvent) and tells every model listener.
    void queueAndTell(int code);
    // The first device's answer, under the model mutex; `otherwise` without
    // a device.
    template<typename Answer> Answer askFirst(Answer (Device::*question)(), Answer otherwise);
    // The device shown: the first that is mounted. One that has been
    // unmounted stays listed until the library removes it, but its departure
    // is already queued, so the view that drains it must no longer see it.
    // Under m_mutex; null when none is.
    Device* shownDevice() const;

    std::mutex m_mutex;
    std::deque<int> m_events;
    std::vector<std::shared_ptr<Device>> m_devices;
    std::shared_ptr<Pal::System> m_system;
};
