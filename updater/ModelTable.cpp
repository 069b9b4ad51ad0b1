#include "updater/ModelTable.h"

const std::map<unsigned, std::string> MODEL_PRODUCT_IDS = {
    {0x0101, "Velloran Arvo S"},
    {0x0102, "Velloran BexaS"},
    {0x0103, "Velloran CirnS"},
};

const std::string UNSUPPORTED_MODEL = "Unsupported";

const std::vector<unsigned> currentSwitchingDevices = {0x0102, 0x0103};

std::string modelNameForProductId(unsigned productId)
{
    const auto it = MODEL_PRODUCT_IDS.find(productId);
    return it == MODEL_PRODUCT_IDS.end() ? UNSUPPORTED_MODEL : it->second;
}
