// The Windows driver manager through the Windows layer: detection at start
// and on interface arrival and removal, its window thread's failures, and
// shutdown.
#include "tests/pal/win/WinPcieFixture.h"

#include "tests/support/Eventually.h"

#include "pal/Trace.h"
#include "platform/tdl/TDLTest.h"

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr const char* PATH_LONG_PREFIX = "\\\\?\\pci#ven_2e5a&dev_0a01#";

class DriverManagerWin : public WinPcieTest {
protected:
    // A second driver instance with device B on its bus.
    void plugSecondInstance(std::vector<GUID> classes)
    {
        EXPECT_TRUE(secondDriver->plugDevice(GUID_B, std::make_shared<sim::DcpInterface>()));
        face->plug(PATH_2, secondDriver, std::move(classes));
    }

    std::shared_ptr<sim::PcieDriver> secondDriver = std::make_shared<sim::PcieDriver>();
};

const Events START_A{"added A", "mount A", "lock A", "clock A", "rate A", "buffer A"};
const Events START_B{"added B", "mount B", "lock B", "clock B", "rate B", "buffer B"};

TEST_F(DriverManagerWin, WithNoInterfacePresentStartingFindsNothing)
{
    startManager();
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    manager->shutdown();
    EXPECT_TRUE(log.take().empty());
}

TEST_F(DriverManagerWin, TheDevicesPresentAreAddedAndMountedBeforeInitialiseReturns)
{
    plugDevice(GUID_A);
    plugInstance();
    startManager();
    EXPECT_EQ(log.take(), START_A);
    EXPECT_EQ(manager->rootDriverPaths(), std::vector<std::string>{PATH_1});
}

TEST_F(DriverManagerWin, OneRootDriverPerPathAndOnlyTheFirstInterfaceOfAClass)
{
    plugDevice(GUID_A);
    face->plug(PATH_1, driver, {firstClass(), secondClass()});
    // Listed second in the first class: never looked at.
    plugSecondInstance({firstClass()});
    startManager();
    EXPECT_EQ(manager->rootDriverPaths(), std::vector<std::string>{PATH_1});
    EXPECT_EQ(driver->sessionsOpened(), 1u);
    EXPECT_EQ(secondDriver->sessionsOpened(), 0u);
    EXPECT_EQ(log.take(), START_A);
}

TEST_F(DriverManagerWin, InterfacesComingAndGoingAtRunTimeAddAndDropTheirDrivers)
{
    plugDevice(GUID_A);
    plugInstance();
    startManager();
    log.take();

    plugSecondInstance({secondClass()});
    EXPECT_EQ(log.takeAtLeast(START_B.size()), START_B);
    EXPECT_EQ(manager->rootDriverPaths(), (std::vector<std::string>{PATH_1, PATH_2}));

    // The program hears of the device's end before it is reported removed.
    face->unplug(PATH_2);
    EXPECT_EQ(log.takeAtLeast(2), (Events{"unmount B", "removed B"}));
    EXPECT_EQ(manager->rootDriverPaths(), std::vector<std::string>{PATH_1});
    EXPECT_EQ(secondDriver->openSessions(), 0u);

    manager->shutdown();
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A"}));
}

TEST_F(DriverManagerWin, ADriverThatFailedToStartIsTriedAgainAtTheNextNotification)
{
    plugDevice(GUID_A);
    plugInstance();
    face->failOpens(PATH_1, ERROR_ACCESS_DENIED, 1);
    startManager();
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    EXPECT_TRUE(log.take().empty());

    // Any arrival of either class brings a full detection.
    plugSecondInstance({secondClass()});
    Events expected = START_A;
    expected.insert(expected.end(), START_B.begin(), START_B.end());
    EXPECT_EQ(log.takeAtLeast(expected.size()), expected);
    EXPECT_EQ(manager->rootDriverPaths(), (std::vector<std::string>{PATH_1, PATH_2}));
}

TEST_F(DriverManagerWin, ADriverRefusedForItsVersionSaysWhyOnStandardErrorOnce)
{
    startManager();
    driver->setVersion(1, 0x7001, 0);
    testing::internal::CaptureStderr();
    plugInstance();
    // Refused and closed; the detection is over once the list can be read.
    ASSERT_TRUE(eventually([&] { return driver->sessionsOpened() == 1 && driver->openSessions() == 0; }));
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Driver API mismatch. PAL 28672 != Driver minimum 28673\n");
    EXPECT_TRUE(log.take().empty());
}

