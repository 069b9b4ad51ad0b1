// The test controls of the simulated Core Audio device list: devices added
// and changed directly, failures and ignored sets, the call log, the timing
// and where the USB devices are read from.
#include "sim/coreaudio/SimCoreAudio.h"

#include "sim/coreaudio/SimCoreAudioSystem.h"

#include <algorithm>
#include <deque>

namespace SimCoreAudio {
namespace {

// A long test must not grow the call log forever.
constexpr size_t MAX_LOGGED_CALLS = 20000;

// A failure or an ignored set, for matching objects, selectors and scopes.
struct Rule {
    // object may be ANY_OBJECT, and selector and scope may be the Core Audio wildcards. Object,
    // selector, scope and operation together are a rule's key, so setting a rule again with the
    // same key replaces it.
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    Operation operation; // SetData for ignored sets
    OSStatus status;

    // Only a rule for the same operation can match, and the element is never compared, so a rule
    // covers every element. Example: {ANY_OBJECT, wildcard selector, input scope, GetData} matches
    // a GetData of any property in input scope on any object, but not one in output scope.
    bool matches(Operation op, AudioObjectID o, const AudioObjectPropertyAddress& a) const
    {
        return operation == op && (object == ANY_OBJECT || object == o) &&
               (selector == kAudioObjectPropertySelectorWildcard || selector == a.mSelector) &&
               (scope == kAudioObjectPropertyScopeWildcard || scope == a.mScope);
    }
};

// What the controls hang on the calls. Everything under System's mutex.
class TestHooks final : public CallHooks {
public:
    // Rules are searched in the order they were added, and the first match answers. A rule for one
    // object and a rule for ANY_OBJECT can both match the same call, and then the older rule wins.
    OSStatus forcedStatus(Operation operation, AudioObjectID object,
                          const AudioObjectPropertyAddress& address) const override
    {
        for (const auto& r : m_failures)
            if (r.matches(operation, object, address))
                return r.status;
        return kAudioHardwareNoError;
    }

    // System asks this only after a set has passed every other check. An ignored set of a wrong
    // size or an unlisted value therefore still answers its error.
    bool ignoresSet(AudioObjectID object, const AudioObjectPropertyAddress& address) const override
    {
        return std::any_of(m_ignoredSets.begin(), m_ignoredSets.end(),
                           [&](const Rule& r) { return r.matches(Operation::SetData, object, address); });
    }

    void answered(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address,
                  const void* data, UInt32 size, OSStatus result) override
    {
        // A call made without an address is logged with a zeroed address. Data is passed only for
        // sets, so logged gets carry no bytes.
        Call call{operation, object, address != nullptr ? *address : AudioObjectPropertyAddress{0, 0, 0}, {}, result};
        if (data != nullptr)
            call.data.assign(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + size);
        m_log.push_back(std::move(call));
        // Once the log passes the limit, the oldest entry is dropped. A long run therefore keeps
        // only the latest 20000 calls, and calls() then starts partway through.
        if (m_log.size() > MAX_LOGGED_CALLS)
            m_log.pop_front();
    }

    // Any rule with the same key is removed before the new one is added. Each key holds at most
    // one status, and status 0 only deletes.
    void setFailure(const Rule& rule)
    {
        m_failures.erase(std::remove_if(m_failures.begin(), m_failures.end(),
                                        [&](const Rule& r) {
                                            return r.object == rule.object && r.selector == rule.selector &&
                                                   r.scope == rule.scope && r.operation == rule.operation;
                                        }),
                         m_failures.end());
        if (rule.status != kAudioHardwareNoError)
            m_failures.push_back(rule);
    }

    // Operation is left out of the key because every ignored-set rule uses SetData.
    void setIgnored(const Rule& rule, bool ignored)
    {
        m_ignoredSets.erase(std::remove_if(m_ignoredSets.begin(), m_ignoredSets.end(),
                                           [&](const Rule& r) {
                                               return r.object == rule.object && r.selector == rule.selector &&
                                                      r.scope == rule.scope;
                                           }),
                            m_ignoredSets.end());
        if (ignored)
            m_ignoredSets.push_back(rule);
    }

