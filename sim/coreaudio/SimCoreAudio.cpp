/*
 * Answers Core Audio property calls from an in-memory set of devices. Devices come from test calls
 * and from sysfs USB scans, run by the worker thread on a timer and before each read of the device
 * list. Reads answer at once. An accepted set is queued and applied by the worker after a delay.
 * Each change queues a numbered notification, which a separate listener thread delivers to
 * matching listeners with the mutex released. All state lives in one never-destroyed Sim guarded
 * by `m`, and the test controls below inject failures, ignore sets, read the call log and wait for
 * idleness.
 */
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/coreaudio/SimCoreAudioEngine.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace SimCoreAudio {
namespace {

using Clock = std::chrono::steady_clock;

// Scanned by default; reset() restores it and setSysfsRootForTest points scans elsewhere. With an
// empty root, scans find no devices, so every sysfs device goes.
const char* const kDefaultSysfsRoot = "/sys/bus/usb/devices";
// How long after an accepted set its change takes effect; setChangeDelay replaces it, clamping
// negative values to zero.
constexpr std::chrono::microseconds kDefaultChangeDelay{2000};
// Period of the worker's sysfs rescans; setSysfsPollInterval replaces it with a floor of 1 ms.
constexpr std::chrono::milliseconds kDefaultPollInterval{200};
// The call log is for tests; a long-running program must not grow it forever.
constexpr size_t kMaxLoggedCalls = 20000;
// Attribute files longer than this are cut (sysfs strings are short).
constexpr size_t kMaxAttributeBytes = 256;

// One simulated device: its properties, and the sysfs directory it came from, which applyScan uses
// to match it with later scans and reset() uses to keep it.
struct Device {
    DeviceSpec spec;
    std::string sysfsPath; // empty for devices added by tests
};

// A registered listener, held by shared_ptr so the listener thread can still call one that
// removePropertyListener has just erased from the list.
struct Listener {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    AudioObjectPropertyListenerProc proc;
    void* clientData;
    uint64_t installedAfter; // hears only changes made after its installation
    // Set when the listener leaves the list; a dispatch already holding it skips it, but only
    // while removalWaits is set.
    bool removed = false;
};

// A queued change; sequence is compared with a listener's installedAfter so a listener added later
// does not hear it.
struct Notification {
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    uint64_t sequence;
};

// An accepted set waiting for its due time, with the value's bytes as the caller passed them.
struct PendingSet {
    Clock::time_point due;
    AudioObjectID object;
    AudioObjectPropertyAddress address;
    std::vector<UInt8> data;
};

// A failure-injection or ignored-set rule; kAnyObject and the selector and scope wildcards widen
// it, and the element is not part of a rule.
struct Rule {
    AudioObjectID object;
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
    Operation operation; // SetData for ignored sets
    OSStatus status;
};

// What scanSysfs read for one USB device; path identifies it across scans, and each string stays
// empty when its file cannot be opened.
struct SysfsEntry {
    std::string path;
    std::string name;
    std::string manufacturer;
    std::string serial;
};

// Compares every field but mReserved, so two formats differing only there count as the same.
bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    return a.mSampleRate == b.mSampleRate && a.mFormatID == b.mFormatID && a.mFormatFlags == b.mFormatFlags &&
           a.mBytesPerPacket == b.mBytesPerPacket && a.mFramesPerPacket == b.mFramesPerPacket &&
           a.mBytesPerFrame == b.mBytesPerFrame && a.mChannelsPerFrame == b.mChannelsPerFrame &&
           a.mBitsPerChannel == b.mBitsPerChannel;
}

// A wildcard on either side matches any value of that field: a listener on the selector wildcard
// hears a rate change, and a change with a wildcard element reaches listeners of every element.
bool addressMatches(const AudioObjectPropertyAddress& listener, const AudioObjectPropertyAddress& changed)
{
    auto field = [](UInt32 a, UInt32 b, UInt32 wildcard) { return a == b || a == wildcard || b == wildcard; };
    return field(listener.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           field(listener.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           field(listener.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// Exact equality with no wildcards, used to find a registration again, so adding with a wildcard
// and removing with a concrete address do not match.
bool sameAddress(const AudioObjectPropertyAddress& a, const AudioObjectPropertyAddress& b)
{
    return a.mSelector == b.mSelector && a.mScope == b.mScope && a.mElement == b.mElement;
}

// Text fit for a CFString: valid UTF-8, no control characters. Anything
// else becomes '?', so a device's odd attribute never loses the device.
std::string cleanText(const std::string& in)
{
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(in.data());
    size_t left = in.size();
    while (left > 0) {
        const unsigned char b = p[0];
        // Sequence length from the lead byte: 0xxxxxxx gives 1, 110xxxxx 2, 1110xxxx 3, 11110xxx
        // 4; a stray continuation byte or a lead of 0xF8 and above gives 0, which is invalid.
        size_t n = b < 0x80 ? 1 : (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
        // A sequence cut off by the end of the string is invalid.
        bool ok = n != 0 && n <= left;
        // The lead byte's payload bits; when n is 0 the value is never used, because ok is already
        // false.
        uint32_t cp = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
        // Each continuation byte must be 10xxxxxx and adds six bits: C3 A9 gives (0x03 << 6) |
        // 0x29 = 0xE9.
        for (size_t i = 1; ok && i < n; ++i) {
            ok = (p[i] & 0xC0) == 0x80;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // The smallest code point each length may encode; below it is an overlong form, e.g. C0 80
        // decodes to 0, under 0x80, and is rejected.
        static const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        // Overlong forms, values past U+10FFFF and UTF-16 surrogates are not valid UTF-8.
        if (ok && (cp < smallest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            ok = false;
        // Single bytes below 0x20 and DEL count as control characters.
        if (ok && n == 1 && (b < 0x20 || b == 0x7F))
            ok = false;
        // An invalid sequence costs one byte, so decoding resumes at the next: E2 28 A1 becomes
        // '?', '(' and '?'.
        if (!ok) {
            out += '?';
            n = 1;
        } else {
            out.append(reinterpret_cast<const char*>(p), n);
        }
        p += n;
        left -= n;
    }
    return out;
}

// Reads at most kMaxAttributeBytes, drops trailing newlines, carriage returns and spaces, then
// cleans the text. False only when the file cannot be opened, and *value is then left as it was; a
// read error just ends the text early.
bool readAttribute(const std::string& path, std::string* value)
{
    // O_CLOEXEC keeps the descriptor out of any child process started while it is open.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[kMaxAttributeBytes];
    size_t got = 0;
    // Reads until the buffer is full, or read returns 0 or fails; EINTR retries.
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    std::string text(buffer, got);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    *value = cleanText(text);
    return true;
}

// One entry per USB device (not interface, not root hub) under root, by path.
std::vector<SysfsEntry> scanSysfs(const std::string& root)
{
    std::vector<SysfsEntry> entries;
    // An empty root means no sysfs devices.
    if (root.empty())
        return entries;
    DIR* dir = ::opendir(root.c_str());
    // A missing or unreadable root gives an empty list, which applyScan treats as every sysfs
    // device gone.
    if (dir == nullptr)
        return entries;
    while (const dirent* e = ::readdir(dir)) {
        const std::string name = e->d_name;
        // Skips dot entries, interface directories (their names contain ':', e.g. 1-1:1.0) and
        // root hubs named usbN.
        if (name.empty() || name[0] == '.' || name.find(':') != std::string::npos || name.rfind("usb", 0) == 0)
            continue;
        const std::string path = root + "/" + name;
        std::string vendor;
        // A directory counts as a device only when it has an idVendor file; the value itself is
        // not used.
        if (!readAttribute(path + "/idVendor", &vendor))
            continue;
        SysfsEntry entry;
        entry.path = path;
        // When the product, manufacturer or serial file cannot be opened, that string stays empty.
        readAttribute(path + "/product", &entry.name);
        readAttribute(path + "/manufacturer", &entry.manufacturer);
        readAttribute(path + "/serial", &entry.serial);
        entries.push_back(std::move(entry));
    }
    ::closedir(dir);
    // Sorted by path, so new devices get ids in path order whatever order readdir gave.
    std::sort(entries.begin(), entries.end(), [](const SysfsEntry& a, const SysfsEntry& b) { return a.path < b.path; });
    return entries;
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
    // Example with standardFormats at 96000 Hz, which holds 4 and 2 channels at pcmFormat's
    // default bits plus 2 channels at 16. From 8 channels at the default bits there is no exact
    // match, so narrower takes the 4-channel entry.
    for (const auto& f : list) {
        if (f.mSampleRate != rate)
            continue;
        if (first == nullptr)
            first = &f;
        // A format of another bit depth can only become `first`.
        if (f.mBitsPerChannel != current.mBitsPerChannel)
            continue;
        if (f.mChannelsPerFrame == current.mChannelsPerFrame && exact == nullptr)
            exact = &f;
        if (f.mChannelsPerFrame < current.mChannelsPerFrame &&
            (narrower == nullptr || f.mChannelsPerFrame > narrower->mChannelsPerFrame))
            narrower = &f;
        // Decides only when every same-bit format at the rate has more channels than current; the
        // fewest channels then wins.
        if (narrowest == nullptr || f.mChannelsPerFrame < narrowest->mChannelsPerFrame)
            narrowest = &f;
    }
    // Preference order; `first` may have other bits than current.
    for (const auto* f : {exact, narrower, narrowest, first})
        if (f != nullptr)
            return *f;
    // No format at that rate: everything but the rate is kept, so the result may not be in the
    // list.
    AudioStreamBasicDescription moved = current;
    moved.mSampleRate = rate;
    return moved;
}

// All simulated state behind mutex m, plus the listener thread that delivers notifications and the
// worker thread that applies delayed sets and polls sysfs. The call functions below use its public
// members directly.
class Sim {
public:
    static Sim& instance()
    {
        // Never destroyed: clients may call in while other statics are torn
        // down. The threads are stopped at exit instead.
        static Sim* sim = [] {
            // start() launches both threads before any caller sees the object.
            Sim* s = new Sim();
            s->start();
            // At exit, stop() tells the detached threads to end and gives them up to a second.
            std::atexit([] { Sim::instance().stop(); });
            return s;
        }();
        return *sim;
    }

    // Guards the state below. Listener procs run with it released, so a proc may call back into
    // these functions.
    std::mutex m;
    std::condition_variable listenerCv; // notifications queued, or stopping
    std::condition_variable workerCv;   // sets queued, poll interval changed, or stopping
    std::condition_variable idleCv;     // a listener call returned, or a set took effect

    // Keyed by id in ascending order, which is the order the device-list property reports.
    std::map<AudioObjectID, Device> devices;
    // Registration order, which is the order a notification's matching listeners are called in.
    std::vector<std::shared_ptr<Listener>> listeners;
    // Changes not yet delivered, first in first out; the listener thread takes one at a time.
    std::deque<Notification> notes;
    // The listener being called right now with m released; removal and reset wait on idleCv until
    // it is no longer theirs.
    std::shared_ptr<Listener> inFlight;
    // True from taking a notification until all its targets were called, so idle() cannot report
    // quiet in between.
    bool dispatching = false;
    // When false, removal neither waits for a running call nor stops a removed listener from
    // getting the notification being dispatched.
    bool removalWaits = true;
    std::vector<PendingSet> pending; // in order of due time
    // Rules from setFailure; the first matching one decides a call's status.
    std::vector<Rule> failures;
    // Rules from setSetIgnored: a matching set passes every check and reports success but is never
    // queued, so nothing changes.
    std::vector<Rule> ignoredSets;
    std::chrono::microseconds changeDelay = kDefaultChangeDelay;
    std::chrono::milliseconds pollInterval = kDefaultPollInterval;
    std::deque<Call> callLog;
    std::string sysfsRoot = kDefaultSysfsRoot;
    // Ids start at 100 and are never reused, even after removal, so a stale id reports a bad
    // object rather than reaching another device.
    AudioObjectID nextId = 100;
    // Sequence of the last queued notification; a new listener records it so it hears only later
    // ones.
    uint64_t changeCount = 0;
    // Set once at exit; both threads leave their loops, and notifications still queued are never
    // delivered.
    bool stopping = false;
    // Counts the two threads down as they end; stop() waits for zero.
    int threadsRunning = 0;
    // Lets calls made inside a listener proc skip waiting for that very call, which would never
    // end.
    std::thread::id listenerThreadId;

    // Serialises whole rescans so an older scan never lands after a newer one.
    std::mutex scanMutex;

    // Callers hold m. A change is queued whether or not anyone listens, and idle() waits until it
    // has been taken.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address)
    {
        notes.push_back({object, address, ++changeCount});
        listenerCv.notify_one();
    }

    void notifyDeviceList()
    {
        notify(kAudioObjectSystemObject,
               {kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    }

    // No set waiting, no notification queued and none being delivered; waitUntilIdle waits for
    // this.
    bool idle() const { return pending.empty() && notes.empty() && !dispatching; }

    // Records one call with its address (zeros when null) and, when data is given, a copy of it;
    // past kMaxLoggedCalls the oldest entry is dropped.
    void log(Operation op, AudioObjectID object, const AudioObjectPropertyAddress* address, const void* data,
             UInt32 size, OSStatus result)
    {
        Call call{op, object, address != nullptr ? *address : AudioObjectPropertyAddress{0, 0, 0}, {}, result};
        if (data != nullptr)
            call.data.assign(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + size);
        callLog.push_back(std::move(call));
        if (callLog.size() > kMaxLoggedCalls)
            callLog.pop_front();
    }

    // A rule names an object or kAnyObject and may use a wildcard selector and scope; the element
    // is ignored, so one rule covers every element.
    static bool ruleMatches(const Rule& r, Operation op, AudioObjectID object, const AudioObjectPropertyAddress& a)
    {
        return r.operation == op && (r.object == kAnyObject || r.object == object) &&
               (r.selector == kAudioObjectPropertySelectorWildcard || r.selector == a.mSelector) &&
               (r.scope == kAudioObjectPropertyScopeWildcard || r.scope == a.mScope);
    }

    // The status of the first matching failure rule, or no error.
    OSStatus injectedFailure(Operation op, AudioObjectID object, const AudioObjectPropertyAddress& a) const
    {
        for (const auto& r : failures)
            if (ruleMatches(r, op, object, a))
                return r.status;
        return kAudioHardwareNoError;
    }

    Device* findDevice(AudioObjectID id)
    {
        auto it = devices.find(id);
        return it == devices.end() ? nullptr : &it->second;
    }

    // The system object always exists; a device only while it is in the map.
    bool objectExists(AudioObjectID id) { return id == kAudioObjectSystemObject || findDevice(id) != nullptr; }

    // Checks object, selector, scope and element; on success *dev is the
    // device (null for the system object).
    OSStatus resolve(AudioObjectID object, const AudioObjectPropertyAddress& a, Device** dev)
    {
        *dev = nullptr;
        if (object != kAudioObjectSystemObject) {
            *dev = findDevice(object);
            if (*dev == nullptr)
                return kAudioHardwareBadObjectError;
        }
        // Only the main element has properties here.
        if (a.mElement != kAudioObjectPropertyElementMain)
            return kAudioHardwareUnknownPropertyError;
        switch (a.mSelector) {
        case kAudioHardwarePropertyDevices:
            // The device list belongs to the system object only.
            return *dev == nullptr ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
        case kAudioObjectPropertyName:
        case kAudioObjectPropertyManufacturer:
        case kAudioObjectPropertySerialNumber:
        case kAudioDevicePropertyNominalSampleRate:
        case kAudioDevicePropertyClockSource:
            // Strings, rate and clock source belong to devices only, in any scope.
            return *dev != nullptr ? kAudioHardwareNoError : kAudioHardwareUnknownPropertyError;
        case kAudioDevicePropertyStreamFormat:
        case kAudioDevicePropertyStreamFormats:
            if (*dev == nullptr)
                return kAudioHardwareUnknownPropertyError;
            // Formats need the input or output scope; the global scope has none.
            return a.mScope == kAudioObjectPropertyScopeInput || a.mScope == kAudioObjectPropertyScopeOutput
                       ? kAudioHardwareNoError
                       : kAudioHardwareUnknownPropertyError;
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }

    // Byte size a read would fill: the whole device or format list, one CFStringRef for a string.
    // E.g. three devices give 3 * sizeof(AudioObjectID) = 12. Called only after resolve succeeded,
    // so dev is set for the format list.
    UInt32 dataSize(const Device* dev, const AudioObjectPropertyAddress& a)
    {
        switch (a.mSelector) {
        case kAudioHardwarePropertyDevices:
            return static_cast<UInt32>(devices.size() * sizeof(AudioObjectID));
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

    // Any scope but input reads the output list; callers pass only scopes that resolve accepted.
    static const std::vector<AudioStreamBasicDescription>& formats(const Device& d, AudioObjectPropertyScope scope)
    {
        return scope == kAudioObjectPropertyScopeInput ? d.spec.inputFormats : d.spec.outputFormats;
    }

    static AudioStreamBasicDescription& currentFormat(Device& d, AudioObjectPropertyScope scope)
    {
        return scope == kAudioObjectPropertyScopeInput ? d.spec.inputFormat : d.spec.outputFormat;
    }

    void notifyFormat(AudioObjectID id, AudioObjectPropertyScope scope)
    {
        notify(id, {kAudioDevicePropertyStreamFormat, scope, kAudioObjectPropertyElementMain});
    }

    // A new nominal rate moves both directions to a format at that rate.
    void applyRate(AudioObjectID id, Device& d, Float64 rate)
    {
        // Setting the current rate changes nothing and queues no notification.
        if (rate == d.spec.nominalSampleRate)
            return;
        d.spec.nominalSampleRate = rate;
        notify(id, {kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                    kAudioObjectPropertyElementMain});
        // A direction already at the rate stays; another moves to fitFormat's choice and is
        // notified only when that choice differs from its current format.
        for (auto scope : {kAudioObjectPropertyScopeInput, kAudioObjectPropertyScopeOutput}) {
            AudioStreamBasicDescription& current = currentFormat(d, scope);
            if (current.mSampleRate == rate)
                continue;
            const AudioStreamBasicDescription fitted = fitFormat(current, formats(d, scope), rate);
            if (!sameFormat(fitted, current)) {
                current = fitted;
                notifyFormat(id, scope);
            }
        }
    }

    // A format at another rate moves the nominal rate (and so the other direction).
    void applyFormat(AudioObjectID id, Device& d, AudioObjectPropertyScope scope,
                     const AudioStreamBasicDescription& format)
    {
        AudioStreamBasicDescription& current = currentFormat(d, scope);
        if (!sameFormat(current, format)) {
            current = format;
            notifyFormat(id, scope);
        }
        // A zero or negative rate leaves the nominal rate alone. Otherwise applyRate moves it and
        // refits the other direction, while this one, already at that rate, stays. E.g. output set
        // to 44100 on a 48000 device also moves input to a 44100 format.
        if (format.mSampleRate > 0 && format.mSampleRate != d.spec.nominalSampleRate)
            applyRate(id, d, format.mSampleRate);
    }

    void applyClockSource(AudioObjectID id, Device& d, UInt32 source)
    {
        if (source == d.spec.clockSource)
            return;
        d.spec.clockSource = source;
        notify(id, {kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    }

    void applySet(const PendingSet& set)
    {
        // The device may have gone since the set was queued.
        Device* d = findDevice(set.object);
        if (d == nullptr)
            return;
        // checkSet verified the size when the set was queued, so each memcpy reads a whole value.
        switch (set.address.mSelector) {
        case kAudioDevicePropertyNominalSampleRate: {
            Float64 rate;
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
    OSStatus checkSet(const Device& d, const AudioObjectPropertyAddress& a, UInt32 size, const void* data)
    {
        switch (a.mSelector) {
        case kAudioDevicePropertyNominalSampleRate: {
            if (size != sizeof(Float64))
                return kAudioHardwareBadPropertySizeError;
            Float64 rate;
            std::memcpy(&rate, data, sizeof rate);
            // The negated test also rejects NaN.
            if (!(rate > 0))
                return kAudioDeviceUnsupportedFormatError;
            // A device listing no formats in either direction takes any positive rate; otherwise a
            // format in either list must have it.
            bool listed = d.spec.inputFormats.empty() && d.spec.outputFormats.empty();
            for (const auto* list : {&d.spec.inputFormats, &d.spec.outputFormats})
                for (const auto& f : *list)
                    listed = listed || f.mSampleRate == rate;
            return listed ? kAudioHardwareNoError : kAudioDeviceUnsupportedFormatError;
        }
        case kAudioDevicePropertyClockSource: {
            if (size != sizeof(UInt32))
                return kAudioHardwareBadPropertySizeError;
            UInt32 source;
            std::memcpy(&source, data, sizeof source);
            const auto& ids = d.spec.clockSources;
            // An empty clock-source list accepts any id.
            return ids.empty() || std::find(ids.begin(), ids.end(), source) != ids.end()
                       ? kAudioHardwareNoError
                       : kAudioHardwareIllegalOperationError;
        }
        case kAudioDevicePropertyStreamFormat: {
            if (size != sizeof(AudioStreamBasicDescription))
                return kAudioHardwareBadPropertySizeError;
            AudioStreamBasicDescription format;
            std::memcpy(&format, data, sizeof format);
            // The format must equal one listed for that direction in every compared field.
            for (const auto& f : formats(d, a.mScope))
                if (sameFormat(f, format))
                    return kAudioHardwareNoError;
            return kAudioDeviceUnsupportedFormatError;
        }
        default:
            // Other device properties, such as the name, cannot be set.
            return kAudioHardwareUnsupportedOperationError;
        }
    }

    // Brings the sysfs devices in line with a scan of `root`.
    void applyScan(const std::string& root, const std::vector<SysfsEntry>& entries)
    {
        if (root != sysfsRoot)
            return; // the root moved while scanning; the next scan counts
        bool changed = false;
        // Test devices (empty path) always survive; a sysfs device goes when its path is not in
        // the scan.
        for (auto it = devices.begin(); it != devices.end();) {
            const std::string& path = it->second.sysfsPath;
            const bool present = path.empty() || std::any_of(entries.begin(), entries.end(),
                                                             [&](const SysfsEntry& e) { return e.path == path; });
            if (present) {
                ++it;
            } else {
                it = devices.erase(it);
                changed = true;
            }
        }
        // A known path keeps its id; an unseen one becomes a standard device with a fresh id.
        for (const auto& e : entries) {
            auto known = std::find_if(devices.begin(), devices.end(),
                                      [&](const auto& d) { return d.second.sysfsPath == e.path; });
            if (known != devices.end()) {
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
            // readAttribute has already cleaned these strings.
            d.spec = standardDevice(e.name, e.manufacturer);
            d.spec.serialNumber = e.serial;
            d.sysfsPath = e.path;
            devices.emplace(nextId++, std::move(d));
            changed = true;
        }
        // At most one device-list notification per scan, however many devices came, went or were
        // renamed; renames send no name notification.
        if (changed)
            notifyDeviceList();
    }

    // Reads sysfs without m, so calls are not held up by file reads, then applies the result under
    // m.
    void rescan()
    {
        std::lock_guard<std::mutex> scanLock(scanMutex);
        std::string root;
        {
            std::lock_guard<std::mutex> lock(m);
            // Copied so applyScan can tell whether setSysfsRootForTest changed the root meanwhile.
            root = sysfsRoot;
        }
        const auto entries = scanSysfs(root);
        std::lock_guard<std::mutex> lock(m);
        applyScan(root, entries);
    }

    // Removes every listener; waits for a call in flight unless called from it.
    void dropListeners(std::unique_lock<std::mutex>& lock)
    {
        // With removalWaits set, the flag stops a dispatch in progress from calling the rest.
        for (auto& l : listeners)
            l->removed = true;
        listeners.clear();
        // Undelivered notifications are discarded as well.
        notes.clear();
        if (std::this_thread::get_id() != listenerThreadId)
            idleCv.wait(lock, [&] { return inFlight == nullptr; });
    }

private:
    void start()
    {
        // Set before the threads run, so one that ends quickly counts down from two.
        threadsRunning = 2;
        std::thread listener([this] { listenerLoop(); });
        // Taken before detach, because a detached std::thread no longer reports its id.
        listenerThreadId = listener.get_id();
        listener.detach();
        std::thread([this] { workerLoop(); }).detach();
    }

    // At exit: no more calls start; a call in flight gets a moment to end.
    void stop()
    {
        std::unique_lock<std::mutex> lock(m);
        stopping = true;
        listenerCv.notify_all();
        workerCv.notify_all();
        const auto me = std::this_thread::get_id();
        // On the listener thread the wait would hold up the very thread that has to end, so it is
        // skipped.
        if (me != listenerThreadId)
            idleCv.wait_for(lock, std::chrono::seconds(1), [&] { return threadsRunning == 0; });
    }

    // Called with m held; wakes stop().
    void threadEnded()
    {
        --threadsRunning;
        idleCv.notify_all();
    }

    void listenerLoop()
    {
        std::unique_lock<std::mutex> lock(m);
        for (;;) {
            listenerCv.wait(lock, [&] { return stopping || !notes.empty(); });
            if (stopping)
                break;
            // Copied out because the queue may change while procs run unlocked.
            const Notification note = notes.front();
            notes.pop_front();
            dispatching = true;
            // Targets are fixed when the notification is taken: listeners added during the calls
            // wait for later notifications, and removals are caught by the removed flag.
            std::vector<std::shared_ptr<Listener>> targets;
            // The object must match exactly; only the address may use wildcards.
            for (const auto& l : listeners)
                if (l->object == note.object && note.sequence > l->installedAfter &&
                    addressMatches(l->address, note.address))
                    targets.push_back(l);
            for (const auto& l : targets) {
                // Once stopping is set, delivery ends partway through the list.
                if ((l->removed && removalWaits) || stopping)
                    continue;
                // inFlight lets a removal wait for exactly this call.
                inFlight = l;
                // The proc runs unlocked so it can call the functions below, which take m.
                lock.unlock();
                try {
                    // Each call carries one address, the changed one, not the listener's.
                    l->proc(note.object, 1, &note.address, l->clientData);
                } catch (...) {
                    std::fprintf(stderr, "simulated Core Audio: a property listener threw; ignored\n");
                }
                lock.lock();
                inFlight.reset();
                // Wakes a removal or reset waiting for this call to end.
                idleCv.notify_all();
            }
            dispatching = false;
            idleCv.notify_all();
        }
        threadEnded();
    }

    void workerLoop()
    {
        std::unique_lock<std::mutex> lock(m);
        auto nextPoll = Clock::now() + pollInterval;
        while (!stopping) {
            auto now = Clock::now();
            bool applied = false;
            // Sets due by now are applied in due order, each under m, so their notifications queue
            // in that order.
            while (!pending.empty() && pending.front().due <= now) {
                const PendingSet set = std::move(pending.front());
                pending.erase(pending.begin());
                applySet(set);
                applied = true;
            }
            if (applied)
                idleCv.notify_all();
            // Rescans with m released, since rescan takes it itself; continue rechecks sets that
            // fell due meanwhile.
            if (now >= nextPoll) {
                lock.unlock();
                rescan();
                lock.lock();
                nextPoll = Clock::now() + pollInterval;
                continue;
            }
            // Sleeps until the next poll or the earliest due set, whichever comes first;
            // setPropertyData, setSysfsPollInterval, reset and stop wake it sooner.
            auto wake = nextPoll;
            if (!pending.empty())
                wake = std::min(wake, pending.front().due);
            workerCv.wait_until(lock, wake);
            // A shorter interval applies at once rather than after the old wait: 200 ms cut to 10
            // ms brings the next poll to within 10 ms.
            nextPoll = std::min(nextPoll, Clock::now() + pollInterval);
        }
        threadEnded();
    }
};

// Reads of the system device list rescan sysfs first, so a device plugged in shows without waiting
// for the next poll.
bool isDeviceListRead(AudioObjectID object, const AudioObjectPropertyAddress* a)
{
    return object == kAudioObjectSystemObject && a != nullptr && a->mSelector == kAudioHardwarePropertyDevices;
}

} // namespace

// ---- Core Audio calls ------------------------------------------------------

OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             const void*, UInt32* outSize)
{
    Sim& sim = Sim::instance();
    // Rescans before taking m, because rescan takes m itself and std::mutex is not recursive.
    if (isDeviceListRead(object, address))
        sim.rescan();
    std::lock_guard<std::mutex> lock(sim.m);
    OSStatus status = kAudioHardwareNoError;
    // Qualifiers are not supported; any nonzero size is rejected.
    if (address == nullptr || outSize == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    // Checks run in order: arguments, injected failures, then object and address, so an injected
    // failure wins even for an object that does not exist.
    if (status == kAudioHardwareNoError)
        status = sim.injectedFailure(Operation::GetDataSize, object, *address);
    Device* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = sim.resolve(object, *address, &dev);
    if (status == kAudioHardwareNoError)
        *outSize = sim.dataSize(dev, *address);
    // Logged whatever the outcome, without data.
    sim.log(Operation::GetDataSize, object, address, nullptr, 0, status);
    return status;
}

OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void*, UInt32* ioSize, void* outData)
{
    Sim& sim = Sim::instance();
    if (isDeviceListRead(object, address))
        sim.rescan();
    std::lock_guard<std::mutex> lock(sim.m);
    OSStatus status = kAudioHardwareNoError;
    // outData is required even when *ioSize is zero.
    if (address == nullptr || ioSize == nullptr || outData == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = sim.injectedFailure(Operation::GetData, object, *address);
    Device* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = sim.resolve(object, *address, &dev);
    if (status != kAudioHardwareNoError) {
        sim.log(Operation::GetData, object, address, nullptr, 0, status);
        return status;
    }

    // A scalar needs its full size; a larger buffer gets *ioSize cut to the value's size.
    auto copyValue = [&](const void* value, UInt32 size) {
        if (*ioSize < size)
            return kAudioHardwareBadPropertySizeError;
        std::memcpy(outData, value, size);
        *ioSize = size;
        return kAudioHardwareNoError;
    };
    // Arrays are cut to the whole entries that fit.
    auto copyArray = [&](const void* values, size_t count, UInt32 entrySize) {
        // E.g. *ioSize 10 with 4-byte ids copies 2 ids and sets *ioSize to 8; never an error, even
        // when nothing fits.
        const size_t fit = std::min<size_t>(count, *ioSize / entrySize);
        if (fit > 0)
            std::memcpy(outData, values, fit * entrySize);
        *ioSize = static_cast<UInt32>(fit * entrySize);
        return kAudioHardwareNoError;
    };
    auto copyString = [&](const std::string& text) {
        if (*ioSize < sizeof(CFStringRef))
            return kAudioHardwareBadPropertySizeError;
        // A new CFString on each read, owned by the caller under Core Foundation's create rule.
        CFStringRef s = CFStringCreateWithCString(kCFAllocatorDefault, text.c_str(), kCFStringEncodingUTF8);
        // A null string is reported as an error and nothing is written.
        if (s == nullptr)
            return kAudioHardwareUnspecifiedError;
        std::memcpy(outData, &s, sizeof s);
        *ioSize = sizeof s;
        return kAudioHardwareNoError;
    };

    // resolve has checked the selector for this object, so dev is set in every device case.
    switch (address->mSelector) {
    case kAudioHardwarePropertyDevices: {
        std::vector<AudioObjectID> ids;
        for (const auto& d : sim.devices)
            ids.push_back(d.first);
        // The list reflects the devices at this moment, which may differ from an earlier size
        // query; a short buffer just gets fewer ids.
        status = copyArray(ids.data(), ids.size(), sizeof(AudioObjectID));
        break;
    }
    case kAudioObjectPropertyName:
        status = copyString(dev->spec.name);
        break;
    case kAudioObjectPropertyManufacturer:
        status = copyString(dev->spec.manufacturer);
        break;
    case kAudioObjectPropertySerialNumber:
        status = copyString(dev->spec.serialNumber);
        break;
    case kAudioDevicePropertyNominalSampleRate:
        status = copyValue(&dev->spec.nominalSampleRate, sizeof(Float64));
        break;
    case kAudioDevicePropertyClockSource:
        status = copyValue(&dev->spec.clockSource, sizeof(UInt32));
        break;
    case kAudioDevicePropertyStreamFormat:
        status = copyValue(&Sim::currentFormat(*dev, address->mScope), sizeof(AudioStreamBasicDescription));
        break;
    case kAudioDevicePropertyStreamFormats: {
        const auto& list = Sim::formats(*dev, address->mScope);
        status = copyArray(list.data(), list.size(), sizeof(AudioStreamBasicDescription));
        break;
    }
    default:
        status = kAudioHardwareUnknownPropertyError;
        break;
    }
    // Reads log no data; only sets keep their bytes.
    sim.log(Operation::GetData, object, address, nullptr, 0, status);
    return status;
}

OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                         const void*, UInt32 size, const void* data)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    OSStatus status = kAudioHardwareNoError;
    // A null data pointer is rejected before the size is checked.
    if (address == nullptr || data == nullptr || qualifierSize != 0)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = sim.injectedFailure(Operation::SetData, object, *address);
    Device* dev = nullptr;
    if (status == kAudioHardwareNoError)
        status = sim.resolve(object, *address, &dev);
    if (status == kAudioHardwareNoError)
        status = dev == nullptr ? kAudioHardwareUnsupportedOperationError : sim.checkSet(*dev, *address, size, data);
    if (status == kAudioHardwareNoError) {
        // Ignored sets still report success, so the caller cannot tell them apart.
        const bool ignored = std::any_of(sim.ignoredSets.begin(), sim.ignoredSets.end(), [&](const Rule& r) {
            return Sim::ruleMatches(r, Operation::SetData, object, *address);
        });
        if (!ignored) {
            // Applied by the worker changeDelay later; until then reads return the old value.
            PendingSet set{Clock::now() + sim.changeDelay, object, *address,
                           std::vector<UInt8>(static_cast<const UInt8*>(data), static_cast<const UInt8*>(data) + size)};
            // upper_bound keeps sets with equal due times in call order.
            auto at = std::upper_bound(sim.pending.begin(), sim.pending.end(), set.due,
                                       [](Clock::time_point t, const PendingSet& p) { return t < p.due; });
            sim.pending.insert(at, std::move(set));
            sim.workerCv.notify_one();
        }
    }
    // Sets log their bytes even when rejected, so tests can see what was asked for.
    sim.log(Operation::SetData, object, address, data, data != nullptr ? size : 0, status);
    return status;
}

OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                             AudioObjectPropertyListenerProc proc, void* clientData)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || proc == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = sim.injectedFailure(Operation::AddListener, object, *address);
    // Listeners may be added only to objects that exist now.
    if (status == kAudioHardwareNoError && !sim.objectExists(object))
        status = kAudioHardwareBadObjectError;
    if (status == kAudioHardwareNoError) {
        // Adding the same object, address, proc and client data twice keeps one registration, so
        // one removal undoes it.
        const bool present = std::any_of(sim.listeners.begin(), sim.listeners.end(), [&](const auto& l) {
            return l->object == object && sameAddress(l->address, *address) && l->proc == proc &&
                   l->clientData == clientData;
        });
        if (!present)
            sim.listeners.push_back(
                std::make_shared<Listener>(Listener{object, *address, proc, clientData, sim.changeCount}));
    }
    sim.log(Operation::AddListener, object, address, nullptr, 0, status);
    return status;
}

OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                AudioObjectPropertyListenerProc proc, void* clientData)
{
    Sim& sim = Sim::instance();
    std::unique_lock<std::mutex> lock(sim.m);
    OSStatus status = kAudioHardwareNoError;
    if (address == nullptr || proc == nullptr)
        status = kAudioHardwareIllegalOperationError;
    if (status == kAudioHardwareNoError)
        status = sim.injectedFailure(Operation::RemoveListener, object, *address);
    // Kept alive past the erase so the wait below can compare it with inFlight.
    std::shared_ptr<Listener> removed;
    if (status == kAudioHardwareNoError) {
        auto it = std::find_if(sim.listeners.begin(), sim.listeners.end(), [&](const auto& l) {
            return l->object == object && sameAddress(l->address, *address) && l->proc == proc &&
                   l->clientData == clientData;
        });
        if (it != sim.listeners.end()) {
            removed = *it;
            removed->removed = true;
            sim.listeners.erase(it);
        } else {
            // Removing an unknown registration is an illegal operation on a live object and a bad
            // object otherwise.
            status = sim.objectExists(object) ? kAudioHardwareIllegalOperationError : kAudioHardwareBadObjectError;
        }
    }
    sim.log(Operation::RemoveListener, object, address, nullptr, 0, status);
    // The owner may free the client data as soon as this returns, so a call
    // of this listener in progress must end first (unless this is that call).
    if (removed != nullptr && sim.removalWaits && std::this_thread::get_id() != sim.listenerThreadId)
        sim.idleCv.wait(lock, [&] { return sim.inFlight != removed; });
    return status;
}

// ---- Test controls ---------------------------------------------------------

AudioStreamBasicDescription pcmFormat(Float64 sampleRate, UInt32 channels, UInt32 bits)
{
    // Four bytes per channel whatever `bits` is, one frame per packet, no flags: 2 channels give 8
    // bytes per frame and per packet.
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = 0;
    f.mBytesPerPacket = 4 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * channels;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    return f;
}

std::vector<AudioStreamBasicDescription> standardFormats()
{
    // Fourteen formats: 8, 4 and 2 channels at 44.1 and 48 kHz, 4 and 2 at 88.2 and 96 kHz, then 2
    // channels at 16 bits at all four rates.
    std::vector<AudioStreamBasicDescription> list;
    for (Float64 rate : {44100.0, 48000.0})
        for (UInt32 channels : {8u, 4u, 2u})
            list.push_back(pcmFormat(rate, channels));
    for (Float64 rate : {88200.0, 96000.0})
        for (UInt32 channels : {4u, 2u})
            list.push_back(pcmFormat(rate, channels));
    for (Float64 rate : {44100.0, 48000.0, 88200.0, 96000.0})
        list.push_back(pcmFormat(rate, 2, 16));
    return list;
}

DeviceSpec standardDevice(const std::string& name, const std::string& manufacturer)
{
    // Both directions list the standard formats and start at 48 kHz with 8 channels; rate and
    // clock fields keep DeviceSpec's defaults.
    DeviceSpec spec;
    spec.name = name;
    spec.manufacturer = manufacturer;
    spec.inputFormats = standardFormats();
    spec.outputFormats = standardFormats();
    spec.inputFormat = pcmFormat(48000.0, 8);
    spec.outputFormat = pcmFormat(48000.0, 8);
    return spec;
}

AudioObjectID addDevice(const DeviceSpec& spec)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    Device d;
    d.spec = spec;
    // Cleaned like sysfs strings, so test devices hold the same kind of text.
    d.spec.name = cleanText(spec.name);
    d.spec.manufacturer = cleanText(spec.manufacturer);
    d.spec.serialNumber = cleanText(spec.serialNumber);
    const AudioObjectID id = sim.nextId++;
    sim.devices.emplace(id, std::move(d));
    // Queues one device-list notification; the id is new and never reused.
    sim.notifyDeviceList();
    return id;
}

bool removeDevice(AudioObjectID id)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // Works for sysfs devices too, but the next scan that still sees the path adds it back under a
    // new id.
    if (sim.devices.erase(id) == 0)
        return false;
    // Its queued sets are dropped so they never apply.
    sim.pending.erase(
        std::remove_if(sim.pending.begin(), sim.pending.end(), [&](const PendingSet& p) { return p.object == id; }),
        sim.pending.end());
    sim.notifyDeviceList();
    // Dropping sets may leave the simulation idle.
    sim.idleCv.notify_all();
    return true;
}

// Unlike the device-list property, this does not rescan sysfs.
std::vector<AudioObjectID> deviceIds()
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    std::vector<AudioObjectID> ids;
    for (const auto& d : sim.devices)
        ids.push_back(d.first);
    return ids;
}

// A copy of the device's spec, or nullopt for an unknown id.
std::optional<DeviceSpec> device(AudioObjectID id)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    const Device* d = sim.findDevice(id);
    if (d == nullptr)
        return std::nullopt;
    return d->spec;
}

// Applies at once, without checkSet's limits or changeDelay; false only for an unknown id.
bool changeRate(AudioObjectID id, Float64 rate)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    Device* d = sim.findDevice(id);
    if (d != nullptr)
        sim.applyRate(id, *d, rate);
    return d != nullptr;
}

bool changeClockSource(AudioObjectID id, UInt32 source)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    Device* d = sim.findDevice(id);
    if (d != nullptr)
        sim.applyClockSource(id, *d, source);
    return d != nullptr;
}

bool changeStreamFormat(AudioObjectID id, AudioObjectPropertyScope scope, const AudioStreamBasicDescription& format)
{
    // Only the input and output directions have a current format.
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput)
        return false;
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    Device* d = sim.findDevice(id);
    if (d != nullptr)
        sim.applyFormat(id, *d, scope, format);
    return d != nullptr;
}

bool changeName(AudioObjectID id, const std::string& name, const std::string& manufacturer)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    Device* d = sim.findDevice(id);
    if (d == nullptr)
        return false;
    // Name and manufacturer are notified even when unchanged; the serial number is left alone.
    d->spec.name = cleanText(name);
    d->spec.manufacturer = cleanText(manufacturer);
    sim.notify(id, {kAudioObjectPropertyName, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    sim.notify(id,
               {kAudioObjectPropertyManufacturer, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain});
    return true;
}

// Queues a notification without changing any state; the object need not exist.
void notifyPropertyChanged(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    sim.notify(object, address);
}

void setFailure(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                Operation operation, OSStatus status)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    auto& rules = sim.failures;
    // Replaces any rule with the same object, selector, scope and operation.
    rules.erase(std::remove_if(rules.begin(), rules.end(),
                               [&](const Rule& r) {
                                   return r.object == object && r.selector == selector && r.scope == scope &&
                                          r.operation == operation;
                               }),
                rules.end());
    // A no-error status only removes the rule.
    if (status != kAudioHardwareNoError)
        rules.push_back({object, selector, scope, operation, status});
}

void setSetIgnored(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope,
                   bool ignored)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    auto& rules = sim.ignoredSets;
    // Replaces any rule with the same object, selector and scope; false only removes it.
    rules.erase(
        std::remove_if(rules.begin(), rules.end(),
                       [&](const Rule& r) { return r.object == object && r.selector == selector && r.scope == scope; }),
        rules.end());
    if (ignored)
        rules.push_back({object, selector, scope, Operation::SetData, kAudioHardwareNoError});
}

void setChangeDelay(std::chrono::microseconds delay)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // Zero makes a set due at once; the worker applies it on its next pass.
    sim.changeDelay = std::max(delay, std::chrono::microseconds(0));
}

std::vector<Call> calls()
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // A snapshot in call order, at most kMaxLoggedCalls long.
    return std::vector<Call>(sim.callLog.begin(), sim.callLog.end());
}

void clearCalls()
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    sim.callLog.clear();
}

size_t listenerCount(AudioObjectID object)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // Counts the object's registrations whatever their address.
    return static_cast<size_t>(
        std::count_if(sim.listeners.begin(), sim.listeners.end(), [&](const auto& l) { return l->object == object; }));
}

void setRemovalWaitsForCalls(bool waits)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // With false, removal returns at once even while the listener runs, and a removed listener can
    // still get the notification being dispatched.
    sim.removalWaits = waits;
}

bool waitUntilIdle(std::chrono::milliseconds timeout)
{
    Sim& sim = Sim::instance();
    std::unique_lock<std::mutex> lock(sim.m);
    // True once idle, false on timeout; idleness does not wait for the next sysfs poll.
    return sim.idleCv.wait_for(lock, timeout, [&] { return sim.idle(); });
}

void reset()
{
    Sim& sim = Sim::instance();
    {
        std::unique_lock<std::mutex> lock(sim.m);
        // Restored first so dropListeners waits for a call in flight.
        sim.removalWaits = true;
        sim.dropListeners(lock);
        sim.pending.clear();
        // Test devices go; sysfs devices stay and the rescan below brings them in line with the
        // default root.
        for (auto it = sim.devices.begin(); it != sim.devices.end();)
            it = it->second.sysfsPath.empty() ? sim.devices.erase(it) : std::next(it);
        sim.failures.clear();
        sim.ignoredSets.clear();
        sim.changeDelay = kDefaultChangeDelay;
        sim.pollInterval = kDefaultPollInterval;
        sim.sysfsRoot = kDefaultSysfsRoot;
        sim.callLog.clear();
        // Wakes the worker so it takes up the default poll interval.
        sim.workerCv.notify_one();
        sim.idleCv.notify_all();
    }
    // Outside m, because rescan takes it.
    sim.rescan();
    std::lock_guard<std::mutex> lock(sim.m);
    sim.notes.clear(); // nobody listens yet
    sim.idleCv.notify_all();
}

void setSysfsRootForTest(const std::string& path)
{
    Sim& sim = Sim::instance();
    {
        std::lock_guard<std::mutex> lock(sim.m);
        sim.sysfsRoot = path;
    }
    // Rescans at once; a scan of the old root already under way is dropped by applyScan, since the
    // root changed.
    sim.rescan();
}

void rescanSysfs()
{
    // Runs on the calling thread, serialised with the worker's polls by scanMutex.
    Sim::instance().rescan();
}

void setSysfsPollInterval(std::chrono::milliseconds interval)
{
    Sim& sim = Sim::instance();
    std::lock_guard<std::mutex> lock(sim.m);
    // At least 1 ms. The worker's current wait is shortened to the new interval, never lengthened.
    sim.pollInterval = std::max(interval, std::chrono::milliseconds(1));
    sim.workerCv.notify_one();
}

} // namespace SimCoreAudio
