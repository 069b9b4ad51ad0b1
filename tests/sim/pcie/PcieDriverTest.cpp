// The simulated PCIe driver: what a session sends and receives as bytes.
#include "sim/pcie/PcieDriver.h"
#include "sim/LittleEndian.h"
#include "sim/dcp/DcpInterface.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using sim::PcieDriver;
using sim::PcieEvent;
using sim::PcieMatch;
using sim::PcieNotification;
using sim::PcieSession;

// Lays the value out least significant byte first, so 48000 (0xBB80) becomes {0x80, 0xBB, 0, 0};
// rate, buffer and clock requests all take this four-byte form.
Bytes le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

// Each test gets a fresh driver with one session already open, so tests can only affect each other
// through shared globals, not through the driver.
class PcieDriverTest : public ::testing::Test {
protected:
    // Root commands go to device id 0 in the root category. The capacity defaults to 0, so the
    // reply bytes are cut to nothing unless a test asks for room.
    sim::PcieReply root(uint16_t command, const Bytes& request = {}, size_t capacity = 0)
    {
        return session->command(0, sim::PCIE_ROOT_CATEGORY, command, request, capacity);
    }
    // Asks for 88 bytes, the full record size checked in BusConfigurationLayout. The status is
    // dropped, so a failed command shows up here as an empty or short vector.
    Bytes busConfig() { return root(sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 88).bytes; }

    // Pops notifications until takeNotification reports none are left, so the session's queue is
    // empty afterwards and later pendingNotifications checks start from zero.
    std::vector<PcieNotification> drain(PcieSession& s)
    {
        std::vector<PcieNotification> out;
        PcieNotification n;
        while (s.takeNotification(n))
            out.push_back(n);
        return out;
    }

    // Declared before session on purpose: members are built in declaration order, and the
    // session's initializer needs a constructed driver.
    PcieDriver driver;
    std::shared_ptr<PcieSession> session = driver.openSession();
};

