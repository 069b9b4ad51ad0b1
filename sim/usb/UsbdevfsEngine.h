// The kernel's side of usbdevfs for emulated devices (internal to sim_usb):
// every ioctl libusb makes on a device node of the test bed, answered as the
// kernel answers it. The engine knows URBs, claims, descriptors and the
// standard requests; what a device does beyond them (its class requests, what
// its interrupt data means) belongs to its Function. The bus (EmulatedUsb.cpp)
// makes the devices, puts them on device nodes and routes umockdev's signals
// here.
//
// Threads: the engine runs on umockdev's worker thread under BusState::mutex,
// never blocks, and completes an ioctl (which may run umockdev's callbacks)
// only after letting go of the mutex.
#pragma once

#include "sim/usb/EmulatedUsb.h"
#include "sim/usb/UsbDescriptors.h"

#include <umockdev.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace sim {
namespace usbdevfs {

using Clock = std::chrono::steady_clock;

// The lock every emulated device's state is under, and the signal of its
// changes. Shared by a bus and the interfaces made on it, which outlive the
// bus while a test holds them.
struct BusState {
    std::mutex mutex; // held only briefly, never across umockdev calls
    std::condition_variable changed;
    bool closing = false;
};

// One URB the host submitted, kept until it is reaped or its client goes.
struct Urb {
    UMockdevIoctlData* data = nullptr;   // our reference
    UMockdevIoctlData* buffer = nullptr; // our reference, null without a buffer
    UMockdevIoctlClient* client = nullptr;
    unsigned long clientAddr = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int bufferLength = 0;
    // Decided completion (control, cancelled, shut down); interrupt URBs stay
    // undecided until interrupt data is due.
    bool decided = false;
    Clock::time_point readyAt;
    int status = 0;
    int actualLength = 0;
    std::vector<uint8_t> in; // bytes written into the buffer at inOffset when given back
    size_t inOffset = 0;
    bool reportReap = false; // the function hears when it is reaped (Function::reaped)
};

// Data for the interrupt IN endpoint: the oldest interrupt URB takes it once due.
struct InterruptPacket {
    std::vector<uint8_t> bytes;
    Clock::time_point readyAt;
};

struct Device;

// What a device does beyond the standard requests. Called with
// BusState::mutex held, on umockdev's worker thread.
class Function {
public:
    virtual ~Function() = default;
    // True when this class or vendor control transfer is the function's.
    virtual bool takes(const Device& device, const UsbSetup& setup) const = 0;
    // Answers it in urb.status, urb.in and urb.actualLength; moves
    // urb.readyAt on to hold the completion back. `out` is the data stage
    // of an OUT transfer (outLength 0 for IN).
    virtual void answer(Device& device, Urb& urb, const UsbSetup& setup, const uint8_t* out, size_t outLength) = 0;
    // The errno a claim of this interface gets; 0 lets it through.
    virtual int claimError(const Device& device, unsigned interface) const = 0;
    // An interrupt packet was given back to the host.
    virtual void delivered(Device& device, const InterruptPacket& packet) = 0;
    // A URB answered with reportReap came back to the host with status 0.
    // What it returns runs once the reap has been answered, without the mutex.
    virtual std::function<void()> reaped(Device& device) = 0;
};

// One emulated device as usbdevfs sees it. Guarded by BusState::mutex.
struct Device {
    bool present = false;    // on the bus now
    uint64_t generation = 0; // one per arrival; clients of older arrivals get ENODEV
    usbdesc::Layout layout;
    UsbIdentity shown;                  // strings of the current (or last) arrival
    std::shared_ptr<Function> function; // null: standard requests only
    std::list<Urb> urbs;
    std::deque<InterruptPacket> interrupts;
    std::map<unsigned, UMockdevIoctlClient*> claims; // interface -> claiming client
    UsbCounters counters;
    std::deque<UsbControlRecord> log; // the last LOG_LIMIT control transfers
};

constexpr size_t LOG_LIMIT = 1000;

// A new arrival with these descriptors: nothing of an earlier one is claimed
// or waiting for the interrupt endpoint.
void arrive(Device& device, usbdesc::Layout layout, const UsbIdentity& shown);
// Leaving as the kernel does it: everything in flight completes with
// -ESHUTDOWN (reaped once more); afterwards every call answers ENODEV.
void leave(Device& device);
// Lets go of every URB: the bus is going and nobody will reap them.
void releaseUrbs(Device& device);

// Which client (an open file on a device node) talks to which arrival, and
// the answer to each of its ioctls.
class Engine {
public:
    explicit Engine(std::shared_ptr<BusState> state);
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A client opened a node that `device` is on now (null: none).
    // Caller holds the mutex.
    void connected(std::shared_ptr<Device> device, UMockdevIoctlClient* client);
    // umockdev's handle-ioctl: answers the client's ioctl and completes it.
    void ioctl(UMockdevIoctlClient* client);
    // Lets go of every client; the bus is going and umockdev's worker has
    // stopped. Caller holds the mutex.
    void close();

private:
    struct Client {
        std::shared_ptr<Device> device;
        uint64_t generation = 0;
        gulong notifyId = 0;
        bool closed = false;
    };

    static void onClientNotify(GObject* object, GParamSpec*, gpointer user);
    void closed(UMockdevIoctlClient* client);
    int dispatch(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, unsigned long request, bool alive,
                 std::function<void()>& after);
    int claim(Device& d, UMockdevIoctlClient* client, unsigned interface);
    int release(Device& d, UMockdevIoctlClient* client, unsigned interface);
    int discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    int submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(Device& d, Urb& urb, const uint8_t* buf, size_t len);
    int reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::function<void()>& after);

    std::shared_ptr<BusState> m_state;
    std::map<UMockdevIoctlClient*, Client> m_clients; // under the mutex
};

} // namespace usbdevfs
} // namespace sim
