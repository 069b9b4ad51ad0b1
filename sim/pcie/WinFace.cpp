/*
 * Puts a simulated PCIe driver behind the Windows driver-backend interface. plug and unplug keep a
 * list of instances keyed by interface path. open makes a Session per handle, with its own
 * PcieSession and a pump thread, and ioctl decodes each request and ends it through answerLocked
 * or failLocked, which log every request they manage to end into a fixed-size ring. Notifications
 * flow from the pump or sendRecord through deliverLocked to the oldest waiting request, or into
 * the session's queue when none waits. Fault lists filled by the setters are consumed by
 * takeFaultLocked at each open, I/O control, answer and notification. One mutex guards all of
 * this; the driver exchange, the pump's wait and the join on close run without it.
 */
#include "sim/pcie/WinFace.h"

#include "platform/win/Win32Test.h"
#include "sim/LittleEndian.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <stdexcept>
#include <thread>

namespace sim {

namespace {

// The newest I/O controls kept in the log.
constexpr size_t LOG_LIMIT = 1000;
// Bytes ahead of a DCP command's payload: device id (8), category (2), command (2) and four bytes
// left unread here.
constexpr size_t COMMAND_HEADER = 16;
// Status word and full reply size ahead of the reply bytes in a command's output.
constexpr size_t RESPONSE_HEADER = 8;
// Size of a notification record, and the least output room accepted for the version and
// notification requests.
constexpr size_t RECORD_SIZE = 16;

// Packs the type word at offset 0, the value word at 4 and the 64-bit device id at 8,
// little-endian; only a device notification carries a value, the others leave it 0. Example: a
// DevicesChanged with arrived false gives type PCIE_WIN_DEVICE_LEFT, value 0.
std::vector<uint8_t> notificationRecord(const PcieNotification& notification)
{
    std::vector<uint8_t> record(RECORD_SIZE, 0);
    // Stays the bus-changed type if the event matches no case below.
    uint32_t type = PCIE_WIN_BUS_CHANGED;
    uint32_t value = 0;
    switch (notification.event) {
    case PcieEvent::DevicesChanged:
        type = notification.arrived ? PCIE_WIN_DEVICE_ARRIVED : PCIE_WIN_DEVICE_LEFT;
        break;
    case PcieEvent::ConfigChanged:
        type = PCIE_WIN_BUS_CHANGED;
        break;
    case PcieEvent::DeviceNotification:
        type = PCIE_WIN_DEVICE_NOTIFICATION;
        value = notification.bits;
        break;
    }
    le::put32(&record[0], type);
    le::put32(&record[4], value);
    le::put64(&record[8], notification.deviceId);
    return record;
}

} // namespace

// One handle's state, shared with its pump thread through the shared_ptr so it outlives its
// erasure from m_sessions. A closed session stays in the map only while it still holds waiting or
// stalled requests; every field is guarded by the face's mutex.
struct PcieWinFace::Session {
    std::uint64_t id = 0;
    std::string path;
    std::shared_ptr<PcieSession> pcie;
    std::thread pump;
    std::deque<std::vector<uint8_t>> queued;                   // notification records no request has taken yet
    std::deque<std::shared_ptr<Win32Test::IoRequest>> waiting; // notification requests
    std::deque<std::shared_ptr<Win32Test::IoRequest>> stalled; // requests the driver never answers
    // Set by close: later I/O controls on the id fail with ERROR_INVALID_HANDLE, and openHandles
    // stops counting it.
    bool closed = false;

    // Decides when a closed session can leave m_sessions; queued records don't count, since close
    // drops them.
    bool holdsNothing() const { return waiting.empty() && stalled.empty(); }
    // Takes the request out of either list; false when in neither.
    bool take(const std::shared_ptr<Win32Test::IoRequest>& request)
    {
        // Waiting is searched before stalled, and the first match is removed.
        for (auto* list : {&waiting, &stalled}) {
            const auto found = std::find(list->begin(), list->end(), request);
            if (found != list->end()) {
                list->erase(found);
                return true;
            }
        }
        return false;
    }
};

PcieWinFace::PcieWinFace() = default;

// Turns off keepRequestsOnClose so each close below ends its pending requests aborted. The open
// ids are collected under the lock and closed after releasing it, because close takes the mutex
// itself and joins the pump thread.
PcieWinFace::~PcieWinFace()
{
    std::vector<std::uint64_t> open;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_keepRequestsOnClose = false;
        for (const auto& entry : m_sessions)
            if (!entry.second->closed)
                open.push_back(entry.first);
    }
    for (const std::uint64_t id : open)
        close(id);
}