TEST_F(PcieDriverTest, VersionRecordIsSixteenLittleEndianBytes)
{
    // Defaults 1 and 0x7000 fill the two four-byte fields, and the last eight bytes are zero.
    EXPECT_EQ(session->version(), (Bytes{1, 0, 0, 0, 0x00, 0x70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Fields are 4, 4 and 8 bytes, each little-endian, so 0x01020304 is sent as 04 03 02 01.
    driver.setVersion(0x01020304, 0x7001, 0x1122334455667788ull);
    EXPECT_EQ(session->version(),
              (Bytes{4, 3, 2, 1, 0x01, 0x70, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));
    EXPECT_EQ(driver.versionRecord(), session->version());
}

TEST_F(PcieDriverTest, BusConfigurationLayout)
{
    // GUID slots fill in plug order: the first device is at byte 40, the second at 48.
    driver.plugDevice(0x1111222233334444ull, std::make_shared<sim::DcpInterface>());
    driver.plugDevice(0x55, std::make_shared<sim::DcpInterface>());
    const Bytes b = busConfig();
    ASSERT_EQ(b.size(), 88u);
    // With defaults, the four-byte fields run clock 8, rate 12, word 16, buffer size 20, then
    // buffer limits 24 and 28.
    EXPECT_EQ(sim::le::get32(b, 8), 1u);      // clock source
    EXPECT_EQ(sim::le::get32(b, 12), 48000u); // sample rate
    EXPECT_EQ(sim::le::get32(b, 16), 0u);
    EXPECT_EQ(sim::le::get32(b, 20), 256u);
    EXPECT_EQ(sim::le::get32(b, 24), 32u);
    EXPECT_EQ(sim::le::get32(b, 28), 2048u);
    EXPECT_EQ(sim::le::get64(b, 40), 0x1111222233334444ull);
    EXPECT_EQ(sim::le::get64(b, 48), 0x55u);
    // The three unused GUID slots, bytes 56 to 79, stay zero.
    for (size_t at = 56; at < 80; ++at)
        EXPECT_EQ(b[at], 0) << at;
    EXPECT_EQ(sim::le::get32(b, 80), 2u);
    // Probes the first and last byte of each filler range: 0-7, 32-39 and 84-87.
    for (size_t at : {0, 7, 32, 39, 84, 87})
        EXPECT_EQ(b[at], sim::PCIE_BUS_FILLER) << at;
}

TEST_F(PcieDriverTest, AnswersAreCutToTheCapacity)
{
    EXPECT_EQ(root(sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 20).bytes.size(), 20u);
    // With capacity 0 the four-byte yes/no answer is dropped entirely.
    EXPECT_EQ(root(sim::PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED, le32(48000), 0).bytes.size(), 0u);
}

TEST_F(PcieDriverTest, RootCommandsCheckTheirLengthAndValues)
{
    struct Case {
        uint16_t command;
        Bytes request;
        int status;
    } cases[] = {
        {sim::PCIE_ROOT_OPEN, {1}, sim::PCIE_BAD_LENGTH},
        {sim::PCIE_ROOT_GET_BUS_CONFIG, {0, 0, 0, 0}, sim::PCIE_BAD_LENGTH},
        {sim::PCIE_ROOT_SET_NOTIFICATION, Bytes(16, 0), sim::PCIE_BAD_LENGTH},
        {sim::PCIE_ROOT_SET_SAMPLE_RATE, {0x80, 0xBB}, sim::PCIE_BAD_LENGTH},
        {sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(12345), sim::PCIE_BAD_VALUE},
        {sim::PCIE_ROOT_SET_BUFFER_SIZE, le32(16), sim::PCIE_BAD_VALUE},
        {sim::PCIE_ROOT_SET_BUFFER_SIZE, le32(4096), sim::PCIE_BAD_VALUE},
        {sim::PCIE_ROOT_SET_CLOCK_SOURCE, Bytes(5, 0), sim::PCIE_BAD_LENGTH},
        {sim::PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED, {}, sim::PCIE_BAD_LENGTH},
        {7, {}, sim::PCIE_UNKNOWN_COMMAND},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(root(c.command, c.request).status, c.status);
    }
    // Category 3 on device 0 is not the root category, and it is answered as an unknown command.
    EXPECT_EQ(session->command(0, 3, 0, {}, 12).status, sim::PCIE_UNKNOWN_COMMAND);
    EXPECT_EQ(driver.sampleRate(), 48000u);
    EXPECT_EQ(driver.bufferSize(), 256u);
    EXPECT_EQ(session->pendingNotifications(), 0u);
}

TEST_F(PcieDriverTest, OpenCloseAndNotificationRegistration)
{
    EXPECT_FALSE(session->rootOpened());
    EXPECT_EQ(root(sim::PCIE_ROOT_OPEN).status, sim::PCIE_OK);
    EXPECT_TRUE(session->rootOpened());

    // The target record is 24 bytes: callback at 0, refCon at 8 (D0 07 is 2000) and a 16-bit word
    // at 16.
    Bytes target(24, 0);
    target[0] = 0x10;
    target[8] = 0xD0;
    target[9] = 0x07;
    target[16] = 64;
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_NOTIFICATION, target).status, sim::PCIE_OK);
    ASSERT_TRUE(session->notificationTarget());
    EXPECT_EQ(session->notificationTarget()->callback, 0x10u);
    EXPECT_EQ(session->notificationTarget()->refCon, 2000u);
    EXPECT_EQ(session->notificationTarget()->word16, 64u);
    // An all-zero target removes the registration instead of storing zeros.
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_NOTIFICATION, Bytes(24, 0)).status, sim::PCIE_OK);
    EXPECT_FALSE(session->notificationTarget());

    // Root close only clears the opened flag; the session itself stays open and counted until
    // close() is called.
    EXPECT_EQ(root(sim::PCIE_ROOT_CLOSE).status, sim::PCIE_OK);
    EXPECT_FALSE(session->rootOpened());
    EXPECT_EQ(driver.openSessions(), 1u);
    session->close();
    EXPECT_EQ(driver.openSessions(), 0u);
    // After close(), any command on the session is refused with SESSION_CLOSED.
    EXPECT_EQ(root(sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 88).status, sim::PCIE_SESSION_CLOSED);
    session = driver.openSession();
    // sessionsOpened counts every session ever opened, so it is 2 here while openSessions counts
    // only live ones.
    EXPECT_EQ(driver.sessionsOpened(), 2u);
}

TEST_F(PcieDriverTest, SessionCommandsChangeTheBusAndEveryOpenSessionHearsIt)
{
    auto other = driver.openSession();
    auto closed = driver.openSession();
    closed->close();

    EXPECT_EQ(root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000)).status, sim::PCIE_OK);
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_CLOCK_SOURCE, le32(3)).status, sim::PCIE_OK);
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_BUFFER_SIZE, le32(512)).status, sim::PCIE_OK);
    // The same value again is no change.
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_BUFFER_SIZE, le32(512)).status, sim::PCIE_OK);
    const Bytes b = busConfig();
    EXPECT_EQ(sim::le::get32(b, 8), 3u);
    EXPECT_EQ(sim::le::get32(b, 12), 96000u);
    EXPECT_EQ(sim::le::get32(b, 20), 512u);

    // The repeated 512 added nothing, so each open session hears exactly three ConfigChanged
    // events; the closed one hears none.
    for (auto* s : {session.get(), other.get()}) {
        const auto heard = drain(*s);
        ASSERT_EQ(heard.size(), 3u);
        for (const auto& n : heard)
            EXPECT_EQ(n.event, PcieEvent::ConfigChanged);
    }
    EXPECT_EQ(closed->pendingNotifications(), 0u);
}

