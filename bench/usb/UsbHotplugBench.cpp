// Hot-plug latency of the USB transport: from an emulated plug to the
// device's mount() and from its unplug to the system's deviceRemoved, through
// Pal::System, beside the time the emulation takes to announce the same plug
// and unplug to a bare libusb hot-plug callback on a context of its own.
//
// Plug to mount() is also set beside a raw start: the bare callback, then,
// with raw synchronous libusb, what a start of the transport asks of the
// interface (open, claim, global information, channel reset and the same DCP
// requests, replayed from the interface's log of one system start, so their
// number is counted, not assumed). What the system takes beyond that is the
// host's own cost of a start.
//
// The phases run one after the other: bare, system, raw start. Every
// repetition replugs the same interface (a new device number each time) and
// waits for the callback before the next step; a short pause lets the
// previous step's work finish first. The clock starts just before the bus is
// told to plug or unplug.
//
// Run by hand: LD_PRELOAD=libumockdev-preload.so.0 build/bench/usb/bench_usb_hotplug [repetitions]
#include "pal/Device.h"
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "pal/mac/USBDevice.h"
#include "sim/LittleEndian.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/DeviceDelegates.h"
#include "tests/support/RawDcp.h"

#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto EVENT_TIMEOUT = 5000ms;
constexpr auto SETTLE = 100ms;

// The time of the latest event of each kind, for the measuring thread to
// wait on.
class EventClock {
public:
    void stamp(int kind)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_times[kind] = Clock::now();
        }
        m_condition.notify_all();
    }
    void clear(int kind)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_times[kind].reset();
    }
    // Milliseconds from `start` to the event; nothing at the time-out.
    std::optional<double> since(int kind, Clock::time_point start)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_condition.wait_for(lock, EVENT_TIMEOUT, [&] { return m_times[kind].has_value(); }))
            return std::nullopt;
        return std::chrono::duration<double, std::milli>(*m_times[kind] - start).count();
    }

    static constexpr int ARRIVED = 0;
    static constexpr int LEFT = 1;

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    std::optional<Clock::time_point> m_times[2];
};

struct Series {
    std::string name;
    std::vector<double> ms;

    double median() const
    {
        std::vector<double> s = ms;
        std::sort(s.begin(), s.end());
        const size_t n = s.size();
        return n == 0 ? 0 : n % 2 ? s[n / 2] : (s[n / 2 - 1] + s[n / 2]) / 2;
    }
    double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
};

// Plugs (or unplugs) and waits for `kind`; false at the time-out.
template<typename Action> bool measure(EventClock& clock, int kind, Series& series, Action action)
{
    clock.clear(kind);
    const Clock::time_point start = Clock::now();
    action();
    const std::optional<double> ms = clock.since(kind, start);
    if (!ms) {
        std::fprintf(stderr, "%s: no callback within %lld ms\n", series.name.c_str(),
                     static_cast<long long>(EVENT_TIMEOUT.count()));
        return false;
    }
    series.ms.push_back(*ms);
    std::this_thread::sleep_for(SETTLE);
    return true;
}

int LIBUSB_CALL bareCallback(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user)
{
    static_cast<EventClock*>(user)->stamp(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? EventClock::ARRIVED
                                                                                       : EventClock::LEFT);
    return 0;
}

// A libusb context of the bench's own with one hot-plug callback for both
// events of the interface's ids, and an event thread (idle between events
// while no handle is open) that can be told to sit out.
class HotplugContext {
public:
    HotplugContext(const sim::UsbIdentity& identity, libusb_hotplug_callback_fn callback, void* user)
    {
        if (libusb_init(&m_context) != 0)
            throw std::runtime_error("libusb_init failed");
        const int rc = libusb_hotplug_register_callback(
            m_context, libusb_hotplug_event(LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT),
            LIBUSB_HOTPLUG_NO_FLAGS, identity.vendorId, identity.productId, LIBUSB_HOTPLUG_MATCH_ANY, callback, user,
            &m_callback);
        if (rc != LIBUSB_SUCCESS) {
            libusb_exit(m_context);
            throw std::runtime_error(std::string("libusb_hotplug_register_callback: ") + libusb_error_name(rc));
        }
        m_events = std::thread([this] {
            while (m_running) {
                if (m_sitOut) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    continue;
                }
                timeval tv{0, 50000};
                libusb_handle_events_timeout(m_context, &tv);
            }
        });
    }
    ~HotplugContext()
    {
        libusb_hotplug_deregister_callback(m_context, m_callback);
        m_running = false;
        m_events.join();
        libusb_exit(m_context);
    }
    HotplugContext(const HotplugContext&) = delete;
    HotplugContext& operator=(const HotplugContext&) = delete;

    // While sitting out, synchronous calls run libusb's event handling
    // themselves, as raw libusb is at its fastest.
    void sitOut(bool sitOut) { m_sitOut = sitOut; }

