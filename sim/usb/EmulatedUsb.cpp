// The bus and its test bed: umockdev's test bed with a device node per
// device number, arrivals and departures as sysfs records and uevents, the
// thread that runs what has to happen later, and the public handles. The
// usbdevfs requests are answered by the engine (UsbdevfsEngine.cpp), the
// Velloran control interface's protocol by VelloranControl.cpp.
#include "sim/usb/EmulatedUsb.h"

#include "sim/dcp/DcpInterface.h"
#include "sim/usb/UsbDescriptors.h"
#include "sim/usb/UsbdevfsEngine.h"
#include "sim/usb/VelloranControl.h"

#include <umockdev.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {

using std::chrono::milliseconds;
using usbdevfs::Clock;

// Runs deferred work (leaving and coming back after a reset) on a thread of
// its own, never on umockdev's worker; tasks run with no lock held.
class Scheduler {
public:
    // m_thread is declared last, so the mutex, condition variable and task map exist before run
    // starts on the new thread.
    Scheduler() : m_thread([this] { run(); }) { }
    ~Scheduler() { stop(); }
    // Tasks posted after stop are dropped. Tasks run in due order, and equal due times keep
    // posting order because multimap inserts after equal keys. Example: post(50ms, a) then
    // post(0ms, b) runs b first.
    void post(milliseconds delay, std::function<void()> task)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping)
            return;
        m_tasks.emplace(Clock::now() + delay, std::move(task));
        m_cv.notify_all();
    }
    // Pending tasks are discarded without running. A call from a task on the scheduler's own
    // thread only marks stopping and skips the join; a later call from another thread then joins,
    // and calls after that return at once.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping && !m_thread.joinable())
                return;
            m_stopping = true;
            m_tasks.clear();
            m_cv.notify_all();
        }
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
            m_thread.join();
    }

private:
    // Every wakeup leads to a recheck, so a spurious wakeup or a newly posted earlier task just
    // recomputes the next due time. Each task runs unlocked, so it may post further tasks.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stopping) {
            if (m_tasks.empty()) {
                m_cv.wait(lock);
                continue;
            }
            auto due = m_tasks.begin()->first;
            if (Clock::now() < due) {
                m_cv.wait_until(lock, due);
                continue;
            }
            auto task = std::move(m_tasks.begin()->second);
            m_tasks.erase(m_tasks.begin());
            lock.unlock();
            task();
            lock.lock();
        }
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    // Keyed by due time, so begin() is always the next task to run.
    std::multimap<Clock::time_point, std::function<void()>> m_tasks;
    bool m_stopping = false;
    std::thread m_thread;
};

struct Port;

// Claimed by the bus constructor and released by its destructor; a second live bus is refused.
std::atomic<bool> s_busExists{false};

} // namespace

// One interface made by the bus, whether on it or not.
struct EmulatedInterface::Impl {
    // Its mutex guards the fields here as well; locked() below takes it.
    std::shared_ptr<usbdevfs::BusState> state;
    usbdevfs::Device usb;
    std::shared_ptr<VelloranControl> velloran; // null for a device of another kind
    UsbIdentity identity;                      // for the next arrival
    int slot = 0;                              // sysfs port 1-<slot>
    std::string syspath, devnode;
    // The node in use by the latest arrival; shutdown sets it to null.
    Port* port = nullptr;
    // Run on a return after a reset, before the arrival, with no lock held.
    std::function<void(EmulatedInterface&)> onReturn;
    // Weak so the interface object, which owns this Impl, is not kept alive by it.
    std::weak_ptr<EmulatedInterface> self;
};

