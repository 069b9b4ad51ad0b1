// The Windows root driver through the Windows layer and the simulated
// driver's Windows face: opening, the version check, the command I/O control
// byte by byte, its errors, the notification thread and shutdown.
#include "tests/pal/win/WinPcieFixture.h"

#include "tests/support/Eventually.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr uint64_t GUID_WIDE = 0x1122334455667788ull;

std::vector<uint8_t> bytes(std::initializer_list<int> values)
{
    std::vector<uint8_t> out;
    for (int v : values)
        out.push_back(uint8_t(v));
    return out;
}

// A notification record as the driver writes it.
std::vector<uint8_t> notificationRecord(uint32_t type, uint32_t value, uint64_t deviceId)
{
    std::vector<uint8_t> out;
    for (uint64_t word : {uint64_t(type), uint64_t(value), deviceId & 0xFFFFFFFF, deviceId >> 32})
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(word >> (8 * i)));
    return out;
}

class RootDriverWin : public WinPcieTest {
protected:
    // Started with device A on the bus; its start-up events taken.
    void startWithDeviceA()
    {
        dcpA = plugDevice(GUID_A);
        plugInstance();
        startRoot();
        log.take();
        face->clearIoLog();
        driver->clearCommands();
    }

    // Takes the events of a change once `count` are there; then a change of
    // the clock source, which every device hears, shows that nothing else
    // came of it: the events that follow are the clock source's alone.
    Events takeEventsOfChange(size_t count, const Events& clockEvents = {"clock A"})
    {
        const Events events = log.takeAtLeast(count);
        driver->setClockSource(++m_clockSource);
        EXPECT_EQ(log.takeAtLeast(clockEvents.size()), clockEvents);
        return events;
    }

    // The root commands the simulated driver received since the last clear.
    std::vector<uint16_t> rootCommands() const
    {
        std::vector<uint16_t> out;
        for (const auto& c : driver->commands())
            if (c.deviceId == 0 && c.category == DCP_CAT_ROOT)
                out.push_back(c.command);
        return out;
    }

    std::shared_ptr<sim::DcpInterface> dcpA;

private:
    uint32_t m_clockSource = 1;
};

// ---- opening ----------------------------------------------------------------------

TEST_F(RootDriverWin, OpeningRetriesABusyOrSilentDriverForTenSecondsAndRefusesOtherErrorsAtOnce)
{
    struct Case {
        const char* name;
        DWORD error;
        unsigned count; // 0: every open
        const char* failure;
        DWORD elapsedMs;
    } cases[] = {
        {"busy three times", ERROR_BUSY, 3, nullptr, 300},
        {"general failure twice", ERROR_GEN_FAILURE, 2, nullptr, 200},
        {"no error twice", ERROR_SUCCESS, 2, nullptr, 200},
        {"busy past the limit", ERROR_BUSY, 0, "Driver opening timed out", 10100},
        {"no error past the limit", ERROR_SUCCESS, 0, "Driver opening timed out", 10100},
        {"access denied", ERROR_ACCESS_DENIED, 1, "CreateFile error opening driver: 5", 0},
    };
    plugInstance();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        face->clearFaults();
        face->failOpens(PATH_1, c.error, c.count);
        Win32Test::useVirtualClock(START_MS, true);
        auto candidate = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
        if (c.failure) {
            expectRuntimeError([&] { candidate->initialise(); }, c.failure);
            EXPECT_EQ(face->openHandles(), 0u);
        } else {
            candidate->initialise();
            EXPECT_EQ(face->openHandles(), 1u);
        }
        EXPECT_EQ(elapsed(), c.elapsedMs);
    }
    EXPECT_EQ(driver->sessionsOpened(), 3u);
}

TEST_F(RootDriverWin, APathThatHasGoneIsNotFound)
{
    root = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
    expectRuntimeError([&] { root->initialise(); }, "CreateFile error opening driver: 2");
    EXPECT_EQ(elapsed(), 0u);
}

TEST_F(RootDriverWin, TheDriversMinimumInterfaceVersionMayEqualOursButNotExceedIt)
{
    plugInstance();
    driver->setVersion(1, 0x7000, 0);
    startRoot();
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_OPEN, DCP_ROOT_GET_BUS_CONFIG}));
    root.reset();

    driver->clearCommands();
    driver->setVersion(1, 0x7001, 0);
    root = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
    expectRuntimeError([&] { root->initialise(); }, "Driver API mismatch. PAL 28672 != Driver minimum 28673");
    EXPECT_TRUE(rootCommands().empty());
    // The refused driver stays open until it is shut down.
    EXPECT_EQ(face->openHandles(), 1u);
    root->shutdown();
    EXPECT_EQ(face->openHandles(), 0u);
}

