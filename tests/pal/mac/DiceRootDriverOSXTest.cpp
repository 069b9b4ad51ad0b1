// The Mac PCIe root driver through the IOKit stand-in, against simulated
// drivers published as driver-extension services. Its notifications are
// delivered on a run-loop thread holding the notification port's source.
#include "tests/pal/mac/DiceMacFixture.h"
#include "tests/support/ExpectError.h"
#include "tests/support/RunLoopThread.h"

#include <future>

namespace {

using Pal::DiceRootDriverOSX;
using Args = std::vector<uint64_t>;

// Each test gets one notification port, and a dedicated RunLoopThread serves that port's source,
// so driver notifications arrive off the test thread. Root drivers made here are owned by `roots`
// until TearDown.
class MacRootDriverTest : public MacDiceTest {
protected:
    void SetUp() override
    {
        MacDiceTest::SetUp();
        port = IONotificationPortCreate(kIOMainPortDefault);
        ASSERT_NE(port, nullptr);
        // The source is added from inside the loop thread because CFRunLoopGetCurrent names the
        // calling thread's run loop. Added from the test thread, it would sit on a loop nobody
        // runs.
        loop.call([this] {
            CFRunLoopAddSource(CFRunLoopGetCurrent(), IONotificationPortGetRunLoopSource(port), kCFRunLoopDefaultMode);
        });
    }

    void TearDown() override
    {
        roots.clear();
        IONotificationPortDestroy(port);
        loop.stop();
        MacDiceTest::TearDown();
    }

    // serviceOf hands the caller one reference. The fixture drops its own reference right after
    // construction, and the root driver is used only through `roots` afterwards.
    DiceRootDriverOSX& makeRoot(const sim::PcieMacFace& face)
    {
        const io_service_t service = serviceOf(face);
        roots.push_back(std::make_unique<DiceRootDriverOSX>(&system, service, port));
        IOObjectRelease(service);
        return *roots.back();
    }

    // A started root driver on a driver with device A, its start's events taken.
    DiceRootDriverOSX& started(sim::PcieMacFace& face)
    {
        // The start's events and bus commands are discarded, so each test sees only what follows
        // the start.
        DiceRootDriverOSX& root = makeRoot(face);
        root.initialise();
        log.take();
        face.driver()->clearCommands();
        return root;
    }

    // Sends the notification and waits until the run loop has delivered it.
    void notify(sim::PcieMacFace& face, const Args& args)
    {
        // Exactly one open session must receive the notification.
        EXPECT_EQ(face.sendNotification(args), 1u);
        // An empty call queued behind the notification returns only once the loop has run it. By
        // then, whatever the delivery triggered on the loop thread has happened.
        loop.call([] {});
    }

    IONotificationPortRef port = nullptr;
    RunLoopThread loop;
    std::vector<std::unique_ptr<DiceRootDriverOSX>> roots;
};

// Covers one root driver's full life: start, what it registers with the driver, shutdown, and
// shutdown again.
TEST_F(MacRootDriverTest, StartsTheBusAndClosesEverythingAtShutdown)
{
    auto& face = addDriver({GUID_A});
    DiceRootDriverOSX& root = makeRoot(face);
    root.initialise();

    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "clock A", "rate A"}));
    ASSERT_EQ(face.openSessions().size(), 1u);
    const auto session = face.openSessions().front();
    EXPECT_TRUE(session->rootOpened());
    ASSERT_TRUE(session->notificationTarget());
    // The session records what the root registered as its notification target, and the callback
    // address must be the static driverCallback.
    EXPECT_EQ(session->notificationTarget()->callback, reinterpret_cast<uint64_t>(&DiceRootDriverOSX::driverCallback));
    EXPECT_EQ(session->notificationTarget()->word16, 64u);
    EXPECT_EQ(IOKitTest::liveObjects().connections, 1);

    // Shutdown reports each device unmounted and removed before it returns.
    root.shutdown();
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A"}));
    EXPECT_FALSE(session->isOpen());
    EXPECT_EQ(IOKitTest::liveObjects().connections, 0);
    EXPECT_EQ(root.notificationSlot(), DiceRootDriverOSX::NO_NOTIFICATION_SLOT);
    // The driver was told to stop notifying, then closed.
    const auto commands = face.driver()->commands();
    ASSERT_GE(commands.size(), 2u);
    // The second-to-last command, a set-notification with an all-zero 24-byte request, is the
    // unregistration; it comes before the close.
    EXPECT_EQ(commands[commands.size() - 2].command, DCP_ROOT_SET_NOTIFICATION);
    EXPECT_EQ(commands[commands.size() - 2].request, std::vector<uint8_t>(24, 0));
    EXPECT_EQ(commands.back().command, DCP_ROOT_CLOSE);

    // Again, and on a root driver that never opened: nothing happens.
    face.driver()->clearCommands();
    root.shutdown();
    // A root that never started has no connection, so its shutdown sends nothing either.
    makeRoot(face).shutdown();
    EXPECT_TRUE(face.driver()->commands().empty());
    EXPECT_TRUE(log.take().empty());
}