namespace {

// A device node of the test bed; an arrival takes a free one.
struct Port {
    EmulatedUsbBus::Impl* bus = nullptr;
    int devnum = 0;
    std::string devnode;
    // Created by attach; its signals carry this Port as user data.
    UMockdevIoctlBase* handler = nullptr;
    // Set once and kept across later arrivals on the node.
    bool attached = false;
    // Still points at a departed arrival until the node is reused.
    std::shared_ptr<EmulatedInterface::Impl> device; // the arrival using this node now
};

// The sysfs record of an arrival on `port`.
std::string udevRecord(const EmulatedInterface::Impl& d, const Port& port)
{
    // Builds a umockdev device record: P for the sysfs path, N for the node, E for properties, A
    // for attributes and H for binary descriptors. Example: device number 5 gives node
    // /dev/bus/usb/001/005, an N line of bus/usb/001/005 (substr(5) drops the leading /dev/) and
    // DEVNUM=005.
    std::string record;
    char text[32];
    auto attr = [&](const char* name, const std::string& value) {
        record += std::string("A: ") + name + "=" + value + "\n";
    };
    record += "P: /devices/usb1/1-" + std::to_string(d.slot) + "\n";
    record += "N: " + port.devnode.substr(5) + "\n";
    record += "E: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\n";
    record += "E: DEVNAME=" + port.devnode + "\n";
    std::snprintf(text, sizeof text, "%03d", port.devnum);
    record += std::string("E: BUSNUM=001\nE: DEVNUM=") + text + "\n";
    std::snprintf(text, sizeof text, "%04x", d.identity.vendorId);
    attr("idVendor", text);
    std::snprintf(text, sizeof text, "%04x", d.identity.productId);
    attr("idProduct", text);
    std::snprintf(text, sizeof text, "%04x", d.identity.bcdDevice);
    attr("bcdDevice", text);
    attr("busnum", "1");
    attr("devnum", std::to_string(port.devnum));
    attr("speed", "480");
    attr("bConfigurationValue", "1");
    attr("bNumConfigurations", "1");
    attr("bNumInterfaces", std::to_string(d.usb.layout.numInterfaces));
    attr("manufacturer", d.identity.manufacturer);
    attr("product", d.identity.product);
    attr("serial", d.identity.serial);
    // The descriptors attribute holds the device descriptor followed by the configuration
    // descriptors, as hex.
    std::vector<uint8_t> all = d.usb.layout.device;
    all.insert(all.end(), d.usb.layout.config.begin(), d.usb.layout.config.end());
    record += "H: descriptors=" + usbdesc::hex(all) + "\n";
    return record;
}

// The engine's view of an interface, keeping the whole interface alive.
std::shared_ptr<usbdevfs::Device> usbOf(const std::shared_ptr<EmulatedInterface::Impl>& d)
{
    // The aliasing constructor points at the usb member while sharing ownership of the whole Impl;
    // an empty input gives null.
    return d ? std::shared_ptr<usbdevfs::Device>(d, &d->usb) : nullptr;
}

[[noreturn]] void fail(const char* what, GError* error)
{
    // The GError is freed here before throwing, so callers need not free it; a null error reports
    // "unknown error".
    std::string message = error ? error->message : "unknown error";
    if (error)
        g_error_free(error);
    throw std::runtime_error(std::string("emulated USB bus: ") + what + ": " + message);
}

} // namespace

// enable_shared_from_this lets add hand weak references to the bus to the reset callbacks.
class EmulatedUsbBus::Impl : public std::enable_shared_from_this<EmulatedUsbBus::Impl> {
public:
    Impl();
    ~Impl() { shutdown(); }

    // Takes every interface off the bus, stops the bus's thread, destroys the
    // test bed. Done by the bus's owner, so that no other thread ends up
    // doing it.
    void shutdown();
    std::string rootDir() const;

