/*
 * Wraps a PcieDriver as a simulated IOKit service: publish registers a Backend with the IOKitTest
 * layer, and each user client the Backend creates is a Client that opens a PcieSession and starts
 * a forwarder thread. The forwarder turns the session's queued driver changes into asynchronous
 * results on the client's registered port. Impl is shared by the face, its Backend and every
 * Client, so it can outlive the face; its mutex guards the user-client faults, the weak client
 * list and the record of sent notifications. User-client faults are applied before the driver is
 * asked, so a faulted call never reaches the driver.
 */
#include "sim/pcie/MacFace.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace sim {

namespace {

// A forwarder waits this long for a notification before it looks again; it
// is woken at once when its session closes.
constexpr auto NOTIFICATION_WAIT = std::chrono::seconds(3600);
// The only type newUserClient accepts; any other type gets kIOReturnBadArgument and opens no
// session.
constexpr uint32_t USER_CLIENT_TYPE = 0;
// The only port type registerNotificationPort accepts, once no injected port fault applies.
constexpr uint32_t NOTIFICATION_PORT_TYPE = 0;
// Category and command scalars above this are rejected before dcpCommand narrows them to uint16_t,
// so 0x10000 is refused rather than becoming command 0.
constexpr uint64_t MAX_DCP_CODE = 0xFFFF;

// The three arguments of the notification for a change of the driver.
std::vector<uint64_t> argumentsFor(const PcieNotification& n)
{
    // Bus and device-list changes send only their flags, with zero second and third arguments; a
    // devices change, for example, sends {0x11, 0, 0}. Only a device's notification carries its
    // bits and id.
    switch (n.event) {
    case PcieEvent::DevicesChanged:
        return {PCIE_MAC_BUS_AND_DEVICES | PCIE_MAC_APPLY, 0, 0};
    case PcieEvent::ConfigChanged:
        return {PCIE_MAC_BUS | PCIE_MAC_APPLY, 0, 0};
    case PcieEvent::DeviceNotification:
        break;
    }
    return {PCIE_MAC_DEVICE, n.bits, n.deviceId};
}

// Declared early because Impl::liveClients returns Client pointers, while Client itself needs
// Impl's full definition.
class Client;

} // namespace

struct PcieMacFace::Impl {
    // count is how many more matching commands this fault answers; failMethod never stores zero,
    // so the decrement cannot wrap.
    struct MethodFault {
        PcieMatch match;
        IOReturn result;
        unsigned count;
    };

    explicit Impl(std::shared_ptr<PcieDriver> d) : driver(std::move(d)) { }

    // The fault that answers this DCP command, if any; counts it.
    std::optional<IOReturn> methodFault(uint64_t id, uint16_t category, uint16_t command)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (auto it = methodFaults.begin(); it != methodFaults.end(); ++it) {
            if (!it->match.matches(id, category, command))
                continue;
            const IOReturn result = it->result;
            // Returning straight after the erase keeps the invalidated iterator from being used.
            if (--it->count == 0)
                methodFaults.erase(it);
            return result;
        }
        return std::nullopt;
    }

    std::optional<IOReturn> portFault()
    {
        std::lock_guard<std::mutex> lock(mutex);
        // portFailures counts the registrations still to fail; zero means registrations go
        // through.
        if (portFailures == 0)
            return std::nullopt;
        --portFailures;
        return portResult;
    }

    // Called from every forwarder thread and from sendNotification, hence the lock.
    void recordSent(const std::vector<uint64_t>& args)
    {
        std::lock_guard<std::mutex> lock(mutex);
        sent.push_back(args);
    }

    // nullopt means the full record is answered.
    std::optional<size_t> versionBytes() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return versionCut;
    }

    bool isMuted() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return muted;
    }

    std::vector<std::shared_ptr<Client>> liveClients();

    const std::shared_ptr<PcieDriver> driver;
    mutable std::mutex mutex; // every field below
    bool published = false;
    // Zero until the first publish, and kept after unplug.
    uint64_t registryId = 0;
    std::vector<MethodFault> methodFaults;
    IOReturn portResult = kIOReturnSuccess;
    unsigned portFailures = 0;
    std::optional<size_t> versionCut;
    // Counts every accepted user client and is never decremented.
    unsigned opened = 0;
    bool muted = false;
    // Weak, so the list never keeps a connection alive; expired entries are pruned only when a new
    // client is added.
    std::vector<std::weak_ptr<Client>> clients;
    // Grows without limit for the face's lifetime.
    std::vector<std::vector<uint64_t>> sent;
};

namespace {

// One connection: a session on the driver, and a thread that forwards the
// session's notifications to the connection's port.
class Client : public IOKitTest::UserClient {
public:
    // The session is opened in the initializer list, and the thread starts in the body once every
    // member exists, because forward uses m_session at once.
    Client(std::shared_ptr<PcieMacFace::Impl> face, std::shared_ptr<IOKitTest::AsyncResultSender> sender)
        : m_face(std::move(face)), m_sender(std::move(sender)), m_session(m_face->driver->openSession())
    {
        m_forwarder = std::thread([this] { forward(); });
    }

