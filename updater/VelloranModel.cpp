/*
 * Forwards every query and command to the first supported device. That device is looked up again
 * on each call, so the answer comes from whichever device is first at that moment. Firmware images
 * come from the program's named binary resources.
 */
#include "updater/VelloranModel.h"

#include "BinaryData.h"

#include <iostream>
#include <stdexcept>

namespace {

std::shared_ptr<Device> getDevice(const System& system)
{
    auto device = system.firstSupportedDevice();
    if (!device)
        throw std::runtime_error("System has no supported devices");
    return device;
}

} // namespace

std::shared_ptr<VelloranModel> VelloranModel::create(EventPublisher* publisher,
                                                     Device::ProgressCallback progressCallback)
{
    // Built with new because the constructor is private, which make_shared could not reach.
    return std::shared_ptr<VelloranModel>(new VelloranModel(publisher, std::move(progressCallback)));
}

VelloranModel::VelloranModel(EventPublisher* publisher, Device::ProgressCallback progressCallback)
    : m_deviceSystem(publisher, std::move(progressCallback))
{
}

VelloranModel::~VelloranModel()
{
    // A worker in the middle of a flash write needs the library under it, so
    // the library goes only after every worker has ended.
    m_deviceSystem.waitForWorkers();
    // Errors are printed, not thrown, because an exception leaving a destructor would end the
    // program.
    try {
        m_deviceSystem.shutdown();
    } catch (const std::exception& e) {
        std::cerr << "Error shutting down the device library: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error shutting down the device library" << std::endl;
    }
}

std::string VelloranModel::getModelName() const
{
    return getDevice(m_deviceSystem)->getModelName();
}

std::string VelloranModel::getVersion() const
{
    return getDevice(m_deviceSystem)->getVersion();
}

std::string VelloranModel::getLatestVersion() const
{
    return m_firmwareVersions.getLatestVersion(getDevice(m_deviceSystem)->getModelName());
}

bool VelloranModel::supportsCurrentSwitching() const
{
    return getDevice(m_deviceSystem)->getCurrentSwitching();
}

PowerMode VelloranModel::getPowerMode() const
{
    return getDevice(m_deviceSystem)->getPowerMode();
}

std::vector<char> VelloranModel::embeddedImage(const std::string& modelName)
{
    const std::string resource = FirmwareVersions::getResourceName(modelName);
    int size = 0;
    const char* bytes = BinaryData::getNamedResource(resource.c_str(), size);
    std::vector<char> image;
    // A missing resource or a non-positive size leaves the image empty.
    if (bytes != nullptr && size > 0)
        image.assign(bytes, bytes + size);
    return image;
}

void VelloranModel::updateFirmware()
{
    // Looked up once, so the image chosen by model name goes to that same device even if the first
    // supported device changes meanwhile.
    const auto device = getDevice(m_deviceSystem);
    device->updateFirmware(embeddedImage(device->getModelName()));
}

void VelloranModel::setPowerMode(PowerMode mode)
{
    getDevice(m_deviceSystem)->setPowerMode(mode);
}