    std::shared_ptr<EmulatedInterface> add(std::shared_ptr<EmulatedInterface::Impl> d,
                                           const std::shared_ptr<DcpInterface>& dcp,
                                           const UsbInterfaceOptions& options);
    void arrive(const std::shared_ptr<EmulatedInterface::Impl>& d);
    void leave(const std::shared_ptr<EmulatedInterface::Impl>& d);

private:
    static gboolean onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
    static void onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user);
    Port* freePort();
    void attach(Port& port);
    void resetLeave(const std::weak_ptr<EmulatedInterface::Impl>& w, uint64_t token);

    // Declared before m_engine, which is built from it.
    const std::shared_ptr<usbdevfs::BusState> m_state = std::make_shared<usbdevfs::BusState>();
    usbdevfs::Engine m_engine{m_state};
    UMockdevTestbed* m_testbed = nullptr;
    std::mutex m_topology;                      // serialises arrivals and departures (held across umockdev calls)
    std::vector<std::unique_ptr<Port>> m_ports; // by device number - 2
    // Next device number to try, running from 2 to 127 and then wrapping.
    int m_nextDevnum = 2;
    // Each added interface keeps its slot for good, so its sysfs path stays the same across
    // arrivals.
    int m_nextSlot = 1;
    // Weak, so the bus does not keep interfaces alive; shutdown reaches the ones still alive.
    std::vector<std::weak_ptr<EmulatedInterface::Impl>> m_devices;
    Scheduler m_scheduler;
    // Makes shutdown run once, whether the owner calls it or the destructor does.
    bool m_shutDown = false;
};

// ---------------------------------------------------------------- topology

EmulatedUsbBus::Impl::Impl() : m_testbed(umockdev_testbed_new())
{
    if (!m_testbed)
        throw std::runtime_error("emulated USB bus: cannot create the umockdev test bed");
}

void EmulatedUsbBus::Impl::shutdown()
{
    if (m_shutDown)
        return;
    m_shutDown = true;
    // Stopping the scheduler first lets any running reset task finish, so none can arrive or leave
    // a device during the teardown.
    m_scheduler.stop();
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // From here on, arrive and leave return early.
        m_state->closing = true;
        for (auto& w : m_devices) {
            if (auto d = w.lock()) {
                // Live interfaces become absent and their URBs are released; no remove uevent is
                // sent for them.
                d->usb.present = false;
                usbdevfs::releaseUrbs(d->usb);
                d->port = nullptr;
            }
        }
    }
    // The test bed is released before the engine is closed and the node handlers are disconnected.
    if (m_testbed)
        g_object_unref(m_testbed);
    m_testbed = nullptr;
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_engine.close();
    for (auto& p : m_ports) {
        if (p->handler) {
            // Handlers are disconnected by their Port user data before being released, so no later
            // signal reaches the Port.
            g_signal_handlers_disconnect_by_data(p->handler, p.get());
            g_object_unref(p->handler);
            p->handler = nullptr;
        }
        // Dropping a node's last arrival may free an Impl whose interface object is already gone.
        p->device.reset();
    }
}

std::string EmulatedUsbBus::Impl::rootDir() const
{
    gchar* dir = umockdev_testbed_get_root_dir(m_testbed);
    std::string s = dir ? dir : "";
    g_free(dir);
    return s;
}

gboolean EmulatedUsbBus::Impl::onHandleIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    // The user data is the Port given in attach; it leads back to the bus's engine, which gets
    // every request on the node.
    static_cast<Port*>(user)->bus->m_engine.ioctl(client);
    return TRUE;
}

void EmulatedUsbBus::Impl::onClientConnected(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer user)
{
    auto* port = static_cast<Port*>(user);
    Impl& bus = *port->bus;
    std::lock_guard<std::mutex> lock(bus.m_state->mutex);
    // A connecting client is bound to the node's current arrival, or to none when no arrival has
    // used the node.
    bus.m_engine.connected(usbOf(port->device), client);
}

