/*
 * Models the PCIe driver in memory. PcieDriver owns one Impl that holds the bus settings, the
 * plugged devices, per-session state, the fault plan and the command log, all under one mutex;
 * each PcieSession shares that Impl and sends every command through exchange. An exchange is
 * planned under the lock and may stop at a hold. It then runs a root command (device id 0) under
 * the lock or a device's DcpInterface without it, is shaped by the plan, and is logged. Bus and
 * device changes queue a notification on each open session and wake waiters on cv; sessions take
 * them with waitNotification or takeNotification.
 */
#include "sim/pcie/PcieDriver.h"

#include "sim/LittleEndian.h"
#include "sim/dcp/DcpInterface.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>

namespace sim {

namespace {

// The newest exchanges kept in the command log.
constexpr size_t LOG_LIMIT = 10000;

} // namespace

bool PcieMatch::matches(uint64_t id, uint16_t cat, uint16_t cmd) const
{
    // An unset field matches anything, so a default PcieMatch matches every command.
    return (!deviceId || *deviceId == id) && (!category || *category == cat) && (!command || *command == cmd);
}

// ---- holds -------------------------------------------------------------------

struct PcieHold::State {
    // Each hold has its own mutex, so a stopped exchange never holds the driver's lock.
    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    bool arrived = false;
    bool released = false;

    // On the exchange's thread: stops until released.
    void hold()
    {
        // arrived is set and announced before waiting, so waitUntilHeld returns as soon as the
        // exchange stops. If the hold was already released, the wait returns at once.
        std::unique_lock<std::mutex> lock(mutex);
        arrived = true;
        cv.notify_all();
        cv.wait(lock, [this] { return released; });
    }
};

PcieHold::PcieHold(std::shared_ptr<State> state) : m_state(std::move(state))
{
}

bool PcieHold::waitUntilHeld(std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // Stays true once the exchange has arrived, even after release.
    return m_state->cv.wait_for(lock, timeout, [this] { return m_state->arrived; });
}

bool PcieHold::held() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // True only between arrival and release.
    return m_state->arrived && !m_state->released;
}

void PcieHold::release()
{
    // A release before arrival lets the exchange pass the hold without stopping.
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->released = true;
    m_state->cv.notify_all();
}

// ---- the driver's state --------------------------------------------------------

struct PcieDriver::Impl {
    // Entries are never removed; a closed session stays in the map with open false.
    struct SessionState {
        bool open = true;
        bool rootOpened = false;
        std::optional<PcieNotificationTarget> target;
        std::deque<PcieNotification> queue;
    };
    struct BusDevice {
        uint64_t guid;
        std::shared_ptr<DcpInterface> dcp;
    };
    // nth 0 fails every matching exchange and is kept. Otherwise only the nth match fails and the
    // fault is then removed; seen counts the matches so far.
    struct FailFault {
        PcieMatch match;
        int status;
        unsigned nth;
        unsigned seen;
    };
    struct SizeFault {
        PcieMatch match;
        size_t bytes;
    };
    // What the fault plan does to one exchange, decided when it arrives.
    struct Plan {
        std::optional<int> failStatus;
        // The maximum means no cut.
        size_t cutTo = std::numeric_limits<size_t>::max();
        size_t extra = 0;
        std::shared_ptr<PcieHold::State> hold;
    };

    mutable std::mutex mutex;
    std::condition_variable cv; // a notification was queued or a session closed

    uint32_t versionWord0 = 1;
    // Written at bytes 4 to 7 of the version record.
    uint32_t minimumApiVersion = 0x7000;
    uint64_t versionWord8 = 0;

    uint32_t clockSource = 1;
    uint32_t sampleRate = 48000;
    uint32_t wordAt16 = 0;
    uint32_t bufferSize = 256;
    uint32_t minBufferSize = 32;
    uint32_t maxBufferSize = 2048;
    // Checked by the root set-sample-rate and is-supported commands; the setSampleRate method does
    // not check it.
    std::set<uint32_t> rates{32000, 44100, 48000, 88200, 96000, 176400, 192000};
    // In plugging order.
    std::vector<BusDevice> devices;

