#pragma once

#include <cstddef>

// A program that links AllocationLimit.cpp refuses any single allocation
// through operator new above ALLOCATION_LIMIT bytes with std::bad_alloc, and
// remembers the size asked for. No allocation of an honest library call
// comes near the limit, so a refused one is a fault (for example a size
// taken from a device reply and trusted).
constexpr size_t ALLOCATION_LIMIT = size_t(64) << 20;

// The size of the largest allocation refused since the last call; 0 if none.
size_t takeRefusedAllocation();
