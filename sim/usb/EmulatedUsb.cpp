#include "sim/usb/EmulatedUsb.h"

#include "sim/dcp/DcpInterface.h"
#include "sim/usb/UsbDescriptors.h"

#include <umockdev.h>

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t kLogLimit = 1000;
constexpr uint8_t kUrbTypeInterrupt = USBDEVFS_URB_TYPE_INTERRUPT;
constexpr uint8_t kUrbTypeControl = USBDEVFS_URB_TYPE_CONTROL;
constexpr uint8_t kUrbTypeBulk = USBDEVFS_URB_TYPE_BULK;

uint16_t get16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
uint32_t get32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
void put16(uint8_t* p, uint16_t x)
{
    p[0] = uint8_t(x);
    p[1] = uint8_t(x >> 8);
}
void put32(uint8_t* p, uint32_t x)
{
    for (int i = 0; i < 4; ++i)
        p[i] = uint8_t(x >> (8 * i));
}

// Runs deferred work (leaving and coming back after a reset) on a thread of
// its own, never on umockdev's worker; tasks run with no lock held.
class Scheduler {
public:
    Scheduler() : thread_([this] { run(); }) { }
    ~Scheduler() { stop(); }
    void post(milliseconds delay, std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_)
            return;
        tasks_.emplace(Clock::now() + delay, std::move(task));
        cv_.notify_all();
    }
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_ && !thread_.joinable())
                return;
            stopping_ = true;
            tasks_.clear();
            cv_.notify_all();
        }
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
            thread_.join();
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (!stopping_) {
            if (tasks_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto due = tasks_.begin()->first;
            if (Clock::now() < due) {
                cv_.wait_until(lock, due);
                continue;
            }
            auto task = std::move(tasks_.begin()->second);
            tasks_.erase(tasks_.begin());
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    std::multimap<Clock::time_point, std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

// State shared by the bus and its interfaces; outlives the bus while an
// interface handle is held by a test.
struct Core {
    std::mutex state; // every device's state; held only briefly, never across umockdev calls
    std::condition_variable changed;
    bool closing = false;
};

struct Urb {
    UMockdevIoctlData* data = nullptr;   // our reference
    UMockdevIoctlData* buffer = nullptr; // our reference, null without a buffer
    UMockdevIoctlClient* client = nullptr;
    unsigned long clientAddr = 0;
    uint8_t type = 0;
    uint8_t endpoint = 0;
    int bufferLength = 0;
    uint64_t order = 0;
    // Decided completion (control, cancelled, shut down); interrupt URBs stay
    // undecided until an interrupt word is due.
    bool decided = false;
    Clock::time_point readyAt;
    int status = 0;
    int actualLength = 0;
    std::vector<uint8_t> in; // bytes written into the buffer at inOffset when given back
    size_t inOffset = 0;
    bool leaveAfterReap = false; // the response of a reset exchange
};

struct Word {
    uint32_t word;
    Clock::time_point readyAt;
};

struct Faults {
    bool dropAck = false;
    milliseconds ackEarlyHold{0};
    bool ackEarly = false;
    milliseconds ackDelay{0};
    UsbResponseFault response = UsbResponseFault::None;
    bool stall = false;
    int stallRequest = -1;
    milliseconds classDelay{0};
    int claimErrno = 0;
};

struct Port;

} // namespace

struct EmulatedInterface::Impl {
    std::shared_ptr<Core> core;
    std::weak_ptr<EmulatedUsbBus::Impl> bus;
    bool velloran = true;
    UsbIdentity identity; // for the next arrival
    UsbIdentity arrived;  // what the current (or last) arrival shows
    UsbInterfaceOptions options;
    std::shared_ptr<DcpInterface> dcp;
    usbdesc::Layout layout;
    int slot = 0; // sysfs port 1-<slot>
    std::string syspath, devnode;
    bool present = false;
    uint64_t generation = 0; // one per arrival; clients of older arrivals get ENODEV
    Port* port = nullptr;
    std::list<Urb> urbs;
    uint64_t urbOrder = 0;
    std::deque<Word> words;
    bool responsePending = false;
    std::vector<uint8_t> response;
    bool responseIsReset = false;
    uint64_t resetToken = 0; // identifies the reset in progress, 0 = none
    std::atomic<bool> resetSignalled{false};
    Faults faults;
    std::map<unsigned, UMockdevIoctlClient*> claims; // interface -> claiming client
    UsbCounters counters;
    std::deque<UsbControlRecord> log;
    std::function<void(EmulatedInterface&)> onReturn;
    std::weak_ptr<EmulatedInterface> self;
    std::weak_ptr<Impl> me;

    void installResetHook();

    uint32_t maxTransfer() const
    {
        if (options.maxTransferSize)
            return options.maxTransferSize;
        return dcp ? dcp->maxTransferSize() : 0;
    }
};

namespace {

struct Port {
    std::shared_ptr<Core> core;
    EmulatedUsbBus::Impl* bus = nullptr;
    int devnum = 0;
    std::string devnode;
    UMockdevIoctlBase* handler = nullptr;
    bool attached = false;
    std::shared_ptr<EmulatedInterface::Impl> device; // the arrival using this node now
};

struct ClientState {
    std::shared_ptr<EmulatedInterface::Impl> device;
    uint64_t generation = 0;
    gulong notifyId = 0;
    bool closed = false;
};

thread_local bool tInsideDcp = false;

} // namespace

struct EmulatedUsbBus::Impl : std::enable_shared_from_this<EmulatedUsbBus::Impl> {
    std::shared_ptr<Core> core = std::make_shared<Core>();
    UMockdevTestbed* testbed = nullptr;
    std::mutex topology;                      // serialises arrivals and departures (held across umockdev calls)
    std::vector<std::unique_ptr<Port>> ports; // by device number - 2
    int nextDevnum = 2;
    int nextSlot = 1;
    std::map<UMockdevIoctlClient*, ClientState> clients; // under core->state
    std::vector<std::weak_ptr<EmulatedInterface::Impl>> devices;
    Scheduler scheduler;

    ~Impl();

    std::shared_ptr<EmulatedInterface> add(std::shared_ptr<EmulatedInterface::Impl> d);
    void arrive(const std::shared_ptr<EmulatedInterface::Impl>& d);
    void leave(const std::shared_ptr<EmulatedInterface::Impl>& d);
    Port* freePort();
    void resetLeave(std::weak_ptr<EmulatedInterface::Impl> w, uint64_t token);

    // umockdev worker thread
    gboolean ioctl(Port& port, UMockdevIoctlClient* client);
    int dispatch(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, unsigned long request,
                 bool alive, uint64_t& leave);
    void connected(Port& port, UMockdevIoctlClient* client);
    void closed(UMockdevIoctlClient* client);
    int submit(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg);
    void control(EmulatedInterface::Impl& d, Urb& urb, const uint8_t* buf, size_t len);
    void classRequest(EmulatedInterface::Impl& d, Urb& urb, uint8_t type, uint8_t req, uint16_t wLength,
                      const uint8_t* out, size_t outLen);
    int reap(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, uint64_t& leave);
};

namespace {

gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* port = static_cast<Port*>(user);
    return port->bus->ioctl(*port, client);
}

void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* port = static_cast<Port*>(user);
    port->bus->connected(*port, client);
}

