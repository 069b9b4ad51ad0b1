// The USB device's Core Audio binding: finding its Core Audio device, the
// rate and clock-source setters and the listener that keeps the caches.
#include "tests/pal/mac/UsbDeviceFixture.h"
#include "tests/support/ExpectError.h"

#include <cmath>
#include <stdexcept>

using namespace usbtest;

// A listener call that comes after its set has returned must not reach the
// set's stack frame: with this, AddressSanitizer reports it when it does.
#ifdef __SANITIZE_ADDRESS__
extern "C" const char* __asan_default_options()
{
    // Makes AddressSanitizer give returning frames separate storage, so a late write into a
    // finished set's stack is caught rather than landing on live data.
    return "detect_stack_use_after_return=1";
}
#endif

namespace {

// A set's selector and scope, without the element, which lets tests compare the sequence of
// properties set on a device.
struct SetCall {
    AudioObjectPropertySelector selector;
    AudioObjectPropertyScope scope;
};

bool operator==(const SetCall& a, const SetCall& b)
{
    return a.selector == b.selector && a.scope == b.scope;
}

std::ostream& operator<<(std::ostream& os, const SetCall& c)
{
    return os << std::hex << c.selector << "/" << c.scope;
}

constexpr SetCall RATE{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal};
constexpr SetCall CLOCK{kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal};
constexpr SetCall INPUT{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput};
constexpr SetCall OUTPUT{kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeOutput};

// Only SetData calls on the given object are kept, in the order the simulator recorded them.
std::vector<SimCoreAudio::Call> setsOn(AudioObjectID id)
{
    std::vector<SimCoreAudio::Call> out;
    for (const auto& c : SimCoreAudio::calls())
        if (c.operation == SimCoreAudio::Operation::SetData && c.object == id)
            out.push_back(c);
    return out;
}

std::vector<SetCall> setAddresses(AudioObjectID id)
{
    std::vector<SetCall> out;
    for (const auto& c : setsOn(id))
        out.push_back({c.address.mSelector, c.address.mScope});
    return out;
}

// Returns a zeroed description when the call's data does not have the exact size of one, so its
// field checks fail instead of reading garbage.
AudioStreamBasicDescription formatOf(const SimCoreAudio::Call& call)
{
    AudioStreamBasicDescription f{};
    if (call.data.size() == sizeof(f))
        std::memcpy(&f, call.data.data(), sizeof(f));
    return f;
}

// The Core Audio devices come from the tests here, not from the bus.
class CoreAudioBinding : public UsbDeviceFixture {
protected:
    void SetUp() override
    {
        UsbDeviceFixture::SetUp();
        // Turned off so the emulated interface is not listed in Core Audio; each test adds the
        // devices it needs itself.
        m_coreAudioListsBus = false;
    }

    AudioObjectID addMatching(const SimCoreAudio::DeviceSpec& spec) { return SimCoreAudio::addDevice(spec); }