    // Read with operator[], which creates an open entry for an id it has never seen.
    std::map<unsigned, SessionState> sessions;
    // Ids start at 1 and are never reused.
    unsigned nextSession = 1;

    std::vector<FailFault> failFaults;
    std::vector<SizeFault> shortFaults;
    std::vector<SizeFault> overlongFaults;
    // When set, replaces the device count written at byte 80 of the bus record.
    std::optional<uint32_t> reportedGuidCount;
    // Each pending hold is taken by the first exchange that matches it. allHolds keeps every hold
    // until release, so even unmatched ones can be freed.
    std::vector<std::pair<PcieMatch, std::shared_ptr<PcieHold::State>>> pendingHolds;
    std::vector<std::shared_ptr<PcieHold::State>> allHolds;

    // Holds at most LOG_LIMIT exchanges; the oldest is dropped first.
    std::deque<PcieCommandRecord> log;

    void queueLocked(const PcieNotification& notification)
    {
        // Closed sessions are skipped, so their queues stay empty.
        for (auto& entry : sessions)
            if (entry.second.open)
                entry.second.queue.push_back(notification);
        cv.notify_all();
    }

    void changeLocked(uint32_t& field, uint32_t value)
    {
        // Setting a value it already has queues nothing; setting 48000 when the rate is already
        // 48000 notifies no one.
        if (field == value)
            return;
        field = value;
        queueLocked({PcieEvent::ConfigChanged, 0, 0});
    }

    std::vector<uint8_t> versionLocked() const
    {
        // 16 bytes, little-endian: a 32-bit word at 0, a 32-bit word at 4 and a 64-bit word at 8.
        std::vector<uint8_t> record(16, 0);
        le::put32(&record[0], versionWord0);
        le::put32(&record[4], minimumApiVersion);
        le::put64(&record[8], versionWord8);
        return record;
    }

    std::vector<uint8_t> busConfigLocked() const
    {
        // Filler at bytes 0 to 7, six 32-bit settings at 8 to 31, filler at 32 to 39, one GUID per
        // device from byte 40, the device count at 80, filler from 84 on. GUID slots with no
        // device stay zero.
        std::vector<uint8_t> record(PCIE_BUS_CONFIG_SIZE, 0);
        std::fill(record.begin(), record.begin() + 8, PCIE_BUS_FILLER);
        le::put32(&record[8], clockSource);
        le::put32(&record[12], sampleRate);
        le::put32(&record[16], wordAt16);
        le::put32(&record[20], bufferSize);
        le::put32(&record[24], minBufferSize);
        le::put32(&record[28], maxBufferSize);
        std::fill(record.begin() + 32, record.begin() + 40, PCIE_BUS_FILLER);
        for (size_t i = 0; i < devices.size() && i < PCIE_MAX_DEVICES; ++i)
            le::put64(&record[40 + 8 * i], devices[i].guid);
        // Defaults to the real device count; reportGuidCount can make it disagree with the GUIDs
        // listed.
        le::put32(&record[80], reportedGuidCount.value_or(uint32_t(devices.size())));
        std::fill(record.begin() + 84, record.end(), PCIE_BUS_FILLER);
        return record;
    }