private:
    libusb_context* m_context = nullptr;
    libusb_hotplug_callback_handle m_callback = 0;
    std::atomic<bool> m_running{true};
    std::atomic<bool> m_sitOut{false};
    std::thread m_events;
};

// The emulation's own announcement to a bare callback.
bool runBare(sim::EmulatedUsbBus& bus, sim::EmulatedInterface& iface, const sim::UsbIdentity& identity,
             unsigned repetitions, Series& plugged, Series& unplugged)
{
    EventClock clock;
    const HotplugContext context(identity, bareCallback, &clock);
    bool ok = true;
    for (unsigned i = 0; i < repetitions && ok; ++i) {
        ok = measure(clock, EventClock::ARRIVED, plugged, [&] { bus.replug(iface); }) &&
             measure(clock, EventClock::LEFT, unplugged, [&] { bus.unplug(iface); });
    }
    if (iface.present())
        bus.unplug(iface);
    return ok;
}

// One DCP request of a start, as the interface received it.
struct DcpRequest {
    uint16_t category;
    uint16_t command;
    std::vector<uint8_t> payload;
};

// The DCP requests (class request 2) in an interface's control log.
std::vector<DcpRequest> dcpRequests(const std::vector<sim::UsbControlRecord>& log)
{
    std::vector<DcpRequest> out;
    for (const auto& r : log) {
        if (r.bmRequestType != 0x21 || r.bRequest != 2 || r.data.size() < 16)
            continue;
        const uint32_t opcode = sim::le::get32(r.data.data());
        out.push_back({uint16_t((opcode >> 12) & 0xFFF), uint16_t(opcode & 0xFFF),
                       std::vector<uint8_t>(r.data.begin() + 16, r.data.end())});
    }
    return out;
}

// The raw side's hot-plug callback: keeps the arrived device for the
// measuring thread.
struct RawArrival {
    EventClock clock;
    std::mutex mutex;
    libusb_device* device = nullptr; // referenced
};

int LIBUSB_CALL rawCallback(libusb_context*, libusb_device* device, libusb_hotplug_event event, void* user)
{
    auto* arrival = static_cast<RawArrival*>(user);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED) {
        std::lock_guard<std::mutex> lock(arrival->mutex);
        if (arrival->device != nullptr)
            libusb_unref_device(arrival->device);
        arrival->device = libusb_ref_device(device);
    }
    arrival->clock.stamp(event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED ? EventClock::ARRIVED : EventClock::LEFT);
    return 0;
}

// What a start asks of the interface, with raw synchronous libusb on an
// open handle; an empty string when every step went through.
std::string rawStart(libusb_device_handle* handle, const std::vector<DcpRequest>& requests)
{
    libusb_device* device = libusb_get_device(handle);
    const rawdcp::ControlInterface ci = rawdcp::controlInterface(device);
    if (ci.number < 0)
        return "no control interface";
    if (libusb_claim_interface(handle, ci.number) != 0)
        return "claim failed";
    std::string error;
    const long max = rawdcp::maxTransferSize(handle, ci);
    if (max <= 0)
        error = "global information failed";
    else if (libusb_control_transfer(handle, 0xA1, 1, 0, uint16_t(ci.number), nullptr, 0, 500) != 0)
        error = "channel reset failed";
    uint16_t sequence = 0;
    for (const DcpRequest& r : requests) {
        if (!error.empty())
            break;
        const rawdcp::Response response =
            rawdcp::exchange(handle, ci, r.category, r.command, r.payload, sequence++, uint32_t(max));
        if (response.error != 0)
            error = "exchange " + response.step + ": " + libusb_error_name(response.error);
    }
    libusb_release_interface(handle, ci.number);
    return error;
}

