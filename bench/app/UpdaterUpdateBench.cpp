// A whole firmware update of the embedded 64000-byte image, in process,
// through the updater's device model, Pal::System and the real USB transport
// against an emulated interface, beside the waits the protocol itself
// imposes: the erase is polled every 100 ms until the emulated erase reports
// done (one sleep after every poll, the last included), and after the reset
// the interface is away for its return delay. What is left over is the
// host's own cost: the DCP exchanges of the write and its verification, the
// transport, the re-enumeration and the model's mount.
//
// That cost is set against the same exchanges made with raw synchronous
// libusb on the same emulation: every exchange the emulated interface saw
// during the update (the reset's replaced by a system-information request,
// which leaves it on the bus) is replayed in order, with the same payload and
// the same response capacity, on a handle of its own.
//
// Timed from updateFirmware() to the DeviceMounted that follows the reset.
//
// Run by hand:
//   LD_PRELOAD=libumockdev-preload.so.0 build/bench/app/bench_updater_update [repetitions]
#include "pal/SystemImpl.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/RawDcp.h"
#include "updater/EventPublisher.h"
#include "updater/VelloranModel.h"

#include <juce_events/juce_events.h>
#include <libusb.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using Events::Event;

constexpr unsigned kErasePolls = 3;
constexpr auto kErasePollInterval = 100ms;
constexpr auto kResetReturnDelay = 300ms;

// Records what is published and when, from any thread.
class TimedBus : public EventPublisher {
public:
    void subscribe(Subscriber) override { }
    void publish(Event event) override
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back({event, Clock::now()});
        }
        changed.notify_all();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // The time `event` was first published; nothing after the timeout.
    bool waitFor(Event event, Clock::time_point& when, std::chrono::milliseconds timeout)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (const auto& e : events)
                if (e.first == event) {
                    when = e.second;
                    return true;
                }
            return false;
        });
    }
    bool saw(Event event) const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == event; });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<Event, Clock::time_point>> events;
};

double ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Run {
    bool ok = false;
    double total = 0, erase = 0, write = 0, unmounted = 0;
    size_t exchanges = 0; // DCP exchanges the interface saw during the update
    double raw = 0;       // the same exchanges through raw libusb
    double rawReturn = 0; // of which those after the reset (the mount's)
};

// Replays `exchanges` on the interface with raw synchronous libusb; the time
// the exchanges took (opening and claiming not counted), or -1, and in
// `afterReset` the part of it after the reset's exchange.
double replayRaw(const sim::EmulatedInterface& iface, const std::vector<sim::DcpExchange>& exchanges,
                 double& afterReset)
{
    libusb_context* context = nullptr;
    if (libusb_init(&context) != 0)
        return -1;
    double took = -1;
    libusb_device* device = rawdcp::findByAddress(context, iface.devnode());
    libusb_device_handle* handle = nullptr;
    if (device != nullptr && libusb_open(device, &handle) == 0) {
        const rawdcp::ControlInterface ci = rawdcp::controlInterface(device);
        if (ci.number >= 0 && libusb_claim_interface(handle, ci.number) == 0) {
            uint16_t sequence = 0;
            bool ok = true;
            const auto start = Clock::now();
            auto returned = start;
            for (const auto& e : exchanges) {
                const bool reset = e.category == 0 && e.command == 3;
                const auto r =
                    rawdcp::exchange(handle, ci, e.category, reset ? uint16_t(2) : e.command,
                                     reset ? std::vector<uint8_t>{} : e.request, sequence++, uint32_t(e.capacity));
                if (r.error != 0 || r.sequence != uint16_t(sequence - 1)) {
                    std::fprintf(stderr, "raw exchange %u/%u failed at %s\n", e.category, e.command, r.step.c_str());
                    ok = false;
                    break;
                }
                if (reset)
                    returned = Clock::now();
            }
            if (ok) {
                took = ms(Clock::now() - start);
                afterReset = ms(Clock::now() - returned);
            }
            libusb_release_interface(handle, ci.number);
        }
        libusb_close(handle);
    }
    if (device != nullptr)
        libusb_unref_device(device);
    libusb_exit(context);
    return took;
}