TEST_F(DriverManagerWin, AFailedEnumerationKeepsTheDriversListed)
{
    plugDevice(GUID_A);
    plugInstance();
    startManager();
    log.take();

    // A detection whose enumerations both fail finds nothing, and knows
    // nothing either.
    Win32Test::failNextCalls(Win32Test::Call::SetupDiGetClassDevsA, ERROR_GEN_FAILURE, 2);
    Win32Test::deviceInterfaceArrived(firstClass(), PATH_1);
    plugSecondInstance({secondClass()});
    EXPECT_EQ(log.takeAtLeast(START_B.size()), START_B);
    EXPECT_EQ(manager->rootDriverPaths(), (std::vector<std::string>{PATH_1, PATH_2}));
    EXPECT_EQ(driver->sessionsOpened(), 1u);
}

TEST_F(DriverManagerWin, ARemovalWhoseEnumerationFailedIsLookedAtAgainShortlyAfterByItself)
{
    plugDevice(GUID_A);
    plugInstance();
    startManager();
    log.take();
    // Its notification request is pending, and ends with the removal.
    ASSERT_TRUE(eventually([] { return Win32Test::liveObjects().pendingRequests == 1; }));

    Win32Test::failNextCalls(Win32Test::Call::SetupDiGetClassDevsA, ERROR_GEN_FAILURE, 1);
    face->unplug(PATH_1);
    // The detection could not tell that the card has gone; the window
    // thread then waits for the clock, not for another device message.
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    EXPECT_EQ(manager->rootDriverPaths(), std::vector<std::string>{PATH_1});
    EXPECT_TRUE(log.take().empty());
    Win32Test::advanceClock(Pal::DiceDriverManagerWin::DETECTION_RETRY_MS);
    EXPECT_EQ(log.takeAtLeast(2), (Events{"unmount A", "removed A"}));
    EXPECT_TRUE(manager->rootDriverPaths().empty());
}

TEST_F(DriverManagerWin, APathTooLongForTheDetailRecordIsNotOpenedAndKeepsNoDriverListed)
{
    plugDevice(GUID_A);
    plugInstance();
    startManager();
    log.take();

    const std::string longPath = PATH_LONG_PREFIX + std::string(300, 'x');
    face->plug(longPath, secondDriver, {firstClass()});
    face->unplug(PATH_1);
    // The first class now lists only a path that cannot be read: A goes.
    EXPECT_EQ(log.takeAtLeast(2), (Events{"unmount A", "removed A"}));
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    EXPECT_EQ(secondDriver->sessionsOpened(), 0u);
}

TEST_F(DriverManagerWin, AFailureOfTheWindowThreadIsThrownByInitialise)
{
    struct Case {
        Win32Test::Call call;
        const char* failure;
    } cases[] = {
        {Win32Test::Call::GetModuleHandleA, "Error creating module class"},
        {Win32Test::Call::RegisterClassExA, "Unable to register Window class"},
        {Win32Test::Call::CreateWindowExA, "Unable to create notification Window"},
        {Win32Test::Call::RegisterDeviceNotificationA, "Unable to register for device notifications"},
    };
    plugDevice(GUID_A);
    plugInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failure);
        Win32Test::failNextCalls(c.call, ERROR_ACCESS_DENIED, 1);
        manager = std::make_unique<Pal::DiceDriverManagerWin>(&system);
        expectRuntimeError([&] { manager->initialise(); }, c.failure);
        manager->shutdown();
        manager.reset();
        const auto live = Win32Test::liveObjects();
        EXPECT_EQ(live.windowClasses, 0u);
        EXPECT_EQ(live.windows, 0u);
        EXPECT_EQ(live.notificationRegistrations, 0u);
    }
    EXPECT_EQ(driver->sessionsOpened(), 0u);
    EXPECT_TRUE(log.take().empty());
}

TEST_F(DriverManagerWin, NoDetectionRunsOnceShutdownHasBegunDuringTheFirstDetection)
{
    // The first detection waits in a pause of the busy open, on a clock that
    // moves only when the test says.
    Win32Test::useVirtualClock(START_MS, false);
    plugDevice(GUID_A);
    plugInstance();
    face->failOpens(PATH_1, ERROR_BUSY, 1);
    manager = std::make_unique<Pal::DiceDriverManagerWin>(&system);
    std::thread starter([&] { manager->initialise(); });
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));

    // An arrival sent to the window now waits for the window thread ...
    plugSecondInstance({secondClass()});
    // ... and shutdown begins before that thread comes back to its messages.
    std::thread stopper([&] { manager->shutdown(); });
    ASSERT_TRUE(eventually([] { return Win32Test::liveObjects().notificationRegistrations == 0; }));
    Win32Test::advanceClock(Pal::DiceRootDriverWin::RETRY_PAUSE_MS);
    starter.join();
    stopper.join();

    EXPECT_EQ(secondDriver->sessionsOpened(), 0u);
    Events expected = START_A;
    expected.insert(expected.end(), {"unmount A", "removed A"});
    EXPECT_EQ(log.take(), expected);
}