Port* EmulatedUsbBus::Impl::freePort()
{
    // Device numbers count up as on a real bus; after 127 they start again at
    // 2, skipping nodes in use (clients of an earlier arrival on a reused node
    // keep getting ENODEV).
    for (int tries = 0; tries < 126; ++tries) {
        // Example: with m_nextDevnum at 127, this call tries 127 and sets the next to 2. Nodes are
        // created lazily in number order, so a new number's index equals m_ports.size().
        const int n = m_nextDevnum;
        m_nextDevnum = m_nextDevnum >= 127 ? 2 : m_nextDevnum + 1;
        const size_t index = size_t(n - 2);
        if (index >= m_ports.size()) {
            auto p = std::make_unique<Port>();
            p->bus = this;
            p->devnum = n;
            char node[64];
            std::snprintf(node, sizeof node, "/dev/bus/usb/001/%03d", n);
            p->devnode = node;
            m_ports.push_back(std::move(p));
        }
        Port* p = m_ports[index].get();
        // A node whose arrival has left is free again; it keeps the old device until arrive
        // replaces it.
        if (!(p->device && p->device->usb.present))
            return p;
    }
    // 126 tries cover each number from 2 to 127 once; when all are in use, this throws.
    throw std::runtime_error("emulated USB bus: no free device number");
}

// The node's ioctl handler, attached once for the test bed's life.
void EmulatedUsbBus::Impl::attach(Port& port)
{
    if (port.attached)
        return;
    port.handler = umockdev_ioctl_base_new();
    // &port stays valid while m_ports grows, because each Port lives in its own unique_ptr.
    g_signal_connect(port.handler, "handle-ioctl", G_CALLBACK(onHandleIoctl), &port);
    g_signal_connect(port.handler, "client-connected", G_CALLBACK(onClientConnected), &port);
    GError* error = nullptr;
    if (!umockdev_testbed_attach_ioctl(m_testbed, port.devnode.c_str(), port.handler, &error))
        fail("cannot attach ioctl handler", error);
    port.attached = true;
}

void EmulatedUsbBus::Impl::arrive(const std::shared_ptr<EmulatedInterface::Impl>& d)
{
    // m_topology is taken before the state mutex, as in leave. The umockdev calls below are made
    // with only m_topology held, not the state mutex that the node's handlers take.
    std::lock_guard<std::mutex> topo(m_topology);
    Port* port;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Replugging a present interface does nothing, and so does any arrival once shutdown has
        // begun.
        if (d->usb.present || m_state->closing)
            return;
        port = freePort();
    }
    attach(*port);
    std::string record;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        const UsbIdentity& id = d->identity;
        usbdesc::Layout layout;
        // A device with a control interface gets the descriptor layout built from its options; any
        // other gets the plain layout for its identity.
        if (d->velloran) {
            const UsbInterfaceOptions& o = d->velloran->options();
            layout = usbdesc::velloran(id.vendorId, id.productId, id.bcdDevice, o.audioInterfaces, o.decoyInterface,
                                       o.omitControlInterface, o.controlInterfaceNumberedFirst, o.interruptEndpoint);
            d->velloran->arrived();
        } else {
            layout = usbdesc::other(id.vendorId, id.productId, id.bcdDevice);
        }
        usbdevfs::arrive(d->usb, std::move(layout), id);
        d->port = port;
        port->device = d;
        d->devnode = port->devnode;
        d->syspath = "/sys/devices/usb1/1-" + std::to_string(d->slot);
        // Built under the lock from the identity as it stands now, so a setIdentity before this
        // arrival shows in it.
        record = udevRecord(*d, *port);
    }
    GError* error = nullptr;
    if (!umockdev_testbed_add_from_string(m_testbed, record.c_str(), &error))
        fail("cannot add device", error);
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // present and the plug count change only after umockdev has accepted the device; waitFor wakes
    // on changed.
    d->usb.present = true;
    d->usb.counters.plugs++;
    m_state->changed.notify_all();
}

void EmulatedUsbBus::Impl::leave(const std::shared_ptr<EmulatedInterface::Impl>& d)
{
    std::lock_guard<std::mutex> topo(m_topology);
    std::string syspath;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Leaving an absent interface does nothing, and so does any departure once shutdown has
        // begun.
        if (!d->usb.present || m_state->closing)
            return;
        d->usb.present = false;
        d->usb.counters.unplugs++;
        // The usbdevfs state and the control interface learn of the departure under the lock,
        // before udev hears of it.
        usbdevfs::leave(d->usb);
        if (d->velloran)
            d->velloran->left();
        syspath = d->syspath;
        m_state->changed.notify_all();
    }
    // The remove uevent goes out before the device leaves the test bed; the node stays attached
    // for a later arrival.
    umockdev_testbed_uevent(m_testbed, syspath.c_str(), "remove");
    umockdev_testbed_remove_device(m_testbed, syspath.c_str());
}

