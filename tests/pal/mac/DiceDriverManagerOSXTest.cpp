// The Mac PCIe transport's manager through the IOKit and CoreFoundation
// stand-ins: discovery, termination, the run loop it serves on, its start
// failures and its shutdown, against simulated drivers published as
// driver-extension services.
#include "pal/mac/DiceDriverManagerOSX.h"
#include "tests/pal/mac/DiceMacFixture.h"
#include "tests/support/ExpectError.h"
#include "tests/support/RunLoopThread.h"

#include <future>
#include <set>

namespace {

using Pal::DiceDriverManagerOSX;

const Events STARTED_A{"added A", "mount A", "lock A", "clock A", "rate A"};

class MacManagerTest : public MacDiceTest {
protected:
    void TearDown() override
    {
        manager.reset();
        MacDiceTest::TearDown();
    }

    void start()
    {
        manager = std::make_unique<DiceDriverManagerOSX>(&system);
        manager->initialise();
    }

    size_t listed() const { return manager->rootDrivers().size(); }

    // The threads deviceAdded and deviceRemoved came on, recorded from now on.
    void recordCallbackThreads()
    {
        system.onAdded = [this](uint64_t) { noteThread(m_addingThreads); };
        system.onRemoved = [this](uint64_t) { noteThread(m_removingThreads); };
    }
    std::set<std::thread::id> addingThreads()
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        return m_addingThreads;
    }
    std::set<std::thread::id> removingThreads()
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        return m_removingThreads;
    }

    // A start whose notifications are served on `loop` (the caller's run
    // loop) or, without one, on the manager's own thread.
    void startOn(RunLoopThread* loop)
    {
        if (loop != nullptr)
            loop->call([this] { start(); });
        else
            start();
    }
    // The manager destroyed on the thread that started it.
    void destroyOn(RunLoopThread* loop)
    {
        if (loop != nullptr)
            loop->call([this] { manager.reset(); });
        else
            manager.reset();
    }

    std::unique_ptr<DiceDriverManagerOSX> manager;

private:
    void noteThread(std::set<std::thread::id>& threads)
    {
        std::lock_guard<std::mutex> lock(m_threadsMutex);
        threads.insert(std::this_thread::get_id());
    }

    std::mutex m_threadsMutex;
    std::set<std::thread::id> m_addingThreads;
    std::set<std::thread::id> m_removingThreads;
};

const char REGISTRATION_REFUSED[] =
    "Unable to register for driver notifications: Device returned error code: 4294967295; trying again\n";

TEST_F(MacManagerTest, FindsDriversPublishedBeforeAndAfterItsStart)
{
    struct Case {
        const char* name;
        bool before;
        bool after;
    };
    for (const Case& c : {Case{"before", true, false}, Case{"after", false, true}, Case{"both", true, true},
                          Case{"never", false, false}}) {
        SCOPED_TRACE(c.name);
        if (c.before)
            addDriver({GUID_A});
        start();
        // The first scan is done when initialise returns.
        EXPECT_EQ(manager->state(), DiceDriverManagerOSX::SCANNED);
        EXPECT_EQ(listed(), c.before ? 1u : 0u);
        if (c.before) {
            EXPECT_EQ(eventsUntil("rate A"), STARTED_A);
        }
        if (c.after) {
            addDriver({GUID_B});
            EXPECT_TRUE(eventually([&] { return listed() == (c.before ? 2u : 1u); }));
            EXPECT_EQ(eventsUntil("rate B"), (Events{"added B", "mount B", "lock B", "clock B", "rate B"}));
        }
        if (!c.before && !c.after) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            EXPECT_EQ(listed(), 0u);
        }
        manager.reset();
        log.take();
        faces.clear();
    }
}