TEST_F(RootDriverWin, AVersionReplyThatFailsOrIsShortRefusesTheDriver)
{
    plugInstance();
    // Four bytes leave the minimum at 0 in a zero-filled record: taken as
    // it stands, any driver would pass.
    face->cutOutputs(PATH_1, sim::PCIE_IOCTL_GET_VERSION, 4, 1);
    root = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
    expectRuntimeError([&] { root->initialise(); }, "Error requesting driver version: reply of 4 bytes, expected 16");

    face->failIoctls(PATH_1, sim::PCIE_IOCTL_GET_VERSION, ERROR_GEN_FAILURE, 1);
    expectRuntimeError([&] { root->initialise(); }, "Error requesting driver version");
    const auto sent = rootCommands();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), DCP_ROOT_OPEN), 0);
}

TEST_F(RootDriverWin, StartingOpensTheRootAndShuttingDownClosesItOnce)
{
    plugInstance();
    root = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
    root->shutdown(); // never opened: nothing
    EXPECT_EQ(driver->sessionsOpened(), 0u);

    root->initialise();
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_OPEN, DCP_ROOT_GET_BUS_CONFIG}));
    EXPECT_EQ(ioctls(sim::PCIE_IOCTL_GET_VERSION).size(), 1u);
    EXPECT_TRUE(eventually([&] { return Win32Test::liveObjects().pendingRequests == 1; }));

    driver->clearCommands();
    root->shutdown();
    root->shutdown();
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_CLOSE}));
    EXPECT_EQ(face->openHandles(), 0u);
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 0u);

    // A second start opens a new handle.
    root->initialise();
    EXPECT_EQ(driver->sessionsOpened(), 2u);
}

TEST_F(RootDriverWin, ShuttingDownReleasesTheDevicesWhileTheirDriverStillAnswers)
{
    // A program that asks its device one last thing when told it goes.
    class AskingAtUnmount : public DeviceRecorder {
    public:
        AskingAtUnmount(EventLog& log, std::shared_ptr<Pal::Device> device)
            : DeviceRecorder(log, "A"), m_log(log), m_device(std::move(device))
        {
        }
        void unmount() override
        {
            DeviceRecorder::unmount();
            try {
                m_log.add(m_device->isSampleRateSupported(48000) ? "answered" : "refused");
            } catch (const std::exception& e) {
                m_log.add(e.what());
            }
        }

    private:
        EventLog& m_log;
        std::shared_ptr<Pal::Device> m_device;
    };
    startWithDeviceA();
    AskingAtUnmount program(log, device(GUID_A));
    device(GUID_A)->setDelegate(&program);
    root->shutdown();
    EXPECT_EQ(log.take(), (Events{"unmount A", "answered", "removed A"}));
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_IS_SAMPLE_RATE_SUPPORTED, DCP_ROOT_CLOSE}));
}

// ---- the command I/O control ----------------------------------------------------------

