/*
 * Drives a simulated Core Audio hardware layer, SimCoreAudio, through the ordinary AudioObject
 * calls, so that code written for Core Audio can be checked against it. The tests cover the device
 * list, property reads and their size rules, and sets that take effect after a delay and are
 * reported on another thread. They also cover how adding and removing listeners behaves while
 * calls are in flight, and failures injected per object, property and operation. Each test starts
 * from a reset simulator holding one standard device, m_device. Before asserting, tests use
 * Recorder::waitFor or SimCoreAudio::waitUntilIdle so that pending changes and listener calls have
 * finished.
 */
#include "tests/platform/coreaudio/CoreAudioTestSupport.h"

#include "platform/corefoundation/CoreFoundationTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>

using namespace CoreAudioTesting;
using namespace std::chrono_literals;

namespace {

// Resetting in both SetUp and TearDown keeps devices, listeners and injected behaviour from one
// test out of the next.
class CoreAudioStandin : public ::testing::Test {
protected:
    void SetUp() override
    {
        SimCoreAudio::reset();
        SimCoreAudio::setSysfsRootForTest("");
        // The ids of devices added later are compared against this one, and its starting state (48
        // kHz, clock source 1, 8 input channels) is what the later expectations assume.
        m_device = SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Velloran 8 \xC3\x9C", "Quellmont"));
    }
    void TearDown() override { SimCoreAudio::reset(); }

    AudioObjectID m_device = 0;
};

TEST_F(CoreAudioStandin, ListsDevicesAndAnswersTheirProperties)
{
    const AudioObjectID second = SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Other", "Maker"));
    // The list comes back in the order the devices were added: the fixture's device first, then
    // the second.
    EXPECT_EQ(deviceList(), (std::vector<AudioObjectID>{m_device, second}));

    // A buffer for one entry gets the first entry only.
    const auto devices = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard);
    // Two slots but a size of one entry. The second slot staying 0 shows the read wrote no more
    // than size allowed, and size comes back as the bytes actually written.
    AudioObjectID one[2] = {0, 0};
    UInt32 size = sizeof(AudioObjectID);
    ASSERT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, one), 0);
    EXPECT_EQ(size, sizeof(AudioObjectID));
    EXPECT_EQ(one[0], m_device);
    EXPECT_EQ(one[1], 0u);

    // Counting live CoreFoundation objects around the two string reads shows that each string
    // handed back is released. The count must therefore be unchanged afterwards.
    const long objectsBefore = CoreFoundationTest::liveObjectCount();
    EXPECT_EQ(readString(m_device, kAudioObjectPropertyName), "Velloran 8 \xC3\x9C");
    EXPECT_EQ(readString(m_device, kAudioObjectPropertyManufacturer), "Quellmont");
    EXPECT_EQ(CoreFoundationTest::liveObjectCount(), objectsBefore) << "each read string is released";

    EXPECT_EQ(readRate(m_device), 48000.0);
    UInt32 source = 0;
    size = sizeof source;
    const auto clock = address(kAudioDevicePropertyClockSource);
    // The clock source is read straight into a UInt32, with size reset first because the
    // device-list read above changed it.
    ASSERT_EQ(AudioObjectGetPropertyData(m_device, &clock, 0, nullptr, &size, &source), 0);
    EXPECT_EQ(source, 1u);

    const auto expected = SimCoreAudio::pcmFormat(48000.0, 8);
    const auto input = readFormat(m_device, kAudioObjectPropertyScopeInput);
    // memcmp compares every byte of the description, including its reserved field, against the
    // 8-channel 48 kHz PCM format.
    EXPECT_EQ(std::memcmp(&expected, &input, sizeof input), 0);
    const auto formats = address(kAudioDevicePropertyStreamFormats, kAudioObjectPropertyScopeOutput);
    // A size query on the format list answers for the whole list: one AudioStreamBasicDescription
    // per standard format.
    ASSERT_EQ(AudioObjectGetPropertyDataSize(m_device, &formats, 0, nullptr, &size), 0);
    EXPECT_EQ(size, SimCoreAudio::standardFormats().size() * sizeof(AudioStreamBasicDescription));
}

