/*
 * Tests of the device's initialisation against the simulated DCP interface: the probe of
 * categories 1 to 8, the description requests that follow, cached system information, and the
 * reporting of refused or failing steps. Shutdown, reset and flush are covered too. Each test
 * checks the exchanges the simulator recorded and the delegate's life cycle.
 */
#include "tests/pal/DcpTestSupport.h"

#include <iostream>
#include <sstream>

namespace {

using Exchanges = std::vector<std::pair<int, int>>;

TEST_F(DcpTest, InitialiseSendsTheProbeThenTheDescriptionsThenMounts)
{
    m_sim->setSupportedCategories({1, 2, 3, 4, 6});
    m_sim->setNvm(1 << 20, {{"App_Upgrade", 4096, {}}, {"App_Env", 1024, {}}});
    m_device.initialise();

    Exchanges expected;
    // First come eight probes, (0, 1) once for each category 1 to 8. Then follow system info (0,
    // 2), the descriptions of categories 3, 2 and 1, and category 4's command 0. Command 1 then
    // comes once per NVM segment, twice here.
    for (int category = 1; category <= 8; ++category)
        expected.emplace_back(0, 1);
    expected.insert(expected.end(), {{0, 2}, {3, 0}, {2, 0}, {1, 0}, {4, 0}, {4, 1}, {4, 1}});
    EXPECT_EQ(sent(), expected);

    // The probe carries the category as 16 bits and offers one byte.
    const auto exchanges = m_sim->exchanges();
    for (int category = 1; category <= 8; ++category) {
        // The probe request holds the category as a little-endian 16-bit value, for example {3, 0}
        // for category 3.
        EXPECT_EQ(exchanges[category - 1].request, (std::vector<uint8_t>{uint8_t(category), 0}));
        EXPECT_EQ(exchanges[category - 1].capacity, 1u);
    }
    EXPECT_EQ(m_delegate.lifeCycle(), std::vector<std::string>{"mount"});
    EXPECT_TRUE(m_device.supportsDcpCategory(4));
    EXPECT_FALSE(m_device.supportsDcpCategory(5));
    EXPECT_FALSE(m_device.supportsDcpCategory(0));
    EXPECT_EQ(m_device.numNvmSegments(), 2u);
}

TEST_F(DcpTest, SystemInformationIsCached)
{
    m_sim->setFirmwareBuild(1051);
    m_sim->setVendorId(0x2E5A);
    m_sim->setProductId(0x0103);
    m_sim->setSerialNumber(4294967295u);
    start();
    EXPECT_EQ(m_device.getFirmwareBuild(), 1051u);
    EXPECT_EQ(m_device.getVendorId(), 0x2E5Au);
    EXPECT_EQ(m_device.getProductId(), 0x0103u);
    EXPECT_EQ(m_device.getSerialNumber(), "4294967295");
    // After start() cleared the log these getters send nothing, so the values were read during
    // initialisation.
    EXPECT_TRUE(m_sim->exchanges().empty());
}

TEST_F(DcpTest, UnsupportedDescriptionsAreNeverAsked)
{
    m_sim->setSupportedCategories({});
    m_device.initialise();
    for (const auto& exchange : sent())
        EXPECT_EQ(exchange.first, 0) << "asked category " << exchange.first;
}

TEST_F(DcpTest, ProbeCountsRefusalsAndZeroAnswersAsUnsupported)
{
    m_sim->setSupportedCategories({2, 3, 4});
    m_sim->failStatus(0, 1, -9, 2); // the probe of category 2 is refused
    m_device.initialise();
    EXPECT_FALSE(m_device.supportsDcpCategory(1)); // answered 0
    EXPECT_FALSE(m_device.supportsDcpCategory(2)); // refused
    EXPECT_TRUE(m_device.supportsDcpCategory(3));
}

TEST_F(DcpTest, ProbeFailureIsReportedAndTheProbeGoesOn)
{
    m_sim->setSupportedCategories({6, 7, 8});
    // Throws only for the probe whose first request byte is 5, so that category alone fails.
    m_device.beforeExchange = [](unsigned short category, unsigned short command, const void* data, size_t) {
        if (category == 0 && command == 1 && *static_cast<const uint8_t*>(data) == 5)
            throw std::runtime_error("x");
    };
    std::ostringstream captured;
    // cerr is redirected to capture the report and restored before any assertion runs.
    auto* old = std::cerr.rdbuf(captured.rdbuf());
    m_device.initialise();
    std::cerr.rdbuf(old);

    // The failure is printed rather than thrown, and probing goes on with categories 6 to 8.
    EXPECT_EQ(captured.str(), "Error requesting whether device supports DD2 Name: x\n");
    EXPECT_FALSE(m_device.supportsDcpCategory(5));
    EXPECT_TRUE(m_device.supportsDcpCategory(6));
    EXPECT_TRUE(m_device.supportsDcpCategory(8));
}

TEST_F(DcpTest, FailedStepsLeaveTheDeviceUnmountedWithTheirTexts)
{
    struct Case {
        int category, command, status;
        const char* text;
    } cases[] = {
        {0, 2, -3, "Error getting system info: -3"},
        {3, 0, 7, "Error getting router capabilities: 7"},
    };
    for (const auto& c : cases) {
        auto s = std::make_shared<sim::DcpInterface>();
        s->failStatus(c.category, c.command, c.status);
        // Each case uses a fresh device and delegate, since a failed initialise leaves a device
        // that refuses to initialise again.
        InProcessDevice d(s);
        RecordingDeviceDelegate r;
        d.setDelegate(&r);
        expectRuntimeError([&] { d.initialise(); }, c.text);
        EXPECT_TRUE(r.lifeCycle().empty());
        expectRuntimeError([&] { d.initialise(); }, "Trying to re-initialise a device");
        d.shutdown();
        // shutdown still reports an unmount even though no mount was reported.
        EXPECT_EQ(r.lifeCycle(), std::vector<std::string>{"unmount"});
    }
}

TEST_F(DcpTest, DescriptionStatusesThatAreNotErrors)
{
    // Mixer, peak and segment descriptions that fail keep what they had.
    m_sim->failStatus(2, 0, -1);
    m_sim->failStatus(1, 0, -1);
    m_sim->failStatus(4, 1, -1);
    EXPECT_NO_THROW(m_device.initialise());
    EXPECT_EQ(m_device.numMixerInputs(), 0u);
    EXPECT_EQ(m_device.numPeaks(), 0u);
}

TEST_F(DcpTest, TransferSizeTooSmallForAChunkIsRefusedBeforeAnyExchange)
{
    // The size check comes before the probe, so there are no exchanges and no mount.
    m_device.setMaxTransferSize(12);
    EXPECT_THROW(m_device.initialise(), std::runtime_error);
    EXPECT_TRUE(m_sim->exchanges().empty());
    EXPECT_TRUE(m_delegate.lifeCycle().empty());
}

TEST_F(DcpTest, ShutdownUnmountsOnceAndSendsNothing)
{
    start();
    m_device.shutdown();
    // The second shutdown adds no second unmount.
    m_device.shutdown();
    EXPECT_EQ(m_delegate.lifeCycle(), (std::vector<std::string>{"mount", "unmount"}));
    EXPECT_TRUE(m_sim->exchanges().empty());
}

TEST_F(DcpTest, ResetAndFlushAreSentWithoutPayload)
{
    start();
    m_device.flushDcp();
    m_device.resetDevice();
    // Flush is (0, 0) and reset is (0, 3), sent in call order.
    EXPECT_EQ(sent(), (Exchanges{{0, 0}, {0, 3}}));
    EXPECT_EQ(m_sim->resetCount(), 1u);
}

TEST_F(DcpTest, CapabilityBitsFromTheDescriptions)
{
    struct Case {
        uint8_t mixerFlags;
        bool isSigned;
    } cases[] = {{0x04, true}, {0x02, false}};
    for (const auto& c : cases) {
        auto s = std::make_shared<sim::DcpInterface>();
        // Only the two flag values differ between the cases: 0x04 reads as signed and 0x02 as
        // unsigned.
        s->setMixer({8, 4, 24, 31, c.mixerFlags});
        InProcessDevice d(s);
        d.initialise();
        EXPECT_EQ(d.mixerIsSigned(), c.isSigned);
        EXPECT_EQ(d.numMixerOutputs(), 8u);
        EXPECT_EQ(d.numMixerInputs(), 4u);
        EXPECT_EQ(d.mixerBitResolution(), 24u);
        // The unity coefficient is the same 2147483648 whether or not the mixer is signed.
        EXPECT_EQ(d.mixerUnityGainCoeff(), 2147483648u); // computed unsigned
    }
}

} // namespace