// The raw start: each repetition plugs, waits for the callback, opens the
// device and runs rawStart on the measuring thread while the event thread
// sits out.
bool runRawStart(sim::EmulatedUsbBus& bus, sim::EmulatedInterface& iface, const sim::UsbIdentity& identity,
                 unsigned repetitions, const std::vector<DcpRequest>& requests, Series& started)
{
    RawArrival arrival;
    HotplugContext context(identity, rawCallback, &arrival);
    bool ok = true;
    for (unsigned i = 0; i < repetitions && ok; ++i) {
        context.sitOut(false);
        arrival.clock.clear(EventClock::ARRIVED);
        const Clock::time_point start = Clock::now();
        bus.replug(iface);
        ok = arrival.clock.since(EventClock::ARRIVED, start).has_value();
        context.sitOut(true);
        libusb_device* device = nullptr;
        {
            std::lock_guard<std::mutex> lock(arrival.mutex);
            std::swap(device, arrival.device);
        }
        libusb_device_handle* handle = nullptr;
        if (ok && (device == nullptr || libusb_open(device, &handle) != 0)) {
            std::fprintf(stderr, "%s: the device cannot be opened\n", started.name.c_str());
            ok = false;
        }
        if (ok) {
            const std::string error = rawStart(handle, requests);
            const Clock::time_point end = Clock::now();
            libusb_close(handle);
            if (!error.empty()) {
                std::fprintf(stderr, "%s: %s\n", started.name.c_str(), error.c_str());
                ok = false;
            } else {
                started.ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
            }
        }
        if (device != nullptr)
            libusb_unref_device(device);
        context.sitOut(false);
        arrival.clock.clear(EventClock::LEFT);
        bus.unplug(iface);
        arrival.clock.since(EventClock::LEFT, Clock::now());
        std::this_thread::sleep_for(SETTLE);
    }

    // Before the context goes: no plug comes any more.
    std::lock_guard<std::mutex> lock(arrival.mutex);
    if (arrival.device != nullptr)
        libusb_unref_device(arrival.device);
    arrival.device = nullptr;
    return ok;
}

// An application's view: stamps mount() of any device and deviceRemoved.
class StampingDelegate : public Pal::SystemDelegate, public IgnoringDeviceDelegate {
public:
    explicit StampingDelegate(EventClock& clock) : m_clock(clock) { }

    void deviceAdded(std::shared_ptr<Pal::Device> device) override { device->setDelegate(this); }
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override
    {
        device->setDelegate(nullptr);
        m_clock.stamp(EventClock::LEFT);
    }

    void mount() override { m_clock.stamp(EventClock::ARRIVED); }

private:
    EventClock& m_clock;
};

// *exchanges: DCP requests the interface received during the repetitions
// (what the start of a device costs besides opening and claiming it);
// *requests: the DCP requests of the last start, in order.
bool runSystem(sim::EmulatedUsbBus& bus, sim::EmulatedInterface& iface, unsigned repetitions, Series& mounted,
               Series& removed, unsigned* exchanges, std::vector<DcpRequest>* requests)
{
    const unsigned requestsBefore = iface.counters().classRequests[2];
    EventClock clock;
    StampingDelegate delegate(clock);
    std::shared_ptr<Pal::System> system = Pal::System::createSystem(&delegate);

    bool ok = true;
    for (unsigned i = 0; i < repetitions && ok; ++i) {
        iface.clearLog();
        ok = measure(clock, EventClock::ARRIVED, mounted, [&] { bus.replug(iface); });
        *requests = dcpRequests(iface.controlLog());
        ok = ok && measure(clock, EventClock::LEFT, removed, [&] { bus.unplug(iface); });
    }
    *exchanges = iface.counters().classRequests[2] - requestsBefore;
    if (iface.present()) {
        clock.clear(EventClock::LEFT);
        bus.unplug(iface);
        clock.since(EventClock::LEFT, Clock::now());
    }

    system->shutdown();
    system.reset();
    // The next createSystem in this process would return the old object.
    Pal::SystemImpl::s_instance.reset();
    return ok;
}