TEST_F(RootDriverWin, CommandsTravelAsAHeaderAndPayloadAndComeBackAsStatusSizeAndData)
{
    plugDevice(GUID_WIDE);
    startWithDeviceA();
    const uint32_t rate = 96000;
    uint32_t answer[2] = {0xFFFFFFFF, 0xFFFFFFFF};
    size_t size = sizeof(answer);
    root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_IS_SAMPLE_RATE_SUPPORTED, &rate, sizeof(rate), answer, &size);
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(answer[0], 1u);
    EXPECT_EQ(answer[1], 0u); // the whole room is copied: zeros past the answer

    uint8_t status[4] = {};
    size = sizeof(status);
    root->dcpCommand(GUID_WIDE, DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, status, &size);
    root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr);

    const auto sent = ioctls(sim::PCIE_IOCTL_DCP_COMMAND);
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].input, bytes({0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 11, 0, 0, 0, 0, 0, 0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(sent[0].outputCapacity, 16u);
    EXPECT_EQ(sent[0].output, bytes({0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0}));
    EXPECT_EQ(sent[1].input, bytes({0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 6, 0, 4, 0, 0, 0, 0, 0}));
    EXPECT_EQ(sent[1].outputCapacity, 12u);
    // No data and no response: the bare header and the bare status words.
    EXPECT_EQ(sent[2].input.size(), 16u);
    EXPECT_EQ(sent[2].outputCapacity, 8u);
}

TEST_F(RootDriverWin, RepliesAreTakenAsTheDriverReportsThemWithinTheCallersRoom)
{
    startWithDeviceA();
    const auto clockStatus = sim::PcieMatch{GUID_A, uint16_t(DCP_CAT_DD2_CLOCK), uint16_t(DCP_DD2_CLOCK_GET_STATUS)};
    auto ask = [&](size_t& size, uint8_t(&room)[4]) {
        std::fill(std::begin(room), std::end(room), 0xAB);
        size = sizeof(room);
        root->dcpCommand(GUID_A, DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, room, &size);
    };
    uint8_t room[4];
    size_t size = 0;

    // Two bytes of four: the size says two, all four bytes are written.
    driver->shortReply(clockStatus, 2);
    ask(size, room);
    EXPECT_EQ(size, 2u);
    EXPECT_EQ(room[2], 0);
    EXPECT_EQ(room[3], 0);
    driver->clearFaults();

    // A driver that reports more than the room has not delivered the rest.
    driver->overlongReply(clockStatus, 6);
    ask(size, room);
    EXPECT_EQ(size, 4u);
    driver->clearFaults();

    // A device error leaves the caller's size as it was.
    driver->failCommand(clockStatus, 5);
    std::fill(std::begin(room), std::end(room), 0xAB);
    size = sizeof(room);
    expectRuntimeError(
        [&] { root->dcpCommand(GUID_A, DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, room, &size); },
        "Device returned an error: 5");
    EXPECT_EQ(size, 4u);
    EXPECT_EQ(room[0], 0xAB);

    // The driver's own statuses are negative and read back unsigned.
    expectRuntimeError([&] { root->dcpCommand(GUID_C, DCP_CAT_SYSTEM, 0, nullptr, 0, nullptr, nullptr); },
                       "Device returned an error: 4294967280");
    // A driver that writes nothing leaves the preset status 1.
    face->cutOutputs(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, 0, 1);
    expectRuntimeError([&] { root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr); },
                       "Device returned an error: 1");
}

TEST_F(RootDriverWin, EveryFailureOfTheCommandIoControlHasItsText)
{
    startWithDeviceA();
    struct Case {
        DWORD error;
        unsigned count; // 0: every one
        const char* failure;
        DWORD elapsedMs;
    } cases[] = {
        {ERROR_CRC, 1, "ioctl error: DeviceIoControl returned ERROR_CRC", 0},
        {ERROR_GEN_FAILURE, 1, "ioctl error: DeviceIoControl returned ERROR_GEN_FAILURE", 0},
        {ERROR_INVALID_PARAMETER, 1, "ioctl error: DeviceIoControl returned ERROR_INVALID_PARAMETER", 0},
        {ERROR_ACCESS_DENIED, 1, "ioctl error: DeviceIoControl returned an error: 5", 0},
        {ERROR_BUSY, 3, nullptr, 300},
        {ERROR_BUSY, 0, "ioctl error: Driver opening timed out", 5100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        face->clearFaults();
        face->failIoctls(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, c.error, c.count);
        Win32Test::useVirtualClock(START_MS, true);
        auto call = [&] { device(GUID_A)->isSampleRateSupported(96000); };
        if (c.failure)
            expectRuntimeError(call, c.failure);
        else
            call();
        EXPECT_EQ(elapsed(), c.elapsedMs);
    }
    face->clearFaults();

    const uint8_t payload = 1;
    uint8_t reply = 0;
    size_t size = 1;
    expectInvalidArgument([&] { root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 1, nullptr, nullptr); },
                          "Data size is non-zero, but data is null");
    expectInvalidArgument([&] { root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, &payload, 1, nullptr, &size); },
                          "Response size is non-zero, but response is null");
    expectInvalidArgument([&] { root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, &payload, 1, &reply, nullptr); },
                          "Response size is zero, but response is non-null");

    root->shutdown();
    expectRuntimeError([&] { root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_OPEN, nullptr, 0, nullptr, nullptr); },
                       "ioctl error: Driver not initialised, trying to send ioctl with invalid file handle");
}