TEST_F(MacManagerTest, EverythingArrivesOnTheManagersOwnThread)
{
    recordCallbackThreads();
    auto& face = addDriver({GUID_A});
    start();
    face.driver()->plugDevice(GUID_B, std::make_shared<sim::DcpInterface>());
    // B's notification and C's publication come on separate paths: one at a
    // time, so that nothing of B's is still to come below.
    eventsUntil("lock B");
    addDriver({GUID_C});
    eventsUntil("rate C");
    face.driver()->setSampleRate(96000);
    EXPECT_EQ(eventsUntil("rate B"), (Events{"rate A", "rate B"}));

    const auto threads = addingThreads();
    ASSERT_EQ(threads.size(), 1u);
    EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

TEST_F(MacManagerTest, ATerminatedDriversDevicesAreRemovedInOrderAndFailWhenStillHeld)
{
    auto& face = addDriver({GUID_A, GUID_B});
    auto& other = addDriver({GUID_C});
    start();
    eventsUntil("rate C");
    ASSERT_EQ(system.announced.size(), 3u);
    const auto heldByTheProgram = system.announced[0];

    face.unplug();
    EXPECT_EQ(eventsUntil("removed B"), (Events{"unmount A", "removed A", "unmount B", "removed B"}));
    EXPECT_TRUE(eventually([&] { return listed() == 1u; }));
    expectRuntimeError([&] { heldByTheProgram->setSampleRate(96000); }, Pal::DiceDevice::ROOT_DRIVER_GONE);
    EXPECT_EQ(IOKitTest::liveObjects().connections, 1) << "only the other driver's";
    EXPECT_EQ(IOKitTest::liveObjects().services, 1);

    // The other driver still serves its device.
    other.driver()->setSampleRate(96000);
    EXPECT_EQ(eventsUntil("rate C"), (Events{"rate C"}));
}

TEST_F(MacManagerTest, ARefusedDriverIsNotListedNorTriedAgainAndSaysWhyOnce)
{
    auto& refused = addDriver({GUID_A});
    refused.driver()->setVersion(1, 0x7001, 0);
    ::testing::internal::CaptureStderr();
    start();
    EXPECT_EQ(listed(), 0u);

    addDriver({GUID_B});
    EXPECT_EQ(eventsUntil("rate B"), (Events{"added B", "mount B", "lock B", "clock B", "rate B"}));
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(refused.connectionsOpened(), 1u);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "PAL API version is incompatible with driver. PAL is at 28672, Driver minimum: 28673\n");
}

TEST_F(MacManagerTest, ANinthDriverIsNotKept)
{
    for (unsigned i = 0; i <= Pal::DiceRootDriverOSX::NOTIFICATION_SLOTS; ++i)
        addDriver();
    start();
    EXPECT_EQ(listed(), size_t(Pal::DiceRootDriverOSX::NOTIFICATION_SLOTS));
    EXPECT_TRUE(faces.back()->openSessions().empty());
    EXPECT_EQ(faces.back()->connectionsOpened(), 1u);
}

TEST_F(MacManagerTest, ServesOnTheCallersRunLoopWhenItIsRunning)
{
    recordCallbackThreads();
    addDriver({GUID_A});
    RunLoopThread loop;
    loop.call([this] {
        manager = std::make_unique<DiceDriverManagerOSX>(&system);
        manager->initialise();
        // The first scan is done here, on this thread.
        EXPECT_EQ(listed(), 1u);
    });
    EXPECT_EQ(log.take(), STARTED_A);
    EXPECT_EQ(manager->state(), DiceDriverManagerOSX::STARTING) << "no thread of its own";

    addDriver({GUID_B});
    eventsUntil("rate B");
    faces.front()->driver()->setSampleRate(96000);
    EXPECT_EQ(eventsUntil("rate A"), (Events{"rate A"}));
    EXPECT_EQ(addingThreads(), std::set<std::thread::id>{loop.id()});

    loop.call([this] {
        manager->shutdown();
        manager.reset();
    });
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A", "unmount B", "removed B"}));
}

TEST_F(MacManagerTest, AThreadThatCannotRunMakesTheStartFail)
{
    addDriver({GUID_A});
    CoreFoundationTest::failObserverCreations(1);
    manager = std::make_unique<DiceDriverManagerOSX>(&system);
    expectRuntimeError([&] { manager->initialise(); }, "Unable to create a run loop observer");
    EXPECT_EQ(manager->state(), DiceDriverManagerOSX::STOPPED);
    EXPECT_TRUE(log.take().empty());
    EXPECT_EQ(faces.front()->connectionsOpened(), 0u);
}