TEST_F(CoreAudioStandin, RejectsReadsThatDoNotFit)
{
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress address;
        UInt32 bufferSize;
        OSStatus expected;
    };
    // A device added and then removed gives an id that no longer names anything, for the
    // bad-object case.
    const AudioObjectID gone = SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Gone", "Maker"));
    ASSERT_TRUE(SimCoreAudio::removeDevice(gone));
    // Sizes 8 and 40 fit a Float64 and an AudioStreamBasicDescription, so those cases fail on
    // object, element or scope. Only the two 4-byte cases fail on size alone.
    const Case cases[] = {
        {"removed device", gone, address(kAudioDevicePropertyNominalSampleRate), 8, kAudioHardwareBadObjectError},
        {"wildcard element", m_device,
         address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                 kAudioObjectPropertyElementWildcard),
         8, kAudioHardwareUnknownPropertyError},
        {"format in global scope", m_device, address(kAudioDevicePropertyStreamFormat), 40,
         kAudioHardwareUnknownPropertyError},
        {"device property of the system object", kAudioObjectSystemObject,
         address(kAudioDevicePropertyNominalSampleRate), 8, kAudioHardwareUnknownPropertyError},
        {"rate into 4 bytes", m_device, address(kAudioDevicePropertyNominalSampleRate), 4,
         kAudioHardwareBadPropertySizeError},
        {"name into 4 bytes", m_device, address(kAudioObjectPropertyName), 4, kAudioHardwareBadPropertySizeError},
    };
    for (const auto& c : cases) {
        // The buffer is zeroed and larger than any case's size, so each result depends only on the
        // arguments given.
        UInt8 buffer[64] = {};
        UInt32 size = c.bufferSize;
        EXPECT_EQ(AudioObjectGetPropertyData(c.object, &c.address, 0, nullptr, &size, buffer), c.expected) << c.what;
    }
}

TEST_F(CoreAudioStandin, SetTakesEffectLaterAndIsReportedOnTheListenerThread)
{
    // With a 100 ms delay between the set and the change, the read straight after the set still
    // sees the old rate.
    SimCoreAudio::setChangeDelay(100ms);
    Recorder recorder;
    // EVERYTHING registers for every property of the device, so this one recorder collects the
    // rate notification and both format notifications.
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, Recorder::listener, &recorder), 0);

    const Float64 rate = 96000.0;
    const auto nominal = address(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectSetPropertyData(m_device, &nominal, 0, nullptr, sizeof rate, &rate), 0);
    EXPECT_EQ(readRate(m_device), 48000.0) << "the change is not in force at once";

    // waitFor blocks until a matching notification has been recorded. Only then is the new rate
    // expected to be readable.
    ASSERT_TRUE(recorder.waitFor(seen(kAudioDevicePropertyNominalSampleRate)));
    EXPECT_EQ(readRate(m_device), 96000.0);
    // The device offers 4 channels at most at 96 kHz, so both directions move there.
    ASSERT_TRUE(recorder.waitFor(seen(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput)));
    ASSERT_TRUE(recorder.waitFor(seen(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput)));
    EXPECT_EQ(readFormat(m_device, kAudioObjectPropertyScopeInput).mChannelsPerFrame, 4u);
    EXPECT_EQ(readFormat(m_device, kAudioObjectPropertyScopeOutput).mSampleRate, 96000.0);
    // Each recorded notification arrived on a thread other than the test's and names the device.
    for (const auto& e : recorder.snapshot()) {
        EXPECT_NE(e.thread, std::this_thread::get_id());
        EXPECT_EQ(e.object, m_device);
    }

    // The value already in force changes nothing and is reported to nobody.
    SimCoreAudio::setChangeDelay(1ms);
    // A second set of 96 kHz, already in force, must add nothing to the recorder once the
    // simulator is idle.
    const size_t before = recorder.snapshot().size();
    ASSERT_EQ(AudioObjectSetPropertyData(m_device, &nominal, 0, nullptr, sizeof rate, &rate), 0);
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(recorder.snapshot().size(), before);

    // A clock-source listener hears the clock source only.
    Recorder clockOnly;
    const auto clock = address(kAudioDevicePropertyClockSource);
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &clock, Recorder::listener, &clockOnly), 0);
    // These change the simulated device directly, without a set call. Of the notifications they
    // cause, the clock-source listener must hear only the clock source.
    ASSERT_TRUE(SimCoreAudio::changeRate(m_device, 44100.0));
    ASSERT_TRUE(SimCoreAudio::changeClockSource(m_device, 3));
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    ASSERT_EQ(clockOnly.snapshot().size(), 1u);
    EXPECT_EQ(clockOnly.snapshot()[0].address.mSelector, kAudioDevicePropertyClockSource);

    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &clock, Recorder::listener, &clockOnly), 0);
    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &EVERYTHING, Recorder::listener, &recorder), 0);
    // Each removal passes the same address, function and client as its add, and afterwards the
    // device has no listener left.
    EXPECT_EQ(SimCoreAudio::listenerCount(m_device), 0u);
}

