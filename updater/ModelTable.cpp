/*
 * Derives two product-id lookups from the model table once, during static initialisation; models
 * with product id 0 go into neither, so they are reachable by name only.
 */
#include "updater/ModelTable.h"

#include "updater/ModelFacts.h"

namespace {

std::map<unsigned, std::string> productIdTable()
{
    std::map<unsigned, std::string> table;
    for (const ModelFacts& model : MODEL_FACTS) {
        // emplace keeps the first model for a repeated id, so a later model sharing that id is
        // never named by it.
        if (model.productId != 0)
            table.emplace(model.productId, model.name);
    }
    return table;
}

std::vector<unsigned> currentSwitchingIds()
{
    std::vector<unsigned> ids;
    for (const ModelFacts& model : MODEL_FACTS) {
        if (model.productId != 0 && model.currentSwitching)
            ids.push_back(model.productId);
    }
    return ids;
}

} // namespace

const std::map<unsigned, std::string> MODEL_PRODUCT_IDS = productIdTable();

const std::string UNSUPPORTED_MODEL = "Unsupported";

const std::vector<unsigned> currentSwitchingDevices = currentSwitchingIds();

std::string modelNameForProductId(unsigned productId)
{
    const auto it = MODEL_PRODUCT_IDS.find(productId);
    // Any id missing from the table, 0 included, gets the unsupported name.
    return it == MODEL_PRODUCT_IDS.end() ? UNSUPPORTED_MODEL : it->second;
}