    Plan planLocked(uint64_t id, uint16_t category, uint16_t command)
    {
        Plan plan;
        // Every matching fail fault counts the exchange, even after an earlier one has set the
        // status, but only the first status applies. With nth 2, the first match passes with seen
        // at 1, and the second fails and removes the fault.
        for (auto it = failFaults.begin(); it != failFaults.end();) {
            if (!it->match.matches(id, category, command)) {
                ++it;
                continue;
            }
            ++it->seen;
            if (it->nth == 0 || it->seen == it->nth) {
                if (!plan.failStatus)
                    plan.failStatus = it->status;
                if (it->nth != 0) {
                    // erase returns the next entry, so the loop continues without incrementing.
                    it = failFaults.erase(it);
                    continue;
                }
            }
            ++it;
        }
        // Where several short faults match, the smallest cut wins; overlong extras add up.
        for (const auto& fault : shortFaults)
            if (fault.match.matches(id, category, command))
                plan.cutTo = std::min(plan.cutTo, fault.bytes);
        for (const auto& fault : overlongFaults)
            if (fault.match.matches(id, category, command))
                plan.extra += fault.bytes;
        for (auto it = pendingHolds.begin(); it != pendingHolds.end(); ++it) {
            if (it->first.matches(id, category, command)) {
                plan.hold = it->second;
                // Only one pending hold is taken per exchange, and the loop stops after the erase.
                pendingHolds.erase(it);
                break;
            }
        }
        return plan;
    }

    PcieReply rootLocked(SessionState& session, uint16_t command, const std::vector<uint8_t>& request, size_t capacity)
    {
        PcieReply reply;
        // Lengths must match exactly. A wrong length sets PCIE_BAD_LENGTH and leaves the session
        // and bus untouched.
        auto needs = [&](size_t length) {
            if (request.size() == length)
                return true;
            reply.status = PCIE_BAD_LENGTH;
            return false;
        };
        switch (command) {
        case PCIE_ROOT_OPEN:
            if (needs(0))
                session.rootOpened = true;
            break;
        case PCIE_ROOT_CLOSE:
            if (needs(0))
                session.rootOpened = false;
            break;
        case PCIE_ROOT_SET_NOTIFICATION:
            if (needs(24)) {
                const PcieNotificationTarget target{le::get64(&request[0]), le::get64(&request[8]),
                                                    le::get64(&request[16])};
                // Three zero words clear the target, and send then stops delivering to this
                // session.
                if (target.callback == 0 && target.refCon == 0 && target.word16 == 0)
                    session.target.reset();
                else
                    session.target = target;
            }
            break;
        case PCIE_ROOT_GET_BUS_CONFIG:
            if (needs(0))
                reply.bytes = busConfigLocked();
            break;
        case PCIE_ROOT_SET_SAMPLE_RATE:
            if (needs(4)) {
                const uint32_t rate = le::get32(&request[0]);
                if (rates.count(rate) == 0)
                    reply.status = PCIE_BAD_VALUE;
                else
                    changeLocked(sampleRate, rate);
            }
            break;
        case PCIE_ROOT_SET_CLOCK_SOURCE:
            if (needs(4))
                changeLocked(clockSource, le::get32(&request[0]));
            break;
        case PCIE_ROOT_SET_BUFFER_SIZE:
            if (needs(4)) {
                const uint32_t size = le::get32(&request[0]);
                // The limits are inclusive: a size equal to minBufferSize or maxBufferSize is
                // accepted.
                if (size < minBufferSize || size > maxBufferSize)
                    reply.status = PCIE_BAD_VALUE;
                else
                    changeLocked(bufferSize, size);
            }
            break;
        case PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED:
            if (needs(4)) {
                reply.bytes.assign(4, 0);
                // Answers a 4-byte word, 1 when the rate is in the supported set and 0 otherwise.
                le::put32(&reply.bytes[0], rates.count(le::get32(&request[0])) ? 1 : 0);
            }
            break;
        default:
            reply.status = PCIE_UNKNOWN_COMMAND;
            break;
        }
        // Root replies are cut to the caller's capacity here; device replies rely on the
        // DcpInterface for this.
        if (reply.bytes.size() > capacity)
            reply.bytes.resize(capacity);
        return reply;
    }

