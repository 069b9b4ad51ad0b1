/*
 * Builds per-model firmware lookups from the model table: latest versions are copied into a map
 * once, at construction, while resource names and image sizes are worked out from their arguments
 * on each call.
 */
#include "updater/FirmwareVersions.h"

#include "updater/ModelFacts.h"

#include <algorithm>

FirmwareVersions::FirmwareVersions()
{
    for (const ModelFacts& model : MODEL_FACTS) {
        // Models whose latest-version text is empty are left out, so getLatestVersion answers ""
        // for them.
        if (*model.latestVersion != 0)
            m_latestVersions.emplace(model.name, model.latestVersion);
    }
}

std::string FirmwareVersions::getLatestVersion(std::string name) const
{
    const auto it = m_latestVersions.find(name);
    return it == m_latestVersions.end() ? std::string() : it->second;
}

std::string FirmwareVersions::getResourceName(std::string name)
{
    // Example: "Model X 2" becomes "Model_X_2_bin".
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + "_bin";
}

unsigned FirmwareVersions::getImageSize(const std::string& name)
{
    for (const ModelFacts& model : MODEL_FACTS) {
        if (name == model.name)
            return model.imageBytes;
    }
    return 0;
}