void onClientNotify(GObject* object, GParamSpec*, gpointer user)
{
    auto* bus = static_cast<EmulatedUsbBus::Impl*>(user);
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (!umockdev_ioctl_client_get_connected(client))
        bus->closed(client);
}

void releaseUrb(Urb& u)
{
    if (u.buffer)
        g_object_unref(u.buffer);
    if (u.data)
        g_object_unref(u.data);
    u.buffer = u.data = nullptr;
}

} // namespace

// ---------------------------------------------------------------- ioctls

void EmulatedUsbBus::Impl::connected(Port& port, UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock(core->state);
    if (core->closing)
        return;
    ClientState cs;
    cs.device = port.device;
    cs.generation = port.device ? port.device->generation : 0;
    if (port.device && port.device->present)
        port.device->counters.opens++;
    g_object_ref(client);
    cs.notifyId = g_signal_connect(client, "notify::connected", G_CALLBACK(onClientNotify), this);
    clients[client] = cs;
    core->changed.notify_all();
}

void EmulatedUsbBus::Impl::closed(UMockdevIoctlClient* client)
{
    std::lock_guard<std::mutex> lock(core->state);
    auto it = clients.find(client);
    if (it == clients.end() || it->second.closed)
        return;
    it->second.closed = true;
    if (auto& d = it->second.device) {
        d->counters.closes++;
        for (auto c = d->claims.begin(); c != d->claims.end();) {
            if (c->second == client) {
                if (int(c->first) == d->layout.controlInterface)
                    d->counters.controlClaimed = false;
                c = d->claims.erase(c);
            } else {
                ++c;
            }
        }
        for (auto u = d->urbs.begin(); u != d->urbs.end();) {
            if (u->client == client) {
                if (u->type == kUrbTypeInterrupt && !u->decided && d->counters.interruptOutstanding)
                    d->counters.interruptOutstanding--;
                releaseUrb(*u);
                u = d->urbs.erase(u);
            } else {
                ++u;
            }
        }
    }
    // The client object stays referenced (and in the map) until the bus goes:
    // umockdev may still be inside a notification for it.
    core->changed.notify_all();
}

gboolean EmulatedUsbBus::Impl::ioctl(Port&, UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    uint64_t leave = 0; // token of a reset whose response was just read
    std::shared_ptr<EmulatedInterface::Impl> dev;
    long result = 0;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(core->state);
        auto it = clients.find(client);
        if (!core->closing && it != clients.end() && it->second.device) {
            dev = it->second.device;
            const bool alive = dev->present && it->second.generation == dev->generation;
            err = dispatch(*dev, client, arg, request, alive, leave);
            core->changed.notify_all();
        } else {
            err = ENODEV;
        }
    }
    if (err)
        result = -1;
    // Completion may run umockdev's own callbacks: never under our lock.
    umockdev_ioctl_client_complete(client, result, err);
    if (leave)
        scheduler.post(milliseconds(0),
                       [this, w = std::weak_ptr<EmulatedInterface::Impl>(dev), leave] { resetLeave(w, leave); });
    return TRUE;
}