// The duplicate check and the insert happen under one lock, so two plugs of one path can't both
// succeed. `classes` is copied into the instance, not moved, because the announcement loop still
// reads it.
bool PcieWinFace::plug(const std::string& path, std::shared_ptr<PcieDriver> driver, std::vector<GUID> classes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& instance : m_instances)
            if (instance.path == path)
                return false;
        m_instances.push_back({path, std::move(driver), classes});
    }
    // Announced with the mutex released, so the Windows layer's handling may call back into this
    // face.
    for (const GUID& interfaceClass : classes)
        Win32Test::deviceInterfaceArrived(interfaceClass, path);
    return true;
}

// The classes are copied out before erasing so the removal can be announced outside the lock.
// Sessions open on the path are left as they are here.
bool PcieWinFace::unplug(const std::string& path)
{
    std::vector<GUID> classes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                        [&](const Instance& instance) { return instance.path == path; });
        if (found == m_instances.end())
            return false;
        classes = found->classes;
        m_instances.erase(found);
    }
    for (const GUID& interfaceClass : classes)
        Win32Test::deviceInterfaceRemoved(interfaceClass, path);
    return true;
}

void PcieWinFace::failOpens(const std::string& path, DWORD error, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Opens are matched with code 0. The stored error is handed out as is: a count of 2 fails the
    // next two opens of the path, then the entry is erased.
    m_openFaults.push_back({path, 0, error, count});
}

void PcieWinFace::failIoctls(const std::string& path, DWORD code, DWORD error, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ioctlFaults.push_back({path, code, error, count});
}

void PcieWinFace::cutOutputs(const std::string& path, DWORD code, DWORD bytes, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The byte limit travels in the fault's value; only answerLocked applies it, so failures are
    // never cut.
    m_cutFaults.push_back({path, code, bytes, count});
}

void PcieWinFace::stallIoctls(const std::string& path, DWORD code, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stallFaults.push_back({path, code, 0, count});
}

// Matched by pump once per notification, so a count of 3 drops the next three notifications across
// all sessions on the path and counts each in m_notificationsLost. Records from sendRecord bypass
// this list.
void PcieWinFace::loseNotifications(const std::string& path, unsigned count)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_lossFaults.push_back({path, 0, 0, count});
}

unsigned PcieWinFace::notificationsLost() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_notificationsLost;
}

void PcieWinFace::ignoreCancellation(bool ignore)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_ignoreCancellation = ignore;
    // Ends, aborted, the requests cancelled while it was on (found by cancelRequested); stalled
    // requests never cancelled stay held.
    if (!ignore)
        endHeldRequestsLocked(false);
}

void PcieWinFace::keepRequestsOnClose(bool keep)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_keepRequestsOnClose = keep;
    // Ends the requests of every closed session and removes those sessions.
    if (!keep)
        endKeptRequestsLocked();
}

void PcieWinFace::clearFaults()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_openFaults.clear();
    m_ioctlFaults.clear();
    m_cutFaults.clear();
    m_stallFaults.clear();
    m_lossFaults.clear();
    // Both modes go off too. endHeldRequestsLocked(true) first ends the cancelled and stalled
    // requests of every session, then endKeptRequestsLocked ends whatever closed sessions still
    // hold.
    m_keepRequestsOnClose = false;
    m_ignoreCancellation = false;
    endHeldRequestsLocked(true);
    endKeptRequestsLocked();
}

void PcieWinFace::endKeptRequestsLocked()
{
    // Only closed sessions are touched: each held request is failed without being taken out of its
    // list, since the whole session is erased right after.
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        Session& session = *it->second;
        if (!session.closed) {
            ++it;
            continue;
        }
        for (const auto* list : {&session.waiting, &session.stalled})
            for (const auto& request : *list)
                failLocked(session.id, request, ERROR_OPERATION_ABORTED);
        it = m_sessions.erase(it);
    }
}

