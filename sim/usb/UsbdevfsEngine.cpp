/*
 * Emulates the kernel's usbdevfs ioctl interface for simulated USB devices, on top of umockdev's
 * ioctl client objects. connected records each client against a Device. Every ioctl then passes
 * through Engine::ioctl, which takes the shared bus mutex and lets dispatch choose a handler. The
 * call is completed outside the lock, and any follow-up that the device's function asked for runs
 * after that. Submitted URBs live in the Device's urbs list: control transfers to endpoint 0 are
 * answered at once, interrupt URBs wait for queued interrupt packets, and held bulk URBs wait
 * until discarded, while reap hands back the earliest due one. arrive bumps the device generation,
 * so handles opened earlier are no longer alive.
 */
#include "sim/usb/UsbdevfsEngine.h"

#include "sim/LittleEndian.h"

#include <linux/usbdevice_fs.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sim {
namespace usbdevfs {

namespace {

// Local copies of the usbdevfs URB type codes, compared against the type the client wrote into
// each submitted URB.
constexpr uint8_t URB_TYPE_INTERRUPT = USBDEVFS_URB_TYPE_INTERRUPT;
constexpr uint8_t URB_TYPE_CONTROL = USBDEVFS_URB_TYPE_CONTROL;
constexpr uint8_t URB_TYPE_BULK = USBDEVFS_URB_TYPE_BULK;

// Drops both umockdev data references a URB holds (its record and its buffer) and nulls them, so
// calling it twice is harmless.
void releaseUrb(Urb& u)
{
    if (u.buffer)
        g_object_unref(u.buffer);
    if (u.data)
        g_object_unref(u.data);
    u.buffer = u.data = nullptr;
}

// Gives the URB back with this status and no data (cancelled, shut down).
void endUrb(Urb& u, Clock::time_point now, int status)
{
    // Marking it decided and due now lets the next reap return it at once; clearing reportReap
    // keeps the function's reaped hook away from it.
    u.decided = true;
    u.readyAt = now;
    u.status = status;
    u.actualLength = 0;
    u.in.clear();
    u.reportReap = false;
}

} // namespace

// ---------------------------------------------------------------- arrivals

void arrive(Device& d, usbdesc::Layout layout, const UsbIdentity& shown)
{
    // After the bump, clients connected before this arrival fail the generation check in ioctl and
    // get ENODEV. The previous arrival's claims and queued interrupt packets are dropped too.
    d.generation++;
    d.shown = shown;
    d.layout = std::move(layout);
    d.interrupts.clear();
    d.claims.clear();
    d.counters.controlClaimed = false;
    d.counters.interruptOutstanding = 0;
}

void leave(Device& d)
{
    const auto now = Clock::now();
    // URBs that are already complete and due keep their real result for the client to reap. Every
    // other one completes now with -ESHUTDOWN, which fits the reap-after-disconnect capability
    // advertised below.
    for (auto& u : d.urbs) {
        if (u.decided && u.readyAt <= now)
            continue;
        endUrb(u, now, -ESHUTDOWN);
    }
    d.counters.interruptOutstanding = 0;
    d.interrupts.clear();
    d.claims.clear();
    d.counters.controlClaimed = false;
}

// Frees every URB whatever its state, unlike leave, which keeps them reapable.
void releaseUrbs(Device& d)
{
    for (auto& u : d.urbs)
        releaseUrb(u);
    d.urbs.clear();
}

// ---------------------------------------------------------------- clients

Engine::Engine(std::shared_ptr<BusState> state) : m_state(std::move(state))
{
}

Engine::~Engine() = default;

// user is the Engine given at connect time; only the change to disconnected matters.
void Engine::onClientNotify(GObject* object, GParamSpec*, gpointer user)
{
    auto* client = reinterpret_cast<UMockdevIoctlClient*>(object);
    if (!umockdev_ioctl_client_get_connected(client))
        static_cast<Engine*>(user)->closed(client);
}

void Engine::connected(std::shared_ptr<Device> device, UMockdevIoctlClient* client)
{
    // While the bus is closing no client is recorded, so ioctls from it find no map entry and get
    // ENODEV.
    if (m_state->closing)
        return;
    Client c;
    // The client keeps the generation it opened. A null device gives generation 0, and ioctl
    // answers ENODEV for it.
    c.generation = device ? device->generation : 0;
    if (device && device->present)
        device->counters.opens++;
    c.device = std::move(device);
    // This reference keeps the map key valid until close() unrefs it.
    g_object_ref(client);
    c.notifyId = g_signal_connect(client, "notify::connected", G_CALLBACK(onClientNotify), this);
    m_clients[client] = c;
    m_state->changed.notify_all();
}

void Engine::closed(UMockdevIoctlClient* client)
{
    // A close may be reported more than once; the closed flag lets only the first do the counting
    // and cleanup.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto it = m_clients.find(client);
    if (it == m_clients.end() || it->second.closed)
        return;
    it->second.closed = true;
    if (auto& d = it->second.device) {
        d->counters.closes++;
        // Claims held by this client go away, clearing controlClaimed if one of them was the
        // control interface.
        for (auto c = d->claims.begin(); c != d->claims.end();) {
            if (c->second == client) {
                if (int(c->first) == d->layout.controlInterface)
                    d->counters.controlClaimed = false;
                c = d->claims.erase(c);
            } else {
                ++c;
            }
        }
        // Its URBs are freed outright rather than ended, since nobody is left to reap them. The
        // nonzero check keeps the outstanding counter from wrapping.
        for (auto u = d->urbs.begin(); u != d->urbs.end();) {
            if (u->client == client) {
                if (u->type == URB_TYPE_INTERRUPT && !u->decided && d->counters.interruptOutstanding)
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
    m_state->changed.notify_all();
}

void Engine::close()
{
    for (auto& c : m_clients) {
        // The handler is disconnected before the reference is dropped, so the callback is not
        // invoked for this client again.
        g_signal_handler_disconnect(c.first, c.second.notifyId);
        g_object_unref(c.first);
    }
    m_clients.clear();
}

// ---------------------------------------------------------------- ioctls

void Engine::ioctl(UMockdevIoctlClient* client)
{
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData* arg = umockdev_ioctl_client_get_arg(client);
    // Filled only by the function's reaped hook, and run after completion, outside the lock.
    std::function<void()> after; // what the device's function wants done once this is answered
    long result = 0;
    int err = 0;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        auto it = m_clients.find(client);
        if (!m_state->closing && it != m_clients.end() && it->second.device) {
            Device& d = *it->second.device;
            // A dead handle still reaches dispatch so that it can reap URBs already given back.
            const bool alive = d.present && it->second.generation == d.generation;
            err = dispatch(d, client, arg, request, alive, after);
            m_state->changed.notify_all();
        } else {
            err = ENODEV;
        }
    }
    // A nonzero errno is answered as result -1 with that errno, like a failing ioctl.
    if (err)
        result = -1;
    // Completion may run umockdev's own callbacks: never under our lock.
    umockdev_ioctl_client_complete(client, result, err);
    if (after)
        after();
}

// One ioctl on a device node; the result is the errno to answer (0 = success).
int Engine::dispatch(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, unsigned long request, bool alive,
                     std::function<void()>& after)
{
    if (request == USBDEVFS_REAPURBNDELAY || request == USBDEVFS_REAPURB) {
        // Never blocks: a held transfer is "try again" until it is due; once
        // the device is gone and its URBs are given back, ENODEV.
        const int r = reap(d, client, arg, after);
        if (r >= 0)
            return r;
        return alive ? EAGAIN : ENODEV;
    }
    if (!alive)
        return ENODEV;

    // Reads the ioctl's argument record (size bytes) into `out`; false when
    // the client's memory cannot be reached.
    auto readArg = [&](void* out, size_t size) {
        // If the resolved block is shorter than size, nothing is copied and out keeps its zeroed
        // value, yet the read still counts as success.
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, size, nullptr);
        if (!data)
            return false;
        if (size_t(data->data_len) >= size)
            std::memcpy(out, data->data, size);
        g_object_unref(data);
        return true;
    };
    // Interface numbers run from 0 to numInterfaces-1 with no gaps, as the layout builders assign
    // them.
    auto interfaceExists = [&](unsigned n) { return n < d.layout.numInterfaces; };

    switch (request) {
    case USBDEVFS_GET_CAPABILITIES: {
        UMockdevIoctlData* data = umockdev_ioctl_data_resolve(arg, 0, sizeof(uint32_t), nullptr);
        if (!data)
            return EFAULT;
        const uint32_t caps = USBDEVFS_CAP_ZERO_PACKET | USBDEVFS_CAP_BULK_CONTINUATION |
                              USBDEVFS_CAP_NO_PACKET_SIZE_LIM | USBDEVFS_CAP_REAP_AFTER_DISCONNECT;
        std::memcpy(data->data, &caps, sizeof caps);
        g_object_unref(data);
        return 0;
    }
    case USBDEVFS_CLAIMINTERFACE:
    case USBDEVFS_DISCONNECT_CLAIM: {
        usbdevfs_disconnect_claim dc{};
        // CLAIMINTERFACE's argument is a bare unsigned, read into the record's first field.
        // DISCONNECT_CLAIM reads the whole record, but only the interface number is used.
        if (!readArg(&dc, request == USBDEVFS_CLAIMINTERFACE ? sizeof(unsigned) : sizeof dc))
            return EFAULT;
        return claim(d, client, dc.interface);
    }
    case USBDEVFS_RELEASEINTERFACE: {
        unsigned n = 0;
        if (!readArg(&n, sizeof n))
            return EFAULT;
        return release(d, client, n);
    }
    case USBDEVFS_SETINTERFACE: {
        usbdevfs_setinterface si{};
        if (!readArg(&si, sizeof si))
            return EFAULT;
        // Only alternate setting 0 exists on any interface.
        return interfaceExists(si.interface) && si.altsetting == 0 ? 0 : EINVAL;
    }
    case USBDEVFS_SETCONFIGURATION: {
        int value = 0;
        if (!readArg(&value, sizeof value))
            return EFAULT;
        // Only configuration 1 exists. For 0 or -1 the answer is EBUSY while any client holds any
        // claim.
        if (value != 1 && value != 0 && value != -1)
            return EINVAL;
        return value != 1 && !d.claims.empty() ? EBUSY : 0;
    }
    case USBDEVFS_GETDRIVER: // no kernel driver is bound
    case USBDEVFS_IOCTL:     // connecting or disconnecting one: there is none
        return ENODATA;
    // Accepted without changing any state.
    case USBDEVFS_CLEAR_HALT:
    case USBDEVFS_RESETEP:
    case USBDEVFS_RESET:
        return 0;
    case USBDEVFS_SUBMITURB:
        return submit(d, client, arg);
    case USBDEVFS_DISCARDURB:
        return discard(d, client, arg);
    default:
        // Recorded for inspection and answered ENOTTY, as for an ioctl the driver does not know.
        d.counters.unexpectedIoctls.push_back(request);
        return ENOTTY;
    }
}

// Checks run in this order: range, then the function's veto, then ownership, and every refusal is
// counted. A second claim by the same client succeeds and is counted again.
int Engine::claim(Device& d, UMockdevIoctlClient* client, unsigned n)
{
    auto c = d.claims.find(n);
    int e = 0;
    if (n >= d.layout.numInterfaces)
        e = ENOENT;
    else if (d.function)
        e = d.function->claimError(d, n);
    if (!e && c != d.claims.end() && c->second != client)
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

int Engine::release(Device& d, UMockdevIoctlClient* client, unsigned n)
{
    auto c = d.claims.find(n);
    if (c == d.claims.end() || c->second != client)
        return EINVAL;
    d.claims.erase(c);
    d.counters.releases++;
    if (int(n) == d.layout.controlInterface)
        d.counters.controlClaimed = false;
    return 0;
}

int Engine::discard(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // The argument is the URB's address in the client.
    unsigned long addr = 0;
    // The argument holds the address value itself. A short or negative length copies fewer bytes
    // and leaves the rest zero.
    std::memcpy(&addr, arg->data, std::min(sizeof addr, size_t(std::max(0, arg->data_len))));
    const auto now = Clock::now();
    for (auto& u : d.urbs) {
        if (u.client != client || u.clientAddr != addr)
            continue;
        if (u.decided && u.readyAt <= now)
            return EINVAL; // complete already, waiting to be reaped
        // Only pending interrupt URBs were counted as outstanding.
        if (u.type == URB_TYPE_INTERRUPT && !u.decided && d.counters.interruptOutstanding)
            d.counters.interruptOutstanding--;
        // The URB becomes reapable at once with status -ENOENT.
        endUrb(u, now, -ENOENT);
        d.counters.discards++;
        return 0;
    }
    return EINVAL; // not in flight
}

// Gives back the one of this client's URBs whose completion came first: 0,
// -1 when none is due, an errno when the client's memory cannot be reached.
int Engine::reap(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg, std::function<void()>& after)
{
    // Decided, due URBs compete by readyAt. The front interrupt packet, if due, competes by its
    // own readyAt on behalf of this client's first pending interrupt URB. Example: a control URB
    // due at t=5 loses to a packet ready at t=3. Ties go to the URB earlier in the list.
    const auto now = Clock::now();
    Urb* best = nullptr;
    Clock::time_point bestTime;
    bool bestTakesPacket = false;
    const InterruptPacket* packet =
        (!d.interrupts.empty() && d.interrupts.front().readyAt <= now) ? &d.interrupts.front() : nullptr;
    bool interruptSeen = false;
    for (auto& u : d.urbs) {
        if (u.client != client)
            continue;
        if (u.decided) {
            if (u.readyAt <= now && (!best || u.readyAt < bestTime)) {
                best = &u, bestTime = u.readyAt, bestTakesPacket = false;
            }
        } else if (u.type == URB_TYPE_INTERRUPT && packet && !interruptSeen) {
            interruptSeen = true; // packets go to the oldest interrupt URB
            if (!best || packet->readyAt < bestTime)
                best = &u, bestTime = packet->readyAt, bestTakesPacket = true;
        }
    }
    if (!best)
        return -1;

    Urb& u = *best;
    if (bestTakesPacket) {
        // The packet is cut to the URB's buffer: a 12-byte packet into an 8-byte buffer delivers 8
        // bytes and the rest is lost.
        const size_t n = std::min(packet->bytes.size(), size_t(std::max(0, u.bufferLength)));
        u.in.assign(packet->bytes.begin(), packet->bytes.begin() + n);
        u.inOffset = 0;
        u.actualLength = int(n);
        u.status = 0;
        if (d.function)
            d.function->delivered(d, *packet);
        d.counters.interruptCompleted++;
        if (d.counters.interruptOutstanding)
            d.counters.interruptOutstanding--;
        d.interrupts.pop_front();
    }
    // Status and length go into the client's URB record. Data lands at inOffset (8 for control,
    // past the setup packet; 0 for interrupt) and is skipped if it would overrun the buffer.
    auto* urb = reinterpret_cast<usbdevfs_urb*>(u.data->data);
    urb->status = u.status;
    urb->actual_length = u.actualLength;
    if (u.buffer && !u.in.empty() && u.inOffset + u.in.size() <= size_t(u.buffer->data_len))
        std::memcpy(u.buffer->data + u.inOffset, u.in.data(), u.in.size());
    // The reap argument is a pointer slot in the client; it is set to the URB record so the client
    // gets back its own URB.
    UMockdevIoctlData* ptr = umockdev_ioctl_data_resolve(arg, 0, sizeof(void*), nullptr);
    if (!ptr)
        return EFAULT;
    umockdev_ioctl_data_set_ptr(ptr, 0, u.data); // the pointer now holds its reference
    g_object_unref(ptr);
    // Only a successful URB marked reportReap triggers the hook, and its result runs after the
    // ioctl is completed.
    if (u.reportReap && u.status == 0 && d.function)
        after = d.function->reaped(d);
    // best points into the list, so the URB is found by address, and u must not be used after the
    // erase.
    for (auto it = d.urbs.begin(); it != d.urbs.end(); ++it) {
        if (&*it == &u) {
            releaseUrb(*it);
            d.urbs.erase(it);
            break;
        }
    }
    return 0;
}

int Engine::submit(Device& d, UMockdevIoctlClient* client, UMockdevIoctlData* arg)
{
    // From here the Urb owns the record reference, so each failure path releases it.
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
    if (raw->buffer_length < 0) {
        releaseUrb(u);
        return EINVAL;
    }
    if (raw->buffer_length > 0) {
        // The buffer is resolved through the record's buffer field, so reap can copy IN data
        // straight into the client's memory.
        u.buffer =
            umockdev_ioctl_data_resolve(data, offsetof(usbdevfs_urb, buffer), size_t(raw->buffer_length), nullptr);
        if (!u.buffer) {
            releaseUrb(u);
            return EFAULT;
        }
    }

    const auto& bulk = d.layout.heldBulkEndpoints;
    int err = 0;
    // Control transfers are taken on endpoint 0 in either direction and need room for the 8-byte
    // setup packet, so u.buffer is always set when control() runs.
    if (u.type == URB_TYPE_CONTROL && (u.endpoint & 0x7F) == 0) {
        if (u.bufferLength < 8) {
            err = EINVAL;
        } else {
            d.counters.controlTransfers++;
            control(d, u, u.buffer->data, size_t(u.bufferLength));
        }
    } else if (u.type == URB_TYPE_INTERRUPT && d.layout.interruptEndpoint != 0 &&
               u.endpoint == d.layout.interruptEndpoint) {
        d.counters.interruptSubmitted++;
        // Interrupt URBs stay undecided until reap pairs them with a packet.
        d.counters.interruptOutstanding++;
    } else if (u.type == URB_TYPE_BULK && std::find(bulk.begin(), bulk.end(), u.endpoint) != bulk.end()) {
        // held until cancelled: the device never answers
    } else {
        err = ENOENT; // no such endpoint
    }
    if (err) {
        releaseUrb(u);
        return err;
    }
    // Moved into the list so that its references transfer with it.
    d.urbs.push_back(std::move(u));
    return 0;
}

void Engine::control(Device& d, Urb& u, const uint8_t* buf, size_t len)
{
    // The setup fields are read little-endian from the first 8 bytes.
    const UsbSetup setup{buf[0], buf[1], le::get16(buf + 2), le::get16(buf + 4), le::get16(buf + 6)};
    const bool in = setup.in();
    // For example, wLength 255 with a 64-byte buffer gives 56 bytes of data stage.
    const size_t dataLen = std::min<size_t>(setup.wLength, len - 8);
    const uint8_t* out = buf + 8;

    // Control transfers complete at once; inOffset 8 places IN data after the setup packet in the
    // client's buffer.
    u.decided = true;
    u.readyAt = Clock::now();
    u.inOffset = 8;
    u.status = 0;
    u.actualLength = 0;

    auto stall = [&] {
        u.status = -EPIPE;
        u.in.clear();
        u.actualLength = 0;
        d.counters.stalls++;
    };
    // Standard answers come from the layout and the shown identity. Any other descriptor type, a
    // config index above 0, or an OUT request stalls.
    if (setup.kind() == 0) {
        std::vector<uint8_t> answer;
        bool ok = in;
        if (in && setup.bRequest == 6) { // GET_DESCRIPTOR
            const uint8_t type = uint8_t(setup.wValue >> 8), index = uint8_t(setup.wValue);
            if (type == 1)
                answer = d.layout.device;
            else if (type == 2 && index == 0)
                answer = d.layout.config;
            else if (type == 3)
                answer = usbdesc::stringDescriptor(index, d.shown.manufacturer, d.shown.product, d.shown.serial);
            // An empty answer, such as for string index 4, stalls.
            ok = !answer.empty();
        } else if (in && setup.bRequest == 0) { // GET_STATUS
            answer = {0, 0};
        } else if (in && setup.bRequest == 8) { // GET_CONFIGURATION
            answer = {1};
        } else {
            ok = false;
        }
        if (ok) {
            // For example, the 18-byte device descriptor asked with wLength 8 returns its first 8
            // bytes.
            answer.resize(std::min<size_t>(answer.size(), dataLen));
            u.in = answer;
            u.actualLength = int(answer.size());
        } else {
            stall();
        }
    } else if (d.function && d.function->takes(d, setup)) {
        // OUT requests hand the function the host's data; IN requests hand it length 0. Any stall
        // it sets is counted here.
        d.function->answer(d, u, setup, out, in ? 0 : dataLen);
        if (u.status == -EPIPE)
            d.counters.stalls++;
    } else {
        stall();
    }
    // A successful OUT reports the whole data stage as taken, overriding any length the function
    // set.
    if (!in && u.status == 0)
        u.actualLength = int(dataLen); // the whole data stage was taken
    if (in && u.in.size() > dataLen) { // never more than the host's buffer holds
        u.in.resize(dataLen);
        u.actualLength = int(dataLen);
    }
    // IN records keep the answer and OUT records keep the host's bytes. The oldest entries are
    // dropped beyond LOG_LIMIT.
    UsbControlRecord record{setup, {}, u.status};
    if (in)
        record.data = u.in;
    else
        record.data.assign(out, out + dataLen);
    d.log.push_back(std::move(record));
    while (d.log.size() > LOG_LIMIT)
        d.log.pop_front();
}

} // namespace usbdevfs
} // namespace sim
