/*
 * Drives the device's router, mixer and peak calls against the simulated DCP interface and checks
 * the exact requests each call produces. The tests cover how a long transfer is split into chunks,
 * how each chunk's start index and count are encoded little-endian, how float gains become clamped
 * 16-bit coefficients, and which bad arguments or unsupported categories are refused before
 * anything is sent. Each test configures the simulator, then calls start(), then inspects
 * m_sim->exchanges(); clearExchanges() keeps a write's requests apart from those of the read that
 * follows.
 */
#include "sim/LittleEndian.h"
#include "tests/pal/DcpTestSupport.h"

#include <cmath>
#include <limits>

namespace {

using Pal::Device;

TEST_F(DcpTest, RouterTransfersInChunks)
{
    m_sim->setRouterTable(0, std::vector<uint32_t>(512, 0));
    start();
    std::vector<unsigned> routes(300);
    for (unsigned i = 0; i < 300; ++i)
        routes[i] = 0xA0000000u + i;
    // The 300 routes start at index 10 of the 512-entry table, so the last one lands at index 309,
    // which the check below reads back.
    m_device.setRouter(Device::ROUTER_TABLE_0, 10, routes.data(), 300);

    auto exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    // 1024 bytes fit a 4-byte header plus 255 four-byte routes (4 + 255 * 4), so the first chunk
    // carries routes 10 to 264.
    EXPECT_EQ(exchanges[0].request.size(), 1024u);
    EXPECT_EQ(sim::le::get16(exchanges[0].request, 0), 10u);
    // The remaining 45 routes take 4 + 45 * 4 = 184 bytes, and their start is 10 + 255 = 265.
    EXPECT_EQ(exchanges[1].request.size(), 184u);
    EXPECT_EQ(sim::le::get16(exchanges[1].request, 0), 265u);
    EXPECT_EQ(m_sim->routerTable(0)[309], 0xA0000000u + 299);

    m_sim->clearExchanges();
    std::vector<unsigned> back(300);
    m_device.getRouter(Device::ROUTER_TABLE_0, 10, back.data(), 300);
    exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    // A read request is the 16-bit start followed by the 16-bit count, so this one asks for 255
    // routes from index 10.
    EXPECT_EQ(exchanges[0].request, (std::vector<uint8_t>{10, 0, 255, 0}));
    // Bytes 9, 1 are 265 little-endian (0x109) and 45 is what remains of the 300.
    EXPECT_EQ(exchanges[1].request, (std::vector<uint8_t>{9, 1, 45, 0}));
    EXPECT_EQ(back, routes);
}

TEST_F(DcpTest, RouteCountsFollowTheTableFlags)
{
    m_sim->setRouterTable(0, std::vector<uint32_t>(40));
    m_sim->setRouterTable(1, std::vector<uint32_t>(20), true);
    m_sim->setRouterTable(2, std::vector<uint32_t>(10), false);
    start();
    EXPECT_EQ(m_device.numRoutes(Device::ROUTER_TABLE_0), 40u);
    EXPECT_EQ(m_device.numRoutes(Device::ROUTER_TABLE_1), 20u);
    // Passing false leaves table 2 absent, and the device then reports table 0's count for it.
    EXPECT_EQ(m_device.numRoutes(Device::ROUTER_TABLE_2), 40u); // absent: table 0's count
    // An index past the known tables yields 0 rather than an error.
    EXPECT_EQ(m_device.numRoutes(static_cast<Device::DCP_ROUTER_BUFFER>(3)), 0u);
}

TEST_F(DcpTest, ShortRouterReplyFails)
{
    m_sim->setRouterTable(0, std::vector<uint32_t>(512));
    start();
    // Makes a simulated reply carry fewer routes than were requested, which getRouter must report
    // as an error.
    m_sim->shortReply(3, 1, 8);
    std::vector<unsigned> back(4);
    expectRuntimeError([&] { m_device.getRouter(Device::ROUTER_TABLE_0, 0, back.data(), 4); },
                       "Didn't receive correct number of routes");
}

TEST_F(DcpTest, BadRouterArgumentsAreRefusedBeforeAnyExchange)
{
    start();
    unsigned routes[4] = {};
    EXPECT_THROW(m_device.setRouter(static_cast<Device::DCP_ROUTER_BUFFER>(3), 0, routes, 1), std::invalid_argument);
    // Writing 4 routes from index 62 would reach index 65, past the table's last entry.
    EXPECT_THROW(m_device.setRouter(Device::ROUTER_TABLE_0, 62, routes, 4), std::invalid_argument); // table has 64
    EXPECT_THROW(m_device.getRouter(Device::ROUTER_TABLE_0, 0, nullptr, 4), std::invalid_argument);
    // None of the three refused calls may have reached the simulator.
    EXPECT_TRUE(m_sim->exchanges().empty());
}

TEST_F(DcpTest, MixerGainsBecomeClampedCoefficients)
{
    m_sim->setMixer({2, 8, 16, 13, 0x04}); // unity 8192
    start();
    float gains[] = {
        1.0f, 0.99999f, 4.5f, -5.0f, std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN()};
    m_device.setMixerCoeffs(0, 0, gains, 6);
    const auto coefficients = m_sim->mixerCoefficients();
    // With unity 8192, 0.99999 gives 8191.9 and is cut to 8191, so the value is not rounded. 4.5
    // and -5.0 overflow 16 bits and clamp to 32767 and -32768, infinity clamps high, and NaN
    // becomes 0.
    EXPECT_EQ(std::vector<int16_t>(coefficients.begin(), coefficients.begin() + 6),
              (std::vector<int16_t>{8192, 8191, 32767, -32768, 32767, 0}));

    m_sim->setMixerCoefficients({-16384});
    float back = 0;
    m_device.getMixerCoeffs(0, 0, &back, 1);
    // A read divides by unity: -16384 / 8192 gives -2.0.
    EXPECT_EQ(back, -2.0f);
}

TEST_F(DcpTest, MixerAddressWalksInputsThenOutputs)
{
    m_sim->setMixer({4, 8, 16, 13, 0x04});
    m_device.setMaxTransferSize(16); // (16 - 2) / 2 = 7 coefficients per write, 8 per read
    start();
    float gains[12];
    for (int i = 0; i < 12; ++i)
        gains[i] = float(i + 1) / 8192.0f;
    m_device.setMixerCoeffs(6, 1, gains, 12); // starts at output 1, input 6

    auto exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    EXPECT_EQ(exchanges[0].request[0], 1); // output
    EXPECT_EQ(exchanges[0].request[1], 6); // input
    EXPECT_EQ(exchanges[0].request.size(), 2u + 2 * 7);
    EXPECT_EQ(exchanges[1].request[0], 2); // 6 + 7 = 13: output 2, input 5
    EXPECT_EQ(exchanges[1].request[1], 5);
    const auto coefficients = m_sim->mixerCoefficients();
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(coefficients[1 * 8 + 6 + i], i + 1);

    m_sim->clearExchanges();
    float back[12];
    m_device.getMixerCoeffs(6, 1, back, 12);
    exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 2u);
    // The second read takes the 4 remaining coefficients (12 - 8) from output 2, input 6.
    EXPECT_EQ(exchanges[1].request, (std::vector<uint8_t>{2, 6, 4, 0})); // 6 + 8 = 14: output 2, input 6
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(back[i], gains[i]);
}