    // The device the binding must match: both words must be equal, including case.
    static SimCoreAudio::DeviceSpec family() { return SimCoreAudio::standardDevice("Velloran Arvo", "Quellmont"); }
};

enum class Arrival {
    OnTheBus,
    Late,
    Never
};

struct BindingCase {
    const char* name;
    Arrival arrival;
};

void PrintTo(const BindingCase& c, std::ostream* os)
{
    *os << c.name;
}

class CoreAudioArrival : public CoreAudioBinding, public ::testing::WithParamInterface<BindingCase> { };

TEST_P(CoreAudioArrival, BindsToTheMatchingDeviceOrTimesOut)
{
    const Arrival arrival = GetParam().arrival;
    // Only OnTheBus lets the emulated interface appear in Core Audio. Late leaves it to the thread
    // below, and Never leaves nothing to find.
    m_coreAudioListsBus = arrival == Arrival::OnTheBus; // the emulated interface itself
    if (arrival == Arrival::Never)
        Pal::USBDevice::setCoreAudioTiming({200ms, 2000ms});
    // Near misses that must not be taken: the match wants both words, case and all.
    SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Velloran Arvo", "Other maker"));
    SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Other Arvo", "Quellmont"));
    // Same words in other case, so a case-insensitive match would wrongly bind here.
    SimCoreAudio::addDevice(SimCoreAudio::standardDevice("velloran arvo", "quellmont"));
    plug();

    std::atomic<AudioObjectID> late{kAudioObjectUnknown};
    std::thread adder;
    if (arrival == Arrival::Late) {
        adder = std::thread([&] {
            std::this_thread::sleep_for(150ms);
            auto spec = family();
            // Values that differ from the defaults (48000, clock 1), so the checks below prove the
            // caches were read from the late device.
            spec.nominalSampleRate = 44100.0;
            spec.clockSource = 2;
            late = SimCoreAudio::addDevice(spec);
        });
    }
    const std::string message = messageOf([&] { m_usb->initialise(); });
    if (adder.joinable())
        adder.join();
    // The system-object listener used to wait for arrivals is removed once initialise returns, on
    // every path including the timeout.
    EXPECT_EQ(SimCoreAudio::listenerCount(kAudioObjectSystemObject), 0u);

    if (arrival == Arrival::Never) {
        EXPECT_EQ(message, "Timeout waiting for Core Audio object to arrive");
        EXPECT_EQ(m_delegate.mounts, 0);
        return;
    }
    ASSERT_EQ(message, "(nothing thrown)");
    const AudioObjectID bound = arrival == Arrival::Late ? AudioObjectID(late) : coreAudioId();
    ASSERT_NE(bound, kAudioObjectUnknown);
    // One property listener on the bound device keeps the rate and clock-source caches up to date.
    EXPECT_EQ(SimCoreAudio::listenerCount(bound), 1u);
    EXPECT_EQ(m_usb->getSampleRate(), arrival == Arrival::Late ? 44100u : 48000u);
    EXPECT_EQ(m_usb->getClockSource(), arrival == Arrival::Late ? 2u : 1u);
    EXPECT_EQ(m_delegate.mounts, 1);

    m_usb->shutdown();
    EXPECT_EQ(SimCoreAudio::listenerCount(bound), 0u);
    // After shutdown the binding is gone, so setters fail instead of addressing the old device.
    EXPECT_EQ(messageOf([&] { m_usb->setClockSource(3); }), "Device not found in Core Audio");
}

INSTANTIATE_TEST_SUITE_P(Arrivals, CoreAudioArrival,
                         ::testing::Values(BindingCase{"OnTheBus", Arrival::OnTheBus},
                                           BindingCase{"Late", Arrival::Late}, BindingCase{"Never", Arrival::Never}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RateChange {
    const char* name;
    Float64 from;
    UInt32 fromChannels;
    unsigned to;
    std::vector<SetCall> order;
    Float64 formatRate;    // rate of the formats set
    UInt32 formatChannels; // their channel count
};

void PrintTo(const RateChange& c, std::ostream* os)
{
    *os << c.name;
}

class CoreAudioRateChange : public CoreAudioBinding, public ::testing::WithParamInterface<RateChange> { };

TEST_P(CoreAudioRateChange, FitsTheStreamFormatsOnTheRightSideOfTheRateChange)
{
    auto spec = family();
    spec.nominalSampleRate = GetParam().from;
    // The starting channel count differs from the one the formats are expected to use, so the
    // checks below show the formats were rewritten.
    spec.inputFormat = spec.outputFormat = SimCoreAudio::pcmFormat(GetParam().from, GetParam().fromChannels);
    const AudioObjectID id = addMatching(spec);
    plugAndInitialise();
    ASSERT_EQ(m_usb->getSampleRate(), unsigned(GetParam().from));

    ASSERT_NO_THROW(m_usb->setSampleRate(GetParam().to));
    // Rising sets the formats before the rate and falling sets the rate first. Either way the
    // formats are set while the device runs at the lower rate, and they carry that rate.
    EXPECT_EQ(setAddresses(id), GetParam().order);
    for (const auto& call : setsOn(id)) {
        if (call.address.mSelector != kAudioDevicePropertyStreamFormat)
            continue;
        EXPECT_EQ(formatOf(call).mSampleRate, GetParam().formatRate);
        // The channel count follows the target rate: 4 when going to 96000 and 8 when going to
        // 44100, as the cases below expect.
        EXPECT_EQ(formatOf(call).mChannelsPerFrame, GetParam().formatChannels);
        EXPECT_EQ(formatOf(call).mBitsPerChannel, 24u);
    }
    // The cache follows Core Audio's report, and the delegate hears of it.
    ASSERT_TRUE(eventually([&] { return m_usb->getSampleRate() == GetParam().to; }));
    // Waits for listener calls in flight to finish, so the delegate counts are final.
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(m_delegate.rateChanges, 1);
    EXPECT_EQ(m_delegate.clockSourceChanges, 0);

    // The rate in force already: nothing is set.
    SimCoreAudio::clearCalls();
    m_usb->setSampleRate(GetParam().to);
    EXPECT_TRUE(setsOn(id).empty());
}

INSTANTIATE_TEST_SUITE_P(Directions, CoreAudioRateChange,
                         ::testing::Values(RateChange{"Rising", 48000.0, 8, 96000, {INPUT, OUTPUT, RATE}, 48000.0, 4},
                                           RateChange{"Falling", 96000.0, 4, 44100, {RATE, INPUT, OUTPUT}, 44100.0, 8}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CoreAudioBinding, FailedFormatReadOfOneDirectionStillFitsTheOther)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    SimCoreAudio::setFailure(id, kAudioDevicePropertyStreamFormat, kAudioObjectPropertyScopeInput,
                             SimCoreAudio::Operation::GetData, kAudioHardwareUnspecifiedError);
    ASSERT_NO_THROW(m_usb->setSampleRate(96000));
    // The input format could not be read, so only the output format is rewritten before the rate;
    // the failure does not stop the change.
    EXPECT_EQ(setAddresses(id), (std::vector<SetCall>{OUTPUT, RATE}));
}

TEST_F(CoreAudioBinding, SetThatNeverTakesEffectFails)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    // The second timing value bounds how long a set waits to see its value take effect, which is
    // the 200 ms in the message below.
    Pal::USBDevice::setCoreAudioTiming({3000ms, 200ms});
    SimCoreAudio::setSetIgnored(id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, true);
    EXPECT_EQ(messageOf([&] { m_usb->setSampleRate(44100); }),
              "Unable to change sample rate: the device did not take the value within 200 ms");
    EXPECT_EQ(setAddresses(id), (std::vector<SetCall>{RATE})); // falling: the formats would have come after
    // The failed set leaves the cached rate at its old value.
    EXPECT_EQ(m_usb->getSampleRate(), 48000u);

    SimCoreAudio::setSetIgnored(id, kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal, true);
    EXPECT_EQ(messageOf([&] { m_usb->setClockSource(2); }),
              "Unable to change clock source: the device did not take the value within 200 ms");
}

TEST_F(CoreAudioBinding, ClockSourceIsSetOnceAndRefusalsNamedByStatus)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    ASSERT_NO_THROW(m_usb->setClockSource(2));
    EXPECT_EQ(setAddresses(id), (std::vector<SetCall>{CLOCK}));
    ASSERT_TRUE(eventually([&] { return m_usb->getClockSource() == 2; }));
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(m_delegate.clockSourceChanges, 1);
    EXPECT_EQ(m_delegate.rateChanges, 0);

    SimCoreAudio::clearCalls();
    m_usb->setClockSource(2);
    EXPECT_TRUE(setsOn(id).empty());

    // The device refuses an id it does not offer.
    EXPECT_EQ(messageOf([&] { m_usb->setClockSource(9); }), "Unable to change clock source: nope");
    SimCoreAudio::setFailure(id, kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                             SimCoreAudio::Operation::SetData, kAudioHardwareBadDeviceError);
    // A failed rate set is reported the same way, here with the status configured just above.
    EXPECT_EQ(messageOf([&] { m_usb->setSampleRate(96000); }), "Unable to change sample rate: !dev");
}

struct ExternalChange {
    const char* name;
    std::function<void(AudioObjectID)> change;
    int rateChanges;
    int clockSourceChanges;
    unsigned rate;
    unsigned clockSource;
};

void PrintTo(const ExternalChange& c, std::ostream* os)
{
    *os << c.name;
}

class CoreAudioListener : public CoreAudioBinding, public ::testing::WithParamInterface<ExternalChange> { };

TEST_P(CoreAudioListener, ReportsChangesMadeElsewhereOnce)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    GetParam().change(id);
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(m_delegate.rateChanges, GetParam().rateChanges);
    EXPECT_EQ(m_delegate.clockSourceChanges, GetParam().clockSourceChanges);
    EXPECT_EQ(m_usb->getSampleRate(), GetParam().rate);
    EXPECT_EQ(m_usb->getClockSource(), GetParam().clockSource);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, CoreAudioListener,
    ::testing::Values(
        ExternalChange{"FractionalRate", [](AudioObjectID id) { SimCoreAudio::changeRate(id, 44100.9); }, 1, 0, 44100,
                       1},
        ExternalChange{"ClockSource", [](AudioObjectID id) { SimCoreAudio::changeClockSource(id, 3); }, 0, 1, 48000, 3},
        ExternalChange{"OtherProperty",
                       [](AudioObjectID id) {
                           // A change to an unrelated property must reach neither the caches nor
                           // the delegate.
                           SimCoreAudio::notifyPropertyChanged(id, {kAudioObjectPropertyName,
                                                                    kAudioObjectPropertyScopeGlobal,
                                                                    kAudioObjectPropertyElementMain});
                       },
                       0, 0, 48000, 1},
        ExternalChange{"InfiniteRate", [](AudioObjectID id) { SimCoreAudio::changeRate(id, INFINITY); }, 0, 0, 48000,
                       1},
        ExternalChange{"NegativeRate", [](AudioObjectID id) { SimCoreAudio::changeRate(id, -1.0); }, 0, 0, 48000, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Holds whoever passes it until opened: a Core Audio listener of the test's
// own, or a delegate call made from one.
class Gate {
public:
    // Core Audio calls this thunk with the Gate as client data; it blocks in pass() and returns
    // success once the gate opens.
    static OSStatus listener(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
    {
        static_cast<Gate*>(client)->pass();
        return 0;
    }
    void pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_entered = true;
        m_condition.notify_all();
        // Reports entry first and then blocks, so a test can know a call is in progress while it
        // is held there.
        m_condition.wait(lock, [this] { return m_open; });
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // Gives up after 3 s and returns false instead of hanging the test.
        return m_condition.wait_for(lock, 3s, [this] { return m_entered; });
    }
    void open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_condition.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_condition;
    bool m_entered = false;
    bool m_open = false;
};

// Core Audio may go on calling a listener after its removal has returned:
// the device is let go only once such a call has ended.
TEST_F(CoreAudioBinding, DeviceOutlivesAListenerCallInProgress)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    // Lets listener removal return while a listener call is still running, so only the device's
    // own bookkeeping can keep it alive.
    SimCoreAudio::setRemovalWaitsForCalls(false);
    Gate gate;
    // The rate-change callback blocks inside the device's listener call until the gate is opened.
    m_delegate.onRateChange = [&] { gate.pass(); };
    ASSERT_TRUE(SimCoreAudio::changeRate(id, 44100.0));
    ASSERT_TRUE(gate.waitEntered());

    std::atomic<bool> gone{false};
    std::thread owner([&] {
        m_harness->endDevice();
        gone = true;
    });
    std::this_thread::sleep_for(300ms);
    // The 300 ms pause gives endDevice time to finish if it did not wait for the held call.
    EXPECT_FALSE(gone) << "the device went while its listener was in a call";
    gate.open();
    owner.join();
    EXPECT_TRUE(gone);
    EXPECT_EQ(SimCoreAudio::listenerCount(id), 0u);
}

// A set that gave up waiting has returned, and its waiter with it, by the
// time Core Audio makes the call of the set's listener it had on its way.
TEST_F(CoreAudioBinding, LateCallOfASetsListenerReachesNothing)
{
    const AudioObjectID id = addMatching(family());
    plugAndInitialise();
    Pal::USBDevice::setCoreAudioTiming({3000ms, 200ms});
    // With removal no longer waiting for calls, the set's listener can still be called after the
    // set has removed it and returned.
    SimCoreAudio::setRemovalWaitsForCalls(false);
    // Called before the set's own listener, it holds the change's calls back.
    Gate gate;
    const AudioObjectPropertyAddress clock{kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal,
                                           kAudioObjectPropertyElementMain};
    // Added before the set registers its own listener, so this one is called first for the clock
    // change and holds back the call to the set's listener.
    ASSERT_EQ(AudioObjectAddPropertyListener(id, &clock, &Gate::listener, &gate), 0);
    ASSERT_NO_THROW(m_usb->setClockSource(2));
    ASSERT_TRUE(gate.waitEntered());
    // The set has already returned, so opening the gate releases the late call to its listener;
    // under AddressSanitizer any access to the set's finished frame is reported.
    gate.open();
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(m_usb->getClockSource(), 2u);
    // Removed before the local gate goes out of scope so the simulator keeps no pointer to it.
    EXPECT_EQ(AudioObjectRemovePropertyListener(id, &clock, &Gate::listener, &gate), 0);
}

} // namespace