TEST_F(MacRootDriverTest, TheDriversMinimumVersionDecides)
{
    struct Case {
        uint32_t minimum;
        const char* refusal; // null: accepted
    };
    // The message shows PAL at 28672 (0x7000). A minimum of 0x6FFF or 0x7000 is at or below it and
    // accepted. A minimum of 0x7001 (28673) is above it and refused.
    for (const Case& c : {Case{0x6FFF, nullptr}, Case{0x7000, nullptr},
                          Case{0x7001, "PAL API version is incompatible with driver. PAL is at 28672, Driver "
                                       "minimum: 28673"}}) {
        SCOPED_TRACE(c.minimum);
        auto& face = addDriver({GUID_A});
        face.driver()->setVersion(1, c.minimum, 0);
        DiceRootDriverOSX& root = makeRoot(face);
        if (c.refusal == nullptr) {
            root.initialise();
            EXPECT_EQ(root.devices().size(), 1u);
            root.shutdown();
        } else {
            expectRuntimeError([&] { root.initialise(); }, c.refusal);
            EXPECT_TRUE(root.devices().empty());
            // The refusal leaves the simulated bus alone: its device is still plugged in, and only
            // the root lists none.
            EXPECT_EQ(face.driver()->deviceGuids().size(), 1u);
            EXPECT_EQ(IOKitTest::liveObjects().connections, 0) << "nothing stays open after a refusal";
        }
        log.take();
    }
}

// A record shorter than the 16 bytes asked for, even one that holds the
// minimum version, is no answer.
TEST_F(MacRootDriverTest, AShortVersionReplyIsRefused)
{
    // Every size tried is under 16; per the test's comment, 8 bytes may hold the minimum version
    // and is still refused.
    for (size_t bytes : {size_t(0), size_t(8), size_t(15)}) {
        SCOPED_TRACE(bytes);
        auto& face = addDriver({GUID_A});
        face.shortVersionReply(bytes);
        DiceRootDriverOSX& root = makeRoot(face);
        expectRuntimeError([&] { root.initialise(); }, "Unable to get driver version using: kIoctl_GetVersion");
        // The version is checked before the root is opened, so a bad reply never reaches
        // DCP_ROOT_OPEN.
        for (const auto& c : face.driver()->commands())
            EXPECT_NE(c.command, DCP_ROOT_OPEN) << "the root is not opened";
        EXPECT_TRUE(log.take().empty());
        EXPECT_EQ(IOKitTest::liveObjects().connections, 0);
    }
}

TEST_F(MacRootDriverTest, EightRootDriversRegisterAndTheNinthIsRefused)
{
    for (unsigned i = 0; i < DiceRootDriverOSX::NOTIFICATION_SLOTS; ++i) {
        DiceRootDriverOSX& root = makeRoot(addDriver());
        root.initialise();
        // Slots are handed out in order, 0 through 7, one per started root.
        EXPECT_EQ(root.notificationSlot(), i);
    }
    DiceRootDriverOSX& ninth = makeRoot(addDriver());
    expectRuntimeError([&] { ninth.initialise(); }, "Maximum number of notification slots have been used");
    // The ninth root's refused start leaves no session open on its driver.
    EXPECT_TRUE(faces.back()->openSessions().empty());

    // A freed slot is taken again, the lowest first.
    roots[3]->shutdown();
    // After roots[3]'s shutdown frees slot 3, the same root object that failed can start again,
    // and it takes that slot as the lowest free one.
    ninth.initialise();
    EXPECT_EQ(ninth.notificationSlot(), 3u);
}