Run updateOnce()
{
    Run run;
    auto bus = std::make_unique<sim::EmulatedUsbBus>();
    auto dcp = std::make_shared<sim::DcpInterface>();
    dcp->setProductId(0x0101);
    dcp->setFirmwareBuild(1040);
    dcp->setErasePolls(kErasePolls);
    sim::UsbInterfaceOptions options;
    options.resetReturnDelay = kResetReturnDelay;
    auto arvo = bus->plug(sim::UsbIdentity{}, dcp, options);
    arvo->setOnReturnAfterReset([](sim::EmulatedInterface& i) { i.dcp()->setFirmwareBuild(1052); });

    TimedBus events;
    {
        auto model = VelloranModel::create(&events, [](unsigned) {});
        Clock::time_point mounted;
        if (!events.waitFor(Events::DeviceMounted, mounted, 10s)) {
            std::fprintf(stderr, "the emulated interface was not mounted\n");
        } else {
            events.clear();
            dcp->clearExchanges();
            const auto start = Clock::now();
            model->updateFirmware();
            Clock::time_point erased, written, gone;
            run.ok = events.waitFor(Events::DeviceMounted, mounted, 30s);
            const auto exchanges = dcp->exchanges();
            run.exchanges = exchanges.size();
            model->getSystem().waitForWorkers();
            if (run.ok && !events.saw(Events::UploadFailed) && events.waitFor(Events::EraseComplete, erased, 0ms) &&
                events.waitFor(Events::WriteComplete, written, 0ms) &&
                events.waitFor(Events::DeviceUnmounted, gone, 0ms)) {
                run.total = ms(mounted - start);
                run.erase = ms(erased - start);
                run.write = ms(written - erased);
                run.unmounted = ms(gone - written);
            } else {
                run.ok = false;
                std::fprintf(stderr, "the update did not end with the interface mounted again\n");
            }
            if (run.ok && model->getVersion() != "1052") {
                run.ok = false;
                std::fprintf(stderr, "the interface came back with build %s\n", model->getVersion().c_str());
            }
            model.reset(); // the transport lets the interface go before the raw side opens it
            if (run.ok) {
                run.raw = replayRaw(*arvo, exchanges, run.rawReturn);
                run.ok = run.raw > 0;
            }
        }
    }
    Pal::SystemImpl::s_instance.reset();
    bus.reset();
    return run;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    if (!sim::EmulatedUsbBus::preloadActive()) {
        std::fprintf(stderr,
                     "libumockdev-preload is not in LD_PRELOAD: without it libusb sees the real host.\n"
                     "Run: LD_PRELOAD=libumockdev-preload.so.0 %s\n",
                     argv[0]);
        return 1;
    }
    // umockdev's sockets live under TMPDIR, and a socket's path must stay short.
    setenv("TMPDIR", BENCH_TMPDIR, 1);
    juce::ScopedJuceInitialiser_GUI juce;
    // The simulated Core Audio finds a new interface on its next rescan of
    // sysfs (every 200 ms by default) and applies property sets after a
    // delay: waits of the platform, which the transport sits out on every
    // arrival. Kept at their least here, so that what is left is the host's.
    SimCoreAudio::setSysfsPollInterval(std::chrono::milliseconds(1));
    SimCoreAudio::setChangeDelay(std::chrono::microseconds(0));
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;

    const double imposed = ms(kErasePolls * kErasePollInterval + kResetReturnDelay);
    std::vector<double> totals, raws;
    size_t exchanges = 0;
    for (int i = 0; i < repetitions; ++i) {
        const Run run = updateOnce();
        if (!run.ok)
            return 1;
        std::printf("\nrun %d: %.1f ms (erase %.1f, write %.1f, reset to gone %.1f, gone to mounted %.1f); "
                    "%zu exchanges, raw libusb %.1f ms (%.1f of them after the reset)\n",
                    i + 1, run.total, run.erase, run.write, run.unmounted,
                    run.total - run.erase - run.write - run.unmounted, run.exchanges, run.raw, run.rawReturn);
        totals.push_back(run.total);
        raws.push_back(run.raw);
        exchanges = run.exchanges;
    }
    const double host = median(totals);
    const double raw = median(raws);
    std::printf("\n64000-byte update, median of %d: %.1f ms on the host\n", repetitions, host);
    std::printf("imposed waits: %u erase polls x %lld ms + %lld ms reset return delay = %.0f ms\n", kErasePolls,
                static_cast<long long>(kErasePollInterval.count()), static_cast<long long>(kResetReturnDelay.count()),
                imposed);
    std::printf("ratio host / imposed: %.2f (host's own cost %.1f ms)\n", host / imposed, host - imposed);
    std::printf("the same %zu exchanges through raw libusb: %.1f ms (median)\n", exchanges, raw);
    std::printf("ratio host's own cost / raw exchanges: %.2f (goal at most 1.1)\n", (host - imposed) / raw);
    return 0;
}