// After a DCP reset: off the bus, and back after the interface's delay.
void EmulatedUsbBus::Impl::resetLeave(const std::weak_ptr<EmulatedInterface::Impl>& w, uint64_t token)
{
    // Runs on the scheduler thread. The token lets the control interface accept only the reset it
    // scheduled, and takeReset also says whether the device returns and after what delay.
    auto d = w.lock();
    if (!d)
        return;
    bool comeBack = false;
    milliseconds delay{0};
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        if (!d->usb.present || !d->velloran || !d->velloran->takeReset(token, &comeBack, &delay))
            return;
    }
    leave(d);
    if (!comeBack)
        return;
    // The task holds the bus as a raw this; shutdown stops the scheduler before the bus goes.
    m_scheduler.post(delay, [this, w] {
        auto d = w.lock();
        if (!d)
            return;
        std::function<void(EmulatedInterface&)> hook;
        std::shared_ptr<EmulatedInterface> self;
        {
            std::lock_guard<std::mutex> lock(m_state->mutex);
            // The hook is copied under the lock and run without it, so it may call locking members
            // such as setIdentity before the arrival reads the identity.
            hook = d->onReturn;
            self = d->self.lock();
        }
        if (hook && self)
            hook(*self);
        arrive(d);
    });
}

std::shared_ptr<EmulatedInterface> EmulatedUsbBus::Impl::add(std::shared_ptr<EmulatedInterface::Impl> d,
                                                             const std::shared_ptr<DcpInterface>& dcp,
                                                             const UsbInterfaceOptions& options)
{
    d->state = m_state;
    if (dcp) {
        // The scheduled task holds the bus by pointer: the scheduler stops
        // before the bus goes.
        std::weak_ptr<Impl> weakBus = weak_from_this();
        std::weak_ptr<EmulatedInterface::Impl> weakDevice = d;
        // The reset callback holds the bus and the device weakly: once the bus is gone it posts
        // nothing, and a device freed before the task runs makes resetLeave return at once.
        d->velloran = std::make_shared<VelloranControl>(
            m_state, options, dcp, [weakBus, weakDevice](uint64_t token, milliseconds delay) {
                if (auto bus = weakBus.lock())
                    bus->m_scheduler.post(delay,
                                          [bus = bus.get(), weakDevice, token] { bus->resetLeave(weakDevice, token); });
            });
        d->usb.function = d->velloran;
    }
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Slots start at 1 and are never reused.
        d->slot = m_nextSlot++;
        m_devices.push_back(d);
    }
    std::shared_ptr<EmulatedInterface> iface(new EmulatedInterface(d));
    // self is set before the reset hook is installed and before the first arrival, so a return
    // after a reset can find the interface object.
    d->self = iface;
    if (d->velloran)
        d->velloran->installResetHook();
    arrive(d);
    return iface;
}

// ---------------------------------------------------------------- EmulatedUsbBus

EmulatedUsbBus::EmulatedUsbBus()
{
    // umockdev sends hot-plug events through libudev, which finds the test
    // bed's /sys only through the preload: without it "remove" never arrives.
    if (!preloadActive())
        throw std::runtime_error("emulated USB bus: this process needs LD_PRELOAD=libumockdev-preload.so.0");
    // exchange claims the flag atomically, so two buses made at once can't both pass; the catch
    // releases it again if building the Impl throws.
    if (s_busExists.exchange(true))
        throw std::runtime_error("emulated USB bus: one bus per process");
    try {
        m_impl = std::make_shared<Impl>();
    } catch (...) {
        s_busExists = false;
        throw;
    }
}

EmulatedUsbBus::~EmulatedUsbBus()
{
    // Shutdown runs on the owner's thread before the Impl reference is dropped; then the flag is
    // released so another bus can be made.
    m_impl->shutdown();
    m_impl.reset();
    s_busExists = false;
}