TEST_F(MacRootDriverTest, GenerationsGrowWithEachRegistrationAndWrapToZero)
{
    {
        std::lock_guard<std::recursive_mutex> lock(DiceRootDriverOSX::s_notificationLock);
        // The counter is set under the same lock the root drivers take when they read it.
        DiceRootDriverOSX::s_notificationRefConGenerationCount = 0xFFFE;
    }
    auto& face = addDriver();
    DiceRootDriverOSX& root = makeRoot(face);
    // The three starts take generations 0xFFFE, 0xFFFF, then 0 after wrapping, which leaves the
    // counter at 1.
    for (int i = 0; i < 3; ++i)
        root.initialise(); // each start shuts the last one down first
    root.shutdown();

    // Slot 0 each time: 0xFFFE and 0xFFFF set the upper half (the 32-bit
    // value is negative), then 0; each registration is followed by its
    // all-zero unregistration.
    EXPECT_EQ(registeredRefCons(*face.driver()),
              (std::vector<uint64_t>{0xFFFFFFFFFFFE0000ull, 0, 0xFFFFFFFFFFFF0000ull, 0, 0, 0}));
    const auto commands = face.driver()->commands();
    std::vector<std::vector<uint8_t>> requests;
    for (const auto& c : commands)
        if (c.command == DCP_ROOT_SET_NOTIFICATION)
            requests.push_back(c.request);
    ASSERT_EQ(requests.size(), 6u);
    // requests[4] is the third registration. registeredRefCons reads it as 0 (slot 0, generation
    // 0), so only its other bytes tell it apart from an unregistration.
    EXPECT_NE(requests[4], std::vector<uint8_t>(24, 0)) << "the third registration, generation 0";
    EXPECT_EQ(DiceRootDriverOSX::referenceConstant(0, 0), 0u);
    // The slot fills the low 16 bits and the generation the next 16, so slot 5 with 0x7FFF gives
    // 0x7FFF0005. With 0x8000 the 32-bit value is negative and sign-extends to 0xFFFFFFFF80000005.
    EXPECT_EQ(DiceRootDriverOSX::referenceConstant(5, 0x7FFF), 0x7FFF0005u);
    EXPECT_EQ(DiceRootDriverOSX::referenceConstant(5, 0x8000), 0xFFFFFFFF80000005ull);
    std::lock_guard<std::recursive_mutex> lock(DiceRootDriverOSX::s_notificationLock);
    EXPECT_EQ(DiceRootDriverOSX::s_notificationRefConGenerationCount, 1u);
}

