#pragma once

#include <map>
#include <string>

// The latest firmware the program carries, per display name, and where the
// embedded image of each model is found, as the model table gives them.
class FirmwareVersions {
public:
    FirmwareVersions();

    // "" for a model without a latest version.
    std::string getLatestVersion(std::string name) const;
    // The display name with every blank turned into '_', then "_bin".
    static std::string getResourceName(std::string name);
    // Size in bytes the model's embedded image must have; 0 for a model
    // without an image. A worker refuses any image of another size.
    static unsigned getImageSize(const std::string& name);

private:
    std::map<std::string, std::string> m_latestVersions;
};
