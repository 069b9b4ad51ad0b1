// The host CRC-32 used to check flash contents, beside zlib's on the same
// buffer. zlib inverts the register before and after; the device's function
// does neither, so zlib is called as ~crc32(0xFFFFFFFF, ...) to compute the
// same value (checked before timing). The ratio printed last is
// DeviceBase::crc32's throughput over zlib's: 1 is zlib's speed.
#include "pal/DeviceBase.h"

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

std::vector<unsigned char> makeBuffer()
{
    std::vector<unsigned char> buffer(1 << 20);
    uint32_t x = 12345;
    for (auto& b : buffer) {
        x = x * 1664525u + 1013904223u;
        b = static_cast<unsigned char>(x >> 24);
    }
    return buffer;
}

const std::vector<unsigned char>& buffer()
{
    static const std::vector<unsigned char> b = makeBuffer();
    return b;
}

uint32_t zlibSameFunction(const unsigned char* data, size_t size)
{
    return ~static_cast<uint32_t>(crc32(0xFFFFFFFFul, data, static_cast<uInt>(size)));
}

void BM_DeviceBaseCrc32(benchmark::State& state)
{
    const auto& b = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(DeviceBase::crc32(b.data(), b.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_DeviceBaseCrc32);

void BM_Zlib(benchmark::State& state)
{
    const auto& b = buffer();
    for (auto _ : state)
        benchmark::DoNotOptimize(zlibSameFunction(b.data(), b.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(b.size()));
}
BENCHMARK(BM_Zlib);

// Prints both throughputs and their ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const auto& run : runs) {
            const double rate =
                run.counters.count("bytes_per_second") ? double(run.counters.at("bytes_per_second")) : 0;
            if (run.benchmark_name().find("DeviceBaseCrc32") != std::string::npos)
                m_host = rate;
            else if (run.benchmark_name().find("Zlib") != std::string::npos)
                m_zlib = rate;
        }
    }
    void Finalize() override
    {
        ConsoleReporter::Finalize();
        if (m_host > 0 && m_zlib > 0)
            std::printf("DeviceBase::crc32 %.1f MB/s, zlib %.1f MB/s, DeviceBase::crc32/zlib %.2f\n", m_host / 1e6,
                        m_zlib / 1e6, m_host / m_zlib);
    }

private:
    double m_host = 0, m_zlib = 0;
};

} // namespace

int main(int argc, char** argv)
{
    const auto& b = buffer();
    if (DeviceBase::crc32(b.data(), b.size()) != zlibSameFunction(b.data(), b.size())) {
        std::fprintf(stderr, "the two CRC-32 functions disagree\n");
        return EXIT_FAILURE;
    }
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