// What each run of notifications does to a driver whose bus has changed in
// silence (device B added, the rate now 96000).
TEST_F(MacRootDriverTest, NotificationFlagsMarkApplyAndReachOneDevice)
{
    // For each case: busReads counts bus-configuration reads; deviceAdded says whether B's arrival
    // reached the program; rateReported says whether A's new rate did; userBits says whether A got
    // the device event.
    struct Case {
        const char* name;
        std::vector<Args> notifications;
        size_t busReads;
        bool deviceAdded;
        bool rateReported;
        bool userBits;
    };
    // From the case names: 0x1 and 0x2 mark the devices, 0x8 marks the bus, and 0x10 applies
    // whatever is marked with a single bus read. Marks alone do nothing. Flags above bit 31 are
    // ignored, and so is a notification that does not carry exactly three arguments. A 0x20
    // notification carries bits for the device whose GUID is its third argument.
    const Case cases[] = {
        {"devices marked only", {{0x1, 0, 0}}, 0, false, false, false},
        {"bus marked only", {{0x8, 0, 0}}, 0, false, false, false},
        {"apply with nothing marked", {{0x10, 0, 0}}, 0, false, false, false},
        {"devices then apply", {{0x1, 0, 0}, {0x10, 0, 0}}, 1, true, true, false},
        {"devices and apply at once", {{0x11, 0, 0}}, 1, true, true, false},
        {"the other devices bit", {{0x12, 0, 0}}, 1, true, true, false},
        {"bus then apply", {{0x8, 0, 0}, {0x10, 0, 0}}, 1, false, true, false},
        {"bus and apply at once", {{0x18, 0, 0}}, 1, false, true, false},
        {"an apply clears the marks", {{0x18, 0, 0}, {0x10, 0, 0}}, 1, false, true, false},
        {"bits without effect", {{0xFFFFFFC4, 0, 0}, {0x10, 0, 0}}, 0, false, false, false},
        {"only the low 32 bits of the flags", {{0x1100000000ull, 0, 0}}, 0, false, false, false},
        {"two arguments", {{0x11, 0}}, 0, false, false, false},
        {"four arguments", {{0x11, 0, 0, 0}}, 0, false, false, false},
        {"a device notification", {{0x20, 0x200000, GUID_A}}, 0, false, false, true},
        {"a device notification for another GUID", {{0x20, 0x200000, GUID_C}}, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto& face = addDriver({GUID_A});
        // With changes muted, the driver does not notify on its own, so only the listed
        // notifications reach the root.
        face.muteChanges(true);
        DiceRootDriverOSX& root = started(face);
        // The bus changes silently: B is plugged in and the rate moves from 48000 to 96000, but
        // nothing is sent.
        face.driver()->plugDevice(GUID_B, std::make_shared<sim::DcpInterface>());
        face.driver()->setSampleRate(96000);

        for (const auto& args : c.notifications)
            notify(face, args);
        const Events events = log.take();
        EXPECT_EQ(busReads(*face.driver()), c.busReads);
        EXPECT_EQ(contains(events, "added B"), c.deviceAdded) << ::testing::PrintToString(events);
        EXPECT_EQ(contains(events, "rate A"), c.rateReported) << ::testing::PrintToString(events);
        EXPECT_EQ(contains(events, "user A 0x200000"), c.userBits) << ::testing::PrintToString(events);
        root.shutdown();
        log.take();
        // Faces are cleared after the shutdown, so the next case starts on a fresh driver.
        faces.clear();
    }
}

TEST_F(MacRootDriverTest, NotificationsOfNoCurrentRegistrationAreDropped)
{
    auto& face = addDriver({GUID_A});
    face.muteChanges(true);
    DiceRootDriverOSX& root = started(face);
    face.driver()->setSampleRate(96000);
    // The current slot and generation are read under the lock, so the test can forge matching or
    // missing reference constants.
    const uint16_t slot = root.notificationSlot();
    uint16_t generation;
    {
        std::lock_guard<std::recursive_mutex> lock(DiceRootDriverOSX::s_notificationLock);
        generation = DiceRootDriverOSX::s_notificationRefCons[slot].generation;
    }
    // Flags 0x18 mark the bus and apply it, so a delivery that finds its root costs exactly one
    // bus read and reports rate A.
    void* apply[3] = {reinterpret_cast<void*>(uintptr_t(0x18)), nullptr, nullptr};
    auto deliver = [&](uint64_t refCon) {
        // The callback is invoked directly on the loop thread, where port deliveries run, without
        // going through the driver.
        loop.call([&] { DiceRootDriverOSX::driverCallback(reinterpret_cast<void*>(refCon), 0, apply, 3); });
    };

    // Four misses: a free slot, a stale generation, an index one past the last slot, and 0xFFFF.
    // None may reach a root.
    deliver(DiceRootDriverOSX::referenceConstant(uint16_t(slot + 1), generation)); // a free entry
    deliver(DiceRootDriverOSX::referenceConstant(slot, uint16_t(generation + 1))); // another generation
    deliver(DiceRootDriverOSX::referenceConstant(DiceRootDriverOSX::NOTIFICATION_SLOTS, generation));
    deliver(DiceRootDriverOSX::referenceConstant(0xFFFF, generation));
    EXPECT_EQ(busReads(*face.driver()), 0u);
    EXPECT_TRUE(log.take().empty());

    // The upper 32 bits are not looked at.
    deliver(DiceRootDriverOSX::referenceConstant(slot, generation) ^ 0x1234567800000000ull);
    EXPECT_EQ(busReads(*face.driver()), 1u);
    EXPECT_EQ(log.take(), (Events{"rate A"}));

    // Once shut down, its own reference constant finds no owner.
    const uint64_t refCon = DiceRootDriverOSX::referenceConstant(slot, generation);
    root.shutdown();
    log.take();
    face.driver()->clearCommands();
    deliver(refCon);
    EXPECT_TRUE(face.driver()->commands().empty());
}

TEST_F(MacRootDriverTest, AFailedNotificationIsReportedAndItsMarksKept)
{
    auto& face = addDriver({GUID_A});
    face.muteChanges(true);
    started(face);
    face.driver()->setSampleRate(96000);
    // The bus read fails once, so the second notification below can succeed.
    face.driver()->failCommand(sim::PcieMatch::root(DCP_ROOT_GET_BUS_CONFIG), -1);

    ::testing::internal::CaptureStderr();
    // The handler catches the failure and reports it on stderr; nothing is thrown into the run
    // loop.
    notify(face, {0x18, 0, 0});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Unhandled error in driver notification handler\n");
    EXPECT_TRUE(log.take().empty());

    // A bare apply now reports the rate, so the bus mark from the failed run survived the error.
    notify(face, {0x10, 0, 0});
    EXPECT_EQ(log.take(), (Events{"rate A"}));
}

TEST_F(MacRootDriverTest, TheDriversOwnChangesReachTheDevices)
{
    auto& face = addDriver({GUID_A});
    started(face);
    face.driver()->setSampleRate(96000);
    EXPECT_EQ(eventsUntil("rate A"), (Events{"rate A"}));
    face.driver()->plugDevice(GUID_B, std::make_shared<sim::DcpInterface>());
    EXPECT_EQ(eventsUntil("lock B"), (Events{"added B", "mount B", "lock B"}));
    face.driver()->notifyDevice(GUID_B, 0x400000);
    EXPECT_EQ(eventsUntil("user B 0x400000"), (Events{"user B 0x400000"}));
    face.driver()->unplugDevice(GUID_A);
    EXPECT_EQ(eventsUntil("removed A"), (Events{"unmount A", "removed A"}));
    // With changes unmuted, the driver's own notifications are: 0x18 for the rate change, 0x11 for
    // each device arrival or removal, and 0x20 with the bits and GUID for a device event.
    EXPECT_EQ(face.sentNotifications(),
              (std::vector<Args>{{0x18, 0, 0}, {0x11, 0, 0}, {0x20, 0x400000, GUID_B}, {0x11, 0, 0}}));
}

TEST_F(MacRootDriverTest, CommandsAreCheckedAndTheirResultsMapped)
{
    auto& face = addDriver({GUID_A});
    DiceRootDriverOSX& root = started(face);
    uint8_t buffer[16] = {};
    size_t size = sizeof(buffer);

    try {
        // A null payload with a non-zero size is refused as an invalid argument before anything is
        // sent.
        root.dcpCommand(GUID_A, 0, 2, nullptr, 16, buffer, &size);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Expected 16 bytes");
    }
    // A response size with no destination is refused, and so is a destination with no size.
    expectInvalidArgument([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, nullptr, &size); },
                          "No destination provided for response");
    expectInvalidArgument([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, buffer, nullptr); },
                          "No response size provided");
    EXPECT_TRUE(face.driver()->commands().empty()) << "refused before the call";

    // A null payload of size 0 is accepted.
    BusConfig config{};
    size = sizeof(config);
    // Device id 0 with the root category addresses the root driver itself rather than a device.
    root.dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_GET_BUS_CONFIG, nullptr, 0, &config, &size);
    EXPECT_EQ(size, sizeof(config));
    EXPECT_EQ(config.sampleRate, 48000u);
    EXPECT_EQ(config.guids[0], GUID_A);

    // A device's own error code comes back in the runtime error's message.
    face.driver()->failCommand(sim::PcieMatch::device(GUID_A), 5);
    expectRuntimeError([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, nullptr, nullptr); },
                       "Device returned error code: 5");

    // kIOReturnBadArgument becomes invalid_argument, while other IOKit failures become runtime
    // errors carrying the numeric code.
    face.failMethod(sim::PcieMatch::device(GUID_A), kIOReturnBadArgument);
    try {
        root.dcpCommand(GUID_A, 0, 2, nullptr, 0, nullptr, nullptr);
        ADD_FAILURE() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "IOConnectCallMethod returned kIOReturnBadArgument");
    }
    face.failMethod(sim::PcieMatch::device(GUID_A), kIOReturnNoResources);
    expectRuntimeError([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, nullptr, nullptr); },
                       "IOConnectCallMethod returned error: -536870210");
    // A user client that is not open answers nothing: that is an error, not
    // an empty success.
    face.failMethod(sim::PcieMatch::device(GUID_A), kIOReturnNotOpen);
    expectRuntimeError([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, buffer, &size); },
                       DiceRootDriverOSX::CONNECTION_NOT_OPEN);

    // Neither before a start nor after a shutdown does a command go out.
    root.shutdown();
    expectRuntimeError([&] { root.dcpCommand(GUID_A, 0, 2, nullptr, 0, nullptr, nullptr); },
                       DiceRootDriverOSX::CONNECTION_NOT_OPEN);
    expectRuntimeError([&] { makeRoot(face).dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr); },
                       DiceRootDriverOSX::CONNECTION_NOT_OPEN);
}

