#pragma once

// The bytes of a placeholder firmware image: we do not carry the maker's
// firmware, so the build embeds a deterministic pseudo-random pattern of the
// right size, seeded by the resource name. Tests rebuild the same pattern to
// check every byte that reaches the device.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

inline std::vector<unsigned char> placeholderImage(const std::string& resourceName, size_t size)
{
    uint32_t state = 2166136261u; // FNV-1a of the name as the seed
    for (unsigned char c : resourceName) {
        state ^= c;
        state *= 16777619u;
    }
    if (state == 0)
        state = 1;
    std::vector<unsigned char> bytes(size);
    for (auto& byte : bytes) {
        state ^= state << 13; // xorshift32
        state ^= state >> 17;
        state ^= state << 5;
        byte = static_cast<unsigned char>(state >> 24);
    }
    return bytes;
}