void PcieWinFace::endHeldRequestsLocked(bool stalledToo)
{
    for (auto it = m_sessions.begin(); it != m_sessions.end();) {
        Session& session = *it->second;
        // Matches are gathered first because take erases from the lists being walked. Open
        // sessions keep their entry; a closed one goes once it holds nothing.
        std::vector<std::shared_ptr<Win32Test::IoRequest>> ending;
        for (const auto* list : {&session.waiting, &session.stalled})
            for (const auto& request : *list)
                if (request->cancelRequested() || (stalledToo && list == &session.stalled))
                    ending.push_back(request);
        for (const auto& request : ending) {
            session.take(request);
            failLocked(session.id, request, ERROR_OPERATION_ABORTED);
        }
        it = session.closed && session.holdsNothing() ? m_sessions.erase(it) : std::next(it);
    }
}

std::vector<PcieIoRecord> PcieWinFace::ioLog() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<PcieIoRecord> records;
    // Index of the oldest kept record: m_logged records end just before m_logNext, wrapping.
    // Example: 1000 slots, m_logNext 5 and 2 records since clearIoLog give first 3, so slots 3 and
    // 4 are returned. The max guards the modulo before anything was logged.
    const size_t first = (m_logNext + m_log.size() - m_logged) % std::max<size_t>(m_log.size(), 1);
    for (size_t i = 0; i < m_logged; ++i)
        records.push_back(m_log[(first + i) % m_log.size()]);
    return records;
}

void PcieWinFace::clearIoLog()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only the count resets; the slots and m_logNext stay, and later records overwrite them.
    m_logged = 0;
}

unsigned PcieWinFace::openHandles() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Closed sessions kept for their pending requests are not counted.
    return unsigned(
        std::count_if(m_sessions.begin(), m_sessions.end(), [](const auto& entry) { return !entry.second->closed; }));
}

bool PcieWinFace::takeFaultLocked(std::vector<Fault>& faults, const std::string& path, DWORD code, DWORD& value)
{
    // Scans in insertion order and uses the first entry for this path and code. A remaining count
    // of 0 never runs out; any other count is decremented and the entry erased at 0, so a count of
    // 1 applies once. `value` stays untouched when nothing matches.
    for (auto it = faults.begin(); it != faults.end(); ++it) {
        if (it->path != path || it->code != code)
            continue;
        value = it->value;
        if (it->remaining != 0 && --it->remaining == 0)
            faults.erase(it);
        return true;
    }
    return false;
}

void PcieWinFace::logLocked(std::uint64_t session, const Win32Test::IoRequest& request, DWORD error,
                            const std::vector<uint8_t>& output)
{
    // A ring whose records keep their storage: no allocation once it is full.
    if (m_log.size() < LOG_LIMIT)
        m_log.emplace_back();
    // Overwrites the oldest slot once the ring holds LOG_LIMIT records; m_logged stops at
    // LOG_LIMIT.
    PcieIoRecord& record = m_log[m_logNext];
    m_logNext = (m_logNext + 1) % LOG_LIMIT;
    m_logged = std::min(m_logged + 1, LOG_LIMIT);
    record.session = session;
    record.code = request.controlCode();
    record.input.assign(request.input().begin(), request.input().end());
    record.outputCapacity = request.outputCapacity();
    record.error = error;
    record.output.assign(output.begin(), output.end());
}

bool PcieWinFace::answerLocked(Session& session, const std::shared_ptr<Win32Test::IoRequest>& request,
                               std::vector<uint8_t> output)
{
    DWORD cut = 0;
    // A cut only shortens: with a limit of 4, a 16-byte record goes out as 4 bytes. Each answer of
    // the code uses up one count, even when its output already fits.
    if (takeFaultLocked(m_cutFaults, session.path, request->controlCode(), cut) && output.size() > cut)
        output.resize(cut);
    // complete returns false for a request that has already ended; nothing is logged then, and
    // callers such as deliverLocked move on to another.
    if (!request->complete(0, output.data(), DWORD(output.size())))
        return false;
    logLocked(session.id, *request, 0, output);
    return true;
}

bool PcieWinFace::failLocked(std::uint64_t session, const std::shared_ptr<Win32Test::IoRequest>& request, DWORD error)
{
    // Error completions carry no output; a request that already ended is neither completed again
    // nor logged.
    if (!request->complete(error))
        return false;
    logLocked(session, *request, error, {});
    return true;
}

std::vector<std::string> PcieWinFace::interfacePaths(const GUID& interfaceClass)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> paths;
    // Paths come in plug order, one per instance listing the class.
    for (const auto& instance : m_instances)
        if (std::find(instance.classes.begin(), instance.classes.end(), interfaceClass) != instance.classes.end())
            paths.push_back(instance.path);
    return paths;
}