// One ioctl on a device node; the result is the errno to answer (0 = success).
int EmulatedUsbBus::Impl::dispatch(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                                   unsigned long request, bool alive, uint64_t& leave)
{
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        // Never blocks: a held transfer is "try again" until it is due; once
        // the device is gone and its URBs are given back, ENODEV.
        const int r = reap(d, client, arg, leave);
        if (r >= 0)
            return r;
        return alive ? EAGAIN : ENODEV;
    }
    if (!alive)
        return ENODEV;

    // Reads the ioctl's argument record (size bytes) into `out`.
    auto readArg = [&](void* out, size_t size) -> UMockdevIoctlData* {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        if (data && size_t(data->data_len) >= size)
            std::memcpy(out, data->data, size);
        return data;
    };
    auto interfaceExists = [&](unsigned n) { return n < d.layout.numInterfaces; };

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        uint32_t caps = 0;
        UMockdevIoctlData* data = readArg(&caps, sizeof caps);
        if (!data)
            return EFAULT;
        caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION | USBDEVFS_CAP_NO_PACKET_SIZE_LIM |
               USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(data->data, &caps, sizeof caps);
        g_object_unref(data);
        return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        usbdevfs_disconnect_claim dc{};
        UMockdevIoctlData* data = readArg(&dc, request == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned) : sizeof dc);
        if (!data)
            return EFAULT;
        g_object_unref(data);
        const unsigned n = dc.interface;
        auto c = d.claims.find(n);
        int e = 0;
        if (!interfaceExists(n))
            e = ENOENT;
        else if (int(n) == d.layout.controlInterface && d.faults.claimErrno)
            e = d.faults.claimErrno;
        else if (c != d.claims.end() && c->second != client)
            e = EBUSY; // another handle holds it
        if (e) {
            d.counters.claimRefusals++;
            return e;
        }
        d.claims[n] = client;
        d.counters.claims++;
        if (int(n) == d.layout.controlInterface)
            d.counters.controlClaimed = true;
        return 0;
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned n = 0;
        UMockdevIoctlData* data = readArg(&n, sizeof n);
        if (!data)
            return EFAULT;
        g_object_unref(data);
        auto c = d.claims.find(n);
        if (c == d.claims.end() || c->second != client)
            return EINVAL;
        d.claims.erase(c);
        d.counters.releases++;
        if (int(n) == d.layout.controlInterface)
            d.counters.controlClaimed = false;
        return 0;
    }
    case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        UMockdevIoctlData* data = readArg(&si, sizeof si);
        if (!data)
            return EFAULT;
        g_object_unref(data);
        return interfaceExists(si.interface) && si.altsetting == 0 ? 0 : EINVAL;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int value = 0;
        UMockdevIoctlData* data = readArg(&value, sizeof value);
        if (!data)
            return EFAULT;
        g_object_unref(data);
        if (value != 1 && value != 0 && value != -1)
            return EINVAL;
        return value != 1 && !d.claims.empty() ? EBUSY : 0;
    }
    case USBDEVFS_GETDRIVER: // no kernel driver is bound
    case USBDEVFS_IOCTL:     // connecting or disconnecting one: there is none
        return ENODATA;
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        return 0;
    case USBDEVFS_SUBMITURB:
        return submit(d, client, arg);
    case USBDEVFS_DISCARDURB: {
        // The argument is the URB's address in the client.
        unsigned long addr = 0;
        std::memcpy(&addr, arg->data, std::min(sizeof addr, size_t(std::max(0, arg->data_len))));
        const auto now = Clock::now();
        for (auto& u : d.urbs) {
            if (u.client != client || u.clientAddr != addr)
                continue;
            if (u.decided && u.readyAt <= now)
                return EINVAL; // complete already, waiting to be reaped
            if (u.type == kUrbTypeInterrupt && !u.decided && d.counters.interruptOutstanding)
                d.counters.interruptOutstanding--;
            u.decided = true;
            u.readyAt = now;
            u.status = -ENOENT;
            u.actualLength = 0;
            u.in.clear();
            u.leaveAfterReap = false;
            d.counters.discards++;
            return 0;
        }
        return EINVAL; // not in flight
    }
    default:
        d.counters.unexpectedIoctls.push_back(request);
        return ENOTTY;
    }
}

// Gives back the one of this client's URBs whose completion came first: 0,
// -1 when none is due, an errno when the client's memory cannot be reached.
int EmulatedUsbBus::Impl::reap(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg,
                               uint64_t& leave)
{
    const auto now = Clock::now();
    Urb* best = nullptr;
    Clock::time_point bestTime;
    bool bestTakesWord = false;
    const Word* word = (!d.words.empty() && d.words.front().readyAt <= now) ? &d.words.front() : nullptr;
    bool interruptSeen = false;
    for (auto& u : d.urbs) {
        if (u.client != client)
            continue;
        if (u.decided) {
            if (u.readyAt <= now && (!best || u.readyAt < bestTime)) {
                best = &u, bestTime = u.readyAt, bestTakesWord = false;
            }
        } else if (u.type == kUrbTypeInterrupt && word && !interruptSeen) {
            interruptSeen = true; // words go to the oldest interrupt URB
            if (!best || word->readyAt < bestTime)
                best = &u, bestTime = word->readyAt, bestTakesWord = true;
        }
    }
    if (!best)
        return -1;

    Urb& u = *best;
    if (bestTakesWord) {
        uint8_t bytes[8] = {};
        put32(bytes, word->word);
        const size_t n = std::min<size_t>(8, size_t(std::max(0, u.bufferLength)));
        u.in.assign(bytes, bytes + n);
        u.inOffset = 0;
        u.actualLength = int(n);
        u.status = 0;
        if (word->word & 1)
            d.counters.acksSent++;
        d.counters.interruptCompleted++;
        if (d.counters.interruptOutstanding)
            d.counters.interruptOutstanding--;
        d.words.pop_front();
    }
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
    urb->status = u.status;
    urb->actual_length = u.actualLength;
    if (u.buffer && !u.in.empty() && u.inOffset + u.in.size() <= size_t(u.buffer->data_len))
        std::memcpy(u.buffer->data + u.inOffset, u.in.data(), u.in.size());
    UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!ptr)
        return EFAULT;
    umockdev_ioctl_data_set_ptr(ptr, 0, u.data); // the pointer now holds its reference
    g_object_unref(ptr);
    if (u.leaveAfterReap && u.status == 0)
        leave = d.resetToken;
    for (auto it = d.urbs.begin(); it != d.urbs.end(); ++it) {
        if (&*it == &u) {
            releaseUrb(*it);
            d.urbs.erase(it);
            break;
        }
    }
    return 0;
}