TEST_F(MacRootDriverTest, ARefusedRegistrationStopsTheStart)
{
    auto& face = addDriver({GUID_A});
    face.driver()->failCommand(sim::PcieMatch::root(DCP_ROOT_SET_NOTIFICATION), -1);
    DiceRootDriverOSX& root = makeRoot(face);
    // A refused registration raises its own error type, not a plain runtime error.
    expectError<Pal::NotificationRegistrationError>(
        [&] { root.initialise(); },
        "Unable to register for driver notifications: Device returned error code: 4294967295");
    EXPECT_TRUE(log.take().empty()) << "no device announced";
    // The refused start freed its slot and closed its connection.
    EXPECT_EQ(root.notificationSlot(), DiceRootDriverOSX::NO_NOTIFICATION_SLOT);
    EXPECT_EQ(IOKitTest::liveObjects().connections, 0);

    // The failure was one-shot, so a second start works and takes slot 0 again.
    root.initialise();
    EXPECT_EQ(root.notificationSlot(), 0u);
    EXPECT_EQ(root.devices().size(), 1u);
}

TEST_F(MacRootDriverTest, AFailedPortRegistrationStopsTheStart)
{
    auto& face = addDriver();
    face.failPortRegistration(kIOReturnNoResources);
    expectRuntimeError([&] { makeRoot(face).initialise(); }, "Unable to set notification port on kext connection");
}

