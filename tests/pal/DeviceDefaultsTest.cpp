// What every device offers before a transport adds anything: the defaults
// and the mount/unmount life cycle, over a transport that answers nothing.
#include "pal/DeviceBase.h"
#include "tests/support/DeviceDelegates.h"
#include "tests/support/ExpectError.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace {

// SilentDevice is a DeviceBase whose transport accepts every command, answers with nothing and
// counts each call, so a test can tell whether a default ever reached the transport.
class SilentDevice : public DeviceBase {
public:
    int dcpCommand(unsigned short, unsigned short, const void*, size_t, void*, size_t* responseSize) override
    {
        // Counted before anything else, so that the tests can assert that the defaults answer
        // without a single exchange.
        ++exchanges;
        // A caller may pass no size pointer, as the vendor command test does, so the empty answer
        // size is written only when one is given.
        if (responseSize)
            *responseSize = 0;
        return 0;
    }
    // This is the limit the vendor command test measures against: a 1025-byte request is refused
    // and a 1024-byte one goes through.
    unsigned maxTransferSize() const override { return 1024; }
    int exchanges = 0;
};

// Each of these defaults throws std::runtime_error with its own text until a transport overrides
// it, and none of them reaches the transport.
TEST(DeviceDefaults, ThrowWithTheirTexts)
{
    SilentDevice device;
    struct Case {
        std::function<void()> call;
        const char* text;
    } cases[] = {
        {[&] { device.isSampleRateSupported(48000); }, "Sample rate not implemented"},
        {[&] { device.setSampleRate(48000); }, "Sample rate not implemented"},
        {[&] { device.getSampleRate(); }, "Sample rate not implemented"},
        {[&] { device.setClockSource(1); }, "Clock source not supported"},
        {[&] { device.getClockSource(); }, "Clock source not supported"},
        {[&] { device.isClockLocked(); }, "Clock lock not supported"},
    };
    for (const auto& c : cases)
        expectRuntimeError(c.call, c.text);
    EXPECT_EQ(device.exchanges, 0);
}

// Before initialise, the limits already read 32 and 2048, while the current size reads 0 and
// setBufferSize(64) leaves it at 0.
TEST(DeviceDefaults, BufferSizesAndQueriesBeforeInitialise)
{
    SilentDevice device;
    EXPECT_EQ(device.getMinBufferSize(), 32u);
    EXPECT_EQ(device.getMaxBufferSize(), 2048u);
    EXPECT_EQ(device.getBufferSize(), 0u);
    device.setBufferSize(64);
    EXPECT_EQ(device.getBufferSize(), 0u);
    EXPECT_FALSE(device.notifyUpdates());
    // Every bit set, on a device with no delegate that was never initialised, is taken without
    // throwing and without any exchange.
    device.onDcpNotification(0xFFFFFFFF);
    EXPECT_EQ(device.getVendorId(), 0u);
    // The vendor id reads 0 and the serial number reads "0" until a start has read them from the
    // device.
    EXPECT_EQ(device.getSerialNumber(), "0");
    // Categories 0 through 8 all read unsupported, because nothing has been asked of the device.
    for (unsigned short category = 0; category <= 8; ++category)
        EXPECT_FALSE(device.supportsDcpCategory(category));
    EXPECT_EQ(device.exchanges, 0);
}

// A device that was never initialised still unmounts on its first shutdown, and the second
// shutdown adds no further unmount.
TEST(DeviceDefaults, ShutdownUnmountsOnceInAnyState)
{
    SilentDevice device;
    RecordingDeviceDelegate delegate;
    device.setDelegate(&delegate);
    device.shutdown();
    device.shutdown();
    EXPECT_EQ(delegate.unmounts, 1);
    EXPECT_EQ(delegate.mounts, 0);
    EXPECT_EQ(device.exchanges, 0);
    // Once a device is shut down it cannot be initialised again, and the attempt throws the
    // re-initialise text.
    expectRuntimeError([&] { device.initialise(); }, "Trying to re-initialise a device");
}

// initialise exchanges with the transport even when no delegate is set, and shutdown then runs
// without one.
TEST(DeviceDefaults, NullDelegateStillInitialisesAndShutsDown)
{
    SilentDevice device;
    EXPECT_NO_THROW(device.initialise());
    EXPECT_GT(device.exchanges, 0);
    EXPECT_NO_THROW(device.shutdown());
}

TEST(DeviceDefaults, VendorCommandLargerThanTheTransferSizeIsRefused)
{
    SilentDevice device;
    // One byte more than maxTransferSize.
    std::vector<unsigned char> request(1025);
    // The oversized request is refused with std::invalid_argument before any exchange, which is
    // what the count of 0 on the next line shows.
    EXPECT_THROW(device.vendorDcpCommand(0x800, 0, request.data(), request.size(), nullptr, nullptr),
                 std::invalid_argument);
    EXPECT_EQ(device.exchanges, 0);
    // Exactly 1024 bytes is allowed: it goes out as one exchange and returns the transport's 0.
    EXPECT_EQ(device.vendorDcpCommand(0x800, 0, request.data(), 1024, nullptr, nullptr), 0);
    EXPECT_EQ(device.exchanges, 1);
}

} // namespace