    PcieReply exchange(unsigned sessionId, uint64_t id, uint16_t category, uint16_t command,
                       const std::vector<uint8_t>& request, size_t capacity)
    {
        Plan plan;
        {
            std::lock_guard<std::mutex> lock(mutex);
            // A closed session is answered and logged without planning, so its commands use up no
            // faults or holds.
            if (!sessions[sessionId].open) {
                PcieReply closed{PCIE_SESSION_CLOSED, {}};
                recordLocked(sessionId, id, category, command, request, capacity, closed);
                return closed;
            }
            plan = planLocked(id, category, command);
        }
        // Waits without the driver's lock, so other sessions and the test can go on while this
        // exchange is stopped.
        if (plan.hold)
            plan.hold->hold();

        PcieReply reply;
        // An injected failure reaches neither the root nor the device, and its reply has no bytes.
        if (plan.failStatus) {
            reply.status = *plan.failStatus;
        } else if (id == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            if (category == PCIE_ROOT_CATEGORY)
                reply = rootLocked(sessions[sessionId], command, request, capacity);
            else
                reply.status = PCIE_UNKNOWN_COMMAND;
        } else {
            // The device is asked without the driver's lock: its reset hook
            // may unplug it.
            std::shared_ptr<DcpInterface> dcp = device(id);
            // A device unplugged after planning answers PCIE_NO_SUCH_DEVICE.
            if (dcp)
                reply.status = dcp->handle(category, command, request, capacity, reply.bytes);
            else
                reply.status = PCIE_NO_SUCH_DEVICE;
        }
        // The extra bytes are added after the cut, so a reply can exceed the capacity. With 16
        // bytes of capacity, a 16-byte reply and 4 extra, 20 bytes come back.
        if (!plan.failStatus) {
            if (reply.bytes.size() > plan.cutTo)
                reply.bytes.resize(plan.cutTo);
            reply.bytes.insert(reply.bytes.end(), plan.extra, PCIE_OVERLONG_FILL);
        }

        std::lock_guard<std::mutex> lock(mutex);
        // The log records the reply as shaped by the plan.
        recordLocked(sessionId, id, category, command, request, capacity, reply);
        return reply;
    }

    void recordLocked(unsigned sessionId, uint64_t id, uint16_t category, uint16_t command,
                      const std::vector<uint8_t>& request, size_t capacity, const PcieReply& reply)
    {
        log.push_back({sessionId, id, category, command, request, capacity, reply.status, reply.bytes});
        if (log.size() > LOG_LIMIT)
            log.pop_front();
    }

    std::shared_ptr<DcpInterface> device(uint64_t guid) const
    {
        // Takes the lock itself, so it must not be called with the mutex held, as exchange's
        // device branch shows.
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& d : devices)
            if (d.guid == guid)
                return d.dcp;
        return nullptr;
    }

    void releaseHoldsLocked()
    {
        // Each hold's own lock is taken under the driver's; hold never takes the driver's lock, so
        // the order does not invert. Pending holds are dropped, so later exchanges no longer stop.
        for (const auto& hold : allHolds) {
            std::lock_guard<std::mutex> holdLock(hold->mutex);
            hold->released = true;
            hold->cv.notify_all();
        }
        allHolds.clear();
        pendingHolds.clear();
    }
};

// ---- the driver instance ---------------------------------------------------------

PcieDriver::PcieDriver() : m_impl(std::make_shared<Impl>())
{
}

PcieDriver::~PcieDriver()
{
    // Frees exchanges still stopped at a hold; they go on with the Impl that their sessions share.
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->releaseHoldsLocked();
}

void PcieDriver::setVersion(uint32_t word0, uint32_t minimumApiVersion, uint64_t word8)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->versionWord0 = word0;
    m_impl->minimumApiVersion = minimumApiVersion;
    m_impl->versionWord8 = word8;
}

std::vector<uint8_t> PcieDriver::versionRecord() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->versionLocked();
}