bool EmulatedUsbBus::preloadActive()
{
    const char* p = std::getenv("LD_PRELOAD");
    // A substring test: any LD_PRELOAD entry naming libumockdev-preload counts.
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
    // Entries are split at ':' or ' ', empty ones skipped, and rejoined with ':'. Example:
    // "libfoo.so libasan.so" gives "libasan.so:libumockdev-preload.so.0:libfoo.so", and an unset
    // variable gives just the preload.
    size_t start = 0;
    // The <= lets the entry after the last separator be read.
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
    // plugOther makes interfaces without a control interface; this one requires a DcpInterface.
    if (!dcp)
        throw std::invalid_argument("emulated USB bus: a Velloran interface needs a DcpInterface");
    auto d = std::make_shared<EmulatedInterface::Impl>();
    d->identity = identity;
    return m_impl->add(d, dcp, options);
}

std::shared_ptr<EmulatedInterface> EmulatedUsbBus::plugOther(const UsbIdentity& identity)
{
    auto d = std::make_shared<EmulatedInterface::Impl>();
    d->identity = identity;
    // With no DcpInterface there is no control interface, only the plain descriptor layout, and
    // the control settings below do nothing.
    return m_impl->add(d, nullptr, {});
}

void EmulatedUsbBus::unplug(EmulatedInterface& device)
{
    // Does nothing if the interface is already absent; replug likewise does nothing if it is
    // present.
    m_impl->leave(device.m_impl);
}

void EmulatedUsbBus::replug(EmulatedInterface& device)
{
    m_impl->arrive(device.m_impl);
}

std::string EmulatedUsbBus::rootDir() const
{
    return m_impl->rootDir();
}

// ---------------------------------------------------------------- EmulatedInterface

EmulatedInterface::EmulatedInterface(std::shared_ptr<Impl> impl) : m_impl(std::move(impl))
{
}

EmulatedInterface::~EmulatedInterface() = default;

namespace {

std::unique_lock<std::mutex> locked(const EmulatedInterface::Impl& impl)
{
    // Every accessor takes the bus's shared state mutex, the same one arrive and leave take.
    return std::unique_lock<std::mutex>(impl.state->mutex);
}

// A fault or setting of the control interface; nothing on a device of another kind.
template<typename Change> void control(EmulatedInterface::Impl& impl, Change change)
{
    auto held = locked(impl);
    // Settings on an interface without a control interface are ignored silently.
    if (impl.velloran)
        change(*impl.velloran);
}

} // namespace

bool EmulatedInterface::present() const
{
    auto held = locked(*m_impl);
    return m_impl->usb.present;
}

UsbIdentity EmulatedInterface::identity() const
{
    auto held = locked(*m_impl);
    return m_impl->identity;
}

void EmulatedInterface::setIdentity(const UsbIdentity& identity)
{
    auto held = locked(*m_impl);
    // Takes effect at the next arrival; the current device record keeps the old identity.
    m_impl->identity = identity;
}

std::shared_ptr<DcpInterface> EmulatedInterface::dcp() const
{
    auto held = locked(*m_impl);
    return m_impl->velloran ? m_impl->velloran->dcp() : nullptr;
}

void EmulatedInterface::setDcp(std::shared_ptr<DcpInterface> dcp)
{
    control(*m_impl, [&](VelloranControl& v) { v.setDcp(std::move(dcp)); });
    // The reset hook is installed again after setDcp, outside the lock.
    if (m_impl->velloran)
        m_impl->velloran->installResetHook();
}

std::string EmulatedInterface::devnode() const
{
    auto held = locked(*m_impl);
    return m_impl->devnode;
}

std::string EmulatedInterface::syspath() const
{
    auto held = locked(*m_impl);
    return m_impl->syspath;
}

void EmulatedInterface::notify(uint32_t word)
{
    // The control interface gets the device's usbdevfs state to send the word through.
    control(*m_impl, [&](VelloranControl& v) { v.notify(m_impl->usb, word); });
}

