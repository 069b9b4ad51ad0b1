// Little-endian fields of the records the simulated hardware reads and
// writes, taken apart and put together byte by byte (never through the
// library's record types, so a layout mistake on either side shows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sim {

inline uint16_t rd16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t rd32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t rd64(const uint8_t* p)
{
    return uint64_t(rd32(p)) | (uint64_t(rd32(p + 4)) << 32);
}

inline void wr16(std::vector<uint8_t>& v, size_t at, uint16_t x)
{
    v[at] = uint8_t(x);
    v[at + 1] = uint8_t(x >> 8);
}

inline void wr32(std::vector<uint8_t>& v, size_t at, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        v[at + i] = uint8_t(x >> (8 * i));
}

inline void wr64(std::vector<uint8_t>& v, size_t at, uint64_t x)
{
    wr32(v, at, uint32_t(x));
    wr32(v, at + 4, uint32_t(x >> 32));
}

} // namespace sim