std::shared_ptr<PcieSession> PcieDriver::openSession()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    const unsigned id = m_impl->nextSession++;
    // operator[] creates the session's state, open from the start.
    m_impl->sessions[id];
    return std::make_shared<PcieSession>(m_impl, id);
}

unsigned PcieDriver::openSessions() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Counts only the sessions still open; sessionsOpened counts every session ever opened.
    return unsigned(std::count_if(m_impl->sessions.begin(), m_impl->sessions.end(),
                                  [](const auto& entry) { return entry.second.open; }));
}

unsigned PcieDriver::sessionsOpened() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return unsigned(m_impl->sessions.size());
}

// ---- the bus ---------------------------------------------------------------------

void PcieDriver::setSampleRate(uint32_t rate)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Not checked against the supported rates, unlike the root command.
    m_impl->changeLocked(m_impl->sampleRate, rate);
}

void PcieDriver::setClockSource(uint32_t source)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->changeLocked(m_impl->clockSource, source);
}

void PcieDriver::setBufferSize(uint32_t size)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->changeLocked(m_impl->bufferSize, size);
}

void PcieDriver::setBufferSizeLimits(uint32_t minimum, uint32_t maximum)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // One notification covers a change to either limit. The current buffer size is not checked
    // against the new limits.
    if (m_impl->minBufferSize == minimum && m_impl->maxBufferSize == maximum)
        return;
    m_impl->minBufferSize = minimum;
    m_impl->maxBufferSize = maximum;
    m_impl->queueLocked({PcieEvent::ConfigChanged, 0, 0});
}

void PcieDriver::setWordAt16(uint32_t value)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->changeLocked(m_impl->wordAt16, value);
}

bool PcieDriver::plugDevice(uint64_t guid, std::shared_ptr<DcpInterface> dcp)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto& devices = m_impl->devices;
    // Refuses GUID 0, a missing interface, a full bus and a GUID already plugged; only a
    // successful plug notifies.
    if (guid == 0 || !dcp || devices.size() >= PCIE_MAX_DEVICES)
        return false;
    if (std::any_of(devices.begin(), devices.end(), [guid](const auto& d) { return d.guid == guid; }))
        return false;
    devices.push_back({guid, std::move(dcp)});
    m_impl->queueLocked({PcieEvent::DevicesChanged, guid, 0, true});
    return true;
}

bool PcieDriver::unplugDevice(uint64_t guid)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    auto& devices = m_impl->devices;
    auto it = std::find_if(devices.begin(), devices.end(), [guid](const auto& d) { return d.guid == guid; });
    if (it == devices.end())
        return false;
    devices.erase(it);
    m_impl->queueLocked({PcieEvent::DevicesChanged, guid, 0, false});
    return true;
}

void PcieDriver::notifyDevice(uint64_t guid, uint32_t bits)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Queued whether or not a device with this GUID is plugged.
    m_impl->queueLocked({PcieEvent::DeviceNotification, guid, bits});
}

void PcieDriver::setSupportedRates(std::set<uint32_t> rates)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Queues no notification and leaves the current rate as it is, even if that rate is no longer
    // supported.
    m_impl->rates = std::move(rates);
}

uint32_t PcieDriver::sampleRate() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->sampleRate;
}

uint32_t PcieDriver::clockSource() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->clockSource;
}

uint32_t PcieDriver::bufferSize() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->bufferSize;
}

std::vector<uint64_t> PcieDriver::deviceGuids() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    std::vector<uint64_t> guids;
    for (const auto& d : m_impl->devices)
        guids.push_back(d.guid);
    return guids;
}

std::shared_ptr<DcpInterface> PcieDriver::device(uint64_t guid) const
{
    return m_impl->device(guid);
}

std::vector<uint8_t> PcieDriver::busConfigRecord() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    return m_impl->busConfigLocked();
}

// ---- faults ----------------------------------------------------------------------

