#pragma once

#include <map>
#include <string>
#include <vector>

// USB product id -> display name of the models this updater serves, from the
// model table (updater/resources/models.tsv). Models without a product id
// there are reached by name only. The USB transport accepts more ids than
// these; an interface with such an id mounts as "Unsupported".
extern const std::map<unsigned, std::string> MODEL_PRODUCT_IDS;

// Display name given to an interface whose product id is not in the table.
extern const std::string UNSUPPORTED_MODEL;

// "Unsupported" when the table has no such id.
std::string modelNameForProductId(unsigned productId);

// Product ids of the models that can switch their power mode, in the order
// of the model table. Nothing consults it yet: every mounted device reports
// current switching off.
extern const std::vector<unsigned> currentSwitchingDevices;