// The type 0 factory's manager, and each step of its start that can fail.
TEST_F(MacManagerTest, StartFailuresFailTheTransport)
{
    struct Case {
        std::function<void()> fail;
        const char* message;
    };
    const Case cases[] = {
        {[] { IOKitTest::failNext(IOKitTest::Call::NotificationPortCreate); }, "Unable to create IONotification port"},
        {[] { IOKitTest::failNext(IOKitTest::Call::AddFirstPublishNotification); },
         "Unable to driver arrival notification"},
        {[] { IOKitTest::failNext(IOKitTest::Call::AddTerminatedNotification); },
         "Unable to driver arrival notification"},
        {[] { IOKitTest::failNext(IOKitTest::Call::NotificationPortGetRunLoopSource); },
         "Unable to get run loop source from notification port"},
        {[] { CoreFoundationTest::failObserverCreations(1); }, "Unable to create a run loop observer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        c.fail();
        expectRuntimeError([&] { Pal::TransportManager::createTransportManager(Pal::Dice, &system); },
                           std::string("Error creating transport manager: ") + c.message);
        EXPECT_EQ(IOKitTest::liveObjects(), IOKitTest::LiveObjects{});
    }
    auto transport = Pal::TransportManager::createTransportManager(Pal::Dice, &system);
    EXPECT_NE(dynamic_cast<DiceDriverManagerOSX*>(transport.get()), nullptr);
}

TEST_F(MacManagerTest, OneServiceFailingToStartDoesNotStopTheOthers)
{
    // Any exception: a refused argument is not a runtime error.
    addDriver({GUID_A}).failMethod(sim::PcieMatch::root(DCP_ROOT_OPEN), kIOReturnBadArgument);
    addDriver({GUID_B});
    start();
    EXPECT_EQ(listed(), 1u);
    EXPECT_EQ(eventsUntil("rate B"), (Events{"added B", "mount B", "lock B", "clock B", "rate B"}));

    // The arrival notification is armed again for later publications.
    addDriver({GUID_C});
    EXPECT_TRUE(eventually([&] { return listed() == 2u; }));
}

TEST_F(MacManagerTest, ADeviceFailingAfterItWasAnnouncedIsReportedRemoved)
{
    system.recorder(GUID_A).throwOnClockSource = true;
    addDriver({GUID_A});
    start();
    EXPECT_EQ(eventsUntil("removed A"), (Events{"added A", "mount A", "lock A", "clock A", "unmount A", "removed A"}));
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(IOKitTest::liveObjects().connections, 0);
}

TEST_F(MacManagerTest, AFailedServiceLookupKeepsTheListedDrivers)
{
    addDriver({GUID_A});
    start();
    eventsUntil("rate A");
    IOKitTest::failNext(IOKitTest::Call::GetMatchingServices);
    addDriver({GUID_B});
    EXPECT_EQ(eventsUntil("rate B"), (Events{"added B", "mount B", "lock B", "clock B", "rate B"}));
    EXPECT_EQ(listed(), 2u);
}

TEST_F(MacManagerTest, ARefusedRegistrationIsTriedAgainAtTheNextPublication)
{
    auto& first = addDriver({GUID_A});
    first.driver()->failCommand(sim::PcieMatch::root(DCP_ROOT_SET_NOTIFICATION), -1);
    start();
    EXPECT_EQ(listed(), 0u) << "a root driver that hears nothing is not kept";
    EXPECT_TRUE(log.take().empty());

    addDriver({GUID_B});
    EXPECT_TRUE(eventually([&] { return listed() == 2u; }));
    const Events events = eventsUntil("rate B");
    EXPECT_TRUE(contains(events, "added A")) << ::testing::PrintToString(events);

    // Its registration now works: it hears its driver.
    first.driver()->setSampleRate(96000);
    EXPECT_EQ(eventsUntil("rate A"), (Events{"rate A"}));
}

// No publication nor termination follows the refusal: the retry timer alone
// brings the root driver, on whichever run loop the manager serves.
TEST_F(MacManagerTest, ARegistrationRefusedOnceIsTriedAgainUntilItWorks)
{
    for (bool callersRunLoop : {false, true}) {
        SCOPED_TRACE(callersRunLoop ? "the caller's run loop" : "the manager's thread");
        auto& face = addDriver({GUID_A});
        face.driver()->failCommand(sim::PcieMatch::root(DCP_ROOT_SET_NOTIFICATION), -1);
        std::unique_ptr<RunLoopThread> loop(callersRunLoop ? new RunLoopThread : nullptr);
        ::testing::internal::CaptureStderr();
        startOn(loop.get());
        EXPECT_EQ(listed(), 0u);
        const long whileWaiting = CoreFoundationTest::liveObjectCount();

        EXPECT_EQ(eventsUntil("rate A"), STARTED_A);
        EXPECT_EQ(listed(), 1u);
        EXPECT_EQ(face.connectionsOpened(), 2u);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), REGISTRATION_REFUSED);
        // Its registration now works: it hears its driver.
        face.driver()->setSampleRate(96000);
        EXPECT_EQ(eventsUntil("rate A"), (Events{"rate A"}));
        EXPECT_TRUE(eventually([&] { return CoreFoundationTest::liveObjectCount() == whileWaiting - 1; }))
            << "the retry timer goes once nothing waits";

        destroyOn(loop.get());
        log.take();
        faces.clear();
    }
}

