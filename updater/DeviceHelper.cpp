#include "updater/DeviceHelper.h"

#include "updater/ModelFacts.h"

#include <cstdint>
#include <stdexcept>

namespace {

template<typename Helper> std::shared_ptr<DeviceHelper> make()
{
    return std::make_shared<Helper>();
}

// The helper classes, by the names the model table gives them.
const std::map<std::string, std::shared_ptr<DeviceHelper> (*)()> HELPER_CLASSES = {
    {"VelloranArvoS", make<VelloranArvoS>}, {"VelloranBexaS", make<VelloranBexaS>},
    {"VelloranCirnS", make<VelloranCirnS>}, {"VelloranDuloS", make<VelloranDuloS>},
    {"VelloranEmryS", make<VelloranEmryS>}, {"VelloranFaldS", make<VelloranFaldS>},
};

} // namespace

std::map<std::string, std::shared_ptr<DeviceHelper>> createHelperMap()
{
    std::map<std::string, std::shared_ptr<DeviceHelper>> map;
    for (const ModelFacts& model : MODEL_FACTS) {
        // A class the table names but this file does not know leaves the
        // model without a helper: getHelper refuses it, and the model table
        // test fails.
        const auto helperClass = HELPER_CLASSES.find(model.helperClass);
        if (helperClass != HELPER_CLASSES.end())
            map.emplace(model.name, helperClass->second());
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