int EmulatedUsbBus::Impl::submit(EmulatedInterface::Impl& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(usbdevfs_urb), nullptr);
    if (!data)
        return EFAULT;
    auto* raw = reinterpret_cast<usbdevfs_urb*>(data->data);
    Urb u;
    u.data = data;
    u.client = client;
    u.clientAddr = data->client_addr;
    u.type = raw->type;
    u.endpoint = raw->endpoint;
    u.bufferLength = raw->buffer_length;
    u.order = ++d.urbOrder;
    if (raw->buffer_length < 0) {
        releaseUrb(u);
        return EINVAL;
    }
    if (raw->buffer_length > 0) {
        u.buffer =
            umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), size_t(raw->buffer_length), nullptr);
        if (!u.buffer) {
            releaseUrb(u);
            return EFAULT;
        }
    }

    int err = 0;
    if (u.type == kUrbTypeControl && (u.endpoint & 0x7F) == 0) {
        if (u.bufferLength < 8) {
            err = EINVAL;
        } else {
            d.counters.controlTransfers++;
            control(d, u, u.buffer->data, size_t(u.bufferLength));
        }
    } else if (u.type == kUrbTypeInterrupt && d.layout.controlInterface >= 0 &&
               u.endpoint == d.layout.interruptEndpoint) {
        d.counters.interruptSubmitted++;
        d.counters.interruptOutstanding++;
    } else if (u.type == kUrbTypeBulk && !d.velloran && (u.endpoint == 0x01 || u.endpoint == 0x81)) {
        // held until cancelled: the other kind of device never answers
    } else {
        err = ENOENT; // no such endpoint
    }
    if (err) {
        releaseUrb(u);
        return err;
    }
    d.urbs.push_back(std::move(u));
    return 0;
}

void EmulatedUsbBus::Impl::control(EmulatedInterface::Impl& d, Urb& u, const uint8_t* buf, size_t len)
{
    const uint8_t type = buf[0];
    const uint8_t req = buf[1];
    const uint16_t wValue = get16(buf + 2);
    const uint16_t wIndex = get16(buf + 4);
    const uint16_t wLength = get16(buf + 6);
    const bool in = type & 0x80;
    const size_t dataLen = std::min<size_t>(wLength, len - 8);
    const uint8_t* out = buf + 8;

    u.decided = true;
    u.readyAt = Clock::now();
    u.inOffset = 8;
    u.status = 0;
    u.actualLength = 0;

    UsbControlRecord rec{type, req, wValue, wIndex, wLength, {}, 0};
    auto stall = [&] {
        u.status = -EPIPE;
        u.in.clear();
        u.actualLength = 0;
        d.counters.stalls++;
    };
    const uint8_t kind = (type >> 5) & 3;
    const uint8_t recipient = type & 0x1F;
    if (kind == 0) { // standard
        std::vector<uint8_t> answer;
        bool ok = in;
        if (in && req == 6) { // GET_DESCRIPTOR
            const uint8_t dt = uint8_t(wValue >> 8), index = uint8_t(wValue);
            if (dt == 1)
                answer = d.layout.device;
            else if (dt == 2 && index == 0)
                answer = d.layout.config;
            else if (dt == 3)
                answer = usbdesc::stringDescriptor(index, d.arrived.manufacturer, d.arrived.product, d.arrived.serial);
            ok = !answer.empty();
        } else if (in && req == 0) { // GET_STATUS
            answer = {0, 0};
        } else if (in && req == 8) { // GET_CONFIGURATION
            answer = {1};
        } else {
            ok = false;
        }
        if (ok) {
            answer.resize(std::min<size_t>(answer.size(), dataLen));
            u.in = answer;
            u.actualLength = int(answer.size());
        } else {
            stall();
        }
    } else if (kind == 1 && recipient == 1 && d.velloran && d.layout.controlInterface >= 0 &&
               (wIndex & 0xFF) == unsigned(d.layout.controlInterface)) {
        if (req < 4)
            d.counters.classRequests[req]++;
        if (d.faults.stall && (d.faults.stallRequest < 0 || d.faults.stallRequest == req)) {
            d.faults.stall = false;
            stall();
        } else {
            classRequest(d, u, type, req, wLength, out, in ? 0 : dataLen);
            if (u.status == -EPIPE)
                d.counters.stalls++;
        }
        if (d.faults.classDelay.count()) {
            u.readyAt += d.faults.classDelay;
            d.faults.classDelay = milliseconds(0);
        }
    } else {
        stall();
    }
    if (!in && u.status == 0)
        u.actualLength = int(dataLen); // the whole data stage was taken
    if (in && u.in.size() > dataLen) { // never more than the host's buffer holds
        u.in.resize(dataLen);
        u.actualLength = int(dataLen);
    }
    rec.status = u.status;
    if (in)
        rec.data = u.in;
    else
        rec.data.assign(out, out + dataLen);
    d.log.push_back(std::move(rec));
    while (d.log.size() > kLogLimit)
        d.log.pop_front();
}

