// The simulated Core Audio device list behind the Core Audio calls (internal
// to sim/coreaudio): the USB devices read from sysfs, their properties and
// the rules of setting them, the listeners, and the two threads that call the
// listeners and apply sets. This is all a program gets. The test controls
// (SimCoreAudio.h, SimCoreAudioControls.cpp) inject failures and log calls
// through the CallHooks, and add or change devices as the friends below.
#pragma once

#include "sim/coreaudio/SimCoreAudioDevices.h"
#include "sim/coreaudio/SimCoreAudioEngine.h"
#include "sim/coreaudio/SysfsListing.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace SimCoreAudio {

// What the test controls hang on the five calls; a program without them has
// none. Called with System's mutex held.
class CallHooks {
public:
    virtual ~CallHooks() = default;
    // A status to answer in place of the call; kAudioHardwareNoError lets it run.
    virtual OSStatus forcedStatus(Operation operation, AudioObjectID object,
                                  const AudioObjectPropertyAddress& address) const = 0;
    // True when a set that passed its checks is answered but never takes effect.
    virtual bool ignoresSet(AudioObjectID object, const AudioObjectPropertyAddress& address) const = 0;
    // Every call, as answered; `data` is a set's data (null otherwise).
    virtual void answered(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address,
                          const void* data, UInt32 size, OSStatus result) = 0;
};

// How the list is read and how fast it changes.
struct Settings {
    std::chrono::microseconds changeDelay{2000};    // from a set to its effect
    std::chrono::milliseconds pollInterval{200};    // between rescans of the sysfs root
    std::string sysfsRoot = "/sys/bus/usb/devices"; // "" lists no USB devices
    bool pollingHeld = false;                       // the worker's rescans stopped
};

// One list per process, never destroyed: clients may call in while other
// statics are torn down. Its threads are stopped at exit instead.
class System {
public:
    static System& instance();
    // Set once, before the first call (the test controls do it at start-up).
    static void setHooks(CallHooks* hooks) { s_hooks = hooks; }

    // The five Core Audio calls.
    OSStatus getPropertyDataSize(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                                 UInt32* outSize);
    OSStatus getPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             UInt32* ioSize, void* outData);
    OSStatus setPropertyData(AudioObjectID object, const AudioObjectPropertyAddress* address, UInt32 qualifierSize,
                             UInt32 size, const void* data);
    OSStatus addPropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                 AudioObjectPropertyListenerProc proc, void* clientData);
    OSStatus removePropertyListener(AudioObjectID object, const AudioObjectPropertyAddress* address,
                                    AudioObjectPropertyListenerProc proc, void* clientData);

    // Reads the sysfs root and brings the list in line; takes the mutex itself.
    // The worker's periodic rescans skip while polling is held.
    void rescan(bool periodic = false);

    // ---- the caller holds mutex() ----
    std::mutex& mutex() { return m_mutex; }
    DeviceSpec* findDevice(AudioObjectID id);
    // Changes of a device's rate, clock source or one direction's format, as
    // a set makes them when it takes effect; they fire the listeners of what
    // changed. A rate moves both directions to a format at that rate; a
    // format at another rate moves the rate.
    void applyRate(AudioObjectID id, DeviceSpec& d, Float64 rate);
    void applyClockSource(AudioObjectID id, DeviceSpec& d, UInt32 source);
    void applyFormat(AudioObjectID id, DeviceSpec& d, AudioObjectPropertyScope scope,
                     const AudioStreamBasicDescription& format);
    // Queues a call of the listeners for `address` on `object`.
    void notify(AudioObjectID object, const AudioObjectPropertyAddress& address);

private:
    // The test controls that reach into the list (SimCoreAudio.h).
    friend AudioObjectID addDevice(const DeviceSpec& spec);
    friend bool removeDevice(AudioObjectID id);
    friend std::vector<AudioObjectID> deviceIds();
    friend size_t listenerCount(AudioObjectID object);
    friend void setRemovalWaitsForCalls(bool waits);
    friend bool waitUntilIdle(std::chrono::milliseconds timeout);
    friend void reset();
    friend void setChangeDelay(std::chrono::microseconds delay);
    friend void setSysfsRootForTest(const std::string& path);
    friend void setSysfsPollInterval(std::chrono::milliseconds interval);
    friend void holdSysfsPolling();

    using Clock = std::chrono::steady_clock;

    struct Device {
        DeviceSpec spec;
        std::string sysfsPath; // empty for a device added by a test
    };

    struct Listener {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        AudioObjectPropertyListenerProc proc;
        void* clientData;
        uint64_t installedAfter; // hears only changes made after its installation
        bool removed = false;
    };

    struct Notification {
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        uint64_t sequence;
    };

    struct PendingSet {
        Clock::time_point due;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        std::vector<UInt8> data;
    };

    System() = default;
    void start();
    void stop();
    void threadEnded();
    void listenerLoop();
    void workerLoop();

    static OSStatus forcedStatus(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address);
    static void answered(Operation operation, AudioObjectID object, const AudioObjectPropertyAddress* address,
                         const void* data, UInt32 size, OSStatus result);

    void notifyDeviceList();
    bool idle() const { return m_pending.empty() && m_notes.empty() && !m_dispatching; }
    bool objectExists(AudioObjectID id) { return id == kAudioObjectSystemObject || findDevice(id) != nullptr; }
    OSStatus resolve(AudioObjectID object, const AudioObjectPropertyAddress& a, DeviceSpec** dev);
    UInt32 dataSize(const DeviceSpec* dev, const AudioObjectPropertyAddress& a) const;
    OSStatus checkSet(const DeviceSpec& d, const AudioObjectPropertyAddress& a, UInt32 size, const void* data) const;
    void applySet(const PendingSet& set);
    void applyScan(const std::string& root, const std::vector<SysfsEntry>& entries);

    inline static std::atomic<CallHooks*> s_hooks{nullptr};

    std::mutex m_mutex;
    std::condition_variable m_listenerCv; // notifications queued, or stopping
    std::condition_variable m_workerCv;   // sets queued, poll interval changed, or stopping
    std::condition_variable m_idleCv;     // a listener call returned, or a set took effect

    std::map<AudioObjectID, Device> m_devices;
    std::vector<std::shared_ptr<Listener>> m_listeners;
    std::deque<Notification> m_notes;
    std::shared_ptr<Listener> m_inFlight;
    bool m_dispatching = false;
    // Whether removing a listener waits for a call of it in progress.
    bool m_removalWaits = true;
    std::vector<PendingSet> m_pending; // in order of due time
    Settings m_settings;
    AudioObjectID m_nextId = 100;
    uint64_t m_changeCount = 0;
    bool m_stopping = false;
    int m_threadsRunning = 0;
    std::thread::id m_listenerThreadId;

    // Serialises whole rescans so an older scan never lands after a newer one.
    std::mutex m_scanMutex;
};

} // namespace SimCoreAudio