void PcieDriver::failCommand(const PcieMatch& match, int status, unsigned nth)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->failFaults.push_back({match, status, nth, 0});
}

void PcieDriver::shortReply(const PcieMatch& match, size_t bytes)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->shortFaults.push_back({match, bytes});
}

void PcieDriver::overlongReply(const PcieMatch& match, size_t extraBytes)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->overlongFaults.push_back({match, extraBytes});
}

void PcieDriver::reportGuidCount(std::optional<uint32_t> count)
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->reportedGuidCount = count;
}

std::shared_ptr<PcieHold> PcieDriver::holdNext(const PcieMatch& match)
{
    // The state is made before the lock is taken, and the caller's PcieHold shares it with the
    // plan.
    auto state = std::make_shared<PcieHold::State>();
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->pendingHolds.emplace_back(match, state);
    m_impl->allHolds.push_back(state);
    return std::make_shared<PcieHold>(state);
}

void PcieDriver::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Only the driver's own faults are cleared here; a PcieMacFace's user-client faults are
    // separate.
    m_impl->failFaults.clear();
    m_impl->shortFaults.clear();
    m_impl->overlongFaults.clear();
    m_impl->reportedGuidCount.reset();
    m_impl->releaseHoldsLocked();
}

std::vector<PcieCommandRecord> PcieDriver::commands() const
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    // Oldest first.
    return {m_impl->log.begin(), m_impl->log.end()};
}

void PcieDriver::clearCommands()
{
    std::lock_guard<std::mutex> lock(m_impl->mutex);
    m_impl->log.clear();
}

// ---- sessions --------------------------------------------------------------------

PcieSession::PcieSession(std::shared_ptr<PcieDriver::Impl> driver, unsigned id) : m_driver(std::move(driver)), m_id(id)
{
}

PcieSession::~PcieSession()
{
    close();
}

std::vector<uint8_t> PcieSession::version() const
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    return m_driver->versionLocked();
}

PcieReply PcieSession::command(uint64_t deviceId, uint16_t category, uint16_t command,
                               const std::vector<uint8_t>& request, size_t capacity)
{
    return m_driver->exchange(m_id, deviceId, category, command, request, capacity);
}

PcieSession::Wait PcieSession::waitNotification(PcieNotification& out, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_driver->mutex);
    auto& session = m_driver->sessions[m_id];
    // Closed is checked before the queue, so nothing is delivered after close; running out the
    // timeout answers TimedOut.
    m_driver->cv.wait_for(lock, timeout, [&] { return !session.open || !session.queue.empty(); });
    if (!session.open)
        return Wait::Closed;
    if (session.queue.empty())
        return Wait::TimedOut;
    out = session.queue.front();
    session.queue.pop_front();
    return Wait::Notification;
}

// Does not wait: false at once when the queue is empty.
bool PcieSession::takeNotification(PcieNotification& out)
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    auto& session = m_driver->sessions[m_id];
    if (session.queue.empty())
        return false;
    out = session.queue.front();
    session.queue.pop_front();
    return true;
}

size_t PcieSession::pendingNotifications() const
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    return m_driver->sessions[m_id].queue.size();
}

void PcieSession::close()
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    auto& session = m_driver->sessions[m_id];
    session.open = false;
    session.rootOpened = false;
    // The target is kept, but the queue and the root-open flag are cleared. notify_all wakes
    // waiters of every session, and each rechecks its own state.
    session.queue.clear();
    m_driver->cv.notify_all();
}

bool PcieSession::isOpen() const
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    return m_driver->sessions[m_id].open;
}

bool PcieSession::rootOpened() const
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    return m_driver->sessions[m_id].rootOpened;
}

std::optional<PcieNotificationTarget> PcieSession::notificationTarget() const
{
    std::lock_guard<std::mutex> lock(m_driver->mutex);
    return m_driver->sessions[m_id].target;
}

} // namespace sim
