// A PCIe device: DCP through its root driver, the bus values it sets with
// root commands, its clock state and notification bits.
#include "tests/pal/DiceFixture.h"

#include "pal/Trace.h"
#include "platform/tdl/TDLTest.h"

#include <algorithm>
#include <optional>

namespace {

using Events = std::vector<std::string>;
using Bytes = std::vector<uint8_t>;

// A fixture with device A plugged and started. Every startup callback, exchange and driver command
// is cleared, so that each test sees only its own traffic.
class DiceDeviceTest : public DiceTest {
protected:
    // Plugging has to come before start so that the root driver finds A when it initialises. The
    // clears come after the start so that start-up traffic is not counted.
    void startWithA(BusFeatures features = BusFeatures::Basic)
    {
        dcp = plug(GUID_A);
        start(features);
        a = device(GUID_A);
        ASSERT_TRUE(a);
        log.take();
        dcp->clearExchanges();
        driver->clearCommands();
    }

    std::shared_ptr<sim::DcpInterface> dcp;
    std::shared_ptr<Pal::DiceDevice> a;
};

// A vendor command goes to the PCIe driver addressed by A's GUID. It carries the category, the
// command, the request bytes and the caller's answer capacity, and it reaches A's DCP simulation
// as one exchange.
TEST_F(DiceDeviceTest, ExchangesGoThroughTheRootDriverByGuid)
{
    startWithA();
    EXPECT_EQ(a->maxTransferSize(), 1024u);
    const uint8_t request[2] = {DCP_CAT_DD2_CLOCK, 0};
    uint8_t answer = 0;
    size_t answerSize = 1;
    EXPECT_EQ(a->vendorDcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_SUPPORTS_CATEGORY, request, sizeof(request), &answer,
                                  &answerSize),
              0);
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(answerSize, 1u);
    const auto commands = driver->commands();
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].deviceId, GUID_A);
    EXPECT_EQ(commands[0].category, DCP_CAT_SYSTEM);
    EXPECT_EQ(commands[0].command, DCP_SYSTEM_SUPPORTS_CATEGORY);
    EXPECT_EQ(commands[0].request, (Bytes{DCP_CAT_DD2_CLOCK, 0}));
    // The capacity is the answerSize passed in, which is 1.
    EXPECT_EQ(commands[0].capacity, 1u);
    EXPECT_EQ(sent(*dcp), (std::vector<std::pair<int, int>>{{DCP_CAT_SYSTEM, DCP_SYSTEM_SUPPORTS_CATEGORY}}));
}

// Rate and clock are set with root commands rather than DCP exchanges with A, and they are read
// back from the bus only once the driver has notified.
TEST_F(DiceDeviceTest, RateAndClockAreSentAsRootCommandsAndReadFromTheBus)
{
    startWithA();
    a->setSampleRate(96000);
    a->setClockSource(2);
    const auto sentToRoot = rootCommands();
    ASSERT_EQ(sentToRoot.size(), 2u);
    EXPECT_EQ(sentToRoot[0].command, DCP_ROOT_SET_SAMPLE_RATE);
    // 96000 is 0x00017700, which is sent as four little-endian bytes: 00 77 01 00.
    EXPECT_EQ(sentToRoot[0].request, (Bytes{0x00, 0x77, 0x01, 0x00}));
    // A capacity of 0 means no answer is expected from the set command.
    EXPECT_EQ(sentToRoot[0].capacity, 0u);
    EXPECT_EQ(sentToRoot[1].command, DCP_ROOT_SET_CLOCK_SOURCE);
    // Clock source 2, as a 32-bit little-endian word.
    EXPECT_EQ(sentToRoot[1].request, (Bytes{0x02, 0x00, 0x00, 0x00}));
    EXPECT_TRUE(dcp->exchanges().empty());

    // Nothing is cached: the old values until the driver's notification.
    EXPECT_EQ(a->getSampleRate(), 48000u);
    EXPECT_EQ(a->getClockSource(), 1u);
    // Handling the notifications delivers the clock callback before the rate callback. Only after
    // that do the getters read 96000 and 2.
    EXPECT_EQ(handle(), (Events{"clock A", "rate A"}));
    EXPECT_EQ(a->getSampleRate(), 96000u);
    EXPECT_EQ(a->getClockSource(), 2u);
}