void EmulatedUsbBus::Impl::classRequest(EmulatedInterface::Impl& d, Urb& u, uint8_t type, uint8_t req, uint16_t wLength,
                                        const uint8_t* out, size_t outLen)
{
    const bool in = type & 0x80;
    auto protocolError = [&] {
        d.counters.protocolErrors++;
        u.status = -EPIPE;
        u.in.clear();
        u.actualLength = 0;
    };
    auto answer = [&](std::vector<uint8_t> bytes) {
        bytes.resize(std::min<size_t>(bytes.size(), wLength));
        u.actualLength = int(bytes.size());
        u.in = std::move(bytes);
    };
    switch (req) {
    case 0: { // global information
        if (!in)
            return protocolError();
        std::vector<uint8_t> info(24, 0);
        put32(&info[16], d.maxTransfer());
        info.resize(std::min(d.options.globalInfoLength, info.size()));
        answer(std::move(info));
        return;
    }
    case 1: // reset of the DCP channel: nothing outstanding survives it
        if (!in || wLength != 0)
            return protocolError();
        d.responsePending = false;
        d.response.clear();
        d.words.erase(std::remove_if(d.words.begin(), d.words.end(), [](const Word& w) { return w.word == 1; }),
                      d.words.end());
        return;
    case 2: { // DCP request
        if (in || outLen < 16)
            return protocolError();
        const uint32_t opcode = get32(out);
        const uint16_t length = get16(out + 4);
        const uint16_t sequence = get16(out + 6);
        const size_t payload = outLen - 16;
        if ((opcode & 0xFF000000u) || length != (payload & 0xFFFF) || payload > d.maxTransfer() || !d.dcp)
            return protocolError();
        const uint16_t category = uint16_t((opcode >> 12) & 0xFFF);
        const uint16_t command = uint16_t(opcode & 0xFFF);
        const size_t capacity = d.maxTransfer();
        std::vector<uint8_t> reply(16 + capacity, 0);
        size_t size = capacity;
        d.resetSignalled = false;
        tInsideDcp = true;
        const int status = d.dcp->handle(category, command, out + 16, payload, reply.data() + 16, &size);
        tInsideDcp = false;
        const size_t carried = std::min(size, capacity);
        reply.resize(16 + carried);
        put32(&reply[0], opcode);
        put16(&reply[4], uint16_t(std::min<size_t>(size, 0xFFFF)));
        put16(&reply[6], sequence);
        put32(&reply[8], uint32_t(status));
        d.response = std::move(reply);
        d.responsePending = true;
        d.responseIsReset = d.resetSignalled.exchange(false);
        if (d.responseIsReset) {
            // Leave once the host has read this response, or after the
            // time-out if it never does.
            d.counters.dcpResets++;
            const uint64_t token = ++d.urbOrder;
            d.resetToken = token;
            scheduler.post(d.options.resetLeaveTimeout, [this, w = d.me, token] { resetLeave(w, token); });
        }
        Faults& f = d.faults;
        if (f.ackEarly) {
            f.ackEarly = false;
            u.readyAt += f.ackEarlyHold;
            d.words.push_back({1, Clock::now()});
        } else if (f.dropAck) {
            f.dropAck = false;
        } else {
            d.words.push_back({1, u.readyAt + f.ackDelay + d.faults.classDelay});
        }
        f.ackDelay = milliseconds(0);
        return;
    }
    case 3: { // DCP response
        if (!in || !d.responsePending)
            return protocolError();
        std::vector<uint8_t> bytes = d.response;
        d.responsePending = false;
        switch (d.faults.response) {
        case UsbResponseFault::WrongOpcode:
            put32(&bytes[0], get32(&bytes[0]) + 1);
            break;
        case UsbResponseFault::WrongSequence:
            put16(&bytes[6], uint16_t(get16(&bytes[6]) + 1));
            break;
        case UsbResponseFault::ShortHeader:
            bytes.resize(10);
            break;
        case UsbResponseFault::OverstatedLength:
            put16(&bytes[4], uint16_t(get16(&bytes[4]) + 16));
            break;
        case UsbResponseFault::None:
            break;
        }
        d.faults.response = UsbResponseFault::None;
        answer(std::move(bytes));
        u.leaveAfterReap = d.responseIsReset;
        d.responseIsReset = false;
        return;
    }
    default:
        return protocolError();
    }
}

// ---------------------------------------------------------------- topology

EmulatedUsbBus::Impl::~Impl()
{
    scheduler.stop();
    {
        std::lock_guard<std::mutex> lock(core->state);
        core->closing = true;
        for (auto& w : devices) {
            if (auto d = w.lock()) {
                d->present = false;
                for (auto& u : d->urbs)
                    releaseUrb(u);
                d->urbs.clear();
                d->port = nullptr;
            }
        }
    }
    if (testbed)
        g_object_unref(testbed);
    std::lock_guard<std::mutex> lock(core->state);
    for (auto& c : clients) {
        g_signal_handler_disconnect(c.first, c.second.notifyId);
        g_object_unref(c.first);
    }
    clients.clear();
    for (auto& p : ports) {
        if (p->handler) {
            g_signal_handlers_disconnect_by_data(p->handler, p.get());
            g_object_unref(p->handler);
        }
        p->device.reset();
    }
}