TEST_F(DcpTest, MixerFaultsAreErrors)
{
    float gain = 1.0f;
    {
        auto s = std::make_shared<sim::DcpInterface>();
        // This device's mixer configuration makes both the set and the get throw runtime_error
        // without sending a request.
        s->setMixer({8, 0, 16, 13, 0});
        InProcessDevice d(s);
        d.initialise();
        s->clearExchanges();
        EXPECT_THROW(d.setMixerCoeffs(0, 0, &gain, 1), std::runtime_error);
        EXPECT_THROW(d.getMixerCoeffs(0, 0, &gain, 1), std::runtime_error);
        EXPECT_TRUE(s->exchanges().empty());
    }
    start();
    EXPECT_THROW(m_device.setMixerCoeffs(8, 0, &gain, 1), std::invalid_argument);
    EXPECT_THROW(m_device.setMixerCoeffs(0, 8, &gain, 1), std::invalid_argument);
    // Two coefficients from output 7, input 7 would need an input 8, which does not exist.
    EXPECT_THROW(m_device.setMixerCoeffs(7, 7, &gain, 2), std::invalid_argument); // runs off the end
    // A shortened reply to the mixer read must surface as runtime_error, not as a partly filled
    // result.
    m_sim->shortReply(2, 1, 1);
    EXPECT_THROW(m_device.getMixerCoeffs(0, 0, &gain, 1), std::runtime_error);
}

TEST_F(DcpTest, PeaksInChunksWithResetOnTheLast)
{
    m_sim->setPeaks(600, 24);
    std::vector<uint32_t> values(600);
    for (unsigned i = 0; i < 600; ++i)
        values[i] = i * 3;
    m_sim->setPeakValues(values);
    start();
    EXPECT_EQ(m_device.numPeaks(), 600u);
    EXPECT_EQ(m_device.peakBitResolution(), 24u);

    std::vector<unsigned> peaks(600);
    m_device.getPeaks(0, peaks.data(), 600, true);
    const auto exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    // 600 peaks go out in chunks of at most 256: 0 to 255, 256 to 511, then the 88 left from 512.
    const uint16_t firsts[] = {0, 256, 512}, counts[] = {256, 256, 88};
    // Only the request for the final chunk carries the reset flag, so the peaks are cleared only
    // after every value has been read.
    const uint32_t resets[] = {0, 0, 1};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(sim::le::get16(exchanges[i].request, 0), firsts[i]);
        EXPECT_EQ(sim::le::get16(exchanges[i].request, 2), counts[i]);
        EXPECT_EQ(sim::le::get32(exchanges[i].request, 4), resets[i]);
    }
    EXPECT_EQ(std::vector<uint32_t>(peaks.begin(), peaks.end()), values);

    m_sim->shortReply(1, 1, 4);
    EXPECT_THROW(m_device.getPeaks(0, peaks.data(), 2, false), std::runtime_error);
}

TEST_F(DcpTest, UnsupportedCategoriesThrowWithoutAnExchange)
{
    // With no category supported, the count query fails as well as the transfers, and each routing
    // or mixing call names its category in the message.
    m_sim->setSupportedCategories({});
    start();
    unsigned routes[1] = {};
    float gains[1] = {};
    const std::vector<std::pair<std::function<void()>, const char*>> calls = {
        {[&] { m_device.numRoutes(Device::ROUTER_TABLE_0); }, "Routing not supported by this device"},
        {[&] { m_device.setRouter(Device::ROUTER_TABLE_0, 0, routes, 1); }, "Routing not supported by this device"},
        {[&] { m_device.getRouter(Device::ROUTER_TABLE_0, 0, routes, 1); }, "Routing not supported by this device"},
        {[&] { m_device.setMixerCoeffs(0, 0, gains, 1); }, "Mixing not supported by this device"},
        {[&] { m_device.getMixerCoeffs(0, 0, gains, 1); }, "Mixing not supported by this device"},
    };
    for (const auto& call : calls)
        expectRuntimeError(call.first, call.second);
    EXPECT_TRUE(m_sim->exchanges().empty());
}

} // namespace
