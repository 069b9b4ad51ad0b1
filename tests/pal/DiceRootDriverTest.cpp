// The root driver's device list and bus comparison, through the simulated
// PCIe driver.
#include "tests/pal/DiceFixture.h"

#include "pal/Trace.h"
#include "platform/tdl/TDLTest.h"

#include <algorithm>

namespace {

using Events = std::vector<std::string>;

// Devices are added in plug order. Each device is announced, mounted and reports its lock before
// the next one is added. The clock and rate callbacks come only after every device has started,
// grouped by kind and in list order.
TEST_F(DiceTest, DevicesAreAddedInBusOrderEachAnnouncedBeforeItsStart)
{
    auto a = plug(GUID_A);
    auto b = plug(GUID_B);
    // The program sees each device before the device has exchanged anything.
    std::vector<size_t> exchangesAtAdd;
    // Records how many exchanges the device had made at the moment deviceAdded ran.
    system.onAdded = [&](uint64_t guid) { exchangesAtAdd.push_back(driver->device(guid)->exchanges().size()); };
    start();

    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "added B", "mount B", "lock B", "clock A", "clock B",
                                  "rate A", "rate B"}));
    // Neither device had exchanged anything when it was announced.
    EXPECT_EQ(exchangesAtAdd, (std::vector<size_t>{0, 0}));
    ASSERT_EQ(root->devices().size(), 2u);
    EXPECT_EQ(root->devices()[0]->guid(), GUID_A);
    EXPECT_EQ(root->devices()[1]->guid(), GUID_B);
    EXPECT_EQ(device(GUID_A)->getSampleRate(), 48000u);
    EXPECT_FALSE(a->exchanges().empty());
    EXPECT_FALSE(b->exchanges().empty());
}

TEST_F(DiceTest, ADeviceLeavingLeavesTheOtherUntouched)
{
    plug(GUID_A);
    plug(GUID_B);
    start();
    log.take();
    const auto a = device(GUID_A);
    const auto b = device(GUID_B);
    // A's exchanges are cleared so that any traffic to A after B leaves would show.
    driver->device(GUID_A)->clearExchanges();

    driver->unplugDevice(GUID_B);
    // B is unmounted and then removed, and A gets no callback.
    EXPECT_EQ(handle(), (Events{"unmount B", "removed B"}));
    ASSERT_EQ(root->devices().size(), 1u);
    EXPECT_EQ(root->devices()[0], a);
    EXPECT_TRUE(driver->device(GUID_A)->exchanges().empty());
    // The removed object reads unavailable and the remaining one reads available.
    EXPECT_FALSE(root->deviceIsAvailable(b));
    EXPECT_TRUE(root->deviceIsAvailable(a));
}

// B's system info exchange is made to fail during the start. B is reported added and then removed,
// with no mount or unmount, while A starts normally.
TEST_F(DiceTest, AFailedStartIsReportedRemovedAndRetriedWithANewObject)
{
    plug(GUID_A);
    auto b = plug(GUID_B);
    b->failStatus(DCP_CAT_SYSTEM, DCP_SYSTEM_GET_INFO, -3, 1);
    start();

    // Clock and rate follow only for A, which is now the only device listed.
    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "added B", "removed B", "clock A", "rate A"}));
    ASSERT_EQ(root->devices().size(), 1u);

    // Any refresh of the list tries B again.
    plug(GUID_C);
    // Plugging C refreshes the list, which starts B again, and this time B mounts. C follows after
    // it.
    EXPECT_EQ(handle(), (Events{"added B", "mount B", "lock B", "added C", "mount C", "lock C"}));
    // There are four announcements: A, the failed B, the new B and C.
    ASSERT_EQ(system.announced.size(), 4u);
    // The retry is a new object, and that new object is the one the root driver lists.
    EXPECT_NE(system.announced[1], system.announced[2]);
    EXPECT_EQ(root->devices()[1], system.announced[2]);
}

