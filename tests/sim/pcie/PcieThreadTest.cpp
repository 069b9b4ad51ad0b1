// The simulated PCIe driver across threads: waits for notifications and
// exchanges held until released.
#include "sim/pcie/PcieDriver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using sim::PcieSession;

// Little-endian bytes of v, low byte first: 96000 (0x17700) gives {0x00, 0x77, 0x01, 0x00}.
std::vector<uint8_t> le32(uint32_t v)
{
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

TEST(PcieDriverThreads, AWaitEndsWithANotificationOrTheClose)
{
    sim::PcieDriver driver;
    auto session = driver.openSession();
    sim::PcieNotification n;
    // Nothing has happened on the driver yet, so a 1 ms wait returns TimedOut instead of blocking.
    EXPECT_EQ(session->waitNotification(n, 1ms), PcieSession::Wait::TimedOut);

    // The change is made on another thread, so the 10 s wait is ended by the driver's
    // ConfigChanged notification rather than by its timeout.
    std::thread changer([&] { driver.setSampleRate(96000); });
    EXPECT_EQ(session->waitNotification(n, 10s), PcieSession::Wait::Notification);
    EXPECT_EQ(n.event, sim::PcieEvent::ConfigChanged);
    changer.join();

    // close() from another thread ends a wait in progress with Closed instead of a notification.
    std::thread closer([&] { session->close(); });
    EXPECT_EQ(session->waitNotification(n, 10s), PcieSession::Wait::Closed);
    closer.join();
}

TEST(PcieDriverThreads, AHeldExchangeTakesEffectOnlyOnceReleased)
{
    sim::PcieDriver driver;
    auto session = driver.openSession();
    auto hold = driver.holdNext(sim::PcieMatch::root(sim::PCIE_ROOT_SET_SAMPLE_RATE));
    EXPECT_FALSE(hold->held());

    // Starts at 1 so that a finished command's status 0 can be told apart from a command still
    // held.
    std::atomic<int> status{1};
    std::thread program([&] {
        status = session->command(0, sim::PCIE_ROOT_CATEGORY, sim::PCIE_ROOT_SET_SAMPLE_RATE, le32(96000), 0).status;
    });
    // Once the hold reports held, the program thread is blocked inside command() and the rate has
    // not been applied.
    ASSERT_TRUE(hold->waitUntilHeld(10s));
    EXPECT_TRUE(hold->held());
    // Other exchanges pass meanwhile.
    EXPECT_EQ(session->command(0, sim::PCIE_ROOT_CATEGORY, sim::PCIE_ROOT_GET_BUS_CONFIG, {}, 88).status, 0);
    // 48000 is still the rate, and status is still 1: the held exchange has not taken effect.
    EXPECT_EQ(driver.sampleRate(), 48000u);
    EXPECT_EQ(status, 1);

    // Only release lets the held command finish; joining before it would block for good.
    hold->release();
    program.join();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(driver.sampleRate(), 96000u);
    EXPECT_FALSE(hold->held());
}

TEST(PcieDriverThreads, ClearingTheFaultsReleasesAHeldExchange)
{
    sim::PcieDriver driver;
    auto session = driver.openSession();
    auto hold = driver.holdNext(sim::PcieMatch::any());
    std::thread program([&] { session->command(0, sim::PCIE_ROOT_CATEGORY, sim::PCIE_ROOT_OPEN, {}, 0); });
    ASSERT_TRUE(hold->waitUntilHeld(10s));
    // clearFaults lets the held ROOT_OPEN through, so the join returns and the session reports the
    // root opened.
    driver.clearFaults();
    program.join();
    EXPECT_TRUE(session->rootOpened());
}

} // namespace
