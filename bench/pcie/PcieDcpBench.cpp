// DCP exchanges per second through Pal::DiceDevice, its Windows root driver
// and the Windows layer's command I/O control, beside two baselines:
// - a raw client: the request record built once by hand and sent with
//   DeviceIoControl on a handle of its own, through the same Windows layer,
//   one synchronous round trip at a time (request sent, reply awaited when
//   pending, its status and size checked). DiceDevice against it is what the
//   library adds on the host (its argument checks, the command lock, the
//   record building and the copy to the caller); the goal is at least 0.8
//   of the raw client's rate.
// - a direct call into the simulated driver's session, which skips the
//   Windows layer altogether: DiceDevice against it also counts the layer
//   (this machine's stand-in, not Windows) and the driver's face.
//
// The exchange is DCP 0/2 (system information, 88 bytes): small, no side
// effects. Every side sends it to the same device of the same driver, each on
// a session of its own; the device's and the driver's logs are emptied
// every few thousand exchanges on every side alike.
//
// Run by hand: build/bench/pcie/bench_pcie_dcp
#include "bench/RateRatioReporter.h"
#include "pal/DiceDevice.h"
#include "pal/SystemDelegate.h"
#include "pal/win/DiceRootDriverWin.h"
#include "platform/win/Win32Test.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "sim/pcie/WinFace.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

constexpr uint64_t DEVICE_GUID = 0x00A0000000000001ull;
constexpr uint16_t CATEGORY = 0;
constexpr uint16_t COMMAND = 2;
constexpr size_t SYSTEM_INFO_CAPACITY = 88;
constexpr int64_t LOG_CLEAR_EVERY = 4096;
constexpr const char* PATH = "\\\\?\\pci#ven_2e5a&dev_0a01#bench";

std::shared_ptr<sim::PcieDriver> s_driver;
std::shared_ptr<sim::DcpInterface> s_dcp;

void clearLogs()
{
    s_dcp->clearExchanges();
    s_driver->clearCommands();
}

void BM_Direct(benchmark::State& state)
{
    const auto session = s_driver->openSession();
    const std::vector<uint8_t> request;
    int64_t n = 0;
    for (auto _ : state) {
        const sim::PcieReply reply = session->command(DEVICE_GUID, CATEGORY, COMMAND, request, SYSTEM_INFO_CAPACITY);
        if (reply.status != 0 || reply.bytes.size() != SYSTEM_INFO_CAPACITY) {
            state.SkipWithError("direct exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply.bytes.data());
        if (++n % LOG_CLEAR_EVERY == 0)
            clearLogs();
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_DiceDevice(benchmark::State& state)
{
    Pal::SystemDelegate delegate;
    Pal::DiceRootDriverWin root(&delegate, PATH);
    try {
        root.initialise();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    const auto devices = root.devices();
    if (devices.size() != 1) {
        state.SkipWithError("the device is not on the bus");
        return;
    }
    Pal::DiceDevice& device = *devices[0];
    uint8_t reply[SYSTEM_INFO_CAPACITY] = {};
    int64_t n = 0;
    for (auto _ : state) {
        size_t size = sizeof(reply);
        try {
            device.dcpCommand(CATEGORY, COMMAND, nullptr, 0, reply, &size);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        benchmark::DoNotOptimize(reply);
        if (++n % LOG_CLEAR_EVERY == 0)
            clearLogs();
    }
    state.SetItemsProcessed(state.iterations());
}

// The output record of the command I/O control with room for the answer.
#pragma pack(push, 1)
struct RawReply {
    DiceIoctlResponse header;
    uint8_t data[SYSTEM_INFO_CAPACITY];
};
#pragma pack(pop)

void BM_RawClient(benchmark::State& state)
{
    const HANDLE handle = CreateFileA(PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        state.SkipWithError("CreateFileA failed");
        return;
    }
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) {
        CloseHandle(handle);
        state.SkipWithError("CreateEventA failed");
        return;
    }
    DiceIoctlRequest request{uint32_t(DEVICE_GUID), uint32_t(DEVICE_GUID >> 32), CATEGORY, COMMAND, 0};
    RawReply reply{};
    int64_t n = 0;
    for (auto _ : state) {
        // Preset as the protocol asks, so a reply the driver never wrote
        // cannot pass for the previous one.
        reply.header = DiceIoctlResponse{1, 0};
        OVERLAPPED record{};
        record.hEvent = event;
        DWORD bytes = 0;
        BOOL done = DeviceIoControl(handle, IOCTL_DICE_DCP_COMMAND, &request, sizeof(request), &reply, sizeof(reply),
                                    &bytes, &record);
        if (!done && GetLastError() == ERROR_IO_PENDING)
            done = GetOverlappedResult(handle, &record, &bytes, TRUE);
        if (!done || reply.header.status != 0 || reply.header.responseSize != SYSTEM_INFO_CAPACITY) {
            state.SkipWithError("raw exchange failed");
            break;
        }
        benchmark::DoNotOptimize(reply.data);
        if (++n % LOG_CLEAR_EVERY == 0)
            clearLogs();
    }
    CloseHandle(event);
    CloseHandle(handle);
    state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_Direct)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RawClient)->MinTime(2.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DiceDevice)->MinTime(2.0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    s_driver = std::make_shared<sim::PcieDriver>();
    s_dcp = std::make_shared<sim::DcpInterface>();
    s_driver->plugDevice(DEVICE_GUID, s_dcp);
    auto face = std::make_shared<sim::PcieWinFace>();
    face->plug(PATH, s_driver, {});
    Win32Test::setDriverBackend(face);

    RateRatioReporter reporter({"Direct", "RawClient", "DiceDevice"}, [](const std::vector<double>& rates) {
        const double direct = rates[0], raw = rates[1], device = rates[2];
        std::printf("direct %.0f exchanges/s (%.2f us each), raw client %.0f exchanges/s (%.2f us each), "
                    "DiceDevice %.0f exchanges/s (%.2f us each)\n",
                    direct, 1e6 / direct, raw, 1e6 / raw, device, 1e6 / device);
        std::printf("DiceDevice/raw client rate %.2f (goal: at least 0.80)\n", device / raw);
        std::printf("DiceDevice/direct rate %.2f (the Windows layer's stand-in counted too)\n", device / direct);
    });
    benchmark::RunSpecifiedBenchmarks(&reporter);

    Win32Test::setDriverBackend(nullptr);
    benchmark::Shutdown();
    return EXIT_SUCCESS;
}
