/*
 * Runs the simulated device list as a single System instance guarded by one mutex. Each Core Audio
 * call checks its arguments, then any forced failure, then the object and property, and then reads
 * device state or queues a set; the installed hooks see every call's result. A worker thread
 * applies queued sets once they are due and rescans sysfs periodically. Applying a change queues
 * numbered notifications, which a listener thread passes to matching listeners one at a time with
 * the mutex released. Device-list reads rescan sysfs before taking the mutex.
 */
#include "sim/coreaudio/SimCoreAudioSystem.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace SimCoreAudio {

namespace {

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    // Compares every described field except the reserved one, with an exact comparison on the
    // sample rate.
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

bool addressMatches(const AudioObjectPropertyAddress& listener, const AudioObjectPropertyAddress& changed)
{
    // A wildcard on either side matches. Example: a listener on StreamFormat with a wildcard scope
    // gets an input-scope change, and a note with a wildcard selector reaches every listener on
    // that object.
    auto field = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == b || a == wildcard || b == wildcard; };
    return field(listener.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           field(listener.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           field(listener.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
{
    // An exact comparison, in which a wildcard equals only itself. It decides whether two
    // registrations are the same listener.
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// The listed format at `rate` closest to `current`: same bits and channels,
// else the widest with fewer channels, else the narrowest, else the first at
// that rate. With none listed at that rate only the rate moves.
AudioStreamBasicDescription fitFormat(const AudioStreamBasicDescription& current,
                                      const std::vector<AudioStreamBasicDescription>& list, Float64 rate)
{
    const AudioStreamBasicDescription* exact = nullptr;
    const AudioStreamBasicDescription* narrower = nullptr;
    const AudioStreamBasicDescription* narrowest = nullptr;
    const AudioStreamBasicDescription* first = nullptr;
    // Example: current 48000 Hz, 8 channels, 24-bit, and rate 96000. There is no 24-bit 8-channel
    // entry at 96000, so `narrower` picks 4 channels over 2 and the result is 96000 Hz, 4
    // channels, 24-bit.
    for (const auto& f : list) {
        if (f.mSampleRate != rate)
            continue;
        if (first == nullptr)
            first = &f;
        // Entries of another bit depth can be chosen only as `first`.
        if (f.mBitsPerChannel != current.mBitsPerChannel)
            continue;
        if (f.mChannelsPerFrame == current.mChannelsPerFrame && exact == nullptr)
            exact = &f;
        if (f.mChannelsPerFrame < current.mChannelsPerFrame &&
            (narrower == nullptr || f.mChannelsPerFrame > narrower->mChannelsPerFrame))
            narrower = &f;
        if (narrowest == nullptr || f.mChannelsPerFrame < narrowest->mChannelsPerFrame)
            narrowest = &f;
    }
    // The order is the priority: exact, then narrower, then narrowest, then first.
    for (const auto* f : {exact, narrower, narrowest, first})
        if (f != nullptr)
            return *f;
    // With no listed format at this rate, only the rate of the current format changes.
    AudioStreamBasicDescription moved = current;
    moved.mSampleRate = rate;
    return moved;
}

const std::vector<AudioStreamBasicDescription>& formats(const DeviceSpec& d, AudioObjectPropertyScope scope)
{
    // Any scope other than input yields the output list. Callers check the scope first.
    return scope == kAudioObjectPropertyScopeInput ? d.inputFormats : d.outputFormats;
}

AudioStreamBasicDescription& currentFormat(DeviceSpec& d, AudioObjectPropertyScope scope)
{
    return scope == kAudioObjectPropertyScopeInput ? d.inputFormat : d.outputFormat;
}

bool isDeviceListRead(AudioObjectID object, const AudioObjectPropertyAddress* a)
{
    // The get calls use this to rescan before they take the mutex.
    return object == kAudioObjectSystemObject && a != nullptr && a->mSelector == kAudioHardwarePropertyDevices;
}

} // namespace

// ---- the list --------------------------------------------------------------

System& System::instance()
{
    // Created and started once, on first use. The threads are stopped at exit, and the instance
    // itself is never deleted.
    static System* system = [] {
        System* s = new System();
        s->start();
        std::atexit([] { System::instance().stop(); });
        return s;
    }();
    return *system;
}

OSStatus System::forcedStatus(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address)
{
    CallHooks* hooks = s_hooks;
    // The address is dereferenced here, so callers reach this only after their null checks. With
    // no hooks installed, nothing is ever forced.
    return hooks != nullptr ? hooks->forcedStatus(operation, object, *address) : kAudioHardwareNoError;
}

void System::answered(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address,
                      const void* data, UInt32 size, OSStatus result)
{
    if (CallHooks* hooks = s_hooks)
        hooks->answered(operation, object, address, data, size, result);
}

void System::notify(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    // The caller holds the mutex. Sequence numbers rise by one per note, and a listener gets only
    // notes numbered above the count at which it was installed. Example: with the count at 5, a
    // listener added now gets note 6 but not a note 5 still queued.
    m_notes.push_back({object, address, ++m_changeCount});
    m_listenerCv.notify_one();
}

void System::notifyDeviceList()
{
    notify(kAudioObjectSystemObject,
           {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

DeviceSpec* System::findDevice(AudioObjectID id)
{
    auto it = m_devices.find(id);
    // The pointer stays usable only while the mutex is held and the device is not erased.
    return it == m_devices.end() ? nullptr : &it->second.spec;
}

// Checks object, selector, scope and element; on success *dev is the
// device (null for the system object).
OSStatus System::resolve(AudioObjectID object, const AudioObjectPropertyAddress& a, DeviceSpec** dev)
{
    *dev = nullptr;
    // Checks run in order: object, then element, then selector. A missing device answers BadObject
    // before anything about the property is looked at.
    if (object != kAudioObjectSystemObject) {
        *dev = findDevice(object);
        if (*dev == nullptr)
            return kAudioHardwareBadObjectError;
    }
    if (a.mElement != kAudioObjectPropertyElementMain)
        return kAudioHardwareUnknownPropertyError;
    switch (a.mSelector) {
    case kAudioHardwarePropertyDevices:
        // The device list exists only on the system object, and the device properties below exist
        // only on devices.
        return *dev == nullptr ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertySerialNumber:
    case kAudioDevicePropertyNominalSampleRate:
    case kAudioDevicePropertyClockSource:
        return *dev != nullptr ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
    case kAudioDevicePropertyStreamFormat:
    case kAudioDevicePropertyStreamFormats:
        if (*dev == nullptr)
            return kAudioHardwareUnknownPropertyError;
        // Only the stream-format properties look at the scope. The others accept any scope.
        return a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput
                   ? kAudioHardwareNoError
                   : kAudioHardwareUnknownPropertyError;
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Runs only after resolve succeeds, so dev is non-null for StreamFormats. The device-list size can
// change before the following GetData, which then cuts the list to fit.
UInt32 System::dataSize(const DeviceSpec* dev, const AudioObjectPropertyAddress& a) const
{
    switch (a.mSelector) {
    case kAudioHardwarePropertyDevices:
        return static_cast<UInt32>(m_devices.size() * sizeof(AudioObjectID));
    case kAudioObjectPropertyName:
    case kAudioObjectPropertyManufacturer:
    case kAudioObjectPropertySerialNumber:
        return sizeof(CFStringRef);
    case kAudioDevicePropertyNominalSampleRate:
        return sizeof(Float64);
    case kAudioDevicePropertyClockSource:
        return sizeof(UInt32);
    case kAudioDevicePropertyStreamFormat:
        return sizeof(AudioStreamBasicDescription);
    case kAudioDevicePropertyStreamFormats:
        return static_cast<UInt32>(formats(*dev, a.mScope).size() * sizeof(AudioStreamBasicDescription));
    default:
        return 0;
    }
}

void System::applyRate(AudioObjectID id, DeviceSpec& d, Float64 rate)
{
    // An unchanged rate does nothing and notifies nothing, not even a refit of formats left at
    // another rate.
    if (rate == d.nominalSampleRate)
        return;
    d.nominalSampleRate = rate;
    notify(id,
           {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    // The rate notification comes first, then a refit of each direction not already at the new
    // rate. Example: from 48000 Hz with 8 channels to 96000, each direction becomes 4 channels,
    // giving three notes in all.
    for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
        AudioStreamBasicDescription& current = currentFormat(d, scope);
        if (current.mSampleRate == rate)
            continue;
        const AudioStreamBasicDescription fitted = fitFormat(current, formats(d, scope), rate);
        if (!sameFormat(fitted, current)) {
            current = fitted;
            notify(id, {kAudioDevicePropertyStreamFormat, scope, kAudioObjectPropertyElementMain});
        }
    }
}

void System::applyFormat(AudioObjectID id, DeviceSpec& d, AudioObjectPropertyScope scope,
                         const AudioStreamBasicDescription& format)
{
    AudioStreamBasicDescription& current = currentFormat(d, scope);
    if (!sameFormat(current, format)) {
        current = format;
        notify(id, {kAudioDevicePropertyStreamFormat, scope, kAudioObjectPropertyElementMain});
    }
    // Setting input to 96000 Hz, 2 channels while at 48000 first notifies the input format.
    // applyRate then notifies the rate, skips input (already at 96000) and refits output. A rate
    // of zero or below leaves the rate alone.
    if (format.mSampleRate > 0 && format.mSampleRate != d.nominalSampleRate)
        applyRate(id, d, format.mSampleRate);
}

void System::applyClockSource(AudioObjectID id, DeviceSpec& d, UInt32 source)
{
    // Setting the current source again notifies nothing.
    if (source == d.clockSource)
        return;
    d.clockSource = source;
    notify(id, {kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
}

void System::applySet(const PendingSet& set)
{
    // A device removed before its set fell due is skipped silently.
    DeviceSpec* d = findDevice(set.object);
    if (d == nullptr)
        return;
    switch (set.address.mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
        Float64 rate;
        // checkSet verified the size when the set was made, so the copy reads whole bytes.
        // applyRate compares against the current value, which a change* call may have moved since.
        std::memcpy(&rate, set.data.data(), sizeof rate);
        applyRate(set.object, *d, rate);
        break;
    }
    case kAudioDevicePropertyClockSource: {
        UInt32 source;
        std::memcpy(&source, set.data.data(), sizeof source);
        applyClockSource(set.object, *d, source);
        break;
    }
    case kAudioDevicePropertyStreamFormat: {
        AudioStreamBasicDescription format;
        std::memcpy(&format, set.data.data(), sizeof format);
        applyFormat(set.object, *d, set.address.mScope, format);
        break;
    }
    default:
        break;
    }
}

// Whether `value` may be set on the device; the set's status.
OSStatus System::checkSet(const DeviceSpec& d, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) const
{
    // Runs after resolve, so the selector is one of the device properties. Name, manufacturer and
    // serial number fall through to UnsupportedOperation, so they are read-only.
    switch (a.mSelector) {
    case kAudioDevicePropertyNominalSampleRate: {
        if (size != sizeof(Float64))
            return kAudioHardwareBadPropertySizeError;
        Float64 rate;
        std::memcpy(&rate, data, sizeof rate);
        // Written as !(rate > 0) so that NaN is rejected as well as zero and negative rates.
        if (!(rate > 0))
            return kAudioDeviceUnsupportedFormatError;
        // A rate is accepted if it is listed in either direction. When both lists are empty, any
        // positive rate is accepted.
        bool listed = d.inputFormats.empty() && d.outputFormats.empty();
        for (const auto* list : {&d.inputFormats, &d.outputFormats})
            for (const auto& f : *list)
                listed = listed || f.mSampleRate == rate;
        return listed ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
    }
    case kAudioDevicePropertyClockSource: {
        if (size != sizeof(UInt32))
            return kAudioHardwareBadPropertySizeError;
        UInt32 source;
        std::memcpy(&source, data, sizeof source);
        const auto& ids = d.clockSources;
        // An empty list of ids accepts any id. Otherwise an unlisted id answers IllegalOperation.
        return ids.empty() || std::find(ids.begin(), ids.end(), source) != ids.end()
                   ? kAudioHardwareNoError
                   : kAudioHardwareIllegalOperationError;
    }
    case kAudioDevicePropertyStreamFormat: {
        if (size != sizeof(AudioStreamBasicDescription))
            return kAudioHardwareBadPropertySizeError;
        AudioStreamBasicDescription format;
        std::memcpy(&format, data, sizeof format);
        // The format must equal a listed format of that scope exactly. An empty list rejects every
        // format.
        for (const auto& f : formats(d, a.mScope))
            if (sameFormat(f, format))
                return kAudioHardwareNoError;
        return kAudioDeviceUnsupportedFormatError;
    }
    default:
        return kAudioHardwareUnsupportedOperationError;
    }
}

// ---- the USB devices of this machine ----------------------------------------

// Brings the sysfs devices in line with a scan of `root`.
void System::applyScan(const std::string& root, const std::vector<SysfsEntry>& entries)
{
    if (root != m_settings.sysfsRoot)
        return; // the root moved while scanning; the next scan counts
    bool changed = false;
    for (auto it = m_devices.begin(); it != m_devices.end();) {
        const std::string& path = it->second.sysfsPath;
        // Test devices (empty path) always survive. A sysfs device whose path is gone is erased,
        // but its listeners stay installed.
        const bool present = path.empty() || std::any_of(entries.begin(), entries.end(),
                                                         [&](const SysfsEntry& e) { return e.path == path; });
        if (present) {
            ++it;
        } else {
            it = m_devices.erase(it);
            changed = true;
        }
    }
    for (const auto& e : entries) {
        auto known = std::find_if(m_devices.begin(), m_devices.end(),
                                  [&](const auto& d) { return d.second.sysfsPath == e.path; });
        if (known != m_devices.end()) {
            // A device can be listed between the kernel writing its ids and
            // its strings: take the strings up once they are there.
            DeviceSpec& spec = known->second.spec;
            if (spec.name != e.name || spec.manufacturer != e.manufacturer || spec.serialNumber != e.serial) {
                spec.name = e.name;
                spec.manufacturer = e.manufacturer;
                spec.serialNumber = e.serial;
                changed = true;
            }
            continue;
        }
        Device d;
        d.spec = standardDevice(e.name, e.manufacturer);
        d.spec.serialNumber = e.serial;
        d.sysfsPath = e.path;
        // A path not already known becomes a standard device with a fresh id.
        m_devices.emplace(m_nextId++, std::move(d));
        changed = true;
    }
    // Any addition, removal or string update yields one device-list note per scan.
    if (changed)
        notifyDeviceList();
}

void System::rescan(bool periodic)
{
    // Scans run one at a time, and the scan mutex is always taken before m_mutex, never after. The
    // sysfs read happens without m_mutex, so it does not block Core Audio calls.
    std::lock_guard<std::mutex> scanLock(m_scanMutex);
    std::string root;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Only periodic scans honour the hold. Scans on request and scans from device-list reads
        // still run.
        if (periodic && m_settings.pollingHeld)
            return;
        root = m_settings.sysfsRoot;
    }
    const auto entries = scanSysfs(root);
    std::lock_guard<std::mutex> lock(m_mutex);
    applyScan(root, entries);
}

// ---- the threads ------------------------------------------------------------

void System::start()
{
    // The count is set before either thread starts, so stop can wait for both to end.
    m_threadsRunning = 2;
    std::thread listener([this] { listenerLoop(); });
    // Recorded so that removal, reset and stop can tell when they are running inside a listener
    // call.
    m_listenerThreadId = listener.get_id();
    listener.detach();
    std::thread([this] { workerLoop(); }).detach();
}

// At exit: no more calls start; a call in flight gets a moment to end.
void System::stop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    m_stopping = true;
    m_listenerCv.notify_all();
    m_workerCv.notify_all();
    const auto me = std::this_thread::get_id();
    // The threads are detached, so stop waits at most 1 s for both to end. On the listener thread
    // it does not wait, because that thread cannot end while it is inside this call.
    if (me != m_listenerThreadId)
        m_idleCv.wait_for(lock, std::chrono::seconds(1), [&] { return m_threadsRunning == 0; });
}

void System::threadEnded()
{
    // Called with the mutex held, as each loop's last step.
    --m_threadsRunning;
    m_idleCv.notify_all();
}

void System::listenerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_listenerCv.wait(lock, [&] { return m_stopping || !m_notes.empty(); });
        if (m_stopping)
            break;
        const Notification note = m_notes.front();
        m_notes.pop_front();
        m_dispatching = true;
        // Targets are copied under the lock, so listeners added while this note is being delivered
        // do not get it.
        std::vector<std::shared_ptr<Listener>> targets;
        for (const auto& l : m_listeners)
            if (l->object == note.object && note.sequence > l->installedAfter &&
                addressMatches(l->address, note.address))
                targets.push_back(l);
        for (const auto& l : targets) {
            // A listener removed after the copy is still called when removals do not wait, as the
            // header allows.
            if ((l->removed && m_removalWaits) || m_stopping)
                continue;
            // m_inFlight lets removePropertyListener and reset wait for this call to end.
            m_inFlight = l;
            lock.unlock();
            try {
                // Each call reports exactly one address, the one in the note.
                l->proc(note.object, 1, &note.address, l->clientData);
            } catch (...) {
                std::fprintf(stderr, "simulated Core Audio: a property listener threw; ignored\n");
            }
            lock.lock();
            m_inFlight.reset();
            m_idleCv.notify_all();
        }
        m_dispatching = false;
        m_idleCv.notify_all();
    }
    threadEnded();
}

void System::workerLoop()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    auto nextPoll = Clock::now() + m_settings.pollInterval;
    while (!m_stopping) {
        auto now = Clock::now();
        bool applied = false;
        // Pending sets are kept sorted by due time, so only the front needs checking. They are
        // applied under the lock and queue their own notes.
        while (!m_pending.empty() && m_pending.front().due <= now) {
            const PendingSet set = std::move(m_pending.front());
            m_pending.erase(m_pending.begin());
            applySet(set);
            applied = true;
        }
        if (applied)
            m_idleCv.notify_all();
        if (now >= nextPoll) {
            // rescan takes the scan mutex and then m_mutex, so m_mutex must be released first.
            lock.unlock();
            rescan(true);
            lock.lock();
            nextPoll = Clock::now() + m_settings.pollInterval;
            continue;
        }
        auto wake = nextPoll;
        if (!m_pending.empty())
            wake = std::min(wake, m_pending.front().due);
        m_workerCv.wait_until(lock, wake);
        // Caps the next poll if the interval was shortened while the worker waited.
        nextPoll = std::min(nextPoll, Clock::now() + m_settings.pollInterval);
    }
    threadEnded();
}

// ---- the Core Audio calls ---------------------------------------------------

OSStatus System::getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     UInt32 qualifierSize, UInt32* outSize)
{
    // The rescan runs before the lock because rescan takes both mutexes itself.
    if (isDeviceListRead(object, address))
        rescan();
    std::lock_guard<std::mutex> lock(m_mutex);
    OSStatus status = kAudioHardwareNoError;
    // Qualifiers are not supported, so any non-zero qualifier size fails.
    if (address == nullptr || outSize == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = forcedStatus(Operation::GetDataSize, object, address);
    DeviceSpec* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = resolve(object, *address, &dev);
    if (status == kAudioHardwareNoError)
        *outSize = dataSize(dev, *address);
    // Every call is logged, failed or not.
    answered(Operation::GetDataSize, object, address, nullptr, 0, status);
    return status;
}

OSStatus System::getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 UInt32* ioSize, void* outData)
{
    if (isDeviceListRead(object, address))
        rescan();
    std::lock_guard<std::mutex> lock(m_mutex);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || ioSize == nullptr || outData == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = forcedStatus(Operation::GetData, object, address);
    DeviceSpec* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = resolve(object, *address, &dev);
    if (status != kAudioHardwareNoError) {
        answered(Operation::GetData, object, address, nullptr, 0, status);
        return status;
    }

    auto copyValue = [&](const void* value, UInt32 size) {
        // A buffer too small for a fixed-size value answers an error and nothing is written.
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return kAudioHardwareNoError;
    };
    // Arrays are cut to the whole entries that fit.
    auto copyArray = [&](const void* values, size_t count, UInt32 entrySize) {
        // Example: 3 devices and *ioSize 10 give fit 2, 8 bytes copied and *ioSize 8. A buffer
        // smaller than one entry gets 0 bytes and still answers success.
        const size_t fit = std::min<size_t>(count, *ioSize / entrySize);
        if (fit > 0)
            std::memcpy(outData, values, fit * entrySize);
        *ioSize = static_cast<UInt32>(fit * entrySize);
        return kAudioHardwareNoError;
    };
    auto copyString = [&](const std::string& text) {
        if (*ioSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        // The caller receives a newly created CFString and must release it.
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
        if (s == nullptr)
            return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &s, sizeof s);
        *ioSize = sizeof s;
        return kAudioHardwareNoError;
    };

    switch (address->mSelector) {
    case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        for (const auto& d : m_devices)
            ids.push_back(d.first);
        status = copyArray(ids.data(), ids.size(), sizeof(AudioObjectID));
        break;
    }
    case kAudioObjectPropertyName:
        // resolve succeeded, so dev is non-null for every device property.
        status = copyString(dev->name);
        break;
    case kAudioObjectPropertyManufacturer:
        status = copyString(dev->manufacturer);
        break;
    case kAudioObjectPropertySerialNumber:
        status = copyString(dev->serialNumber);
        break;
    case kAudioDevicePropertyNominalSampleRate:
        status = copyValue(&dev->nominalSampleRate, sizeof(Float64));
        break;
    case kAudioDevicePropertyClockSource:
        status = copyValue(&dev->clockSource, sizeof(UInt32));
        break;
    case kAudioDevicePropertyStreamFormat:
        status = copyValue(&currentFormat(*dev, address->mScope), sizeof(AudioStreamBasicDescription));
        break;
    case kAudioDevicePropertyStreamFormats: {
        const auto& list = formats(*dev, address->mScope);
        status = copyArray(list.data(), list.size(), sizeof(AudioStreamBasicDescription));
        break;
    }
    default:
        status = kAudioHardwareUnknownPropertyError;
        break;
    }
    answered(Operation::GetData, object, address, nullptr, 0, status);
    return status;
}

// The status reflects only the checks. The value changes later on the worker thread, after the
// change delay, and sets on the system object answer UnsupportedOperation.
OSStatus System::setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 UInt32 size, const void* data)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || data == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = forcedStatus(Operation::SetData, object, address);
    DeviceSpec* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = resolve(object, *address, &dev);
    if (status == kAudioHardwareNoError)
        status = dev == nullptr ? kAudioHardwareUnsupportedOperationError : checkSet(*dev, *address, size, data);
    if (status == kAudioHardwareNoError) {
        CallHooks* hooks = s_hooks;
        if (hooks == nullptr || !hooks->ignoresSet(object, *address)) {
            // The bytes are copied, so the caller's buffer need not outlive the call.
            PendingSet set{Clock::now() + m_settings.changeDelay, object, *address,
                           std::vector<UInt8>(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + size)};
            // upper_bound places the set after others with the same due time, so sets due together
            // apply in call order. After a shorter delay is configured, a later set can take
            // effect before an earlier one.
            auto at = std::upper_bound(m_pending.begin(), m_pending.end(), set.due,
                                       [](Clock::time_point t, const PendingSet& p) { return t < p.due; });
            m_pending.insert(at, std::move(set));
            m_workerCv.notify_one();
        }
    }
    answered(Operation::SetData, object, address, data, data != nullptr ? size : 0, status);
    return status;
}

OSStatus System::addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                     AudioObjectPropertyListenerProc proc, void* clientData)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || proc == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = forcedStatus(Operation::AddListener, object, address);
    if (status == kAudioHardwareNoError && !objectExists(object))
        status = kAudioHardwareBadObjectError;
    if (status == kAudioHardwareNoError) {
        // A second add of the same object, exact address, proc and client data is not stored
        // again, yet still answers 0.
        const bool present = std::any_of(m_listeners.begin(), m_listeners.end(), [&](const auto& l) {
            return l->object == object && sameAddress(l->address, *address) && l->proc == proc &&
                   l->clientData == clientData;
        });
        if (!present)
            m_listeners.push_back(
                std::make_shared<Listener>(Listener{object, *address, proc, clientData, m_changeCount}));
    }
    answered(Operation::AddListener, object, address, nullptr, 0, status);
    return status;
}