TEST_F(RootDriverWin, ABusyDriverKeepsOnlyItsOwnCallerWaiting)
{
    // Sleeps wait for the clock, which moves only when the test says.
    Win32Test::useVirtualClock(START_MS, false);
    startWithDeviceA();
    face->failIoctls(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, ERROR_BUSY, 1);
    auto busy = std::async(std::launch::async, [&] {
        try {
            const uint32_t rate = 96000;
            root->dcpCommand(0, DCP_CAT_ROOT, DCP_ROOT_SET_SAMPLE_RATE, &rate, sizeof(rate), nullptr, nullptr);
            return std::string("done");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));

    // While the busy caller pauses, another one's exchange goes through.
    auto asked = std::async(std::launch::async, [&] { return device(GUID_A)->isSampleRateSupported(44100); });
    EXPECT_EQ(asked.wait_for(10s), std::future_status::ready);

    // A shutdown during the pause closes the handle under the busy caller.
    root->shutdown();
    Win32Test::advanceClock(100);
    EXPECT_EQ(busy.get(), "ioctl error: Driver has an invalid handle after a DeviceIoControl");
    EXPECT_TRUE(asked.get());
    EXPECT_EQ(driver->sampleRate(), 48000u);
}

// ---- notifications -------------------------------------------------------------------

TEST_F(RootDriverWin, EachNotificationTypeRefreshesWhatItNames)
{
    startWithDeviceA();
    struct Case {
        const char* name;
        std::function<void()> change;
        uint32_t type;
        Events events;
    } cases[] = {
        {"device arrived", [&] { plugDevice(GUID_B); }, sim::PCIE_WIN_DEVICE_ARRIVED, {"added B", "mount B", "lock B"}},
        {"device left", [&] { driver->unplugDevice(GUID_B); }, sim::PCIE_WIN_DEVICE_LEFT, {"unmount B", "removed B"}},
        {"rate", [&] { driver->setSampleRate(96000); }, sim::PCIE_WIN_BUS_CHANGED, {"rate A"}},
        {"buffer size", [&] { driver->setBufferSize(128); }, sim::PCIE_WIN_BUS_CHANGED, {"buffer A"}},
        {"clock lock lost",
         [&] {
             dcpA->setClockStatus(0);
             driver->notifyDevice(GUID_A, DCP_NOTIFY_CLOCK_LOCK);
         },
         sim::PCIE_WIN_DEVICE_NOTIFICATION,
         {"lock A"}},
        {"vendor bits",
         [&] { driver->notifyDevice(GUID_A, 0x00200000); },
         sim::PCIE_WIN_DEVICE_NOTIFICATION,
         {"user A 0x200000"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        face->clearIoLog();
        c.change();
        const bool withB = c.type == sim::PCIE_WIN_DEVICE_ARRIVED;
        EXPECT_EQ(takeEventsOfChange(c.events.size(), withB ? Events{"clock A", "clock B"} : Events{"clock A"}),
                  c.events);
        const auto records = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
        ASSERT_GE(records.size(), 1u);
        ASSERT_EQ(records[0].output.size(), 16u);
        EXPECT_EQ(records[0].output[0], c.type);
    }
    EXPECT_EQ(device(GUID_A)->getSampleRate(), 96000u);
    EXPECT_EQ(device(GUID_A)->getBufferSize(), 128u);
    EXPECT_FALSE(device(GUID_A)->isClockLocked());
}

TEST_F(RootDriverWin, AShortNotificationRecordIsSkipped)
{
    startWithDeviceA();
    face->cutOutputs(PATH_1, sim::PCIE_IOCTL_WAIT_NOTIFICATION, 12, 1);
    driver->setSampleRate(96000);
    // Once the thread waits again it is done with the cut record.
    ASSERT_TRUE(eventually([&] {
        const auto waits = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
        return waits.size() == 1 && waits[0].output.size() == 12 && Win32Test::liveObjects().pendingRequests == 1;
    }));
    EXPECT_TRUE(log.take().empty());
    // The next record is read in full, and the bus read then brings both.
    driver->setClockSource(2);
    EXPECT_EQ(log.takeAtLeast(2), (Events{"clock A", "rate A"}));
}

TEST_F(RootDriverWin, ARecordOfAnUnknownTypeChangesNothing)
{
    startWithDeviceA();
    // A change of the bus that only a refresh would find.
    face->loseNotifications(PATH_1, 1);
    driver->setSampleRate(96000);
    ASSERT_TRUE(eventually([&] { return face->notificationsLost() == 1; }));
    face->sendRecord(PATH_1, notificationRecord(4, DCP_NOTIFY_CLOCK_LOCK, GUID_A));
    // Once the thread waits again it is done with the record.
    ASSERT_TRUE(eventually([&] {
        const auto waits = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
        return waits.size() == 1 && waits[0].output[0] == 4 && Win32Test::liveObjects().pendingRequests == 1;
    }));
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(driver->commands().empty());
    // The thread goes on: a bus record finds the change.
    face->sendRecord(PATH_1, notificationRecord(sim::PCIE_WIN_BUS_CHANGED, 0, 0));
    EXPECT_EQ(log.takeAtLeast(1), (Events{"rate A"}));
}

TEST_F(RootDriverWin, ADeviceLeftRecordRefreshesBusAndDevicesButTellsNoPendingDeviceNotification)
{
    startWithDeviceA();
    // A's vendor bits wait to be told, as a dispatch that ended early leaves
    // them.
    device(GUID_A)->onDcpNotification(0x00200000);
    face->loseNotifications(PATH_1, 2);
    driver->setSampleRate(96000);
    plugDevice(GUID_B);
    ASSERT_TRUE(eventually([&] { return face->notificationsLost() == 2; }));
    face->sendRecord(PATH_1, notificationRecord(sim::PCIE_WIN_DEVICE_LEFT, 0, GUID_B));
    EXPECT_EQ(takeEventsOfChange(5, {"clock A", "clock B"}),
              (Events{"added B", "mount B", "lock B", "rate A", "rate B"}));
    // They were there all along: an arrival record tells them.
    face->sendRecord(PATH_1, notificationRecord(sim::PCIE_WIN_DEVICE_ARRIVED, 0, 0));
    EXPECT_EQ(log.takeAtLeast(1), (Events{"user A 0x200000"}));
}

TEST_F(RootDriverWin, AFailedWaitIsSentAgainAndWhatChangedMeanwhileIsReadOnceItWorks)
{
    plugDevice(GUID_A);
    plugInstance();
    face->failIoctls(PATH_1, sim::PCIE_IOCTL_WAIT_NOTIFICATION, ERROR_GEN_FAILURE, 1);
    testing::internal::CaptureStderr();
    startRoot();
    log.take();
    // During the pause after the failure, the bus changes and the driver
    // loses both notifications.
    ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
    face->loseNotifications(PATH_1, 2);
    driver->setSampleRate(96000);
    plugDevice(GUID_B);
    ASSERT_TRUE(eventually([&] { return face->notificationsLost() == 2; }));
    Win32Test::advanceClock(Pal::DiceRootDriverWin::WAIT_RETRY_FIRST_MS);
    EXPECT_EQ(takeEventsOfChange(5, {"clock A", "clock B"}),
              (Events{"added B", "mount B", "lock B", "rate A", "rate B"}));

    // Changes made from now on arrive as ever.
    driver->setSampleRate(44100);
    EXPECT_EQ(log.takeAtLeast(2), (Events{"rate A", "rate B"}));
    root->shutdown();
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(std::string("PCIe driver ") + PATH_1 + ": waiting for notifications failed with error 31"),
              std::string::npos)
        << said;
}

TEST_F(RootDriverWin, ADriverWhoseWaitsAlwaysFailIsAskedAgainAtAPaceThatSlowsToTwoSecondsUntilShutdown)
{
    plugDevice(GUID_A);
    plugInstance();
    face->failIoctls(PATH_1, sim::PCIE_IOCTL_WAIT_NOTIFICATION, ERROR_GEN_FAILURE, 0);
    testing::internal::CaptureStderr();
    startRoot();
    size_t tries = 1;
    for (const DWORD pause : {100, 200, 400, 800, 1600, 2000, 2000}) {
        SCOPED_TRACE(pause);
        ASSERT_TRUE(eventually([&] { return ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION).size() == tries; }));
        ASSERT_TRUE(Win32Test::waitForClockWaiters(1));
        Win32Test::advanceClock(pause - 1);
        // Time for a thread that should go on waiting to show that it did not.
        std::this_thread::sleep_for(20ms);
        EXPECT_EQ(ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION).size(), tries) << "one millisecond early";
        Win32Test::advanceClock(1);
        ++tries;
    }
    ASSERT_TRUE(eventually([&] { return ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION).size() == tries; }));
    // Shutdown ends the pause, which the clock would not end.
    expectToEnd([&] { root->shutdown(); });
    const std::string said = testing::internal::GetCapturedStderr();
    size_t lines = 0;
    for (size_t at = said.find("waiting for notifications failed"); at != std::string::npos;
         at = said.find("waiting for notifications failed", at + 1))
        ++lines;
    EXPECT_EQ(lines, 1u) << said;
}

