// DCP exchanges per second through Pal::USBDevice against an emulated
// interface, beside the same request-acknowledge-response sequence written
// with raw synchronous libusb on the same emulation. The ratio of the two
// times per exchange is what the transport adds on the host (its event
// thread, the held interrupt transfer, the checks of every answer).
//
// The exchange is DCP 0/2 (system information): small, no side effects.
// Both sides ask for a response of the interface's max transfer size, as the
// transport does, so the emulation does the same work for each.
//
// One interface stays on the bus for the whole run. The two sides use it in
// turn, each with a libusb context of its own: both read the interrupt
// endpoint, and the transport's event thread spins a core while its handle
// is open, which would distort the raw figure if both ran at once.
//
// Run by hand: LD_PRELOAD=libumockdev-preload.so.0 build/bench/usb/bench_usb_dcp
#include "bench/RateRatioReporter.h"
#include "pal/mac/USBDevice.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/RawDcp.h"
#include "tests/support/UsbDeviceHarness.h"

#include <benchmark/benchmark.h>
#include <libusb.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr uint16_t CATEGORY = 0;
constexpr uint16_t COMMAND = 2;
constexpr size_t SYSTEM_INFO_CAPACITY = 88;

std::unique_ptr<sim::EmulatedUsbBus> s_bus;
std::shared_ptr<sim::EmulatedInterface> s_iface;

// The raw side: its own context, the control interface claimed, synchronous
// transfers only (libusb runs events inside each call).
class RawSession {
public:
    RawSession()
    {
        if (libusb_init(&m_context) != 0)
            throw std::runtime_error("libusb_init failed");
        m_device = rawdcp::findByAddress(m_context, s_iface->devnode());
        if (m_device == nullptr)
            throw std::runtime_error("emulated interface not listed by libusb");
        if (libusb_open(m_device, &m_handle) != 0)
            throw std::runtime_error("libusb_open failed");
        m_ci = rawdcp::controlInterface(m_device);
        if (m_ci.number < 0)
            throw std::runtime_error("no control interface");
        if (libusb_claim_interface(m_handle, m_ci.number) != 0)
            throw std::runtime_error("claiming the control interface failed");
        m_claimed = true;
        const long max = rawdcp::maxTransferSize(m_handle, m_ci);
        if (max <= 0 || max > long(Pal::USBDevice::MAX_USB_TRANSFER_SIZE))
            throw std::runtime_error("bad max transfer size " + std::to_string(max));
        m_maxPayload = uint32_t(max);
    }
    ~RawSession()
    {
        if (m_claimed)
            libusb_release_interface(m_handle, m_ci.number);
        if (m_handle != nullptr)
            libusb_close(m_handle);
        if (m_device != nullptr)
            libusb_unref_device(m_device);
        if (m_context != nullptr)
            libusb_exit(m_context);
    }
    RawSession(const RawSession&) = delete;
    RawSession& operator=(const RawSession&) = delete;

    // One exchange; an empty string when it went through and answered OK.
    std::string exchange()
    {
        const uint16_t sequence = m_sequence++;
        const rawdcp::Response r = rawdcp::exchange(m_handle, m_ci, CATEGORY, COMMAND, {}, sequence, m_maxPayload);
        if (r.error != 0)
            return r.step + ": " + libusb_error_name(r.error);
        if ((r.ackWord & 1u) == 0)
            return "interrupt word without the acknowledgement bit";
        if (r.received < 16 || r.opcode != rawdcp::opcode(CATEGORY, COMMAND) || r.sequence != sequence)
            return "response does not match the request";
        if (r.status != 0)
            return "DCP status " + std::to_string(r.status);
        return {};
    }

private:
    libusb_context* m_context = nullptr;
    libusb_device* m_device = nullptr;
    libusb_device_handle* m_handle = nullptr;
    rawdcp::ControlInterface m_ci;
    bool m_claimed = false;
    uint32_t m_maxPayload = 0;
    uint16_t m_sequence = 0;
};

// The transport side, set up as the manager does it: its own context and
// event thread, the handle opened here, the device initialised (which binds
// it to its Core Audio device).
class DeviceSession {
public:
    DeviceSession() : m_harness(s_iface->devnode()) { m_harness.device().initialise(); }

