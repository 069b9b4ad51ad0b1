#pragma once

#include <string>

namespace Version {
// The application's version text, shown on every screen.
extern const std::string appVersionString;
} // namespace Version