bool PcieWinFace::open(const std::string& path, std::uint64_t& sessionId, DWORD& error)
{
    std::shared_ptr<Session> session;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The open fault is checked before the path's existence, so it fails opens even of an
        // unplugged path, with its own error value, 0 included.
        if (takeFaultLocked(m_openFaults, path, 0, error))
            return false;
        const auto found = std::find_if(m_instances.begin(), m_instances.end(),
                                        [&](const Instance& instance) { return instance.path == path; });
        if (found == m_instances.end()) {
            error = ERROR_FILE_NOT_FOUND;
            return false;
        }
        session = std::make_shared<Session>();
        // Ids count up from 1 and are never reused, so a stale id never finds a later session.
        session->id = ++m_lastSession;
        session->path = path;
        session->pcie = found->driver->openSession();
        m_sessions[session->id] = session;
        sessionId = session->id;
    }
    // The pump starts after the lock is released and holds the session by shared_ptr; close joins
    // it, and the destructor closes every open session.
    session->pump = std::thread([this, session] { pump(session); });
    return true;
}

void PcieWinFace::ioctl(std::uint64_t sessionId, const std::shared_ptr<Win32Test::IoRequest>& request)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    const auto found = m_sessions.find(sessionId);
    // Unknown and closed ids both end with ERROR_INVALID_HANDLE, logged under that id.
    if (found == m_sessions.end() || found->second->closed) {
        failLocked(sessionId, request, ERROR_INVALID_HANDLE);
        return;
    }
    const std::shared_ptr<Session> session = found->second;
    const DWORD code = request->controlCode();
    DWORD error = 0;
    // An immediate-failure fault wins over a stall fault, and both are checked before decoding, so
    // a faulted request is never carried out.
    if (takeFaultLocked(m_ioctlFaults, session->path, code, error)) {
        failLocked(sessionId, request, error);
        return;
    }
    DWORD unused = 0;
    if (takeFaultLocked(m_stallFaults, session->path, code, unused)) {
        // Held only in the stalled list, which no answer path reads: it ends by cancel, close or
        // clearFaults.
        session->stalled.push_back(request);
        return;
    }
    switch (code) {
    case PCIE_IOCTL_GET_VERSION:
        // Needs 16 bytes of room; what is written is the version's own bytes, subject to a cut
        // fault.
        if (request->outputCapacity() < RECORD_SIZE)
            failLocked(sessionId, request, ERROR_INSUFFICIENT_BUFFER);
        else
            answerLocked(*session, request, session->pcie->version());
        return;
    case PCIE_IOCTL_DCP_COMMAND:
        // The exchange may be held by the driver's fault plan: not under
        // the face's lock.
        lock.unlock();
        command(session, request);
        return;
    case PCIE_IOCTL_WAIT_NOTIFICATION:
        if (request->outputCapacity() < RECORD_SIZE) {
            failLocked(sessionId, request, ERROR_INSUFFICIENT_BUFFER);
            return;
        }
        // Queued records go out oldest first before the request is left pending.
        while (!session->queued.empty()) {
            std::vector<uint8_t> record = std::move(session->queued.front());
            session->queued.pop_front();
            if (answerLocked(*session, request, std::move(record)))
                return;
        }
        // Pending requests are answered in arrival order by deliverLocked.
        session->waiting.push_back(request);
        return;
    default:
        failLocked(sessionId, request, ERROR_INVALID_FUNCTION);
        return;
    }
}

void PcieWinFace::command(const std::shared_ptr<Session>& session, const std::shared_ptr<Win32Test::IoRequest>& request)
{
    const std::vector<uint8_t>& in = request->input();
    // An input shorter than 16 bytes, or room for less than the 8-byte header, ends with
    // ERROR_INVALID_PARAMETER without reaching the driver.
    if (in.size() < COMMAND_HEADER || request->outputCapacity() < RESPONSE_HEADER) {
        std::lock_guard<std::mutex> lock(m_mutex);
        failLocked(session->id, request, ERROR_INVALID_PARAMETER);
        return;
    }
    const uint64_t deviceId = le::get64(&in[0]);
    const uint16_t category = le::get16(&in[8]);
    const uint16_t command = le::get16(&in[10]);
    // The room behind the header is offered to the driver as its reply limit.
    const size_t capacity = request->outputCapacity() - RESPONSE_HEADER;
    const PcieReply reply = session->pcie->command(
        deviceId, category, command, std::vector<uint8_t>(in.begin() + COMMAND_HEADER, in.end()), capacity);

    // Only what fits is copied, but the size word reports the whole reply. Example: output room 40
    // leaves capacity 32; a 50-byte reply gives a 40-byte output whose size word reads 50.
    const size_t carried = std::min(capacity, reply.bytes.size());
    std::vector<uint8_t> out(RESPONSE_HEADER + carried, 0);
    le::put32(&out[0], uint32_t(reply.status));
    le::put32(&out[4], uint32_t(reply.bytes.size()));
    std::copy(reply.bytes.begin(), reply.bytes.begin() + std::ptrdiff_t(carried), out.begin() + RESPONSE_HEADER);
    // The lock is retaken only to end and log the request; a cut fault can still shorten it.
    std::lock_guard<std::mutex> lock(m_mutex);
    answerLocked(*session, request, std::move(out));
}