void EmulatedInterface::dropNextAck()
{
    control(*m_impl, [](VelloranControl& v) { v.dropNextAck(); });
}

void EmulatedInterface::ackBeforeRequestCompletes(std::chrono::milliseconds hold)
{
    control(*m_impl, [&](VelloranControl& v) { v.ackBeforeRequestCompletes(hold); });
}

void EmulatedInterface::delayNextAck(std::chrono::milliseconds delay)
{
    control(*m_impl, [&](VelloranControl& v) { v.delayNextAck(delay); });
}

void EmulatedInterface::faultNextResponse(UsbResponseFault fault)
{
    control(*m_impl, [&](VelloranControl& v) { v.faultNextResponse(fault); });
}

void EmulatedInterface::stallNextClassRequest(int bRequest)
{
    control(*m_impl, [&](VelloranControl& v) { v.stallNextClassRequest(bRequest); });
}

void EmulatedInterface::delayNextClassRequest(std::chrono::milliseconds delay)
{
    control(*m_impl, [&](VelloranControl& v) { v.delayNextClassRequest(delay); });
}

void EmulatedInterface::setClaimError(int err)
{
    control(*m_impl, [&](VelloranControl& v) { v.setClaimError(err); });
}

void EmulatedInterface::setGlobalInfo(size_t length, uint32_t maxTransferSize)
{
    control(*m_impl, [&](VelloranControl& v) { v.setGlobalInfo(length, maxTransferSize); });
}

void EmulatedInterface::setReturnAfterReset(bool comeBack, std::chrono::milliseconds delay)
{
    control(*m_impl, [&](VelloranControl& v) { v.setReturnAfterReset(comeBack, delay); });
}

void EmulatedInterface::setOnReturnAfterReset(std::function<void(EmulatedInterface&)> hook)
{
    auto held = locked(*m_impl);
    // Read only when the interface returns after a reset.
    m_impl->onReturn = std::move(hook);
}

void EmulatedInterface::rewriteReplies(UsbReplyRewrite rewrite)
{
    control(*m_impl, [&](VelloranControl& v) { v.rewriteReplies(std::move(rewrite)); });
}

void EmulatedInterface::rewriteInterrupts(UsbInterruptRewrite rewrite)
{
    control(*m_impl, [&](VelloranControl& v) { v.rewriteInterrupts(std::move(rewrite)); });
}

void EmulatedInterface::sendInterruptPacket(std::vector<uint8_t> bytes)
{
    control(*m_impl, [&](VelloranControl& v) { v.sendInterruptPacket(m_impl->usb, std::move(bytes)); });
}

void EmulatedInterface::clearFaults()
{
    control(*m_impl, [](VelloranControl& v) { v.clearFaults(); });
}

UsbCounters EmulatedInterface::counters() const
{
    auto held = locked(*m_impl);
    return m_impl->usb.counters;
}

std::vector<UsbControlRecord> EmulatedInterface::controlLog() const
{
    auto held = locked(*m_impl);
    // A copy, so the caller reads it without the lock.
    return {m_impl->usb.log.begin(), m_impl->usb.log.end()};
}

void EmulatedInterface::clearLog()
{
    auto held = locked(*m_impl);
    m_impl->usb.log.clear();
}

bool EmulatedInterface::waitFor(const std::function<bool(const UsbCounters&)>& pred,
                                std::chrono::milliseconds timeout) const
{
    auto held = locked(*m_impl);
    // The deadline is fixed up front, so wakeups that leave the predicate false don't extend the
    // wait. On timeout the predicate is checked once more and its answer returned. Example: a
    // predicate of plugs >= 2 returns true as soon as a second arrival notifies changed.
    const auto deadline = Clock::now() + timeout;
    while (!pred(m_impl->usb.counters)) {
        if (m_impl->state->changed.wait_until(held, deadline) == std::cv_status::timeout)
            return pred(m_impl->usb.counters);
    }
    return true;
}

} // namespace sim