Port* EmulatedUsbBus::Impl::freePort()
{
    // Device numbers count up as on a real bus; after 127 they start again at
    // 2, skipping nodes in use (clients of an earlier arrival on a reused node
    // keep getting ENODEV).
    for (int tries = 0; tries < 126; ++tries) {
        const int n = nextDevnum;
        nextDevnum = nextDevnum >= 127 ? 2 : nextDevnum + 1;
        const size_t index = size_t(n - 2);
        if (index >= ports.size()) {
            auto p = std::make_unique<Port>();
            p->core = core;
            p->bus = this;
            p->devnum = n;
            char node[64];
            std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", n);
            p->devnode = node;
            ports.push_back(std::move(p));
        }
        Port* p = ports[index].get();
        if (!(p->device && p->device->present))
            return p;
    }
    throw std::runtime_error("emulated USB bus: no free device number");
}

void EmulatedUsbBus::Impl::arrive(const std::shared_ptr<EmulatedInterface::Impl>& d)
{
    std::lock_guard<std::mutex> topo(topology);
    Port* port;
    {
        std::lock_guard<std::mutex> lock(core->state);
        if (d->present || core->closing)
            return;
        port = freePort();
    }
    if (!port->attached) {
        port->handler = umockdev_ioctl_base_new();
        g_signal_connect(port->handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), port);
        g_signal_connect(port->handler, "client-connected", G_CALLBACK(onClientConnected), port);
        GError* error = nullptr;
        if (!umockdev_testbed_attach_ioctl(testbed, port->devnode.c_str(), port->handler, &error)) {
            std::string what = error ? error->message : "unknown error";
            if (error)
                g_error_free(error);
            throw std::runtime_error("emulated USB bus: cannot attach ioctl handler: " + what);
        }
        port->attached = true;
    }
    std::string record;
    {
        std::lock_guard<std::mutex> lock(core->state);
        d->generation++;
        d->arrived = d->identity;
        d->port = port;
        port->device = d;
        d->devnode = port->devnode;
        d->syspath = "/sys/devices/usb1/1-" + std::to_string(d->slot);
        d->layout = d->velloran ? usbdesc::velloran(d->identity.vendorId, d->identity.productId, d->identity.bcdDevice,
                                                    d->options.audioInterfaces, d->options.decoyInterface,
                                                    d->options.omitControlInterface, d->options.interruptEndpoint)
                                : usbdesc::other(d->identity.vendorId, d->identity.productId, d->identity.bcdDevice);
        d->words.clear();
        d->responsePending = false;
        d->responseIsReset = false;
        d->resetToken = 0;
        d->claims.clear();
        d->counters.controlClaimed = false;
        d->counters.interruptOutstanding = 0;
        char ids[32];
        auto attr = [&](const char* name, const std::string& value) {
            record += std::string("A: ") + name + "=" + value + "\n";
        };
        record += "P: /devices/usb1/1-" + std::to_string(d->slot) + "\n";
        record += "N: " + port->devnode.substr(5) + "\n";
        record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
        record += "E: DEVNAME=" + port->devnode + "\n";
        std::snprintf(ids, sizeof ids, "%03d", port->devnum);
        record += std::string("E: BUSNUM=001\nE: DEVNUM=") + ids + "\n";
        std::snprintf(ids, sizeof ids, "%04x", d->identity.vendorId);
        attr("idVendor", ids);
        std::snprintf(ids, sizeof ids, "%04x", d->identity.productId);
        attr("idProduct", ids);
        std::snprintf(ids, sizeof ids, "%04x", d->identity.bcdDevice);
        attr("bcdDevice", ids);
        attr("busnum", "1");
        attr("devnum", std::to_string(port->devnum));
        attr("speed", "480");
        attr("bConfigurationValue", "1");
        attr("bNumConfigurations", "1");
        attr("bNumInterfaces", std::to_string(d->layout.numInterfaces));
        attr("manufacturer", d->identity.manufacturer);
        attr("product", d->identity.product);
        attr("serial", d->identity.serial);
        std::vector<uint8_t> all = d->layout.device;
        all.insert(all.end(), d->layout.config.begin(), d->layout.config.end());
        record += "H: descriptors=" + usbdesc::hex(all) + "\n";
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(testbed, record.c_str(), &error)) {
        std::string what = error ? error->message : "unknown error";
        if (error)
            g_error_free(error);
        throw std::runtime_error("emulated USB bus: cannot add device: " + what);
    }
    std::lock_guard<std::mutex> lock(core->state);
    d->present = true;
    d->counters.plugs++;
    core->changed.notify_all();
}