OSStatus System::removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                        AudioObjectPropertyListenerProc proc, void* clientData)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || proc == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = forcedStatus(Operation::RemoveListener, object, address);
    std::shared_ptr<Listener> removed;
    if (status == kAudioHardwareNoError) {
        auto it = std::find_if(m_listeners.begin(), m_listeners.end(), [&](const auto& l) {
            return l->object == object && sameAddress(l->address, *address) && l->proc == proc &&
                   l->clientData == clientData;
        });
        if (it != m_listeners.end()) {
            removed = *it;
            // The flag makes the listener thread skip this listener if it is still in the current
            // target list.
            removed->removed = true;
            m_listeners.erase(it);
        } else {
            // When nothing matches, an existing object answers IllegalOperation and a missing or
            // removed device answers BadObject.
            status = objectExists(object) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
        }
    }
    answered(Operation::RemoveListener, object, address, nullptr, 0, status);
    // The owner may free the client data as soon as this returns, so a call
    // of this listener in progress must end first (unless this is that call).
    if (removed != nullptr && m_removalWaits && std::this_thread::get_id() != m_listenerThreadId)
        m_idleCv.wait(lock, [&] { return m_inFlight != removed; });
    return status;
}

// ---- SimCoreAudioEngine.h ---------------------------------------------------

OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void*, UInt32* outSize)
{
    // The qualifier pointer is dropped. Only its size reaches the checks.
    return System::instance().getPropertyDataSize(object, address, qualifierSize, outSize);
}

OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void*, UInt32* ioSize, void* outData)
{
    return System::instance().getPropertyData(object, address, qualifierSize, ioSize, outData);
}

OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void*, UInt32 size, const void* data)
{
    return System::instance().setPropertyData(object, address, qualifierSize, size, data);
}

OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                             AudioObjectPropertyListenerProc proc, void* clientData)
{
    return System::instance().addPropertyListener(object, address, proc, clientData);
}

OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                AudioObjectPropertyListenerProc proc, void* clientData)
{
    return System::instance().removePropertyListener(object, address, proc, clientData);
}

} // namespace SimCoreAudio
