#pragma once

#include <map>
#include <string>
#include <vector>

// USB product id -> display name of the models this updater serves.
//
// The ids are placeholders for the maker's real ones (vendor 0x2E5A, also a
// placeholder): 0x0101 to 0x0106 stand for the six models in the order of
// the model table below. Only the first three have a product-id row; 0x0104
// to 0x0106 are accepted by the USB transport but mount as "Unsupported".
// The USB transport's list of accepted ids must keep the same values.
extern const std::map<unsigned, std::string> MODEL_PRODUCT_IDS;

// Display name given to an interface whose product id is not in the table.
extern const std::string UNSUPPORTED_MODEL;

// "Unsupported" when the table has no such id.
std::string modelNameForProductId(unsigned productId);

// Product ids of the models that can switch their power mode ("Velloran
// BexaS" and "Velloran CirnS"). Nothing consults it yet: every mounted device
// reports current switching off.
extern const std::vector<unsigned> currentSwitchingDevices;