void EmulatedUsbBus::Impl::leave(const std::shared_ptr<EmulatedInterface::Impl>& d)
{
    std::lock_guard<std::mutex> topo(topology);
    std::string syspath;
    {
        std::lock_guard<std::mutex> lock(core->state);
        if (!d->present || core->closing)
            return;
        d->present = false;
        d->counters.unplugs++;
        const auto now = Clock::now();
        // As the kernel does: everything in flight completes with -ESHUTDOWN
        // (reaped once more), then every call answers ENODEV.
        for (auto& u : d->urbs) {
            if (u.decided && u.readyAt <= now)
                continue;
            u.decided = true;
            u.readyAt = now;
            u.status = -ESHUTDOWN;
            u.actualLength = 0;
            u.in.clear();
            u.leaveAfterReap = false;
        }
        d->counters.interruptOutstanding = 0;
        d->words.clear();
        d->responsePending = false;
        d->resetToken = 0;
        d->claims.clear();
        d->counters.controlClaimed = false;
        syspath = d->syspath;
        core->changed.notify_all();
    }
    umockdev_testbed_uevent(testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(testbed, syspath.c_str());
}

void EmulatedUsbBus::Impl::resetLeave(std::weak_ptr<EmulatedInterface::Impl> w, uint64_t token)
{
    auto d = w.lock();
    if (!d)
        return;
    bool comeBack;
    milliseconds delay;
    {
        std::lock_guard<std::mutex> lock(core->state);
        if (!token || d->resetToken != token || !d->present)
            return;
        d->resetToken = 0;
        comeBack = d->options.returnAfterReset;
        delay = d->options.resetReturnDelay;
    }
    leave(d);
    if (!comeBack)
        return;
    scheduler.post(delay, [this, w] {
        auto d = w.lock();
        if (!d)
            return;
        std::function<void(EmulatedInterface&)> hook;
        std::shared_ptr<EmulatedInterface> self;
        {
            std::lock_guard<std::mutex> lock(core->state);
            hook = d->onReturn;
            self = d->self.lock();
        }
        if (hook && self)
            hook(*self);
        arrive(d);
    });
}

std::shared_ptr<EmulatedInterface> EmulatedUsbBus::Impl::add(std::shared_ptr<EmulatedInterface::Impl> d)
{
    d->core = core;
    d->bus = weak_from_this();
    {
        std::lock_guard<std::mutex> lock(core->state);
        d->slot = nextSlot++;
        devices.push_back(d);
    }
    std::shared_ptr<EmulatedInterface> iface(new EmulatedInterface(d));
    d->self = iface;
    d->me = d;
    if (d->velloran)
        d->installResetHook();
    arrive(d);
    return iface;
}

// The DCP side reports a reset (0/3) through its callback. Inside a request
// over USB the request itself takes it up (the interface leaves once the
// response has been read); a reset from elsewhere makes it leave at once.
void EmulatedInterface::Impl::installResetHook()
{
    std::shared_ptr<DcpInterface> target;
    {
        std::lock_guard<std::mutex> lock(core->state);
        target = dcp;
    }
    if (!target)
        return;
    std::weak_ptr<Impl> w = me;
    std::weak_ptr<EmulatedUsbBus::Impl> wb = bus;
    target->setOnReset([w, wb] {
        auto d = w.lock();
        if (!d)
            return;
        if (tInsideDcp) {
            d->resetSignalled = true;
            return;
        }
        auto b = wb.lock();
        if (!b)
            return;
        uint64_t token;
        {
            std::lock_guard<std::mutex> lock(b->core->state);
            token = d->resetToken = ++d->urbOrder;
        }
        b->scheduler.post(milliseconds(0), [b = b.get(), w, token] { b->resetLeave(w, token); });
    });
}

// ---------------------------------------------------------------- EmulatedUsbBus

namespace {
std::atomic<bool> gBusExists{false};
}

EmulatedUsbBus::EmulatedUsbBus()
{
    // umockdev sends hot-plug events through libudev, which finds the test
    // bed's /sys only through the preload: without it "remove" never arrives.
    if (!preloadActive())
        throw std::runtime_error("emulated USB bus: this process needs LD_PRELOAD=libumockdev-preload.so.0");
    if (gBusExists.exchange(true))
        throw std::runtime_error("emulated USB bus: one bus per process");
    impl_ = std::make_shared<Impl>();
    impl_->testbed = umockdev_testbed_new();
    if (!impl_->testbed) {
        gBusExists = false;
        throw std::runtime_error("emulated USB bus: cannot create the umockdev test bed");
    }
}

EmulatedUsbBus::~EmulatedUsbBus()
{
    impl_.reset();
    gBusExists = false;
}

bool EmulatedUsbBus::preloadActive()
{
    const char* p = std::getenv("LD_PRELOAD");
    return p && std::strstr(p, "libumockdev-preload");
}

std::string EmulatedUsbBus::childPreload()
{
    const char* p = std::getenv("LD_PRELOAD");
    std::string current = p ? p : "";
    if (current.find("libumockdev-preload") != std::string::npos)
        return current;
    // Sanitizer runtimes must stay first; everything else follows the preload.
    std::string sanitizers, rest;
    size_t start = 0;
    while (start <= current.size()) {
        size_t end = current.find_first_of(": ", start);
        if (end == std::string::npos)
            end = current.size();
        std::string item = current.substr(start, end - start);
        if (!item.empty()) {
            std::string& into =
                (item.find("libasan") != std::string::npos || item.find("libtsan") != std::string::npos ||
                 item.find("libubsan") != std::string::npos)
                    ? sanitizers
                    : rest;
            into += (into.empty() ? "" : ":") + item;
        }
        start = end + 1;
    }
    std::string out = sanitizers;
    out += (out.empty() ? "" : ":") + std::string("libumockdev-preload.so.0");
    if (!rest.empty())
        out += ":" + rest;
    return out;
}

std::shared_ptr<EmulatedInterface> EmulatedUsbBus::plug(const UsbIdentity& identity, std::shared_ptr<DcpInterface> dcp,
                                                        const UsbInterfaceOptions& options)
{
    if (!dcp)
        throw std::invalid_argument("emulated USB bus: a Velloran interface needs a DcpInterface");
    auto d = std::make_shared<EmulatedInterface::Impl>();
    d->velloran = true;
    d->identity = identity;
    d->options = options;
    d->dcp = std::move(dcp);
    return impl_->add(d);
}

std::shared_ptr<EmulatedInterface> EmulatedUsbBus::plugOther(const UsbIdentity& identity)
{
    auto d = std::make_shared<EmulatedInterface::Impl>();
    d->velloran = false;
    d->identity = identity;
    return impl_->add(d);
}

void EmulatedUsbBus::unplug(EmulatedInterface& device)
{
    impl_->leave(device.impl_);
}

void EmulatedUsbBus::replug(EmulatedInterface& device)
{
    impl_->arrive(device.impl_);
}

std::string EmulatedUsbBus::rootDir() const
{
    gchar* dir = umockdev_testbed_get_root_dir(impl_->testbed);
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

// ---------------------------------------------------------------- EmulatedInterface

EmulatedInterface::EmulatedInterface(std::shared_ptr<Impl> impl) : impl_(std::move(impl))
{
}

EmulatedInterface::~EmulatedInterface() = default;

#define LOCKED std::lock_guard<std::mutex> lock(impl_->core->state)

bool EmulatedInterface::present() const
{
    LOCKED;
    return impl_->present;
}
UsbIdentity EmulatedInterface::identity() const
{
    LOCKED;
    return impl_->identity;
}
void EmulatedInterface::setIdentity(const UsbIdentity& identity)
{
    LOCKED;
    impl_->identity = identity;
}
std::shared_ptr<DcpInterface> EmulatedInterface::dcp() const
{
    LOCKED;
    return impl_->dcp;
}
std::string EmulatedInterface::devnode() const
{
    LOCKED;
    return impl_->devnode;
}
std::string EmulatedInterface::syspath() const
{
    LOCKED;
    return impl_->syspath;
}

void EmulatedInterface::setDcp(std::shared_ptr<DcpInterface> dcp)
{
    {
        LOCKED;
        impl_->dcp = std::move(dcp);
    }
    if (impl_->velloran)
        impl_->installResetHook();
}

void EmulatedInterface::notify(uint32_t word)
{
    LOCKED;
    if (!impl_->present)
        return;
    impl_->words.push_back({word, Clock::now()});
    impl_->core->changed.notify_all();
}

void EmulatedInterface::dropNextAck()
{
    LOCKED;
    impl_->faults.dropAck = true;
}
void EmulatedInterface::ackBeforeRequestCompletes(std::chrono::milliseconds hold)
{
    LOCKED;
    impl_->faults.ackEarly = true;
    impl_->faults.ackEarlyHold = hold;
}
void EmulatedInterface::delayNextAck(std::chrono::milliseconds delay)
{
    LOCKED;
    impl_->faults.ackDelay = delay;
}
void EmulatedInterface::faultNextResponse(UsbResponseFault fault)
{
    LOCKED;
    impl_->faults.response = fault;
}
void EmulatedInterface::stallNextClassRequest(int bRequest)
{
    LOCKED;
    impl_->faults.stall = true;
    impl_->faults.stallRequest = bRequest;
}
void EmulatedInterface::delayNextClassRequest(std::chrono::milliseconds delay)
{
    LOCKED;
    impl_->faults.classDelay = delay;
}
void EmulatedInterface::setClaimError(int err)
{
    LOCKED;
    impl_->faults.claimErrno = err;
}
void EmulatedInterface::setGlobalInfo(size_t length, uint32_t maxTransferSize)
{
    LOCKED;
    impl_->options.globalInfoLength = length;
    impl_->options.maxTransferSize = maxTransferSize;
}
void EmulatedInterface::setReturnAfterReset(bool comeBack, std::chrono::milliseconds delay)
{
    LOCKED;
    impl_->options.returnAfterReset = comeBack;
    impl_->options.resetReturnDelay = delay;
}
void EmulatedInterface::setOnReturnAfterReset(std::function<void(EmulatedInterface&)> hook)
{
    LOCKED;
    impl_->onReturn = std::move(hook);
}
void EmulatedInterface::clearFaults()
{
    LOCKED;
    impl_->faults = Faults{};
}

UsbCounters EmulatedInterface::counters() const
{
    LOCKED;
    return impl_->counters;
}
std::vector<UsbControlRecord> EmulatedInterface::controlLog() const
{
    LOCKED;
    return {impl_->log.begin(), impl_->log.end()};
}
void EmulatedInterface::clearLog()
{
    LOCKED;
    impl_->log.clear();
}

bool EmulatedInterface::waitFor(const std::function<bool(const UsbCounters&)>& pred,
                                std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(impl_->core->state);
    const auto deadline = Clock::now() + timeout;
    while (!pred(impl_->counters)) {
        if (impl_->core->changed.wait_until(lock, deadline) == std::cv_status::timeout)
            return pred(impl_->counters);
    }
    return true;
}

#undef LOCKED

} // namespace sim
