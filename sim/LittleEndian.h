// Little-endian fields of the records the simulated hardware reads and
// writes, taken apart and put together byte by byte (never through the
// library's record types, so a layout mistake on either side shows). The
// tests read the library's records with the same functions, for the same
// reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

namespace sim {
namespace le {

inline uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}

inline uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline uint64_t get64(const uint8_t* p)
{
    return uint64_t(get32(p)) | (uint64_t(get32(p + 4)) << 32);
}

inline void put16(uint8_t* p, uint16_t x)
{
    p[0] = uint8_t(x);
    p[1] = uint8_t(x >> 8);
}

inline void put32(uint8_t* p, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(x >> (8 * i));
}

inline void put64(uint8_t* p, uint64_t x)
{
    put32(p, uint32_t(x));
    put32(p + 4, uint32_t(x >> 32));
}

// The `size` bytes at `at` of a record; std::out_of_range when they run past
// its end, so a short record fails the reader instead of reading beyond it.
inline const uint8_t* field(const std::vector<uint8_t>& record, size_t at, size_t size)
{
    if (at > record.size() || size > record.size() - at)
        throw std::out_of_range("field past the end of the record");
    return record.data() + at;
}

inline uint16_t get16(const std::vector<uint8_t>& record, size_t at)
{
    return get16(field(record, at, 2));
}

inline uint32_t get32(const std::vector<uint8_t>& record, size_t at)
{
    return get32(field(record, at, 4));
}

inline uint64_t get64(const std::vector<uint8_t>& record, size_t at)
{
    return get64(field(record, at, 8));
}

} // namespace le
} // namespace sim