TEST_F(PcieDriverTest, SampleRateSupportAnswersOneOrZero)
{
    // The list restricts both the yes/no query and the set command: 96000 is answered 0 and
    // refused.
    driver.setSupportedRates({44100, 48000});
    EXPECT_EQ(root(sim::PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED, le32(44100), 4).bytes, (Bytes{1, 0, 0, 0}));
    EXPECT_EQ(root(sim::PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED, le32(96000), 4).bytes, (Bytes{0, 0, 0, 0}));
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000)).status, sim::PCIE_BAD_VALUE);
}

// Changes made on the driver side, not through a session. Each one must queue exactly one event
// and show at its byte offset in the bus configuration.
TEST_F(PcieDriverTest, ChangesMadeElsewhereAreEachQueued)
{
    auto dcp = std::make_shared<sim::DcpInterface>();
    struct Case {
        const char* change;
        std::function<void()> make;
        PcieEvent event;
        size_t byteAt;
        uint32_t value;
    } cases[] = {
        {"rate", [&] { driver.setSampleRate(44100); }, PcieEvent::ConfigChanged, 12, 44100},
        {"clock", [&] { driver.setClockSource(4); }, PcieEvent::ConfigChanged, 8, 4},
        {"buffer", [&] { driver.setBufferSize(64); }, PcieEvent::ConfigChanged, 20, 64},
        {"limits", [&] { driver.setBufferSizeLimits(16, 8192); }, PcieEvent::ConfigChanged, 28, 8192},
        {"word at 16", [&] { driver.setWordAt16(9); }, PcieEvent::ConfigChanged, 16, 9},
        {"plug", [&] { driver.plugDevice(0x77, dcp); }, PcieEvent::DevicesChanged, 80, 1},
        {"unplug", [&] { driver.unplugDevice(0x77); }, PcieEvent::DevicesChanged, 80, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        c.make();
        auto heard = drain(*session);
        ASSERT_EQ(heard.size(), 1u);
        EXPECT_EQ(heard[0].event, c.event);
        EXPECT_EQ(sim::le::get32(busConfig(), c.byteAt), c.value);
        if (c.event == PcieEvent::DevicesChanged) {
            EXPECT_EQ(heard[0].deviceId, 0x77u);
            EXPECT_EQ(heard[0].arrived, c.value == 1);
        }
        // Again with the same value: nothing new.
        if (c.event == PcieEvent::ConfigChanged) {
            c.make();
            EXPECT_EQ(session->pendingNotifications(), 0u);
        }
    }

    // The device id and bits reach the notification unchanged.
    driver.notifyDevice(0x1234, 0x200008);
    auto heard = drain(*session);
    ASSERT_EQ(heard.size(), 1u);
    EXPECT_EQ(heard[0].event, PcieEvent::DeviceNotification);
    EXPECT_EQ(heard[0].deviceId, 0x1234u);
    EXPECT_EQ(heard[0].bits, 0x200008u);
}

TEST_F(PcieDriverTest, DevicesKeepTheirBusOrderAndTheBusHoldsFive)
{
    // Five GUID slots, at bytes 40 through 72, so the sixth plug is refused.
    for (uint64_t guid = 1; guid <= 5; ++guid)
        EXPECT_TRUE(driver.plugDevice(guid * 0x10, std::make_shared<sim::DcpInterface>()));
    EXPECT_FALSE(driver.plugDevice(0x60, std::make_shared<sim::DcpInterface>()));
    EXPECT_TRUE(driver.unplugDevice(0x20));
    EXPECT_FALSE(driver.unplugDevice(0x20));
    // A GUID already on the bus is refused, and so is GUID 0.
    EXPECT_FALSE(driver.plugDevice(0x30, std::make_shared<sim::DcpInterface>()));
    EXPECT_FALSE(driver.plugDevice(0, std::make_shared<sim::DcpInterface>()));
    // Removing 0x20 moves the later devices up: 0x30 now sits at byte 48 and the last slot, at 72,
    // is zeroed.
    EXPECT_EQ(driver.deviceGuids(), (std::vector<uint64_t>{0x10, 0x30, 0x40, 0x50}));
    const Bytes b = busConfig();
    EXPECT_EQ(sim::le::get64(b, 40), 0x10u);
    EXPECT_EQ(sim::le::get64(b, 48), 0x30u);
    EXPECT_EQ(sim::le::get64(b, 64), 0x50u);
    EXPECT_EQ(sim::le::get64(b, 72), 0u);
    EXPECT_EQ(sim::le::get32(b, 80), 4u);
}

TEST_F(PcieDriverTest, DeviceCommandsAreAnsweredByTheDevicesDcpInterface)
{
    auto dcp = std::make_shared<sim::DcpInterface>();
    dcp->setVendorId(0xABCDEF);
    driver.plugDevice(0x99, dcp);
    // Device commands are routed by GUID to that device's DcpInterface, which answers and logs the
    // exchange itself.
    const auto reply = session->command(0x99, 0, 2, {}, 88);
    EXPECT_EQ(reply.status, 0);
    ASSERT_EQ(reply.bytes.size(), 88u);
    EXPECT_EQ(sim::le::get32(reply.bytes, 48), 0xABCDEFu);
    EXPECT_EQ(dcp->exchanges().size(), 1u);
    EXPECT_EQ(session->command(0x98, 0, 2, {}, 88).status, sim::PCIE_NO_SUCH_DEVICE);
}

// Failed commands are logged too: 0x42 is not plugged, yet its entry is kept with its capacity and
// status.
TEST_F(PcieDriverTest, TheCommandLogRecordsEveryExchange)
{
    root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000));
    session->command(0x42, 1, 0, {7}, 4);
    const auto log = driver.commands();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].session, session->id());
    EXPECT_EQ(log[0].deviceId, 0u);
    EXPECT_EQ(log[0].category, sim::PCIE_ROOT_CATEGORY);
    EXPECT_EQ(log[0].command, sim::PCIE_ROOT_SET_SAMPLE_RATE);
    // 96000 is 0x17700, which is sent as 00 77 01 00.
    EXPECT_EQ(log[0].request, (Bytes{0x00, 0x77, 0x01, 0x00}));
    EXPECT_EQ(log[1].deviceId, 0x42u);
    EXPECT_EQ(log[1].capacity, 4u);
    EXPECT_EQ(log[1].status, sim::PCIE_NO_SUCH_DEVICE);
    driver.clearCommands();
    EXPECT_TRUE(driver.commands().empty());
}

