// DCP over USB: the real USBDevice and libusb against the emulated interface.
#include "tests/pal/mac/UsbDeviceFixture.h"
#include "tests/support/ExpectError.h"

#include <cerrno>
#include <stdexcept>

using namespace usbtest;

namespace {

// Plain fixture for the single tests below; the emulated interface (m_iface), the device under
// test (m_usb), the delegate and the handler all come from UsbDeviceFixture.
class UsbDevice : public UsbDeviceFixture { };

// Reduces a control log to its bRequest numbers so the order of class requests can be compared as
// one vector. One DCP exchange shows as {2, 3}: request 2 sends the command, request 3 reads the
// answer.
std::vector<int> requestNumbers(const std::vector<sim::UsbControlRecord>& log)
{
    std::vector<int> out;
    for (const auto& r : log)
        out.push_back(r.bRequest);
    return out;
}

// Checks the wire format of a DCP exchange. Request 2 goes host-to-interface (0x21) with a 16-byte
// header plus payload. Request 3 comes back interface-to-host (0xA1) with the header echoed. The
// last part checks that the 16-bit sequence wraps.
TEST_F(UsbDevice, CarriesDcpInClassRequestsWithHeaderPayloadAndSequence)
{
    plugAndInitialise();
    const uint8_t routerGet[4] = {0, 0, 4, 0}; // first 0, count 4, table 0
    std::vector<uint8_t> routes(16);
    size_t size = routes.size();
    // size is in and out: it holds the buffer capacity going in and the payload length received
    // coming out.
    ASSERT_EQ(m_usb->dcpCommand(3, 1, routerGet, sizeof(routerGet), routes.data(), &size), 0);
    EXPECT_EQ(size, 16u);
    // A command with no payload and no response buffer, so it adds a second exchange with opcode
    // 0.
    ASSERT_EQ(m_usb->dcpCommand(0, 0, nullptr, 0, nullptr, nullptr), 0);

    const auto log = classRequests();
    ASSERT_EQ(requestNumbers(log), (std::vector<int>{2, 3, 2, 3}));
    for (const auto& r : log) {
        EXPECT_EQ(r.wValue, 0);
        EXPECT_EQ(r.wIndex, 2); // behind the two audio interfaces
        EXPECT_EQ(r.status, 0);
    }
    const auto& request = log[0];
    EXPECT_EQ(request.bmRequestType, 0x21);
    // 20 is the 16-byte header plus the 4 bytes of routerGet.
    EXPECT_EQ(request.wLength, 20);
    ASSERT_EQ(request.data.size(), 20u);
    EXPECT_EQ(get32(request.data, 0), 0x3001u); // category 3 in bits 12-23, command 1
    EXPECT_EQ(get16(request.data, 4), 4);
    // The sequence is read rather than asserted, so the test does not depend on how many exchanges
    // initialise already used.
    const uint16_t sequence = get16(request.data, 6);
    EXPECT_EQ(get32(request.data, 8), 0u);
    EXPECT_EQ(get32(request.data, 12), 0u);
    EXPECT_EQ(std::vector<uint8_t>(request.data.begin() + 16, request.data.end()),
              std::vector<uint8_t>(routerGet, routerGet + 4));

    const auto& response = log[1];
    EXPECT_EQ(response.bmRequestType, 0xA1);
    // The response request always asks for the device's full maximum transfer size of 1024 plus
    // the 16-byte header, not the caller's 16-byte buffer.
    EXPECT_EQ(response.wLength, 1024 + 16);
    ASSERT_GE(response.data.size(), 16u);
    EXPECT_EQ(get32(response.data, 0), 0x3001u);
    // The response carries the request's sequence number back, which is how the two are paired.
    EXPECT_EQ(get16(response.data, 6), sequence);

    // No payload: a data stage of the header alone, and the next sequence.
    EXPECT_EQ(log[2].wLength, 16);
    EXPECT_EQ(log[2].data.size(), 16u);
    // Category 0, command 0 packs to opcode 0.
    EXPECT_EQ(get32(log[2].data, 0), 0u);
    EXPECT_EQ(get16(log[2].data, 6), uint16_t(sequence + 1));

    // Both counters wrap from 65535 to 0 and stay paired.
    m_usb->setSequenceCountersForTest(65535, 65535);
    // Clearing the log leaves only the two systemInfo exchanges in wrapped.
    m_iface->clearLog();
    ASSERT_EQ(systemInfo(), 0);
    ASSERT_EQ(systemInfo(), 0);
    const auto wrapped = classRequests();
    ASSERT_EQ(requestNumbers(wrapped), (std::vector<int>{2, 3, 2, 3}));
    EXPECT_EQ(get16(wrapped[0].data, 6), 65535);
    // The second exchange uses uint16 arithmetic, so 65535 + 1 becomes 0 rather than 65536.
    EXPECT_EQ(get16(wrapped[2].data, 6), 0);
}

// Describes how the emulated USB configuration is laid out. It also records the interface number
// (expectedInterface) that every class request must be addressed to. endpoint is the interrupt
// endpoint address given to the emulation.
struct Layout {
    const char* name;
    bool audioInterfaces;
    bool decoy;
    uint8_t endpoint;
    uint16_t expectedInterface;
    bool controlNumberedFirst = false;
};

// Lets gtest print a case by its name instead of as raw bytes.
void PrintTo(const Layout& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceLayout : public UsbDeviceFixture, public ::testing::WithParamInterface<Layout> { };

// Initialise must send its requests in a fixed order: global info (request 0, 24 bytes), then a
// channel reset (request 1), then three DCP exchanges. It must then leave the interface claimed,
// one interrupt transfer pending and one mount reported. Shutdown undoes all of this, and
// repeating it is a no-op.
TEST_P(UsbDeviceLayout, InitialiseClaimsResetsAndMountsInOrder)
{
    sim::UsbInterfaceOptions options;
    options.audioInterfaces = GetParam().audioInterfaces;
    options.decoyInterface = GetParam().decoy;
    options.interruptEndpoint = GetParam().endpoint;
    options.controlInterfaceNumberedFirst = GetParam().controlNumberedFirst;
    plug(options);
    ASSERT_NO_THROW(m_usb->initialise());

    const auto log = classRequests();
    // The expected minimum is 8: two single requests plus three exchanges of two requests each.
    ASSERT_GE(log.size(), 8u);
    for (const auto& r : log)
        EXPECT_EQ(r.wIndex, GetParam().expectedInterface);
    EXPECT_EQ(log[0].bmRequestType, 0xA1); // global information
    EXPECT_EQ(log[0].bRequest, 0);
    EXPECT_EQ(log[0].wLength, 24);
    EXPECT_EQ(log[1].bmRequestType, 0xA1); // channel reset
    EXPECT_EQ(log[1].bRequest, 1);
    EXPECT_EQ(log[1].wLength, 0);
    // Then DCP: the flush, the clock status, the first category probe.
    const std::vector<std::pair<uint32_t, uint16_t>> dcpOrder{{0x0000, 0}, {0x6004, 1}, {0x0001, 2}};
    // Exchange i has its request at log[2 + 2i] and its response at log[3 + 2i]. For example, i =
    // 2 gives log[6] and log[7].
    for (size_t i = 0; i < dcpOrder.size(); ++i) {
        const auto& r = log[2 + 2 * i];
        EXPECT_EQ(r.bRequest, 2);
        EXPECT_EQ(get32(r.data, 0), dcpOrder[i].first) << i;
        EXPECT_EQ(get16(r.data, 6), dcpOrder[i].second) << i;
        EXPECT_EQ(log[3 + 2 * i].bRequest, 3);
    }
    const auto counters = m_iface->counters();
    EXPECT_TRUE(counters.controlClaimed);
    EXPECT_EQ(counters.interruptOutstanding, 1u);
    EXPECT_EQ(m_delegate.mounts, 1);
    EXPECT_TRUE(m_usb->isClockLocked());
    // 1024 is the value the emulated global info reports by default.
    EXPECT_EQ(m_usb->maxTransferSize(), 1024u);
    EXPECT_EQ(m_usb->getVendorId(), 0x2E5Au);

    m_usb->shutdown();
    EXPECT_FALSE(m_iface->counters().controlClaimed);
    EXPECT_EQ(m_iface->counters().interruptOutstanding, 0u);
    EXPECT_EQ(m_delegate.unmounts, 1);
    m_usb->shutdown();
    // The second shutdown must not reach the delegate again.
    EXPECT_EQ(m_delegate.unmounts, 1);
}

// "alone" has no audio interfaces, so DCP sits at interface 0 with endpoint 0x81. "decoy" adds an
// extra interface, but DCP is still found at 2.
INSTANTIATE_TEST_SUITE_P(Layouts, UsbDeviceLayout,
                         ::testing::Values(Layout{"audio", true, false, 0x83, 2},
                                           Layout{"alone", false, false, 0x81, 0}, Layout{"decoy", true, true, 0x83, 2},
                                           // Listed third but numbered 0: the number is what counts.
                                           Layout{"numberedFirst", true, true, 0x83, 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// One way initialise can fail. options shapes the emulated interface before it is plugged, arm
// injects a fault after plugging, and message is the exact text initialise must throw. Either
// function may be empty.
struct InitFailure {
    const char* name;
    std::function<void(sim::UsbInterfaceOptions&)> options;
    std::function<void(sim::EmulatedInterface&)> arm;
    std::string message;
};

void PrintTo(const InitFailure& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceInitFailure : public UsbDeviceFixture, public ::testing::WithParamInterface<InitFailure> { };

TEST_P(UsbDeviceInitFailure, FailsWithItsMessageAndShutdownUndoesIt)
{
    sim::UsbInterfaceOptions options;
    if (GetParam().options)
        GetParam().options(options);
    plug(options);
    if (GetParam().arm)
        GetParam().arm(*m_iface);

    // Each fault must surface as its own message, and a failed initialise must not report a mount.
    EXPECT_EQ(messageOf([&] { m_usb->initialise(); }), GetParam().message);
    EXPECT_EQ(m_delegate.mounts, 0);

    // A failed device is not started again, even once the fault has gone:
    // nothing is claimed twice and the first interrupt transfer stays the only one.
    const sim::UsbCounters failed = m_iface->counters();
    m_iface->clearFaults();
    // Restores the sysfs root that the NoCoreAudioDevice case empties. That way the second
    // initialise can only fail because of the re-initialise guard.
    SimCoreAudio::setSysfsRootForTest("/sys/bus/usb/devices");
    EXPECT_EQ(messageOf([&] { m_usb->initialise(); }), "Trying to re-initialise a device");
    // An unchanged claim count shows the second initialise claimed nothing.
    EXPECT_EQ(m_iface->counters().claims, failed.claims);
    EXPECT_EQ(m_iface->counters().interruptSubmitted, failed.interruptSubmitted);
    EXPECT_EQ(m_delegate.mounts, 0);

    m_usb->shutdown();
    EXPECT_FALSE(m_iface->counters().controlClaimed);
    EXPECT_EQ(m_iface->counters().interruptOutstanding, 0u);
    // Shutdown after a failed initialise still reports exactly one unmount to the delegate, even
    // though no mount was reported.
    EXPECT_EQ(m_delegate.unmounts, 1);
    // Once the device is shut down, a DCP command throws instead of returning a code.
    EXPECT_THROW(m_usb->dcpCommand(0, 0, nullptr, 0, nullptr, nullptr), std::runtime_error);
}

// The upper bound follows from the 16-bit wLength: 65519 + 16 header bytes = 65535, while 65520 +
// 16 = 65536 no longer fits. GlobalInfoShort sends 19 bytes, one short of the 20 the transfer size
// field needs.
INSTANTIATE_TEST_SUITE_P(
    Failures, UsbDeviceInitFailure,
    ::testing::Values(
        InitFailure{"NoControlInterface", [](auto& o) { o.omitControlInterface = true; }, nullptr,
                    "Unable to find KTP interface"},
        InitFailure{"ClaimedByAnotherProgram", nullptr, [](auto& i) { i.setClaimError(EBUSY); },
                    "Couldn't claim the device as it is in use by another application"},
        InitFailure{"ClaimRefused", nullptr, [](auto& i) { i.setClaimError(ENOENT); },
                    "Error claiming interface: LIBUSB_ERROR_NOT_FOUND"},
        InitFailure{"GlobalInfoStalls", nullptr, [](auto& i) { i.stallNextClassRequest(0); },
                    "Error requesting global info: LIBUSB_ERROR_PIPE"},
        InitFailure{"GlobalInfoShort", [](auto& o) { o.globalInfoLength = 19; }, nullptr,
                    "Global info too short: 19 bytes received, 20 needed for the maximum transfer size"},
        InitFailure{"TransferSizeBeyondControlTransfer", [](auto& o) { o.maxTransferSize = 65520; }, nullptr,
                    "Device reports a maximum transfer size of 65520 bytes; a DCP exchange over USB carries 13 to "
                    "65519"},
        InitFailure{"TransferSizeTooSmall", [](auto& o) { o.maxTransferSize = 12; }, nullptr,
                    "Device reports a maximum transfer size of 12 bytes; a DCP exchange over USB carries 13 to "
                    "65519"},
        InitFailure{"ChannelResetStalls", nullptr, [](auto& i) { i.stallNextClassRequest(1); },
                    std::string("Unable to flush DCP: ") + libusb_strerror(LIBUSB_ERROR_PIPE)},
        InitFailure{"NoCoreAudioDevice", nullptr,
                    [](auto&) {
                        // An empty sysfs root means no Core Audio object is ever found. The
                        // shortened timing makes the wait for it end within the test.
                        SimCoreAudio::setSysfsRootForTest("");
                        Pal::USBDevice::setCoreAudioTiming({200ms, 2000ms});
                    },
                    "Timeout waiting for Core Audio object to arrive"}),
    [](const auto& info) { return std::string(info.param.name); });

// A response the device rejects with a return code rather than an exception. fault is applied to
// the next response, capacity is the caller's buffer size, and result is the expected code.
struct LocalResult {
    const char* name;
    sim::UsbResponseFault fault;
    size_t capacity;
    int result;
};

void PrintTo(const LocalResult& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceLocalResult : public UsbDeviceFixture, public ::testing::WithParamInterface<LocalResult> { };

// After a rejected response, the next exchange must first reset the channel (request 1). It must
// do so only once: the log {2,3,1,2,3,2,3} is the failed exchange, the reset, then two clean
// exchanges.
TEST_P(UsbDeviceLocalResult, RejectsTheResponseAndResetsTheChannelBeforeTheNextRequest)
{
    plugAndInitialise();
    m_iface->faultNextResponse(GetParam().fault);
    // The starting value 999 shows that the reported size is zeroed on failure.
    size_t answered = 999;
    EXPECT_EQ(systemInfo(GetParam().capacity, &answered), GetParam().result);
    EXPECT_EQ(answered, 0u);

    // Here 88 bytes is the full systemInfo answer from the emulated device.
    EXPECT_EQ(systemInfo(88, &answered), 0);
    EXPECT_EQ(answered, 88u);
    EXPECT_EQ(systemInfo(88, &answered), 0);
    EXPECT_EQ(requestNumbers(classRequests()), (std::vector<int>{2, 3, 1, 2, 3, 2, 3}));
}

// TooLongForBuffer injects no fault. The 88-byte answer simply does not fit a 10-byte buffer,
// which yields 6.
INSTANTIATE_TEST_SUITE_P(Results, UsbDeviceLocalResult,
                         ::testing::Values(LocalResult{"WrongOpcode", sim::UsbResponseFault::WrongOpcode, 88, 5},
                                           LocalResult{"TooLongForBuffer", sim::UsbResponseFault::None, 10, 6},
                                           LocalResult{"WrongSequence", sim::UsbResponseFault::WrongSequence, 88, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

// A failure that throws instead of returning a code. arm sets up the fault and message is the
// exact text thrown.
struct ExchangeFailure {
    const char* name;
    std::function<void(sim::EmulatedInterface&)> arm;
    std::string message;
};

void PrintTo(const ExchangeFailure& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceExchangeFailure : public UsbDeviceFixture, public ::testing::WithParamInterface<ExchangeFailure> { };

// After any of these throws, the channel must be usable again straight away, without the test
// doing anything to recover it.
TEST_P(UsbDeviceExchangeFailure, ThrowsItsMessageAndTheNextExchangeWorks)
{
    plugAndInitialise();
    GetParam().arm(*m_iface);
    size_t answered = 999;
    EXPECT_EQ(messageOf([&] { systemInfo(88, &answered); }), GetParam().message);
    EXPECT_EQ(answered, 0u);

    EXPECT_EQ(systemInfo(88, &answered), 0);
    EXPECT_EQ(answered, 88u);
}

// ShortHeader delivers 10 bytes, under the 16-byte header. OverstatedLength claims 104 payload
// bytes in a response that carried only 88. RequestTimesOut delays request 2 long enough for its
// transfer to time out.
INSTANTIATE_TEST_SUITE_P(
    Failures, UsbDeviceExchangeFailure,
    ::testing::Values(
        ExchangeFailure{"AckMissing", [](auto& i) { i.dropNextAck(); }, "Timeout waiting for DCP acknowledgement"},
        ExchangeFailure{"RequestStalls", [](auto& i) { i.stallNextClassRequest(2); },
                        "Request transfer not submitted: LIBUSB_TRANSFER_STALL"},
        ExchangeFailure{"RequestTimesOut", [](auto& i) { i.delayNextClassRequest(1500ms); },
                        "Request transfer not submitted: LIBUSB_TRANSFER_TIMED_OUT"},
        ExchangeFailure{"ResponseStalls", [](auto& i) { i.stallNextClassRequest(3); },
                        "Response transfer not completed: LIBUSB_TRANSFER_STALL"},
        ExchangeFailure{"ShortHeader", [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::ShortHeader); },
                        "DCP command did not return a full header, transferred: 10"},
        ExchangeFailure{"OverstatedLength",
                        [](auto& i) { i.faultNextResponse(sim::UsbResponseFault::OverstatedLength); },
                        "DCP response announces 104 payload bytes but carried 88"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDevice, ResponseThatNeverComesTimesOut)
{
    plugAndInitialise();
    // The ack is held back long enough to delay the response request behind it.
    m_iface->delayNextAck(300ms);
    // The number of request-2 transfers seen so far, used below to detect the new one.
    const unsigned sent = m_iface->counters().classRequests[2];
    std::string message;
    // The exchange runs on its own thread so the main thread can arm a delay for request 3 after
    // request 2 has gone out.
    std::thread exchange([&] { message = messageOf([&] { systemInfo(); }); });
    // The held-back ack stops request 3 from being issued before this point, so the delay armed
    // next falls on the response request.
    ASSERT_TRUE(m_iface->waitFor([&](const sim::UsbCounters& c) { return c.classRequests[2] > sent; }, 2000ms));
    m_iface->delayNextClassRequest(1500ms);
    exchange.join();
    EXPECT_EQ(message, "Response transfer not completed: LIBUSB_TRANSFER_TIMED_OUT");
    // A timed-out response must not leave the channel stuck.
    EXPECT_EQ(systemInfo(), 0);
}

// An ack that arrives before request 2's transfer completes must still count. The exchange ends
// normally, with no retry and no channel reset.
TEST_F(UsbDevice, AcknowledgementBeforeTheRequestCompletesIsKept)
{
    plugAndInitialise();
    m_iface->ackBeforeRequestCompletes(50ms);
    size_t answered = 0;
    EXPECT_EQ(systemInfo(88, &answered), 0);
    EXPECT_EQ(answered, 88u);
    EXPECT_EQ(requestNumbers(classRequests()), (std::vector<int>{2, 3}));
}

// A stale ack must not finish a newer request. The late ack and the real one are sent 200 ms
// apart, and the exchange may end only on the second.
TEST_F(UsbDevice, LateAcknowledgementOfAnAbandonedRequestDoesNotCompleteTheNext)
{
    plugAndInitialise();
    // The interface acknowledges a request only after the host has given up
    // on it and reset the channel: just after the next request, whose own
    // acknowledgement follows. The test sends both.
    m_iface->dropNextAck();
    ASSERT_EQ(messageOf([&] { systemInfo(); }), "Timeout waiting for DCP acknowledgement");
    m_iface->dropNextAck();
    const sim::UsbCounters before = m_iface->counters();
    int result = -1;
    unsigned acksWhenDone = 0;
    std::thread exchange([&] {
        result = systemInfo();
        // The ack count is taken when the exchange returns. before + 2 proves it ended after the
        // second notify, not the first.
        acksWhenDone = m_iface->counters().acksSent;
    });
    ASSERT_TRUE(m_iface->waitFor(
        [&](const sim::UsbCounters& c) { return c.classRequests[2] > before.classRequests[2]; }, 2000ms));
    m_iface->notify(0x1); // the late one
    // Gives the exchange time to finish wrongly on the late ack, if it were going to.
    std::this_thread::sleep_for(200ms);
    m_iface->notify(0x1); // the request's own
    exchange.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(acksWhenDone, before.acksSent + 2) << "the exchange ended on the late acknowledgement";
    EXPECT_EQ(systemInfo(), 0);
}

// Both command paths check the payload before any transfer. They refuse 1025 bytes (one over the
// 1024 maximum) and a null payload with a nonzero length, so no class request is logged and the
// channel stays usable.
TEST_F(UsbDevice, RefusesRequestsLargerThanTheTransferSizeBeforeSendingAnything)
{
    plugAndInitialise();
    std::vector<uint8_t> big(1025);
    EXPECT_THROW(m_usb->dcpCommand(0x800, 1, big.data(), big.size(), nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(m_usb->vendorDcpCommand(0x800, 1, big.data(), big.size(), nullptr, nullptr), std::invalid_argument);
    EXPECT_THROW(m_usb->dcpCommand(0x800, 1, nullptr, 4, nullptr, nullptr), std::invalid_argument);
    EXPECT_TRUE(classRequests().empty());
    EXPECT_EQ(systemInfo(), 0);
}

// Category 0 command 2 answers with a payload. With no buffer for it, the result is 6, the same
// code as TooLongForBuffer, and any size pointer is set to 0.
TEST_F(UsbDevice, ResponseWithoutBufferSucceedsOnlyWithoutPayload)
{
    plugAndInitialise();
    EXPECT_EQ(m_usb->dcpCommand(0, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(m_usb->dcpCommand(0, 2, nullptr, 0, nullptr, nullptr), 6);
    size_t size = 88;
    EXPECT_EQ(m_usb->dcpCommand(0, 2, nullptr, 0, nullptr, &size), 6);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(systemInfo(), 0);
}

// A set of interrupt words sent by the device. pending is the OR the device should hold once they
// are collected, clockLockChanges is how many clock-lock reports the delegate should get, and
// userMasks lists the masks delivered.
struct Notification {
    const char* name;
    std::vector<uint32_t> words;
    uint32_t pending; // the word the device collects
    int clockLockChanges;
    std::vector<unsigned> userMasks;
};

void PrintTo(const Notification& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceNotification : public UsbDeviceFixture, public ::testing::WithParamInterface<Notification> { };

TEST_P(UsbDeviceNotification, CollectsInterruptWordsAndDeliversThem)
{
    plugAndInitialise();
    // The clock status is set to 0 so that a clock-lock notification finds the clock unlocked;
    // isClockLocked is then expected to read false.
    m_dcp->setClockStatus(0);
    const unsigned before = m_iface->counters().interruptCompleted;
    for (uint32_t w : GetParam().words)
        m_iface->notify(w);
    const size_t n = GetParam().words.size();
    // Each word is one interrupt transfer. Waiting for all of them to complete ensures the OR
    // below is final.
    ASSERT_TRUE(
        m_iface->waitFor([&](const sim::UsbCounters& c) { return c.interruptCompleted >= before + n; }, 2000ms));
    ASSERT_TRUE(eventually([&] { return m_usb->pendingNotifications() == GetParam().pending; }, 1000ms))
        << std::hex << m_usb->pendingNotifications();
    // The handler is told just after the bits are stored.
    if (GetParam().pending != 0)
        EXPECT_TRUE(eventually([&] { return m_handler.signals > 0; }, 1000ms));
    else
        EXPECT_EQ(m_handler.signals, 0);

    // Delivering the notifications clears the stored word.
    m_usb->sendDeviceNotifications();
    EXPECT_EQ(m_usb->pendingNotifications(), 0u);
    EXPECT_EQ(m_delegate.clockLockChanges, GetParam().clockLockChanges);
    EXPECT_EQ(m_usb->isClockLocked(), GetParam().clockLockChanges == 0);
    EXPECT_EQ(m_delegate.masks(), GetParam().userMasks);
}

// The words are ORed: 0x00200000 | 0x00400002 = 0x00600002, delivered once. Bit 0 is dropped, so
// 0x80000009 is stored as 0x80000008, and its 0x8 bit counts as a clock-lock change. 0x1 alone
// leaves nothing pending and no signal.
INSTANTIATE_TEST_SUITE_P(
    Words, UsbDeviceNotification,
    ::testing::Values(Notification{"ClockLock", {0x8}, 0x8, 1, {}},
                      Notification{"Vendor", {0x00200000}, 0x00200000, 0, {0x00200000}},
                      Notification{"TwoWordsOneDelivery", {0x00200000, 0x00400002}, 0x00600002, 0, {0x00600002}},
                      Notification{"AckBitWithNotifications", {0x80000009}, 0x80000008, 1, {0x80000008}},
                      Notification{"AckBitAlone", {0x1}, 0, 0, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// One way a device can leave while in use.
struct Departure {
    const char* name;
    bool reset; // through a DCP reset (the firmware road) rather than an unplug
};

void PrintTo(const Departure& c, std::ostream* os)
{
    *os << c.name;
}

class UsbDeviceDeparture : public UsbDeviceFixture, public ::testing::WithParamInterface<Departure> { };

TEST_P(UsbDeviceDeparture, ShutdownDuringAnExchangeWaitsForItAndLaterCommandsFail)
{
    plugAndInitialise();
    std::atomic<bool> unmountCouldCallIn{false};
    // Unmount runs without the device's locks held. A command issued from inside it must fail at
    // once with the shut-down message rather than block.
    m_delegate.onUnmount = [&] {
        // Called without the device's locks: an exchange fails at once.
        unmountCouldCallIn = messageOf([&] { m_usb->dcpCommand(0, 0, nullptr, 0, nullptr, nullptr); }) ==
                             "DCP command on a USB device that has been shut down";
    };

    std::thread exchange;
    if (GetParam().reset) {
        // The emulated interface does not come back after the reset, so the reset road ends in an
        // unplug.
        m_iface->setReturnAfterReset(false);
        exchange = std::thread([&] {
            try {
                // resetDevice may throw once the device is gone, and that is not what this test
                // checks.
                m_usb->resetDevice();
            } catch (const std::runtime_error&) {
            }
        });
        // Waits for the reset to remove the emulated device before shutting down.
        ASSERT_TRUE(m_iface->waitFor([](const sim::UsbCounters& c) { return c.unplugs >= 1; }, 3000ms));
    } else {
        // The held ack keeps the exchange in flight while the device is unplugged and shut down.
        m_iface->delayNextAck(1000ms);
        const unsigned sent = m_iface->counters().classRequests[2];
        std::string message;
        exchange = std::thread([&] { message = messageOf([&] { systemInfo(); }); });
        ASSERT_TRUE(m_iface->waitFor([&](const sim::UsbCounters& c) { return c.classRequests[2] > sent; }, 2000ms));
        bus().unplug(*m_iface);
        m_usb->shutdown(); // as the manager's work thread would, while the exchange is in flight
        exchange.join();
        // The in-flight exchange must end with some error rather than succeed.
        EXPECT_NE(message, "(nothing thrown)");
    }
    // On the reset road this is the first shutdown. On the unplug road it repeats one, and
    // unmounts must still be 1.
    m_usb->shutdown();
    if (exchange.joinable())
        exchange.join();

    EXPECT_EQ(m_delegate.unmounts, 1);
    EXPECT_TRUE(unmountCouldCallIn);
    EXPECT_EQ(messageOf([&] { systemInfo(); }), "DCP command on a USB device that has been shut down");
    // Flushing after shutdown throws like any other command.
    EXPECT_THROW(m_usb->flushDcp(), std::runtime_error);
    EXPECT_EQ(m_iface->counters().interruptOutstanding, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, UsbDeviceDeparture,
                         ::testing::Values(Departure{"Unplug", false}, Departure{"Reset", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(UsbDevice, UnmountLeavesTheEventThreadFree)
{
    plugAndInitialise();
    // The event thread is late: it is held in the interrupt handler while
    // shutdown cancels the interrupt transfer, and shutdown goes on without
    // the cancellation's completion.
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    std::atomic<bool> held{false};
    // The handler blocks the first signal it gets until unmount releases it. This keeps the event
    // thread busy while shutdown cancels the interrupt transfer.
    m_handler.onSignal = [&] {
        // exchange makes only the first signal block, so later signals pass through.
        if (held.exchange(true))
            return;
        std::unique_lock<std::mutex> lock(mutex);
        released.wait(lock, [&] { return release; });
    };
    m_iface->notify(0x00200000);
    ASSERT_TRUE(eventually([&] { return held.load(); }));

    // The application's unmount waits for USB work of its own: the event
    // thread, let go, must be able to finish the late completion meanwhile.
    std::atomic<bool> eventThreadMoved{false};
    m_delegate.onUnmount = [&] {
        // The event thread's pass count before release, so its progress can be measured.
        const unsigned passes = m_harness->eventPasses();
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        released.notify_all();
        // Two more passes show the event thread kept running while unmount was still waiting
        // inside the delegate.
        eventThreadMoved = eventually([&] { return m_harness->eventPasses() >= passes + 2; }, 1000ms);
    };
    m_usb->shutdown();
    EXPECT_EQ(m_delegate.unmounts, 1);
    EXPECT_TRUE(eventThreadMoved);
    EXPECT_EQ(m_iface->counters().interruptOutstanding, 0u);
}

// Two threads issue commands concurrently. Exchanges must never interleave, and each thread must
// get its own answer.
TEST_F(UsbDevice, TwoThreadsShareTheChannelOneExchangeAtATime)
{
    plugAndInitialise();
    constexpr int rounds = 40;
    std::atomic<int> wrong{0};
    auto routerReader = [&] {
        for (int i = 0; i < rounds; ++i) {
            // A route read of 8 entries, answered with 32 bytes. The single-exchange test reads 4
            // entries into 16 bytes.
            const uint8_t get[4] = {0, 0, 8, 0};
            std::vector<uint8_t> routes(32);
            size_t size = routes.size();
            if (m_usb->dcpCommand(3, 1, get, 4, routes.data(), &size) != 0 || size != 32)
                ++wrong;
        }
    };
    auto infoReader = [&] {
        for (int i = 0; i < rounds; ++i) {
            size_t answered = 0;
            if (systemInfo(88, &answered) != 0 || answered != 88)
                ++wrong;
        }
    };
    std::thread a(routerReader), b(infoReader);
    a.join();
    b.join();
    EXPECT_EQ(wrong, 0);

    // Request and response strictly alternate, and the sequence never skips.
    const auto log = classRequests();
    // 4 * rounds: two threads, each running rounds exchanges, each exchange two requests (2 × 40 ×
    // 2 = 160).
    ASSERT_EQ(log.size(), size_t(4 * rounds));
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ(log[i].bRequest, 2);
        EXPECT_EQ(log[i + 1].bRequest, 3);
        // A response must carry its own request's sequence number.
        EXPECT_EQ(get16(log[i + 1].data, 6), get16(log[i].data, 6));
        if (i > 0) {
            // Consecutive requests step the sequence by one in 16-bit arithmetic, so a wrap also
            // passes.
            EXPECT_EQ(get16(log[i].data, 6), uint16_t(get16(log[i - 2].data, 6) + 1));
        }
    }
}

// libusb carries at most 4096 bytes of data in one control transfer: 4080
// payload bytes and the header. A device that takes more is sent exchanges
// of that size.
class UsbDeviceLargeTransfers : public UsbDeviceFixture, public ::testing::WithParamInterface<unsigned> { };

// Each reported size from 4080 up to 65519 is capped to 4080 payload bytes.
TEST_P(UsbDeviceLargeTransfers, CarryAtMostTheLargestPayloadLibusbTakes)
{
    sim::UsbInterfaceOptions options;
    options.maxTransferSize = GetParam();
    plugAndInitialise(options);
    ASSERT_EQ(m_usb->maxTransferSize(), 4080u);

    const unsigned segment = m_usb->getSegmentIndex("App_Env");
    ASSERT_NE(segment, 0xFFFFFFFFu);
    std::vector<unsigned char> back;
    EXPECT_EQ(m_usb->downloadNvm(back, segment, 0), 4096u);
    EXPECT_EQ(back, m_dcp->segmentData("App_Env"));
    const auto log = classRequests();
    ASSERT_EQ(requestNumbers(log), (std::vector<int>{2, 3, 2, 3}));
    // The response request asks for 4096 bytes, 4080 + 16, not the larger size the device reports.
    EXPECT_EQ(log[1].wLength, 4096);
    EXPECT_EQ(log[1].data.size(), 4096u); // a full response: header and 4080 bytes
}

INSTANTIATE_TEST_SUITE_P(UsbDevice, UsbDeviceLargeTransfers, ::testing::Values(4080u, 4081u, 65519u));

TEST_F(UsbDevice, FlashRoadThroughUsbEraseProgramReadAndCrc)
{
    plugAndInitialise();
    DeviceBase::Timing timing;
    // A 1 ms poll keeps the erase wait short in the test.
    timing.erasePollInterval = 1ms;
    m_usb->setTiming(timing);

    const unsigned segment = m_usb->getSegmentIndex("App_Env");
    ASSERT_NE(segment, 0xFFFFFFFFu);
    ASSERT_EQ(m_usb->getSegmentSize(segment), 4096u);
    std::vector<unsigned char> image(4096);
    for (size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<unsigned char>(i * 7 + 3);

    m_usb->eraseNvmSegment(segment);
    m_usb->programNvmSegment(segment, image.data(), unsigned(image.size()), true);
    std::vector<unsigned char> back;
    EXPECT_EQ(m_usb->downloadNvm(back, segment, 0), 4096u);
    EXPECT_EQ(back, image);
    // The device's CRC must match one computed over the image on the host.
    EXPECT_EQ(m_usb->calculateNvmCrc32(segment, 4096), sim::DcpInterface::crc32(image.data(), image.size()));
    // Checks what the emulated device actually stored, not just what was read back.
    EXPECT_EQ(m_dcp->segmentData("App_Env"), std::vector<uint8_t>(image.begin(), image.end()));
    // Writes were cut to the transfer size: none larger went out.
    for (const auto& r : classRequests())
        EXPECT_LE(r.wLength, 1024 + 16);
}

} // namespace
