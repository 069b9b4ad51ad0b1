// Seeded draws for the fuzz runs, and the seeds a run goes through.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <random>
#include <vector>

namespace fuzz {

class Rng {
public:
    explicit Rng(uint64_t seed) : m_engine(seed) { }
    uint64_t next() { return m_engine(); }
    // 0 <= value < bound; 0 when bound is 0.
    size_t below(size_t bound) { return bound == 0 ? 0 : size_t(next() % bound); }
    bool chance(unsigned percent) { return below(100) < percent; }
    template<typename T> T pick(std::initializer_list<T> values) { return values.begin()[below(values.size())]; }

private:
    std::mt19937_64 m_engine;
};

// Mutations of a reply or packet: 1 to `most` random bytes added, and 1 to
// 4 bits flipped.
inline void lengthen(Rng& rng, std::vector<uint8_t>& bytes, size_t most)
{
    for (size_t n = 1 + rng.below(most); n > 0; --n)
        bytes.push_back(uint8_t(rng.next()));
}

inline void flipBits(Rng& rng, std::vector<uint8_t>& bytes)
{
    for (size_t n = 1 + rng.below(4); n > 0 && !bytes.empty(); --n)
        bytes[rng.below(bytes.size())] ^= uint8_t(1u << rng.below(8));
}

// The seeds of a run, one per case: `cases` of them from `base`, or only the
// one VELLORAN_FUZZ_SEED names, to replay that case alone.
inline std::vector<uint64_t> runSeeds(uint64_t base, unsigned cases)
{
    if (const char* replay = std::getenv("VELLORAN_FUZZ_SEED"))
        return {std::strtoull(replay, nullptr, 0)};
    std::vector<uint64_t> seeds;
    for (unsigned i = 0; i < cases; ++i)
        seeds.push_back(base + i);
    return seeds;
}

} // namespace fuzz