// ---- the fault plan ----------------------------------------------------------

TEST_F(PcieDriverTest, TheNthMatchingCommandFailsWithoutEffect)
{
    // Only commands matching the filter are counted. The second SET_SAMPLE_RATE fails with status
    // 5 and leaves the rate at 44100; the third succeeds.
    driver.failCommand(PcieMatch::root(sim::PCIE_ROOT_SET_SAMPLE_RATE), 5, 2);
    EXPECT_EQ(root(sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 88).status, 0); // does not match
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(44100)).status, 0);
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000)).status, 5);
    EXPECT_EQ(driver.sampleRate(), 44100u);
    EXPECT_EQ(root(sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000)).status, 0);

    // With a count of 0 both calls shown fail, and the failed bus query carries no bytes.
    driver.failCommand(PcieMatch::any(), 9, 0);
    EXPECT_EQ(root(sim::PCIE_ROOT_OPEN).status, 9);
    const auto reply = root(sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 88);
    EXPECT_EQ(reply.status, 9);
    EXPECT_TRUE(reply.bytes.empty());
    driver.clearFaults();
    EXPECT_EQ(root(sim::PCIE_ROOT_OPEN).status, 0);
}

TEST_F(PcieDriverTest, ShortAndOverlongReplies)
{
    const auto match = PcieMatch::root(sim::PCIE_ROOT_GET_BUS_CONFIG);
    driver.shortReply(match, 10);
    EXPECT_EQ(busConfig().size(), 10u);
    driver.clearFaults();
    // Six fill bytes are appended after the full 88-byte record even though only 88 were asked
    // for; the real fields, such as the rate at 12, are unchanged.
    driver.overlongReply(match, 6);
    const Bytes longer = busConfig();
    ASSERT_EQ(longer.size(), 94u);
    EXPECT_EQ(longer[88], sim::PCIE_OVERLONG_FILL);
    EXPECT_EQ(sim::le::get32(longer, 12), 48000u);
}

TEST_F(PcieDriverTest, AReportedGuidCountStandsInForTheRealOne)
{
    driver.plugDevice(0x10, std::make_shared<sim::DcpInterface>());
    // Only the count at byte 80 is overridden; the one plugged device stays in its slot, and
    // clearFaults brings back the real count.
    driver.reportGuidCount(9);
    EXPECT_EQ(sim::le::get32(busConfig(), 80), 9u);
    driver.clearFaults();
    EXPECT_EQ(sim::le::get32(busConfig(), 80), 1u);
}

} // namespace