TEST_F(MacRootDriverTest, AServiceThatIsGoneCannotBeOpened)
{
    auto& face = addDriver();
    DiceRootDriverOSX& root = makeRoot(face);
    // The service is unplugged before the start, so opening a connection to it fails.
    face.unplug();
    expectRuntimeError([&] { root.initialise(); }, "Unable to open connection to IOService");
}

// A command on another thread keeps the connection open until it has its
// answer; shutdown closes it only then.
TEST_F(MacRootDriverTest, ShutdownWaitsForACommandOnAnotherThread)
{
    auto& face = addDriver({GUID_A});
    DiceRootDriverOSX& root = started(face);
    // The hold parks the next bus read inside the driver until it is released.
    const auto hold = face.driver()->holdNext(sim::PcieMatch::root(DCP_ROOT_GET_BUS_CONFIG));
    auto command = std::async(std::launch::async, [&] {
        BusConfig config{};
        size_t size = sizeof(config);
        root.dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_GET_BUS_CONFIG, nullptr, 0, &config, &size);
        return config.sampleRate;
    });
    // The test waits until the command is held, so the shutdown starts while the command is in
    // flight.
    ASSERT_TRUE(hold->waitUntilHeld(std::chrono::seconds(10)));
    auto shutdown = std::async(std::launch::async, [&] { root.shutdown(); });

    // Still running after 200 ms means the shutdown is blocked behind the command.
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the connection was closed under a command";
    hold->release();
    // The held command completes with its answer, the unchanged 48000, before the connection
    // closes.
    EXPECT_EQ(command.get(), 48000u);
    shutdown.get();
    EXPECT_EQ(IOKitTest::liveObjects().connections, 0);
    expectRuntimeError([&] { root.dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_GET_BUS_CONFIG, nullptr, 0, nullptr, nullptr); },
                       DiceRootDriverOSX::CONNECTION_NOT_OPEN);
}

// Commands from a program's thread while the root driver stops and starts:
// each either gets its answer or fails cleanly, and none reaches IOKit with
// a handle that was closed.
TEST_F(MacRootDriverTest, CommandsRacingShutdownNeverUseAClosedConnection)
{
    auto& face = addDriver();
    DiceRootDriverOSX& root = started(face);
    std::atomic<bool> stop{false};
    std::atomic<unsigned> answered{0};
    // The program thread loops on commands. Each must be either answered or refused with
    // CONNECTION_NOT_OPEN; any other runtime error message fails the test.
    std::thread program([&] {
        while (!stop) {
            try {
                root.dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_GET_BUS_CONFIG, nullptr, 0, nullptr, nullptr);
                ++answered;
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), DiceRootDriverOSX::CONNECTION_NOT_OPEN);
            }
        }
    });
    // 200 stop-and-start cycles give the program thread many windows in which to land on a closing
    // or closed connection.
    for (int i = 0; i < 200; ++i) {
        root.shutdown();
        root.initialise();
    }
    stop = true;
    program.join();
    // At least one answer shows that commands did reach an open connection. The base TearDown's
    // bad-handle count checks that none reached a closed one.
    EXPECT_GT(answered.load(), 0u);
}

} // namespace
