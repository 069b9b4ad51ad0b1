#include "updater/Version.h"

namespace Version {
const std::string APP_VERSION_STRING = "1.0.1.165";
}