    // This returns a copy, which the caller can read after the mutex is released.
    std::vector<Call> calls() const { return {m_log.begin(), m_log.end()}; }
    void clearCalls() { m_log.clear(); }
    void clearRules()
    {
        m_failures.clear();
        m_ignoredSets.clear();
    }

private:
    std::vector<Rule> m_failures;
    std::vector<Rule> m_ignoredSets;
    std::deque<Call> m_log;
};

TestHooks& hooks()
{
    // Never freed, so the pointer given to System::setHooks stays valid until the process ends.
    static TestHooks* testHooks = new TestHooks(); // never destroyed, as the list
    return *testHooks;
}

// Every call is logged from the first one on: the hooks go in at start-up
// of any program that uses a test control.
[[maybe_unused]] const bool HOOKS_INSTALLED = (System::setHooks(&hooks()), true);

// Runs `use` on the device under the list's mutex; false when there is no such device.
template<typename Use> bool withDevice(AudioObjectID id, Use use)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // The DeviceSpec reference is valid only inside `use`. Once the lock is released, a removal or
    // a sysfs scan can erase the device.
    DeviceSpec* d = system.findDevice(id);
    if (d != nullptr)
        use(system, *d);
    return d != nullptr;
}

} // namespace

AudioObjectID addDevice(const DeviceSpec& spec)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // A device added here keeps an empty sysfsPath. That empty path is how applyScan and reset
    // tell test devices from sysfs devices.
    System::Device d;
    d.spec = spec;
    d.spec.name = cleanText(spec.name);
    d.spec.manufacturer = cleanText(spec.manufacturer);
    d.spec.serialNumber = cleanText(spec.serialNumber);
    // Sysfs devices take their ids from the same counter, so ids only grow and a freed id is never
    // handed out again.
    const AudioObjectID id = system.m_nextId++;
    system.m_devices.emplace(id, std::move(d));
    // The device-list change is only queued here. Listeners get it later on the listener thread.
    system.notifyDeviceList();
    return id;
}

bool removeDevice(AudioObjectID id)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // A removed sysfs device whose path is still present is added back by the next scan, under a
    // new id.
    if (system.m_devices.erase(id) == 0)
        return false;
    // Sets still queued for this device are dropped, so they no longer count as pending.
    auto& pending = system.m_pending;
    pending.erase(
        std::remove_if(pending.begin(), pending.end(), [&](const System::PendingSet& p) { return p.object == id; }),
        pending.end());
    system.notifyDeviceList();
    // The pending queue may have just emptied, so waitUntilIdle callers recheck.
    system.m_idleCv.notify_all();
    return true;
}

std::vector<AudioObjectID> deviceIds()
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // Unlike a Core Audio device-list read, this does not rescan sysfs first.
    std::vector<AudioObjectID> ids;
    for (const auto& d : system.m_devices)
        ids.push_back(d.first);
    return ids;
}

std::optional<DeviceSpec> device(AudioObjectID id)
{
    std::optional<DeviceSpec> found;
    // The spec is copied out under the lock, so later changes do not reach the caller's copy.
    withDevice(id, [&](System&, DeviceSpec& d) { found = d; });
    return found;
}

bool changeRate(AudioObjectID id, Float64 rate)
{
    // This goes straight to applyRate. It skips checkSet, the change delay, failure and ignore
    // rules and the call log, and answers false only for an unknown id.
    return withDevice(id, [&](System& system, DeviceSpec& d) { system.applyRate(id, d, rate); });
}

bool changeClockSource(AudioObjectID id, UInt32 source)
{
    return withDevice(id, [&](System& system, DeviceSpec& d) { system.applyClockSource(id, d, source); });
}

bool changeStreamFormat(AudioObjectID id, AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format)
{
    // Any scope other than input or output answers false, the same as an unknown device.
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
        return false;
    return withDevice(id, [&](System& system, DeviceSpec& d) { system.applyFormat(id, d, scope, format); });
}

void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // The object need not exist. The note gets a new sequence number, so every listener installed
    // before this call can receive it.
    system.notify(object, address);
}

void setFailure(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                Operation operation, OSStatus status)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // Every Core Audio call reads the hooks under this mutex, so rules change only while it is
    // held.
    hooks().setFailure({object, selector, scope, operation, status});
}