    std::string exchange()
    {
        size_t size = sizeof m_reply;
        try {
            const int status = m_harness.device().dcpCommand(CATEGORY, COMMAND, nullptr, 0, m_reply, &size);
            if (status != 0)
                return "DCP result " + std::to_string(status);
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

private:
    UsbDeviceHarness m_harness;
    unsigned char m_reply[SYSTEM_INFO_CAPACITY] = {};
};

// At most one side holds the interface at a time: asking for one ends the
// other. Benchmarks run in registration order, so each is made once.
std::unique_ptr<RawSession> s_raw;
std::unique_ptr<DeviceSession> s_device;

RawSession& rawSession()
{
    s_device.reset();
    if (!s_raw)
        s_raw = std::make_unique<RawSession>();
    return *s_raw;
}

DeviceSession& deviceSession()
{
    s_raw.reset();
    if (!s_device)
        s_device = std::make_unique<DeviceSession>();
    return *s_device;
}

template<typename Session> void runExchanges(benchmark::State& state, Session& (*session)())
{
    Session* s = nullptr;
    try {
        s = &session();
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return;
    }
    for (auto _ : state) {
        const std::string error = s->exchange();
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()));
}

void BM_RawLibusb(benchmark::State& state)
{
    runExchanges(state, rawSession);
}
void BM_USBDevice(benchmark::State& state)
{
    runExchanges(state, deviceSession);
}

// The work is done on other threads (umockdev's worker, the event thread):
// wall-clock time is the measure.
BENCHMARK(BM_RawLibusb)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_USBDevice)->UseRealTime()->MinTime(3.0)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Without the preload libusb would enumerate the real host.
    if (!sim::EmulatedUsbBus::preloadActive()) {
        std::fprintf(stderr, "umockdev's preload is missing: run with LD_PRELOAD=libumockdev-preload.so.0\n");
        return EXIT_FAILURE;
    }
    setenv("TMPDIR", BENCH_TMPDIR, 1);
    benchmark::Initialize(&argc, argv);

    int rc = EXIT_SUCCESS;
    try {
        s_bus = std::make_unique<sim::EmulatedUsbBus>();
        SimCoreAudio::reset();
        // A binding failure then ends the run in seconds, not after 15 s.
        Pal::USBDevice::setCoreAudioTiming({3000ms, 2000ms});
        // No Core Audio scan may catch the sysfs entry half made.
        SimCoreAudio::setSysfsRootForTest("");
        s_iface = s_bus->plug({}, std::make_shared<sim::DcpInterface>());
        SimCoreAudio::setSysfsRootForTest("/sys/bus/usb/devices");

        // Both rates and the host's overhead per exchange after the table.
        RateRatioReporter reporter({"RawLibusb", "USBDevice"}, [](const std::vector<double>& rates) {
            const double raw = rates[0], device = rates[1];
            const double rawUs = 1e6 / raw, deviceUs = 1e6 / device;
            std::printf("raw libusb %.0f exchanges/s (%.0f us each), USBDevice %.0f exchanges/s (%.0f us each)\n", raw,
                        rawUs, device, deviceUs);
            std::printf("USBDevice/raw time per exchange %.2f: the transport %s %.0f us per exchange\n",
                        deviceUs / rawUs, deviceUs >= rawUs ? "adds" : "saves", std::abs(deviceUs - rawUs));
        });
        benchmark::RunSpecifiedBenchmarks(&reporter);

        s_raw.reset();
        s_device.reset();
        const sim::UsbCounters c = s_iface->counters();
        std::printf("interface: %u DCP requests, %u acks, %u stalls, %u protocol errors, %zu unknown ioctls\n",
                    c.classRequests[2], c.acksSent, c.stalls, c.protocolErrors, c.unexpectedIoctls.size());
        if (c.stalls != 0 || c.protocolErrors != 0 || !c.unexpectedIoctls.empty())
            rc = EXIT_FAILURE;
        s_bus->unplug(*s_iface);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_usb_dcp: %s\n", e.what());
        rc = EXIT_FAILURE;
    }
    s_raw.reset();
    s_device.reset();
    s_bus.reset();
    SimCoreAudio::reset();
    Pal::USBDevice::setCoreAudioTiming({});
    benchmark::Shutdown();
    return rc;
}