TEST_F(CoreAudioStandin, DeviceListListenersHearArrivalAndRemoval)
{
    Recorder recorder;
    // The listener is on the system object with wildcard scope and element for the device-list
    // property.
    const auto list =
        address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);
    const AudioObjectID added = SimCoreAudio::addDevice(SimCoreAudio::standardDevice("New", "Maker"));
    // The arrival gives exactly one event and the removal a second one, which names the system
    // object rather than the removed device.
    ASSERT_TRUE(recorder.waitFor([](const auto& events) { return events.size() == 1; }));
    ASSERT_TRUE(SimCoreAudio::removeDevice(added));
    ASSERT_TRUE(recorder.waitFor([](const auto& events) { return events.size() == 2; }));
    EXPECT_EQ(recorder.snapshot()[1].object, kAudioObjectSystemObject);
    EXPECT_EQ(deviceList(), std::vector<AudioObjectID>{m_device});
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);
}

TEST_F(CoreAudioStandin, ChecksSetsAgainstWhatTheDeviceOffers)
{
    struct Case {
        const char* what;
        AudioObjectPropertyAddress address;
        std::vector<UInt8> data;
        OSStatus expected;
    };
    // Copies a value's raw bytes so each case can pass data of a chosen size. For example,
    // UInt32(48000) gives 4 bytes where a rate needs 8.
    auto bytes = [](const auto& value) {
        const auto* p = reinterpret_cast<const UInt8*>(&value);
        return std::vector<UInt8>(p, p + sizeof value);
    };
    // Only the last case is valid. 32 kHz and clock source 9 are not offered, 8 channels are not
    // offered at 96 kHz, a 4-byte rate is the wrong size, and setting the name is refused.
    const Case cases[] = {
        {"unlisted rate", address(kAudioDevicePropertyNominalSampleRate), bytes(Float64(32000)),
         kAudioDeviceUnsupportedFormatError},
        {"rate as 4 bytes", address(kAudioDevicePropertyNominalSampleRate), bytes(UInt32(48000)),
         kAudioHardwareBadPropertySizeError},
        {"unlisted clock source", address(kAudioDevicePropertyClockSource), bytes(UInt32(9)),
         kAudioHardwareIllegalOperationError},
        {"unlisted format", address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput),
         bytes(SimCoreAudio::pcmFormat(96000.0, 8)), kAudioDeviceUnsupportedFormatError},
        {"name", address(kAudioObjectPropertyName), bytes(UInt32(0)), kAudioHardwareUnsupportedOperationError},
        {"listed format", address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput),
         bytes(SimCoreAudio::pcmFormat(48000.0, 4)), kAudioHardwareNoError},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AudioObjectSetPropertyData(m_device, &c.address, 0, nullptr, static_cast<UInt32>(c.data.size()),
                                             c.data.data()),
                  c.expected)
            << c.what;
    // Once pending changes are done, only the listed output format took effect. The rate, clock
    // source and input format keep their starting values.
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(readRate(m_device), 48000.0);
    EXPECT_EQ(SimCoreAudio::device(m_device)->clockSource, 1u);
    EXPECT_EQ(readFormat(m_device, kAudioObjectPropertyScopeInput).mChannelsPerFrame, 8u);
    EXPECT_EQ(readFormat(m_device, kAudioObjectPropertyScopeOutput).mChannelsPerFrame, 4u);
}