void printRow(const Series& s)
{
    std::printf("%-38s %5zu %10.2f %10.2f\n", s.name.c_str(), s.ms.size(), s.median(), s.max());
}

void printRatio(const char* what, const Series& system, const Series& bare)
{
    if (system.ms.empty() || bare.ms.empty() || bare.median() <= 0 || bare.max() <= 0)
        return;
    std::printf("%-38s median %.2fx, max %.2fx (system adds %.2f ms at the median)\n", what,
                system.median() / bare.median(), system.max() / bare.max(), system.median() - bare.median());
}

} // namespace

int main(int argc, char** argv)
{
    // Without the preload libusb would enumerate the real host.
    if (!sim::EmulatedUsbBus::preloadActive()) {
        std::fprintf(stderr, "umockdev's preload is missing: run with LD_PRELOAD=libumockdev-preload.so.0\n");
        return EXIT_FAILURE;
    }
    unsigned repetitions = 20;
    if (argc > 1) {
        const long n = std::strtol(argv[1], nullptr, 10);
        if (n < 1 || n > 1000) {
            std::fprintf(stderr, "usage: %s [repetitions 1-1000]\n", argv[0]);
            return EXIT_FAILURE;
        }
        repetitions = unsigned(n);
    }
    setenv("TMPDIR", BENCH_TMPDIR, 1);

    Series bareArrived{"bare libusb: plug -> arrived", {}};
    Series bareLeft{"bare libusb: unplug -> left", {}};
    Series systemMounted{"Pal::System: plug -> mount()", {}};
    Series systemRemoved{"Pal::System: unplug -> deviceRemoved", {}};
    Series rawStarted{"raw libusb: plug -> start done", {}};

    unsigned exchanges = 0;
    std::vector<DcpRequest> requests;
    int rc = EXIT_SUCCESS;
    try {
        sim::EmulatedUsbBus bus;
        SimCoreAudio::reset();
        // A binding failure then ends the run in seconds, not after 15 s.
        Pal::USBDevice::CoreAudioTiming timing;
        timing.deviceWait = 3000ms;
        Pal::USBDevice::setCoreAudioTiming(timing);

        // Made (and taken off again) before any libusb context exists;
        // every measured arrival is then a replug.
        const sim::UsbIdentity identity;
        auto iface = bus.plug(identity, std::make_shared<sim::DcpInterface>());
        bus.unplug(*iface);

        bool ok = runBare(bus, *iface, identity, repetitions, bareArrived, bareLeft);
        ok = ok && runSystem(bus, *iface, repetitions, systemMounted, systemRemoved, &exchanges, &requests);
        ok = ok && runRawStart(bus, *iface, identity, repetitions, requests, rawStarted);
        if (!ok)
            rc = EXIT_FAILURE;
        if (!iface->counters().unexpectedIoctls.empty()) {
            std::fprintf(stderr, "the interface saw %zu ioctls it does not know\n",
                         iface->counters().unexpectedIoctls.size());
            rc = EXIT_FAILURE;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_usb_hotplug: %s\n", e.what());
        rc = EXIT_FAILURE;
    }
    SimCoreAudio::reset();
    Pal::USBDevice::setCoreAudioTiming({});

    std::printf("%-38s %5s %10s %10s\n", "", "reps", "median ms", "max ms");
    printRow(bareArrived);
    printRow(bareLeft);
    printRow(systemMounted);
    printRow(systemRemoved);
    printRow(rawStarted);
    printRatio("plug, system/bare:", systemMounted, bareArrived);
    printRatio("unplug, system/bare:", systemRemoved, bareLeft);
    printRatio("plug, system/raw start (goal 1.1):", systemMounted, rawStarted);
    if (!systemMounted.ms.empty())
        std::printf("each start of a device made %.1f DCP exchanges; the raw start replays the %zu of the last\n",
                    double(exchanges) / double(systemMounted.ms.size()), requests.size());
    return rc;
}
