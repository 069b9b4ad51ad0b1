#include "updater/DeviceHelper.h"

#include "updater/ModelFacts.h"

#include <cstdint>
#include <stdexcept>

namespace {

// One object of the helper class the model table names.
std::shared_ptr<DeviceHelper> makeHelper(const std::string& helperClass)
{
    if (helperClass == "VelloranArvoS")
        return std::make_shared<VelloranArvoS>();
    if (helperClass == "VelloranBexaS")
        return std::make_shared<VelloranBexaS>();
    if (helperClass == "VelloranCirnS")
        return std::make_shared<VelloranCirnS>();
    if (helperClass == "VelloranDuloS")
        return std::make_shared<VelloranDuloS>();
    if (helperClass == "VelloranEmryS")
        return std::make_shared<VelloranEmryS>();
    if (helperClass == "VelloranFaldS")
        return std::make_shared<VelloranFaldS>();
    return nullptr;
}

} // namespace

std::map<std::string, std::shared_ptr<DeviceHelper>> createHelperMap()
{
    std::map<std::string, std::shared_ptr<DeviceHelper>> map;
    for (const ModelFacts& model : MODEL_FACTS) {
        // A class the table names but this file does not know leaves the
        // model without a helper: getHelper refuses it, and the model table
        // test fails.
        if (auto helper = makeHelper(model.helperClass))
            map.emplace(model.name, std::move(helper));
    }
    return map;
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
    const std::vector<unsigned char> bytes = appSpace.getAppSpaceData(VERSION_OFFSET, 4);
    if (bytes.size() != 4)
        throw std::runtime_error("Version word of " + std::to_string(bytes.size()) + " bytes");
    const uint32_t word =
        uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
    return std::to_string(word);
}
