// The control panel's device wrapper: the rate labels both ways, the rate
// filter, the buffer-size list and text, and its console lines, over a fake
// library device.
#include "control-panel/Device.h"

#include "tests/control-panel/FakeLibrary.h"
#include "tests/control-panel/StreamCapture.h"

#include <gtest/gtest.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Each row pairs a label with the rate in Hz the wrapper must pass to the library; the rows run in
// ascending rate, the order the rate-list test expects.
struct LabelRow {
    const char* label;
    unsigned rate;
};
const LabelRow RATE_LABELS[] = {
    {"44.1 kHz", 44100}, {"48 kHz", 48000},     {"88.2 kHz", 88200},
    {"96 kHz", 96000},   {"176.4 kHz", 176400}, {"192 kHz", 192000},
};

// Records each report in two parallel vectors, so one index gives the device and the change code
// of one call.
class Recorder : public DeviceListener {
public:
    void deviceChanged(Device* device, int what) override
    {
        devices.push_back(device);
        whats.push_back(what);
    }
    std::vector<Device*> devices;
    std::vector<int> whats;
};

TEST(DeviceLabels, EveryLabelSetsItsRateAndEveryRateReadsAsItsLabel)
{
    FakeLibraryDevice library;
    Device device(&library);
    // Both directions per row: setting by label must record the rate in ratesSet, then the fake is
    // made to report that rate and reading it back must give the same label.
    for (const auto& row : RATE_LABELS) {
        SCOPED_TRACE(row.label);
        device.setSampleRate(row.label);
        EXPECT_EQ(library.ratesSet.back(), row.rate);
        library.rate = row.rate;
        EXPECT_EQ(device.getSampleRate(), row.label);
    }
}

TEST(DeviceLabels, ALabelOutsideTheTableIsRefusedAndNothingIsSet)
{
    FakeLibraryDevice library;
    Device device(&library);
    // Near misses of real labels (wrong number, no space, lowercase unit, leading space, empty)
    // must each throw, with the exact text given at the end of the message.
    for (const char* label : {"47 kHz", "48kHz", "48 khz", " 48 kHz", ""}) {
        SCOPED_TRACE(label);
        try {
            device.setSampleRate(label);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), std::string("Incompatible sample rate: ") + label);
        }
    }
    // Checked after the loop, so any label that slipped through and set a rate fails the test.
    EXPECT_TRUE(library.ratesSet.empty());
}

TEST(DeviceLabels, ARateOutsideTheTableReadsEmptyAndIsReportedOnStandardError)
{
    FakeLibraryDevice library;
    // 32000 has no row in RATE_LABELS.
    library.rate = 32000;
    Device device(&library);
    // The capture must exist before the read, or the error line would go to the real standard
    // error.
    StreamCapture err(std::cerr);
    EXPECT_EQ(device.getSampleRate(), "");
    EXPECT_EQ(err.text(), "Device is at unsupported sample rate 32000\n");
}

TEST(DeviceRates, OnlyTheRatesTheDeviceAcceptsAreListedInTableOrder)
{
    FakeLibraryDevice library;
    Device device(&library);
    // The device accepts 32000, but it has no label and is dropped; the three labelled rates come
    // out in table order.
    library.supportedRates = {192000, 48000, 44100, 32000};
    EXPECT_EQ(device.getSampleRates(), (Texts{"44.1 kHz", "48 kHz", "192 kHz"}));
    library.supportedRates = {32000, 22050};
    EXPECT_EQ(device.getSampleRates(), Texts{});
    // A failing support query is not swallowed: getSampleRates passes the runtime_error on.
    library.rateQueryFails = true;
    EXPECT_THROW(device.getSampleRates(), std::runtime_error);
}

struct BufferCase {
    unsigned minimum;
    unsigned maximum;
    Texts expected;
};

TEST(DeviceBufferSizes, TheMinimumDoublesUpToTheMaximumAndTheListAlwaysEnds)
{
    Texts upToTop;
    // Every power of two from 1 to 2^31, 32 entries; the counter is 64-bit so it can reach 2^32
    // and end the loop instead of wrapping to zero.
    for (unsigned long long size = 1; size <= 0x80000000ull; size *= 2)
        upToTop.push_back(std::to_string(size));
    // For example, 32 to 1000 stops at 512 because 1024 exceeds 1000; a minimum above the maximum
    // lists nothing; a minimum of 0 lists only "0"; 2^30 to UINT_MAX stops after 2^31, the last
    // power of two an unsigned holds.
    const std::vector<BufferCase> cases = {
        {32, 2048, {"32", "64", "128", "256", "512", "1024", "2048"}},
        {64, 64, {"64"}},
        {100, 50, {}},
        {32, 1000, {"32", "64", "128", "256", "512"}},
        {0, 2048, {"0"}},
        {0, 0x80000000u, {"0"}},
        {0x80000000u, 0x80000000u, {"2147483648"}},
        {0x40000000u, UINT_MAX, {"1073741824", "2147483648"}},
        {1, UINT_MAX, upToTop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.minimum) + " to " + std::to_string(c.maximum));
        // A fresh fake and wrapper for each case, so one case's limits cannot carry into the next.
        FakeLibraryDevice library;
        library.minBufferSize = c.minimum;
        library.maxBufferSize = c.maximum;
        Device device(&library);
        EXPECT_EQ(device.getBufferSizes(), c.expected);
    }
}