TEST_F(CoreAudioStandin, RateChangeKeepsTheClosestFormatAtTheNewRate)
{
    struct Case {
        AudioStreamBasicDescription from;
        Float64 rate;
        UInt32 channels;
        UInt32 bits;
    };
    // Each case sets the input format and then the rate, and checks where the input lands. For
    // example, 2 channels of 16 bits at 48 kHz moved to 88.2 kHz keeps 2 channels and 16 bits.
    const Case cases[] = {
        {SimCoreAudio::pcmFormat(48000.0, 8), 96000.0, 4, 24}, // not offered: the widest narrower one
        {SimCoreAudio::pcmFormat(96000.0, 4), 44100.0, 4, 24}, // offered: kept
        {SimCoreAudio::pcmFormat(48000.0, 2, 16), 88200.0, 2, 16},
    };
    for (const auto& c : cases) {
        // These act on the device directly, and the format read straight after the rate change
        // already shows the new rate.
        ASSERT_TRUE(SimCoreAudio::changeStreamFormat(m_device, kAudioObjectPropertyScopeInput, c.from));
        ASSERT_TRUE(SimCoreAudio::changeRate(m_device, c.rate));
        const auto now = readFormat(m_device, kAudioObjectPropertyScopeInput);
        EXPECT_EQ(now.mSampleRate, c.rate);
        EXPECT_EQ(now.mChannelsPerFrame, c.channels);
        EXPECT_EQ(now.mBitsPerChannel, c.bits);
    }
}

// A listener that stays inside its call until released.
struct Blocker {
    // Sets entered and wakes the waiting test, then waits on the condition until release is set.
    // returned is atomic because the removal thread reads it without taking the mutex.
    static OSStatus listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
    {
        auto* self = static_cast<Blocker*>(client);
        std::unique_lock<std::mutex> lock(self->mutex);
        self->entered = true;
        self->cv.notify_all();
        self->cv.wait(lock, [&] { return self->release; });
        self->returned = true;
        return 0;
    }
    std::mutex mutex;
    std::condition_variable cv;
    bool entered = false;
    bool release = false;
    std::atomic<bool> returned{false};
};

TEST_F(CoreAudioStandin, RemovalWaitsForTheListenerCallInProgress)
{
    Blocker blocker;
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, Blocker::listener, &blocker), 0);
    // The clock-source change starts a listener call, which then stays inside Blocker.
    ASSERT_TRUE(SimCoreAudio::changeClockSource(m_device, 2));
    {
        std::unique_lock<std::mutex> lock(blocker.mutex);
        ASSERT_TRUE(blocker.cv.wait_for(lock, 3s, [&] { return blocker.entered; }));
    }

    // Removal runs on its own thread because it is expected to block. It reports whether the
    // listener had already returned when removal came back.
    auto removal = std::async(std::launch::async, [&] {
        const OSStatus status = AudioObjectRemovePropertyListener(m_device, &EVERYTHING, Blocker::listener, &blocker);
        return std::make_pair(status, blocker.returned.load());
    });
    // Still no result after 100 ms shows removal is waiting on the call in progress.
    EXPECT_EQ(removal.wait_for(100ms), std::future_status::timeout) << "removal returned during the call";
    // Other callers are not held up meanwhile.
    EXPECT_EQ(readRate(m_device), 48000.0);
    {
        std::lock_guard<std::mutex> lock(blocker.mutex);
        // Releasing the listener lets its call end, and only then may removal return.
        blocker.release = true;
        blocker.cv.notify_all();
    }
    ASSERT_EQ(removal.wait_for(3s), std::future_status::ready);
    const auto [status, returnedFirst] = removal.get();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(returnedFirst);

    // No call after the removal.
    blocker.entered = false;
    // entered was cleared first, so any call after the removal would set it again.
    ASSERT_TRUE(SimCoreAudio::changeClockSource(m_device, 3));
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_FALSE(blocker.entered);
}