// With the extended bus, each rate query is one root command that carries the rate as four bytes
// and allows a four-byte answer.
TEST_F(DiceDeviceTest, SampleRateSupportIsAskedOfTheDriverWhereItAnswers)
{
    startWithA(BusFeatures::BufferSizeAndRateQuery);
    driver->setSupportedRates({44100, 48000});
    struct Case {
        const char* answer;
        unsigned rate;
        std::optional<size_t> cutTo;
        bool supported;
    } cases[] = {
        {"1", 48000, std::nullopt, true},
        {"0", 96000, std::nullopt, false},
        {"no data", 48000, size_t(0), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        driver->clearFaults();
        driver->clearCommands();
        // When cutTo is set, the reply is truncated to that many bytes. The 0-byte case reads as
        // unsupported instead of throwing.
        if (c.cutTo)
            driver->shortReply(sim::PcieMatch::root(sim::PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED), *c.cutTo);
        // The supported rates are 44100 and 48000, so 48000 reads true and 96000 reads false.
        EXPECT_EQ(a->isSampleRateSupported(c.rate), c.supported);
        const auto sentToRoot = rootCommands();
        ASSERT_EQ(sentToRoot.size(), 1u);
        EXPECT_EQ(sentToRoot[0].command, DCP_ROOT_IS_SAMPLE_RATE_SUPPORTED);
        EXPECT_EQ(sentToRoot[0].capacity, 4u);
        const uint32_t rate = c.rate;
        // Little-endian, with the top byte 0 for these rates. For example, 48000 is 0xBB80, which
        // gives 80 BB 00 00.
        EXPECT_EQ(sentToRoot[0].request, (Bytes{uint8_t(rate), uint8_t(rate >> 8), uint8_t(rate >> 16), 0}));
    }
}

TEST_F(DiceDeviceTest, BufferSizeIsSetWithRootCommandNineAndShowsAfterTheNotification)
{
    startWithA(BusFeatures::BufferSizeAndRateQuery);
    EXPECT_EQ(a->getMinBufferSize(), 32u);
    EXPECT_EQ(a->getMaxBufferSize(), 2048u);
    // The limits are 32 and 2048, and 256 is the bus's current size read at start.
    EXPECT_EQ(a->getBufferSize(), 256u);
    a->setBufferSize(512);
    const auto sentToRoot = rootCommands();
    ASSERT_EQ(sentToRoot.size(), 1u);
    EXPECT_EQ(sentToRoot[0].command, DCP_ROOT_SET_BUFFER_SIZE);
    // 512 is 0x200, which gives 00 02 00 00.
    EXPECT_EQ(sentToRoot[0].request, (Bytes{0x00, 0x02, 0x00, 0x00}));
    // The size is unchanged until the driver notifies.
    EXPECT_EQ(a->getBufferSize(), 256u);
    EXPECT_EQ(handle(), Events{"buffer A"});
    EXPECT_EQ(a->getBufferSize(), 512u);
}

// On the basic bus, the rate query throws its default text, the buffer getters return the
// defaults, and setBufferSize sends nothing, so the driver's size stays 256.
TEST_F(DiceDeviceTest, WithoutBufferSizesOnTheBusTheDefaultsAnswerAndNothingIsSent)
{
    startWithA(BusFeatures::Basic);
    expectRuntimeError([&] { a->isSampleRateSupported(48000); }, "Sample rate not implemented");
    EXPECT_EQ(a->getMinBufferSize(), 32u);
    EXPECT_EQ(a->getMaxBufferSize(), 2048u);
    EXPECT_EQ(a->getBufferSize(), 0u);
    a->setBufferSize(64);
    EXPECT_TRUE(driver->commands().empty());
    EXPECT_EQ(driver->bufferSize(), 256u);
}

TEST_F(DiceDeviceTest, ADeviceStartingLockedReportsTheLockOnceAfterMount)
{
    for (const uint32_t status : {1u, 0u}) {
        SCOPED_TRACE(status);
        // A fresh driver for each pass, so the second pass does not see the first pass's device.
        driver = std::make_shared<sim::PcieDriver>();
        plug(GUID_A)->setClockStatus(status);
        start();
        const Events events = log.take();
        const Events expected = status ? Events{"added A", "mount A", "lock A"} : Events{"added A", "mount A"};
        // Only the leading events are compared, because clock and rate callbacks follow them.
        EXPECT_EQ(Events(events.begin(), events.begin() + std::min(events.size(), expected.size())), expected);
        // "lock A" appears exactly once when A starts locked and never when it starts unlocked.
        EXPECT_EQ(std::count(events.begin(), events.end(), "lock A"), status ? 1 : 0);
        EXPECT_EQ(device(GUID_A)->isClockLocked(), status == 1);
        // Destroying the root driver ends the pass, and the take discards its unmount and remove
        // events.
        root.reset();
        log.take();
    }
}

// The mask decides which (category, command) exchanges A makes. 0x4 gives (6,2) and (6,5). 0x8
// gives (6,4) first and then the same two. 0x1 and 0x200000 give none.
TEST_F(DiceDeviceTest, NotificationBitsChooseTheClockExchanges)
{
    startWithA();
    const std::vector<std::pair<int, int>> all = {{6, 4}, {6, 2}, {6, 5}};
    const std::vector<std::pair<int, int>> values = {{6, 2}, {6, 5}};
    const struct {
        unsigned mask;
        std::vector<std::pair<int, int>> exchanges;
    } cases[] = {{0x4, values}, {0x8, all}, {0x1, {}}, {0x200000, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mask);
        dcp->clearExchanges();
        driver->notifyDevice(GUID_A, c.mask);
        handle();
        EXPECT_EQ(sent(*dcp), c.exchanges);
    }
}

TEST_F(DiceDeviceTest, ALockChangeReachesTheDelegateWithTheNotification)
{
    startWithA();
    dcp->setClockStatus(0);
    driver->notifyDevice(GUID_A, DCP_NOTIFY_CLOCK_LOCK);
    // The lock bit re-reads the status and calls the delegate. The status is now 0, so
    // isClockLocked turns false.
    EXPECT_EQ(handle(), Events{"lock A"});
    EXPECT_FALSE(a->isClockLocked());
    // The values bit alone does not re-read the lock.
    dcp->setClockStatus(1);
    driver->notifyDevice(GUID_A, DCP_NOTIFY_CLOCK_VALUES);
    EXPECT_EQ(handle(), Events{});
    EXPECT_FALSE(a->isClockLocked());
}

// onDcpNotification gathers bits, and notifyUpdates hands the gathered vendor bits to the delegate
// in a single userDcpReceived call.
TEST_F(DiceDeviceTest, VendorBitsAreGatheredIntoOneCall)
{
    startWithA();
    a->onDcpNotification(0x200000);
    a->onDcpNotification(0x2000000);
    // Every bit below 0x200000 except 0x4 and 0x8 is set here, and none of them appears in the
    // mask below.
    a->onDcpNotification(0x1FFFFF & ~0xCu);
    EXPECT_TRUE(a->notifyUpdates());
    // 0x200000 | 0x2000000 = 0x2200000, and the low bits are dropped.
    EXPECT_EQ(log.take(), Events{"user A 0x2200000"});
    // Twice in a row: nothing left to tell.
    EXPECT_FALSE(a->notifyUpdates());
    EXPECT_EQ(log.take(), Events{});

    // System bits alone never reach the delegate.
    driver->notifyDevice(GUID_A, 0x100);
    EXPECT_EQ(handle(), Events{});
}

TEST_F(DiceDeviceTest, NotifyUpdatesCountsChangesAlsoWithoutADelegate)
{
    startWithA();
    a->setDelegate(nullptr);
    // The bit still counts as a change, so notifyUpdates returns true even though there is no
    // delegate to tell.
    a->onDcpNotification(0x80000000);
    EXPECT_TRUE(a->notifyUpdates());
    EXPECT_EQ(log.take(), Events{});
}

// setSampleRate writes exactly one trace record at info level. The record comes from the DICE
// device's trace file, and the rate is its first argument.
TEST_F(DiceDeviceTest, SettingTheRateIsTraced)
{
    startWithA();
    TDL_OpenConnection();
    TdlTest::setLevels(Pal::TRACE_INFO);
    TdlTest::clearRecords();
    a->setSampleRate(44100);
    const auto records = TdlTest::records();
    // The records are copied before the connection closes.
    TDL_CloseConnection();
    ASSERT_EQ(records.size(), 1u);
    // The bits of messageId above the lowest 12 identify the file that traced.
    EXPECT_EQ(records[0].messageId >> 12, Pal::TRACE_FILE_DICE_DEVICE);
    EXPECT_EQ(records[0].args[0], 44100u);
}

} // namespace