void PcieWinFace::pump(const std::shared_ptr<Session>& session)
{
    for (;;) {
        PcieNotification notification;
        // The hour-long wait is repeated on any result other than Closed or Notification; closing
        // the PcieSession yields Closed and ends the thread.
        const auto result = session->pcie->waitNotification(notification, std::chrono::hours(1));
        if (result == PcieSession::Wait::Closed)
            return;
        if (result != PcieSession::Wait::Notification)
            continue;
        std::lock_guard<std::mutex> lock(m_mutex);
        DWORD unused = 0;
        // A loss fault is consumed per notification; the notification is counted and never reaches
        // a request or the queue.
        if (takeFaultLocked(m_lossFaults, session->path, 0, unused))
            ++m_notificationsLost;
        else
            deliverLocked(*session, notificationRecord(notification));
    }
}

void PcieWinFace::sendRecord(const std::string& path, const std::vector<uint8_t>& record)
{
    // Shorter records are delivered as they are, not padded. Every open handle on the path
    // receives its own copy.
    if (record.size() > RECORD_SIZE)
        throw std::invalid_argument("a notification record has at most 16 bytes");
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_sessions)
        if (entry.second->path == path && !entry.second->closed)
            deliverLocked(*entry.second, record);
}

void PcieWinFace::deliverLocked(Session& session, const std::vector<uint8_t>& record)
{
    // A request that has meanwhile ended (its handle's interface was
    // removed) takes nothing.
    while (!session.waiting.empty()) {
        const auto request = session.waiting.front();
        session.waiting.pop_front();
        if (answerLocked(session, request, record))
            return;
    }
    // With no request left to take it, the record waits for the next notification request.
    session.queued.push_back(record);
}

void PcieWinFace::cancel(std::uint64_t sessionId, const std::shared_ptr<Win32Test::IoRequest>& request)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_sessions.find(sessionId);
    // With cancellation ignored the request stays held until ignoreCancellation(false) or
    // clearFaults ends it. A request not held here, because it was already answered or is in a
    // driver exchange, is left alone.
    if (m_ignoreCancellation || found == m_sessions.end())
        return;
    Session& session = *found->second;
    if (!session.take(request))
        return;
    failLocked(sessionId, request, ERROR_OPERATION_ABORTED);
    // A closed session goes once its last held request is cancelled.
    if (session.closed && session.holdsNothing())
        m_sessions.erase(found);
}

void PcieWinFace::close(std::uint64_t sessionId)
{
    std::shared_ptr<Session> session;
    std::deque<std::shared_ptr<Win32Test::IoRequest>> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const auto found = m_sessions.find(sessionId);
        // A second close of the same id does nothing.
        if (found == m_sessions.end() || found->second->closed)
            return;
        session = found->second;
        session->closed = true;
        // Undelivered records are dropped, since no request on a closed handle can take them.
        session->queued.clear();
        // With keepRequestsOnClose the pending requests stay in the lists, and the session stays
        // with them.
        if (!m_keepRequestsOnClose) {
            ending.swap(session->waiting);
            ending.insert(ending.end(), session->stalled.begin(), session->stalled.end());
            session->stalled.clear();
        }
        if (session->holdsNothing())
            m_sessions.erase(found);
    }
    // Closing the PcieSession ends the pump's wait; the join runs without the mutex because the
    // pump takes it to deliver.
    session->pcie->close();
    if (session->pump.joinable())
        session->pump.join();
    std::lock_guard<std::mutex> lock(m_mutex);
    // The taken requests end aborted only after the pump has stopped.
    for (const auto& request : ending)
        failLocked(sessionId, request, ERROR_OPERATION_ABORTED);
}

} // namespace sim