struct Counter {
    static OSStatus listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
    {
        static_cast<Counter*>(client)->calls++;
        return 0;
    }
    std::atomic<int> calls{0};
};

TEST_F(CoreAudioStandin, RemovalThatDoesNotWaitLeavesCallsOnTheirWay)
{
    // From here on, removal returns at once instead of waiting for calls in progress.
    SimCoreAudio::setRemovalWaitsForCalls(false);
    Blocker blocker;
    Counter next;
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, Blocker::listener, &blocker), 0);
    // Both listeners hear every property, so the clock-source change below leads to a call to
    // each.
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, Counter::listener, &next), 0);
    ASSERT_TRUE(SimCoreAudio::changeClockSource(m_device, 2));
    {
        std::unique_lock<std::mutex> lock(blocker.mutex);
        ASSERT_TRUE(blocker.cv.wait_for(lock, 3s, [&] { return blocker.entered; }));
    }
    // Both removals return while the first listener is still in its call...
    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &EVERYTHING, Blocker::listener, &blocker), 0);
    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &EVERYTHING, Counter::listener, &next), 0);
    // Both removals have returned while the Blocker is still inside its call.
    EXPECT_FALSE(blocker.returned);
    {
        std::lock_guard<std::mutex> lock(blocker.mutex);
        blocker.release = true;
        blocker.cv.notify_all();
    }
    // ...and the second one is still called for the change notified before.
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_TRUE(blocker.returned);
    // The Counter still ran once, for the change notified before it was removed.
    EXPECT_EQ(next.calls.load(), 1);

    // Nothing starts after the removals.
    ASSERT_TRUE(SimCoreAudio::changeClockSource(m_device, 3));
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(next.calls.load(), 1);
}

struct SelfRemover {
    // Removes itself from within its own call and records the status. Any further call would push
    // calls past 1.
    static OSStatus listener(AudioObjectID object, UInt32, const AudioObjectPropertyAddress*, void* client)
    {
        auto* self = static_cast<SelfRemover*>(client);
        self->status = AudioObjectRemovePropertyListener(object, &EVERYTHING, listener, client);
        self->calls++;
        return 0;
    }
    std::atomic<OSStatus> status{-1};
    std::atomic<int> calls{0};
};

TEST_F(CoreAudioStandin, ListenerMayRemoveItselfDuringItsCall)
{
    SelfRemover remover;
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, SelfRemover::listener, &remover), 0);
    // The rate change notifies the rate and both stream formats, but only the first of these
    // reaches the listener because it removes itself during that call.
    ASSERT_TRUE(SimCoreAudio::changeRate(m_device, 96000.0)); // three notifications
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(remover.status.load(), 0);
    EXPECT_EQ(remover.calls.load(), 1);
}