TEST_F(DriverManagerWin, NoDetectionRunsOnceShutdownHasBegunWhileADetectionRuns)
{
    Win32Test::useVirtualClock(START_MS, false);
    startManager();
    // A detection at run time waits in a pause of the busy open ...
    face->failOpens(PATH_2, ERROR_BUSY, 1);
    plugSecondInstance({secondClass()});
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    // ... while another arrival waits for the window thread ...
    auto thirdDriver = std::make_shared<sim::PcieDriver>();
    face->plug(PATH_3, thirdDriver, {firstClass()});
    // ... and shutdown begins (its notifications end at once) and waits for
    // the detection in progress.
    std::thread stopper([&] { manager->shutdown(); });
    ASSERT_TRUE(eventually([] { return Win32Test::liveObjects().notificationRegistrations == 0; }));
    Win32Test::advanceClock(Pal::DiceRootDriverWin::RETRY_PAUSE_MS);
    stopper.join();

    EXPECT_EQ(secondDriver->sessionsOpened(), 1u);
    EXPECT_EQ(thirdDriver->sessionsOpened(), 0u);
    Events expected = START_B;
    expected.insert(expected.end(), {"unmount B", "removed B"});
    EXPECT_EQ(log.take(), expected);
}

TEST_F(DriverManagerWin, ShutdownIsHarmlessBeforeInitialiseAndWhenRepeated)
{
    manager = std::make_unique<Pal::DiceDriverManagerWin>(&system);
    manager->shutdown();
    manager->shutdown();

    plugDevice(GUID_A);
    plugInstance();
    startManager();
    manager->shutdown();
    manager->shutdown();
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    Events expected = START_A;
    expected.insert(expected.end(), {"unmount A", "removed A"});
    EXPECT_EQ(log.take(), expected);
    EXPECT_EQ(driver->openSessions(), 0u);
}

TEST_F(DriverManagerWin, TheWindowAndItsClassAreTakenDownOnTheWindowThread)
{
    TDL_OpenConnection();
    TdlTest::setLevels(Pal::TRACE_ERROR | Pal::TRACE_WARNING);
    TdlTest::clearRecords();
    const auto before = Win32Test::liveObjects();
    startManager();
    manager->shutdown();
    const auto records = TdlTest::records();
    TDL_CloseConnection();
    // The thread destroyed its window itself, and the class went with it:
    // a window left to the thread's end, or one that another thread failed
    // to destroy, would show here.
    const auto after = Win32Test::liveObjects();
    EXPECT_EQ(after.windowsEndedWithTheirThread, before.windowsEndedWithTheirThread);
    EXPECT_EQ(after.windows, before.windows);
    EXPECT_EQ(after.windowClasses, before.windowClasses);
    // A window call made from another thread fails, and says so.
    for (const auto& record : records)
        EXPECT_NE(record.messageId >> 12, unsigned(Pal::TRACE_FILE_DICE_DRIVER_MANAGER_WIN))
            << std::hex << record.messageId << " " << record.args[0] << " " << std::dec << record.args[1];
}

TEST_F(DriverManagerWin, ShutdownEndsWhileADriverThatNeverAnswersIsStarting)
{
    // The bounds of the driver's waits are waited out in real time.
    Win32Test::useRealClock();
    startManager();
    face->ignoreCancellation(true);
    face->stallIoctls(PATH_1, sim::PCIE_IOCTL_GET_VERSION, 1);
    plugInstance();
    // The window thread waits for the version in the start of the arrival.
    ASSERT_TRUE(eventually([&] { return Win32Test::liveObjects().pendingRequests == 1; }));
    expectToEnd([&] { manager->shutdown(); });
    EXPECT_TRUE(manager->rootDriverPaths().empty());
    EXPECT_EQ(face->openHandles(), 0u);
    EXPECT_TRUE(log.take().empty());
}

} // namespace
