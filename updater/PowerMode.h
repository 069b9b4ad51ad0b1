#pragma once

#include <cstdint>

enum PowerMode : uint32_t {
    Standard = 0,  // power optimisation off: "PhantomPower=1"
    Optimised = 1, // power optimisation on: "PhantomPower=0"
};