TEST_F(CoreAudioStandin, InjectedFailuresAnswerTheirStatusUntilCleared)
{
    using SimCoreAudio::Operation;
    const auto rate = address(kAudioDevicePropertyNominalSampleRate);
    const auto inputFormat = address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput);
    const auto outputFormat = address(kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput);
    const auto formatsIn = address(kAudioDevicePropertyStreamFormats, kAudioObjectPropertyScopeInput);
    const auto list = address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard);
    const Float64 newRate = 96000.0;
    AudioStreamBasicDescription format{};
    Float64 value = 0;
    Recorder recorder;
    UInt32 size = 0;
    // Each case arms one failure for an object, selector, scope and operation. The failing call
    // must return that status, a neighbouring call must still succeed, and the same call must
    // succeed once the failure is cleared.
    struct Case {
        const char* what;
        AudioObjectID object;
        AudioObjectPropertyAddress failing;
        Operation operation;
        std::function<OSStatus()> call;
        std::function<OSStatus()> unaffected;
    };
    const Case cases[] = {
        {"rate read", m_device, rate, Operation::GetData,
         [&] {
             // size is shared by every lambda and earlier calls change it, so each read sets it to
             // the size of its target first.
             size = 8;
             return AudioObjectGetPropertyData(m_device, &rate, 0, nullptr, &size, &value);
         },
         [&] {
             size = 40;
             return AudioObjectGetPropertyData(m_device, &inputFormat, 0, nullptr, &size, &format);
         }},
        {"input format read", m_device, inputFormat, Operation::GetData,
         [&] {
             size = 40;
             return AudioObjectGetPropertyData(m_device, &inputFormat, 0, nullptr, &size, &format);
         },
         [&] {
             size = 40;
             return AudioObjectGetPropertyData(m_device, &outputFormat, 0, nullptr, &size, &format);
         }},
        {"format list size", m_device, formatsIn, Operation::GetDataSize,
         [&] { return AudioObjectGetPropertyDataSize(m_device, &formatsIn, 0, nullptr, &size); },
         [&] {
             // Same property and scope as the failing size query, but read with GetData, which the
             // failure set for GetDataSize must leave working.
             size = 40;
             return AudioObjectGetPropertyData(m_device, &formatsIn, 0, nullptr, &size, &format);
         }},
        {"device list of any object", SimCoreAudio::ANY_OBJECT, list, Operation::GetDataSize,
         [&] { return AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &list, 0, nullptr, &size); },
         [&] {
             size = 8;
             return AudioObjectGetPropertyData(m_device, &rate, 0, nullptr, &size, &value);
         }},
        {"rate set", m_device, rate, Operation::SetData,
         [&] { return AudioObjectSetPropertyData(m_device, &rate, 0, nullptr, 8, &newRate); },
         [&] {
             size = 8;
             return AudioObjectGetPropertyData(m_device, &rate, 0, nullptr, &size, &value);
         }},
        {"listener", m_device, rate, Operation::AddListener,
         [&] { return AudioObjectAddPropertyListener(m_device, &rate, Recorder::listener, &recorder); },
         [&] {
             size = 8;
             return AudioObjectGetPropertyData(m_device, &rate, 0, nullptr, &size, &value);
         }},
    };
    for (const auto& c : cases) {
        // With ANY_OBJECT the device-list failure applies to the system object's query as well.
        // Passing 0 as the status clears the failure again.
        SimCoreAudio::setFailure(c.object, c.failing.mSelector, c.failing.mScope, c.operation,
                                 kAudioHardwareBadDeviceError);
        EXPECT_EQ(c.call(), kAudioHardwareBadDeviceError) << c.what;
        EXPECT_EQ(c.unaffected(), 0) << c.what;
        SimCoreAudio::setFailure(c.object, c.failing.mSelector, c.failing.mScope, c.operation, 0);
        // Repeating the call after clearing is what makes the 96 kHz set and the recorder's
        // listener take effect. The end of the test checks the rate and removes the listener.
        EXPECT_EQ(c.call(), 0) << c.what << " after clearing";
    }
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(readRate(m_device), 96000.0) << "only the set made after clearing took effect";
    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &rate, Recorder::listener, &recorder), 0);
}

TEST_F(CoreAudioStandin, IgnoredSetSucceedsButNeverTakesEffect)
{
    Recorder recorder;
    ASSERT_EQ(AudioObjectAddPropertyListener(m_device, &EVERYTHING, Recorder::listener, &recorder), 0);
    // Marks clock-source sets on this device as ignored: the call reports success, but the value
    // stays and no listener hears of it.
    SimCoreAudio::setSetIgnored(m_device, kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeWildcard, true);
    const auto clock = address(kAudioDevicePropertyClockSource);
    const UInt32 source = 2;
    EXPECT_EQ(AudioObjectSetPropertyData(m_device, &clock, 0, nullptr, sizeof source, &source), 0);
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(SimCoreAudio::device(m_device)->clockSource, 1u);
    EXPECT_TRUE(recorder.snapshot().empty());

    // The simulator logs each call it receives. The last entry is the ignored set, carrying
    // exactly the 4 bytes passed in.
    const auto calls = SimCoreAudio::calls();
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().operation, SimCoreAudio::Operation::SetData);
    ASSERT_EQ(calls.back().data.size(), sizeof source);
    EXPECT_EQ(std::memcmp(calls.back().data.data(), &source, sizeof source), 0);
    EXPECT_EQ(AudioObjectRemovePropertyListener(m_device, &EVERYTHING, Recorder::listener, &recorder), 0);
}

} // namespace
