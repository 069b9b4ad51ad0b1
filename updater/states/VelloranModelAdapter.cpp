/*
 * Adapts VelloranModel to the controller's UpdaterModel. Every query and command finds its
 * interface through selectDevice, which prefers the pinned serial number and otherwise takes the
 * first supported interface. startRun records the serial of the interface a run writes, and
 * pinWrittenInterface later copies it into the pin so the interface can be followed after its
 * reset. The library's progress goes through a shared StepTracker, which labels each percentage as
 * erase or program before passing it to the controller's callback.
 */
#include "updater/states/VelloranModelAdapter.h"

#include <atomic>
#include <stdexcept>
#include <vector>

// Worker threads report; the message thread rearms it before each run, while
// no worker of this model runs.
struct VelloranModelAdapter::StepTracker {
    // Called from startRun before the device starts its worker, so the end of the previous run's
    // erase cannot turn the new run's first reports into programming.
    void rearm()
    {
        eraseEnded = false;
        step = Step::Erase;
    }

    // Runs on worker threads. Example: reports 0, 50 and 100 arrive as Erase, and the 100 sets
    // eraseEnded. The next report, say 0, switches step to Program, and step stays there until
    // rearm.
    void report(unsigned percent)
    {
        Step current = step.load();
        if (current == Step::Erase && eraseEnded.load()) {
            current = Step::Program;
            step.store(current);
        }
        if (current == Step::Erase && percent >= 100)
            eraseEnded.store(true);
        if (target)
            target(percent, current);
    }

    ProgressCallback target;
    std::atomic<Step> step{Step::Erase};
    std::atomic<bool> eraseEnded{false};
};

std::shared_ptr<VelloranModelAdapter> VelloranModelAdapter::create(EventPublisher* publisher, ProgressCallback progress)
{
    // Both the adapter and the library's callback lambda hold the tracker, so it lives as long as
    // either of them does.
    auto tracker = std::make_shared<StepTracker>();
    tracker->target = std::move(progress);
    auto model = VelloranModel::create(publisher, [tracker](unsigned percent) { tracker->report(percent); });
    return std::shared_ptr<VelloranModelAdapter>(new VelloranModelAdapter(tracker, std::move(model)));
}

VelloranModelAdapter::VelloranModelAdapter(std::shared_ptr<StepTracker> tracker, std::shared_ptr<VelloranModel> model)
    : m_tracker(std::move(tracker)), m_model(std::move(model))
{
}

namespace {

// A serial that cannot be read comes back as "", which never equals a non-empty pin.
std::string serialOf(const Device& device)
{
    try {
        return device.getPalDevice()->getSerialNumber();
    } catch (const std::exception&) {
        return std::string();
    }
}

} // namespace

std::shared_ptr<Device> VelloranModelAdapter::selectDevice() const
{
    System& system = m_model->getSystem();
    // Walks the list by index until getDevice throws range_error. A null or unsupported entry is
    // skipped and does not end the walk.
    if (!m_pinnedSerial.empty()) {
        for (unsigned long index = 0;; ++index) {
            std::shared_ptr<Device> device;
            try {
                device = system.getDevice(index);
            } catch (const std::range_error&) {
                break; // end of the list
            }
            if (device && device->isSupported() && serialOf(*device) == m_pinnedSerial)
                return device;
        }
    }
    // Reached when nothing is pinned or when the pinned interface is not present.
    auto device = system.firstSupportedDevice();
    if (!device)
        throw std::runtime_error("System has no supported devices");
    return device;
}

std::string VelloranModelAdapter::getModelName() const
{
    return selectDevice()->getModelName();
}

std::string VelloranModelAdapter::getVersion() const
{
    return selectDevice()->getVersion();
}

std::string VelloranModelAdapter::getLatestVersion() const
{
    return m_firmwareVersions.getLatestVersion(selectDevice()->getModelName());
}

bool VelloranModelAdapter::supportsCurrentSwitching() const
{
    return selectDevice()->getCurrentSwitching();
}

PowerMode VelloranModelAdapter::getPowerMode() const
{
    return selectDevice()->getPowerMode();
}

void VelloranModelAdapter::startRun(const std::shared_ptr<Device>& device)
{
    // Recorded at every run start, but it only reaches the pin through pinWrittenInterface.
    m_runSerial = serialOf(*device);
    m_tracker->rearm();
}

void VelloranModelAdapter::updateFirmware()
{
    // The device is selected once, and that same device is both recorded and written, so a later
    // pin follows exactly the interface this run wrote.
    const auto device = selectDevice();
    const std::vector<char> image = VelloranModel::embeddedImage(device->getModelName());
    startRun(device);
    device->updateFirmware(image); // refuses a missing or wrong-sized image with UploadFailed
}

void VelloranModelAdapter::setPowerMode(PowerMode mode)
{
    const auto device = selectDevice();
    startRun(device);
    device->setPowerMode(mode);
}

bool VelloranModelAdapter::workerRunning() const
{
    return m_model->getSystem().workerRunning();
}

void VelloranModelAdapter::pinWrittenInterface()
{
    // Stays "" if no run has started yet; selectDevice then keeps answering for the first
    // supported interface.
    m_pinnedSerial = m_runSerial;
}

void VelloranModelAdapter::unpinWrittenInterface()
{
    m_pinnedSerial.clear();
}