// Which bus changes reach which callbacks, in both shapes: the Windows
// driver's bus also reports buffer sizes.
TEST_F(DiceTest, BusChangesSendTheirCallbacksInEachShape)
{
    struct Case {
        const char* change;
        std::function<void(sim::PcieDriver&)> make; // empty: the start itself
        Events basic;
        bool basicChanged;
        Events extended;
        bool extendedChanged;
    };
    // For each change, the table gives the callbacks expected on the basic bus and on the extended
    // bus, and whether takeBusChanges reported a change. A buffer-only change calls back on the
    // extended bus yet reports no change. The word at offset 16 calls nothing yet reports a
    // change.
    const std::vector<Case> cases = {
        {"first comparison, against all zero",
         nullptr,
         {"clock A", "clock B", "rate A", "rate B"},
         true,
         {"clock A", "clock B", "rate A", "rate B", "buffer A", "buffer B"},
         true},
        {"buffer size only",
         [](sim::PcieDriver& d) { d.setBufferSize(512); },
         {},
         false,
         {"buffer A", "buffer B"},
         false},
        {"minimum only",
         [](sim::PcieDriver& d) { d.setBufferSizeLimits(64, 2048); },
         {},
         false,
         {"buffer A", "buffer B"},
         false},
        {"maximum only",
         [](sim::PcieDriver& d) { d.setBufferSizeLimits(32, 4096); },
         {},
         false,
         {"buffer A", "buffer B"},
         false},
        {"size and both limits at once",
         [](sim::PcieDriver& d) {
             // A new size and both new limits together still give one buffer callback per device.
             d.setBufferSizeLimits(64, 4096);
             d.setBufferSize(1024);
         },
         {},
         false,
         {"buffer A", "buffer B"},
         false},
        {"word at 16 only", [](sim::PcieDriver& d) { d.setWordAt16(7); }, {}, true, {}, true},
        {"clock source only",
         [](sim::PcieDriver& d) { d.setClockSource(2); },
         {"clock A", "clock B"},
         true,
         {"clock A", "clock B"},
         true},
        {"buffer size, then rate",
         [](sim::PcieDriver& d) {
             d.setBufferSize(128);
             d.setSampleRate(96000);
         },
         {"rate A", "rate B"},
         true,
         {"rate A", "rate B", "buffer A", "buffer B"},
         true},
    };
    // Every case runs in both bus shapes.
    for (const BusFeatures features : {BusFeatures::Basic, BusFeatures::BufferSizeAndRateQuery}) {
        const bool extended = features == BusFeatures::BufferSizeAndRateQuery;
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.change) + (extended ? " (buffer sizes)" : " (basic)"));
            // A fresh driver and root driver for each case, so that no earlier change carries
            // over.
            driver = std::make_shared<sim::PcieDriver>();
            plug(GUID_A);
            plug(GUID_B);
            start(features);
            Events events = log.take();
            bool changed = true; // what the start's comparison returned is not observable
            if (c.make) {
                c.make(*driver);
                // The change takes effect only when notifications are handled. takeBusChanges then
                // returns one result per comparison, and any true result counts as changed.
                root->handleNotifications();
                events = log.take();
                const std::vector<bool> results = root->takeBusChanges();
                changed = std::count(results.begin(), results.end(), true) > 0;
            } else {
                // For the start case, only the clock, rate and buffer events are kept, which
                // removes added, mount and lock. rfind(prefix, 0) == 0 tests for a prefix.
                events.erase(std::remove_if(events.begin(), events.end(),
                                            [](const std::string& e) {
                                                return e.rfind("clock", 0) != 0 && e.rfind("rate", 0) != 0 &&
                                                       e.rfind("buffer", 0) != 0;
                                            }),
                             events.end());
            }
            EXPECT_EQ(events, extended ? c.extended : c.basic);
            EXPECT_EQ(changed, extended ? c.extendedChanged : c.basicChanged);
            // Each case tears down its root driver and drops the events that teardown logs.
            root.reset();
            log.take();
        }
    }
}

// On the extended bus, new limits show as soon as the notification is handled. On the basic bus,
// the getters keep returning the defaults.
TEST_F(DiceTest, NewBufferLimitsShowAtOnceWhereTheBusReportsThem)
{
    for (const BusFeatures features : {BusFeatures::Basic, BusFeatures::BufferSizeAndRateQuery}) {
        driver = std::make_shared<sim::PcieDriver>();
        plug(GUID_A);
        start(features);
        driver->setBufferSizeLimits(64, 4096);
        handle();
        const auto a = device(GUID_A);
        if (features == BusFeatures::Basic) {
            EXPECT_EQ(a->getMinBufferSize(), 32u);
            EXPECT_EQ(a->getMaxBufferSize(), 2048u);
            EXPECT_EQ(a->getBufferSize(), 0u);
        } else {
            EXPECT_EQ(a->getMinBufferSize(), 64u);
            EXPECT_EQ(a->getMaxBufferSize(), 4096u);
            // Only the limits changed, so the current size is still the 256 read at start.
            EXPECT_EQ(a->getBufferSize(), 256u);
        }
        root.reset();
    }
}