TEST_F(RootDriverWin, ShutdownWaitsForTheDispatchInProgress)
{
    startWithDeviceA();
    auto hold = driver->holdNext(sim::PcieMatch::root(sim::PCIE_ROOT_GET_BUS_CONFIG));
    driver->setSampleRate(96000);
    ASSERT_TRUE(hold->waitUntilHeld(10s));

    std::promise<void> stopped;
    std::thread stopper([&] {
        root->shutdown();
        log.add("shut down");
        stopped.set_value();
    });
    // Given time to go wrong, shutdown neither returns nor releases the
    // devices while the dispatch holds them.
    EXPECT_EQ(stopped.get_future().wait_for(50ms), std::future_status::timeout);
    EXPECT_TRUE(log.take().empty());
    EXPECT_TRUE(rootCommands().empty());

    hold->release();
    stopper.join();
    EXPECT_EQ(log.take(), (Events{"rate A", "unmount A", "removed A", "shut down"}));
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_GET_BUS_CONFIG, DCP_ROOT_CLOSE}));
}

TEST_F(RootDriverWin, ShutdownEndsTheWaitOfADriverThatKeepsItPendingOnClose)
{
    startWithDeviceA();
    face->keepRequestsOnClose(true);
    ASSERT_TRUE(eventually([&] { return Win32Test::liveObjects().pendingRequests == 1; }));
    auto stopped = std::async(std::launch::async, [&] { root->shutdown(); });
    ASSERT_EQ(stopped.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 0u);
    const auto waits = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].error, DWORD(ERROR_OPERATION_ABORTED));
}

