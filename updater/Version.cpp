/*
 * Defines the version text declared in Version.h and reported by the application.
 */
#include "updater/Version.h"

namespace Version {
const std::string appVersionString = "1.0.1.165";
}
