#include "updater/FirmwareVersions.h"

#include <algorithm>

namespace {

// Sizes of the embedded images; the build makes its images from the same numbers.
const std::map<std::string, unsigned> FIRMWARE_IMAGE_SIZES = {
    {"Velloran Arvo S", 64000}, {"Velloran BexaS", 64000},  {"Velloran CirnS", 68352},
    {"Velloran DuloS", 105216}, {"Velloran EmryS", 103424}, {"Velloran FaldS", 123904},
};

} // namespace

FirmwareVersions::FirmwareVersions()
    : latestVersions{
          {"Velloran Arvo S", "1052"},
          {"Velloran BexaS", "1051"},
          {"Velloran CirnS", "1051"},
      }
{
}

std::string FirmwareVersions::getLatestVersion(std::string name) const
{
    const auto it = latestVersions.find(name);
    return it == latestVersions.end() ? std::string() : it->second;
}

std::string FirmwareVersions::getResourceName(std::string name)
{
    std::replace(name.begin(), name.end(), ' ', '_');
    return name + "_bin";
}

unsigned FirmwareVersions::getImageSize(const std::string& name)
{
    const auto it = FIRMWARE_IMAGE_SIZES.find(name);
    return it == FIRMWARE_IMAGE_SIZES.end() ? 0 : it->second;
}