// A driver that never ends what it is asked to end, except when its handle
// is closed: each shutdown below ends all the same, on the real clock (the
// bounds are waited out).

TEST_F(RootDriverWin, ShutdownEndsTheWaitOfADriverThatIgnoresItsCancellation)
{
    Win32Test::useRealClock();
    startWithDeviceA();
    face->ignoreCancellation(true);
    ASSERT_TRUE(eventually([&] { return Win32Test::liveObjects().pendingRequests == 1; }));
    expectToEnd([&] { root->shutdown(); });
    const auto waits = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
    ASSERT_EQ(waits.size(), 1u);
    EXPECT_EQ(waits[0].error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(rootCommands(), (std::vector<uint16_t>{DCP_ROOT_CLOSE}));
    EXPECT_EQ(face->openHandles(), 0u);
}

TEST_F(RootDriverWin, ShutdownEndsWhenTheDriverNeverAnswersTheRootClose)
{
    Win32Test::useRealClock();
    startWithDeviceA();
    face->ignoreCancellation(true);
    face->stallIoctls(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, 0);
    expectToEnd([&] { root->shutdown(); });
    EXPECT_EQ(log.take(), (Events{"unmount A", "removed A"}));
    const auto commands = ioctls(sim::PCIE_IOCTL_DCP_COMMAND);
    ASSERT_EQ(commands.size(), 1u);
    EXPECT_EQ(commands[0].error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(face->openHandles(), 0u);
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 0u);
}

TEST_F(RootDriverWin, ShutdownEndsACommandInProgressThatTheDriverNeverAnswers)
{
    Win32Test::useRealClock();
    startWithDeviceA();
    face->ignoreCancellation(true);
    face->stallIoctls(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, 1);
    auto asking = std::async(std::launch::async, [&] {
        try {
            return std::string(device(GUID_A)->isSampleRateSupported(96000) ? "supported" : "not supported");
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
    });
    // The notification request and the command.
    ASSERT_TRUE(eventually([&] { return Win32Test::liveObjects().pendingRequests == 2; }));
    expectToEnd([&] { root->shutdown(); });
    EXPECT_EQ(asking.get(), "ioctl error: DeviceIoControl returned an error: 995");
    EXPECT_EQ(face->openHandles(), 0u);
}

} // namespace