    ~Client() override { stop(); }

    const std::shared_ptr<PcieSession>& session() const { return m_session; }

    IOReturn externalMethod(uint32_t selector, IOKitTest::MethodArguments& a) override
    {
        switch (selector) {
        case PCIE_MAC_GET_VERSION:
            return version(a);
        case PCIE_MAC_DCP_COMMAND:
            return dcpCommand(a);
        default:
            return kIOReturnUnsupported;
        }
    }

    // The injected fault is checked before the type, so it answers even a registration of a wrong
    // type.
    IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uintptr_t) override
    {
        if (const auto fault = m_face->portFault())
            return *fault;
        if (type != NOTIFICATION_PORT_TYPE)
            return kIOReturnBadArgument;
        std::lock_guard<std::mutex> lock(m_mutex);
        m_port = port;
        return kIOReturnSuccess;
    }

    // Calling stop again later, as the destructor does, only closes an already closed session and
    // skips the join.
    void clientClose() override { stop(); }

    // Sends one notification to the port for the registered target.
    bool send(const std::vector<uint64_t>& args)
    {
        // The port is copied under m_mutex, and the lock is released before sending, so a
        // registration is not blocked by a slow send.
        mach_port_t port;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            port = m_port;
        }
        // The target is read from the driver session on each send, so a target cleared with the
        // root command stops later sends.
        const auto target = m_session->notificationTarget();
        if (port == MACH_PORT_NULL || !target)
            return false;
        // Only sends the sender accepts are recorded; a failed send is dropped, not retried.
        if (!m_sender->sendAsyncResult(port, target->callback, target->refCon, kIOReturnSuccess, args.data(),
                                       uint32_t(args.size())))
            return false;
        m_face->recordSent(args);
        return true;
    }

private:
    IOReturn version(IOKitTest::MethodArguments& a) const
    {
        if (a.scalarInputCount != 0 || a.structInputSize != 0)
            return kIOReturnBadArgument;
        std::vector<uint8_t> record = m_session->version();
        // The room is checked against the full record before any cut, so the caller must offer the
        // whole record even when less is answered. With a cut of 8 and 16 bytes of room, 8 bytes
        // come back and structOutputSize becomes 8.
        if (a.structOutputSize < record.size())
            return kIOReturnBadArgument;
        if (const auto cut = m_face->versionBytes())
            record.resize(std::min(*cut, record.size()));
        // A cut of zero leaves nothing to copy.
        if (!record.empty())
            std::memcpy(a.structOutput, record.data(), record.size());
        a.structOutputSize = record.size();
        a.scalarOutputCount = 0;
        return kIOReturnSuccess;
    }

    IOReturn dcpCommand(IOKitTest::MethodArguments& a) const
    {
        // Exactly three scalar inputs and room for at least one scalar output are required.
        if (a.scalarInputCount != 3 || a.scalarOutputCount < 1 || a.scalarInput[1] > MAX_DCP_CODE ||
            a.scalarInput[2] > MAX_DCP_CODE)
            return kIOReturnBadArgument;
        const uint64_t id = a.scalarInput[0];
        const auto category = uint16_t(a.scalarInput[1]);
        const auto command = uint16_t(a.scalarInput[2]);
        // A matching user-client fault answers here, so the command never reaches the driver and
        // is not in its log.
        if (const auto fault = m_face->methodFault(id, category, command))
            return *fault;
        const auto* request = static_cast<const uint8_t*>(a.structInput);
        const PcieReply reply = m_session->command(
            id, category, command, std::vector<uint8_t>(request, request + a.structInputSize), a.structOutputSize);
        // A closed session becomes an IOKit error rather than a DCP status.
        if (reply.status == PCIE_SESSION_CLOSED)
            return kIOReturnNotOpen;
        // The user client cannot hand back more than the caller's room.
        const size_t answered = std::min(reply.bytes.size(), a.structOutputSize);
        if (answered > 0)
            std::memcpy(a.structOutput, reply.bytes.data(), answered);
        a.structOutputSize = answered;
        // The driver's int status is handed back as a 32-bit scalar.
        a.scalarOutput[0] = uint32_t(reply.status);
        a.scalarOutputCount = 1;
        return kIOReturnSuccess;
    }

    // Runs on the client's own thread until the session closes. A timeout just loops. A
    // notification that arrives while muted, or that send cannot deliver, is popped and lost.
    void forward()
    {
        for (;;) {
            PcieNotification notification;
            const auto wait = m_session->waitNotification(notification, NOTIFICATION_WAIT);
            if (wait == PcieSession::Wait::Closed)
                return;
            if (wait == PcieSession::Wait::Notification && !m_face->isMuted())
                send(argumentsFor(notification));
        }
    }

    void stop()
    {
        // m_stopMutex keeps clientClose and the destructor from joining the thread together.
        // Closing first wakes waitNotification with Closed, so the join returns.
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_session->close();
        if (m_forwarder.joinable())
            m_forwarder.join();
    }

    const std::shared_ptr<PcieMacFace::Impl> m_face;
    const std::shared_ptr<IOKitTest::AsyncResultSender> m_sender;
    const std::shared_ptr<PcieSession> m_session;
    std::mutex m_mutex; // m_port
    mach_port_t m_port = MACH_PORT_NULL;
    std::mutex m_stopMutex;
    std::thread m_forwarder;
};