TEST_F(MacManagerTest, ARegistrationRefusedEveryTimeIsSaidOnceAndTriedWhileItsServiceIsThere)
{
    auto& face = addDriver({GUID_A});
    face.driver()->failCommand(sim::PcieMatch::root(DCP_ROOT_SET_NOTIFICATION), -1, 0);
    ::testing::internal::CaptureStderr();
    start();
    const long whileWaiting = CoreFoundationTest::liveObjectCount();
    EXPECT_TRUE(eventually([&] { return face.connectionsOpened() >= 3u; })) << "tried twice more";
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), REGISTRATION_REFUSED);

    face.unplug();
    EXPECT_TRUE(eventually([&] { return CoreFoundationTest::liveObjectCount() == whileWaiting - 1; }))
        << "no retry once its service has gone";
    EXPECT_EQ(listed(), 0u);
    EXPECT_TRUE(log.take().empty());
}

TEST_F(MacManagerTest, ShutdownReleasesEverythingAndMayBeRepeated)
{
    manager = std::make_unique<DiceDriverManagerOSX>(&system);
    manager->shutdown();
    manager->shutdown();

    addDriver({GUID_A});
    start();
    eventsUntil("rate A");
    manager->shutdown();
    // At shutdown, not at destruction.
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A"}));
    EXPECT_EQ(listed(), 0u);
    EXPECT_EQ(manager->state(), DiceDriverManagerOSX::STOPPED);
    EXPECT_EQ(IOKitTest::liveObjects(), IOKitTest::LiveObjects{});

    manager->shutdown();
    addDriver({GUID_B});
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(log.take().empty()) << "no notification after shutdown";
}

// The port, and the root drivers that use it, stay until the thread that
// serves them has stopped.
TEST_F(MacManagerTest, ShutdownWaitsForAScanUnderWay)
{
    start();
    auto& face = addDriver({GUID_A}, false);
    const auto hold = face.driver()->holdNext(sim::PcieMatch::root(DCP_ROOT_OPEN));
    face.publish();
    ASSERT_TRUE(hold->waitUntilHeld(std::chrono::seconds(10)));

    auto shutdown = std::async(std::launch::async, [this] { manager->shutdown(); });
    EXPECT_EQ(shutdown.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    hold->release();
    shutdown.get();

    // The root driver had finished its start, then was shut down.
    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "clock A", "rate A", "unmount A", "removed A"}));
    const auto refCons = registeredRefCons(*face.driver());
    ASSERT_EQ(refCons.size(), 2u);
    EXPECT_EQ(refCons[0], Pal::DiceRootDriverOSX::referenceConstant(0, uint16_t(refCons[0] >> 16)));
}

// The caller's run loop may be dispatching from the manager's port when
// another thread shuts the manager down (here: destroys it): the teardown
// waits for the scan under way and happens on that run loop.
TEST_F(MacManagerTest, AShutdownFromAnotherThreadIsCarriedOutOnTheCallersRunLoop)
{
    recordCallbackThreads();
    RunLoopThread loop;
    startOn(&loop);
    auto& face = addDriver({GUID_A}, false);
    const auto hold = face.driver()->holdNext(sim::PcieMatch::root(DCP_ROOT_OPEN));
    face.publish();
    ASSERT_TRUE(hold->waitUntilHeld(std::chrono::seconds(10)));

    auto destroyed = std::async(std::launch::async, [this] { manager.reset(); });
    EXPECT_EQ(destroyed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    hold->release();
    destroyed.get();

    EXPECT_EQ(log.take(), (Events{"added A", "mount A", "lock A", "clock A", "rate A", "unmount A", "removed A"}));
    EXPECT_EQ(removingThreads(), std::set<std::thread::id>{loop.id()});
    // The run loop goes on serving what else it holds.
    loop.call([] {});
}

// Once the caller's run loop has gone with its thread, nothing is
// dispatched from the port: the shutdown is done at once, where it is called.
TEST_F(MacManagerTest, AShutdownAfterTheCallersRunLoopHasEndedIsDoneWhereItIsCalled)
{
    recordCallbackThreads();
    addDriver({GUID_A});
    {
        RunLoopThread loop;
        startOn(&loop);
        EXPECT_EQ(log.take(), STARTED_A);
    }
    manager->shutdown();
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A"}));
    EXPECT_EQ(removingThreads(), std::set<std::thread::id>{std::this_thread::get_id()});
}

} // namespace