void setSetIgnored(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   bool ignored)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    hooks().setIgnored({object, selector, scope, Operation::SetData, kAudioHardwareNoError}, ignored);
}

void setChangeDelay(std::chrono::microseconds delay)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // A negative delay is clamped to zero. Each set fixes its due time when it is made, so sets
    // already queued keep their old timing.
    system.m_settings.changeDelay = std::max(delay, std::chrono::microseconds(0));
}

std::vector<Call> calls()
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    return hooks().calls();
}

void clearCalls()
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    hooks().clearCalls();
}

size_t listenerCount(AudioObjectID object)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    const auto& listeners = system.m_listeners;
    // Removed listeners are already erased from the list, so they are not counted.
    return static_cast<size_t>(
        std::count_if(listeners.begin(), listeners.end(), [&](const auto& l) { return l->object == object; }));
}

void setRemovalWaitsForCalls(bool waits)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    system.m_removalWaits = waits;
}

bool waitUntilIdle(std::chrono::milliseconds timeout)
{
    System& system = System::instance();
    std::unique_lock<std::mutex> lock(system.mutex());
    // The predicate is rechecked on each notification of the idle condition. The call answers
    // false if the timeout ends while idle() is still false.
    return system.m_idleCv.wait_for(lock, timeout, [&] { return system.idle(); });
}

void reset()
{
    System& system = System::instance();
    {
        std::unique_lock<std::mutex> lock(system.mutex());
        // Restored first, so the listener thread skips the listeners marked just below.
        system.m_removalWaits = true;
        // Every listener goes; a call in flight ends first unless this is it.
        for (auto& l : system.m_listeners)
            l->removed = true;
        system.m_listeners.clear();
        // Queued notes are dropped, so nothing already notified is delivered later.
        system.m_notes.clear();
        // On the listener thread the call in flight is this one, and waiting for it would never
        // end.
        if (std::this_thread::get_id() != system.m_listenerThreadId)
            system.m_idleCv.wait(lock, [&] { return system.m_inFlight == nullptr; });
        // Pending sets are cleared only after the in-flight call has ended, in case that listener
        // queued more sets.
        system.m_pending.clear();
        auto& devices = system.m_devices;
        for (auto it = devices.begin(); it != devices.end();)
            it = it->second.sysfsPath.empty() ? devices.erase(it) : std::next(it);
        hooks().clearRules();
        hooks().clearCalls();
        // Settings go back to their defaults, including the sysfs root, the poll interval and the
        // polling hold.
        system.m_settings = Settings{};
        // Wakes the worker so it picks up the default poll interval.
        system.m_workerCv.notify_one();
        system.m_idleCv.notify_all();
    }
    // Runs outside the lock because rescan takes the scan mutex before the list's mutex.
    system.rescan();
    std::lock_guard<std::mutex> lock(system.mutex());
    system.m_notes.clear(); // nobody listens yet
    system.m_idleCv.notify_all();
}

// A scan that read the old root finds the root changed in applyScan and discards its result.
void setSysfsRootForTest(const std::string& path)
{
    System& system = System::instance();
    {
        std::lock_guard<std::mutex> lock(system.mutex());
        system.m_settings.sysfsRoot = path;
    }
    system.rescan();
}

void rescanSysfs()
{
    System::instance().rescan();
}

void holdSysfsPolling()
{
    System& system = System::instance();
    {
        std::lock_guard<std::mutex> lock(system.mutex());
        // A periodic scan that starts after this point sees the flag and returns without reading
        // the root.
        system.m_settings.pollingHeld = true;
    }
    // A periodic scan that began before the hold ends before this returns.
    std::lock_guard<std::mutex> scanLock(system.m_scanMutex);
}

void setSysfsPollInterval(std::chrono::milliseconds interval)
{
    System& system = System::instance();
    std::lock_guard<std::mutex> lock(system.mutex());
    // An interval below 1 ms becomes 1 ms. The worker is woken and caps its next poll at now plus
    // the new interval, so a shorter interval takes effect at once.
    system.m_settings.pollInterval = std::max(interval, std::chrono::milliseconds(1));
    system.m_workerCv.notify_one();
}

} // namespace SimCoreAudio