// One per published service; it makes the Client for each accepted user client.
class Backend : public IOKitTest::ServiceBackend {
public:
    explicit Backend(std::shared_ptr<PcieMacFace::Impl> face) : m_face(std::move(face)) { }

    IOReturn newUserClient(uint32_t type, const std::shared_ptr<IOKitTest::AsyncResultSender>& sender,
                           std::shared_ptr<IOKitTest::UserClient>& client) override
    {
        if (type != USER_CLIENT_TYPE)
            return kIOReturnBadArgument;
        // The type is checked first, so a refused type opens no session. The Client is built
        // before the face's lock is taken.
        auto created = std::make_shared<Client>(m_face, sender);
        {
            std::lock_guard<std::mutex> lock(m_face->mutex);
            ++m_face->opened;
            auto& clients = m_face->clients;
            clients.erase(std::remove_if(clients.begin(), clients.end(),
                                         [](const std::weak_ptr<Client>& c) { return c.expired(); }),
                          clients.end());
            clients.push_back(created);
        }
        client = std::move(created);
        return kIOReturnSuccess;
    }

private:
    const std::shared_ptr<PcieMacFace::Impl> m_face;
};

} // namespace

std::vector<std::shared_ptr<Client>> PcieMacFace::Impl::liveClients()
{
    // The face's lock is held while isOpen takes the driver's lock, so the order is face first,
    // then driver. Clients keep the order of opening because newUserClient appends them.
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::shared_ptr<Client>> live;
    for (const auto& weak : clients)
        if (auto client = weak.lock())
            if (client->session()->isOpen())
                live.push_back(std::move(client));
    return live;
}

// Impl holds its own reference to the driver, which lets a Client reach it after the face is gone.
PcieMacFace::PcieMacFace(std::shared_ptr<PcieDriver> driver)
    : m_driver(std::move(driver)), m_impl(std::make_shared<Impl>(m_driver))
{
}

// Impl may live on after this through the Backend and Clients that share it.
PcieMacFace::~PcieMacFace()
{
    unplug();
}

// Idempotent: later calls return the id of the first publish.
uint64_t PcieMacFace::publish()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    if (!m_impl->published) {
        // Publishing calls no backend, so the face's lock may be held.
        m_impl->registryId = IOKitTest::publishService(PCIE_MAC_SERVICE_CLASS, std::make_shared<Backend>(m_impl));
        m_impl->published = true;
    }
    return m_impl->registryId;
}

void PcieMacFace::unplug()
{
    uint64_t id;
    {
        std::lock_guard<std::mutex> lock(m_impl->mutex);
        if (!m_impl->published)
            return;
        // Cleared before terminating, so a second unplug returns early.
        m_impl->published = false;
        id = m_impl->registryId;
    }
    // Without the lock: termination ends the connections, whose forwarders
    // may be recording a notification.
    IOKitTest::terminateService(id);
}

bool PcieMacFace::published() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->published;
}

uint64_t PcieMacFace::registryId() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->registryId;
}

void PcieMacFace::failMethod(const PcieMatch& match, IOReturn result, unsigned count)
{
    // A count of zero adds nothing.
    if (count == 0)
        return;
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->methodFaults.push_back({match, result, count});
}

void PcieMacFace::failPortRegistration(IOReturn result, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Replaces any earlier setting rather than adding to it; a count of zero turns the fault off.
    m_impl->portResult = result;
    m_impl->portFailures = count;
}

void PcieMacFace::shortVersionReply(size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Never reset here; a cut larger than the record answers the whole record.
    m_impl->versionCut = bytes;
}

void PcieMacFace::muteChanges(bool muted)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->muted = muted;
}

// Not affected by muteChanges. liveClients returns copies, so no face lock is held while sending.
// Only deliveries that succeed are counted and recorded.
unsigned PcieMacFace::sendNotification(const std::vector<uint64_t>& args)
{
    unsigned sent = 0;
    for (const auto& client : m_impl->liveClients())
        sent += client->send(args) ? 1 : 0;
    return sent;
}

unsigned PcieMacFace::connectionsOpened() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->opened;
}

std::vector<std::shared_ptr<PcieSession>> PcieMacFace::openSessions() const
{
    std::vector<std::shared_ptr<PcieSession>> sessions;
    for (const auto& client : m_impl->liveClients())
        sessions.push_back(client->session());
    return sessions;
}

std::vector<std::vector<uint64_t>> PcieMacFace::sentNotifications() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // A copy, oldest first.
    return m_impl->sent;
}

} // namespace sim