struct ParseCase {
    const char* text;
    unsigned expected;
};

TEST(DeviceBufferSizes, TheTextIsReadAsADecimalNumberWithinTheRangeOfASize)
{
    // Leading blanks and a plus sign are taken, digits stop at the first other character ("12abc"
    // gives 12), no digits or a minus sign give 0, and anything above 4294967295 is held at it.
    const ParseCase cases[] = {
        {"256", 256},
        {"abc", 0},
        {"", 0},
        {"   64", 64},
        {"\t+128", 128},
        {"12abc", 12},
        {"- 5", 0},
        {"-1", 0},
        {"00032", 32},
        {"4294967295", 4294967295u},
        {"4294967296", 4294967295u},
        {"99999999999999999999999999", 4294967295u},
        {"2147483648", 2147483648u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        FakeLibraryDevice library;
        Device device(&library);
        device.setBufferSize(c.text);
        // ASSERT, so that bufferSizesSet[0] is never read when nothing was set.
        ASSERT_EQ(library.bufferSizesSet.size(), 1u);
        EXPECT_EQ(library.bufferSizesSet[0], c.expected);
    }
}

TEST(DeviceBufferSizes, TheCurrentSizeReadsAsUnsignedDecimal)
{
    FakeLibraryDevice library;
    Device device(&library);
    // 2^31 is above INT_MAX; a signed conversion would print a negative number.
    library.bufferSize = 0x80000000u;
    EXPECT_EQ(device.getBufferSize(), "2147483648");
}

TEST(DeviceBufferSizes, ALibraryRuntimeErrorIsReportedAndOtherErrorsPass)
{
    FakeLibraryDevice library;
    Device device(&library);
    EXPECT_TRUE(device.setBufferSize("256"));
    // From here the fake throws runtime_error "ioctl error: the device did not answer", which the
    // wrapper must print with the requested text and answer with false.
    library.bufferSetFails = true;
    {
        StreamCapture err(std::cerr);
        bool taken = true;
        EXPECT_NO_THROW(taken = device.setBufferSize("512"));
        EXPECT_FALSE(taken) << "the caller learns that the device kept its size";
        EXPECT_EQ(err.text(), "Error setting buffer size to 512: ioctl error: the device did not answer\n");
    }
    // An invalid_argument is not caught by the wrapper and reaches the caller.
    library.throwInvalidArgument = true;
    EXPECT_THROW(device.setBufferSize("512"), std::invalid_argument);
}

TEST(DeviceCallbacks, EachReportIsPrintedAndReachesTheListenersInOrder)
{
    FakeLibraryDevice library;
    library.rate = 96000;
    library.bufferSize = 128;
    Device device(&library);
    // Constructing the wrapper makes it the library device's delegate.
    ASSERT_EQ(library.currentDelegate(), &device);
    Recorder first, second;
    device.addListener(&first);
    device.addListener(&second);

    StreamCapture out(std::cout);
    // The clock, user DCP and firmware calls below print nothing and reach no listener; only
    // mount, the rate, the buffer size and unmount do.
    device.mount();
    device.sampleRateChanged();
    device.bufferSizeChanged();
    device.clockSourceChanged();
    device.clockLockChanged();
    device.userDcpReceived(1u << 21);
    device.firmwareProgress(50, Pal::DeviceDelegate::Erase);
    device.unmount();

    std::ostringstream address;
    // Each console line starts with the wrapper's address as a standard stream prints a pointer.
    address << static_cast<const void*>(&device);
    const std::string a = address.str();
    EXPECT_EQ(out.text(), a + ": Device mount() notification\n" + a +
                              ": Device sampleRateChanged() notification, new sample rate = 96000\n" + a +
                              ": Device bufferSizeChanged() notification, new buffer size = 128\n" + a +
                              ": Device unmount() notification\n");
    for (const Recorder* r : {&first, &second}) {
        EXPECT_EQ(r->whats, (std::vector<int>{Mount, SampleRate, BufferSize, Unmount}));
        EXPECT_EQ(r->devices, std::vector<Device*>(4, &device));
    }
}

TEST(DeviceListeners, AListenerIsListedOnceAndNullIsIgnored)
{
    FakeLibraryDevice library;
    Device device(&library);
    Recorder r;
    device.addListener(&r);
    // Adding the same listener twice, or null, leaves one entry, so mount gives exactly one
    // report.
    device.addListener(&r);
    device.addListener(nullptr);
    StreamCapture out(std::cout);
    device.mount();
    EXPECT_EQ(r.whats.size(), 1u);
    device.removeListener(&r);
    device.unmount();
    EXPECT_EQ(r.whats.size(), 1u);
}

TEST(DeviceLifetime, TheWrapperClearsTheDelegateOnceAndMakesNoCallAfterDetaching)
{
    FakeLibraryDevice library;
    {
        Device device(&library);
        // After detach the library pointer is gone, so the rate query throws and a late callback
        // prints nothing.
        device.detach();
        EXPECT_EQ(library.currentDelegate(), nullptr);
        EXPECT_EQ(device.libraryDevice(), nullptr);
        EXPECT_THROW(device.getSampleRates(), std::runtime_error);
        StreamCapture out(std::cout);
        device.sampleRateChanged(); // a late callback finds no device and says nothing
        EXPECT_EQ(out.text(), "");
    }
    // Destroying the detached wrapper must not clear the delegate a second time.
    EXPECT_EQ(library.delegateClears, 1);
}

} // namespace