// C was never plugged. Even with every bit set, its notification produces no callback and no
// exchange with A.
TEST_F(DiceTest, ANotificationForAGuidNotListedDoesNothing)
{
    auto a = plug(GUID_A);
    start();
    log.take();
    a->clearExchanges();
    driver->notifyDevice(GUID_C, 0xFFFFFFFF);
    EXPECT_EQ(handle(), Events{});
    EXPECT_TRUE(a->exchanges().empty());
}

// ---- the root driver's going ---------------------------------------------------

TEST_F(DiceTest, ShutdownAndDestructionReleaseEveryDeviceInListOrder)
{
    // Both shutdown and destruction unmount and then remove each device in list order. The kept
    // device then throws ROOT_DRIVER_GONE.
    for (const bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destruction" : "shutdown");
        driver = std::make_shared<sim::PcieDriver>();
        plug(GUID_A);
        plug(GUID_B);
        start();
        log.take();
        const auto a = device(GUID_A);
        if (destroy)
            root.reset();
        else
            root->shutdown();
        EXPECT_EQ(log.take(), (Events{"unmount A", "removed A", "unmount B", "removed B"}));
        expectRuntimeError([&] { a->setSampleRate(44100); }, Pal::DiceDevice::ROOT_DRIVER_GONE);
        // After a shutdown, destroying the root driver reports nothing more. After a destruction,
        // the reset does nothing.
        root.reset();
        EXPECT_EQ(log.take(), Events{});
    }
}

// B's delegate throws from clockSourceChanged, so initialise throws. Before it does, every
// announced device is unmounted and removed in list order, and the list is left empty.
TEST_F(DiceTest, AStartThatFailsAfterDevicesWereAnnouncedReleasesThem)
{
    plug(GUID_A);
    plug(GUID_B);
    // Creating B's recorder here sets its throw flag before deviceAdded hands the recorder to B.
    system.recorder(GUID_B).throwOnClockSource = true;
    root = std::make_unique<SimRootDriver>(&system, driver, BusFeatures::Basic);
    EXPECT_THROW(root->initialise(), std::runtime_error);
    // Told before the root driver is even destroyed.
    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "added B", "mount B", "lock B", "clock A", "clock B",
                                  "unmount A", "removed A", "unmount B", "removed B"}));
    EXPECT_TRUE(root->devices().empty());
}

TEST_F(DiceTest, ADeviceOutlivedByItsRootDriverFailsWithAClearError)
{
    for (const BusFeatures features : {BusFeatures::Basic, BusFeatures::BufferSizeAndRateQuery}) {
        driver = std::make_shared<sim::PcieDriver>();
        plug(GUID_A);
        start(features);
        // The device is held beyond its root driver.
        const std::shared_ptr<Pal::Device> kept = device(GUID_A);
        root.reset();
        log.take();

        const std::string gone = Pal::DiceDevice::ROOT_DRIVER_GONE;
        expectRuntimeError([&] { kept->setSampleRate(96000); }, gone);
        expectRuntimeError([&] { kept->getSampleRate(); }, gone);
        expectRuntimeError([&] { kept->setClockSource(1); }, gone);
        expectRuntimeError([&] { kept->getClockSource(); }, gone);
        expectRuntimeError([&] { kept->resetDevice(); }, gone);
        expectRuntimeError([&] { kept->vendorDcpCommand(0x800, 0, nullptr, 0, nullptr, nullptr); }, gone);
        if (features == BusFeatures::BufferSizeAndRateQuery) {
            expectRuntimeError([&] { kept->isSampleRateSupported(48000); }, gone);
            expectRuntimeError([&] { kept->getBufferSize(); }, gone);
            expectRuntimeError([&] { kept->setBufferSize(64); }, gone);
        } else {
            // Without a root driver to ask, the defaults still answer.
            EXPECT_EQ(kept->getBufferSize(), 0u);
        }
        // What the device learnt at its start stays readable.
        EXPECT_EQ(kept->getVendorId(), 0x2E5Au);
    }
}

// A device that was unplugged throws ROOT_DRIVER_GONE and sends no command, so the bus rate stays
// 48000.
TEST_F(DiceTest, ADeviceThatLeftTheBusNoLongerReachesIt)
{
    plug(GUID_A);
    plug(GUID_B);
    start();
    const auto b = device(GUID_B);
    driver->unplugDevice(GUID_B);
    handle();
    driver->clearCommands();
    expectRuntimeError([&] { b->setSampleRate(44100); }, Pal::DiceDevice::ROOT_DRIVER_GONE);
    EXPECT_TRUE(driver->commands().empty());
    EXPECT_EQ(driver->sampleRate(), 48000u);
}

