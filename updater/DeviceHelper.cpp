#include "updater/DeviceHelper.h"

#include <cstdint>
#include <stdexcept>

std::map<std::string, std::shared_ptr<DeviceHelper>> createHelperMap()
{
    return {
        {"Velloran Arvo S", std::make_shared<VelloranArvoS>()}, {"Velloran BexaS", std::make_shared<VelloranBexaS>()},
        {"Velloran CirnS", std::make_shared<VelloranCirnS>()},  {"Velloran DuloS", std::make_shared<VelloranDuloS>()},
        {"Velloran EmryS", std::make_shared<VelloranEmryS>()},  {"Velloran FaldS", std::make_shared<VelloranFaldS>()},
    };
}

const std::map<std::string, std::shared_ptr<DeviceHelper>> DeviceHelper::s_helperMap = createHelperMap();

DeviceHelper* DeviceHelper::getHelper(const std::string& name)
{
    const auto it = s_helperMap.find(name);
    if (it == s_helperMap.end())
        throw std::runtime_error("Not configured to work with " + name);
    return it->second.get();
}

std::string VelloranDevice::getFirmwareVersion(const AppSpace& appSpace) const
{
    const std::vector<unsigned char> bytes = appSpace.getAppSpaceData(versionOffset, 4);
    if (bytes.size() != 4)
        throw std::runtime_error("Version word of " + std::to_string(bytes.size()) + " bytes");
    const uint32_t word =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return std::to_string(word);
}