// ---- bus configuration replies -------------------------------------------------

TEST_F(DiceTest, AShortBusConfigurationIsRefusedAndThePreviousOneKept)
{
    // Each of these lengths is short of the 88 bytes expected.
    for (const size_t bytes : {size_t(0), size_t(40), size_t(87)}) {
        SCOPED_TRACE(bytes);
        driver = std::make_shared<sim::PcieDriver>();
        plug(GUID_A);
        plug(GUID_B);
        start(BusFeatures::BufferSizeAndRateQuery);
        log.take();
        // Every GET_BUS_CONFIG reply is cut while this fault stands.
        driver->shortReply(sim::PcieMatch::root(sim::PCIE_ROOT_GET_BUS_CONFIG), bytes);
        driver->setSampleRate(96000);
        // Both the rate change and the new device would normally show in the refreshed
        // configuration, but neither is taken.
        plug(GUID_C);

        EXPECT_EQ(handle(), Events{});
        ASSERT_EQ(root->devices().size(), 2u);
        EXPECT_EQ(device(GUID_A)->getSampleRate(), 48000u);
        EXPECT_EQ(device(GUID_A)->getBufferSize(), 256u);
        // Two identical errors are expected, each naming the reply length and the expected 88.
        const Events expected(2, "Bus configuration reply of " + std::to_string(bytes) + " bytes, expected 88");
        EXPECT_EQ(root->dispatchErrors(), expected);

        // The next whole reply is taken.
        driver->clearFaults();
        driver->setSampleRate(44100);
        EXPECT_EQ(handle(), (Events{"rate A", "rate B"}));
        EXPECT_EQ(device(GUID_A)->getSampleRate(), 44100u);
        root.reset();
        log.take();
    }
}

// A reply 16 bytes longer than the record is still accepted, and the known fields read as usual.
TEST_F(DiceTest, AnOverlongBusConfigurationIsReadAsFarAsTheRecordGoes)
{
    plug(GUID_A);
    driver->overlongReply(sim::PcieMatch::root(sim::PCIE_ROOT_GET_BUS_CONFIG), 16);
    start();
    EXPECT_EQ(root->devices().size(), 1u);
    EXPECT_EQ(device(GUID_A)->getSampleRate(), 48000u);
}

TEST_F(DiceTest, AGuidCountAboveFiveCountsAsFive)
{
    for (uint64_t guid = 1; guid <= 5; ++guid)
        plug(guid);
    // Five devices are plugged, but the driver reports six GUIDs.
    driver->reportGuidCount(6);
    start();
    const Events events = log.take();
    auto count = [&](const std::string& prefix) {
        return std::count_if(events.begin(), events.end(),
                             [&](const std::string& e) { return e.rfind(prefix, 0) == 0; });
    };
    // Exactly five devices are added and none is removed, and the stored count is clamped to 5.
    EXPECT_EQ(count("added"), 5);
    EXPECT_EQ(count("removed"), 0);
    EXPECT_EQ(root->devices().size(), 5u);
    EXPECT_EQ(root->busConfig().numGuids, 5u);
}

// ---- trace points ----------------------------------------------------------------

TEST_F(DiceTest, DevicesComingAndGoingAreTraced)
{
    TDL_OpenConnection();
    TdlTest::setLevels(Pal::TRACE_ERROR | Pal::TRACE_INFO);
    TdlTest::clearRecords();
    plug(GUID_A);
    // A's start is made to fail, which gives the root driver both an info trace and an error trace
    // for A.
    driver->device(GUID_A)->failStatus(DCP_CAT_SYSTEM, DCP_SYSTEM_GET_INFO, -3, 1);
    start();
    const auto records = TdlTest::records();
    TDL_CloseConnection();

    // Keeps only the records whose file id is the root driver's.
    auto fromRoot = [](const TdlTest::Record& r) { return (r.messageId >> 12) == Pal::TRACE_FILE_DICE_ROOT_DRIVER; };
    std::vector<TdlTest::Record> mine;
    std::copy_if(records.begin(), records.end(), std::back_inserter(mine), fromRoot);
    ASSERT_GE(mine.size(), 2u);
    // The first record is at info level with A's GUID, and the next is at error level, also with
    // A's GUID.
    EXPECT_EQ(mine[0].level, Pal::TRACE_INFO);
    EXPECT_EQ(mine[0].args[0], GUID_A);
    EXPECT_EQ(mine[1].level, Pal::TRACE_ERROR);
    EXPECT_EQ(mine[1].args[0], GUID_A);
}

} // namespace
