// The simulated interface decodes hand-built little-endian requests; these
// tests build them byte by byte so a decoding slip in the simulation cannot
// hide behind a shared record definition.
#include "sim/dcp/DcpInterface.h"
#include "sim/LittleEndian.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <iterator>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// Little-endian request builder.
struct Le {
    Bytes b;
    Le& u8(uint8_t v)
    {
        b.push_back(v);
        return *this;
    }
    Le& u16(uint16_t v) { return u8(uint8_t(v)).u8(uint8_t(v >> 8)); }
    Le& u32(uint32_t v) { return u16(uint16_t(v)).u16(uint16_t(v >> 16)); }
    Le& raw(const std::string& s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    operator Bytes() const { return b; }
};

// Segment indices of the default table.
constexpr uint32_t UPGRADE = 0, ENV = 1, BOOT = 2;

struct DcpSim : ::testing::Test {
    sim::DcpInterface dev;
    Bytes out;
    int call(uint16_t cat, uint16_t cmd, const Bytes& req, size_t capacity = 1024)
    {
        return dev.handle(cat, cmd, req, capacity, out);
    }
    Bytes write(uint32_t seg, uint32_t offset, const std::string& data)
    {
        return Le().u32(seg).u32(offset).u32(0).raw(data);
    }
};

TEST_F(DcpSim, SystemInfoAndCategoryProbeUseTheirWireOffsets)
{
    dev.setFirmwareBuild(0x1234);
    dev.setVendorId(0xA1B2C3D4);
    dev.setProductId(0x01020304);
    dev.setSerialNumber(0xFFFFFFFF);
    ASSERT_EQ(call(0, 2, {}, 88), sim::DCP_OK);
    ASSERT_EQ(out.size(), 88u);
    EXPECT_EQ(out[8] | out[9] << 8, 0x1234);
    EXPECT_EQ(sim::le::get32(out, 48), 0xA1B2C3D4u);
    EXPECT_EQ(sim::le::get32(out, 52), 0x01020304u);
    EXPECT_EQ(sim::le::get32(out, 72), 0xFFFFFFFFu);

    // Categories 1-4 and 6 answer 1, the others 0, each in one byte.
    for (uint16_t cat = 1; cat <= 8; ++cat) {
        ASSERT_EQ(call(0, 1, Le().u16(cat), 1), sim::DCP_OK);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], (cat <= 4 || cat == 6) ? 1 : 0) << cat;
    }
    // The high byte of the category counts: 0x0104 is not category 4.
    call(0, 1, Le().u16(0x0104), 1);
    EXPECT_EQ(out, Bytes{0});
}

// Requests whose length does not fit the record are refused and change nothing;
// unknown categories and commands get their own statuses.
TEST_F(DcpSim, RequestLengthsAreCheckedPerRecord)
{
    struct Case {
        uint16_t cat, cmd;
        size_t size;
        int status;
    } cases[] = {
        {0, 1, 1, sim::DCP_BAD_REQUEST_LENGTH},   {0, 1, 3, sim::DCP_BAD_REQUEST_LENGTH},
        {0, 2, 4, sim::DCP_BAD_REQUEST_LENGTH},   {0, 3, 1, sim::DCP_BAD_REQUEST_LENGTH},
        {1, 1, 7, sim::DCP_BAD_REQUEST_LENGTH},   {2, 1, 3, sim::DCP_BAD_REQUEST_LENGTH},
        {2, 2, 5, sim::DCP_BAD_REQUEST_LENGTH},   {3, 1, 5, sim::DCP_BAD_REQUEST_LENGTH},
        {3, 2, 6, sim::DCP_BAD_REQUEST_LENGTH},   {4, 1, 3, sim::DCP_BAD_REQUEST_LENGTH},
        {4, 2, 4, sim::DCP_BAD_REQUEST_LENGTH},   {4, 3, 9, sim::DCP_BAD_REQUEST_LENGTH},
        {4, 4, 11, sim::DCP_BAD_REQUEST_LENGTH},  {4, 5, 16, sim::DCP_BAD_REQUEST_LENGTH},
        {4, 6, 12, sim::DCP_BAD_REQUEST_LENGTH},  {0x800, 0, 4, sim::DCP_BAD_REQUEST_LENGTH},
        {5, 0, 0, sim::DCP_UNSUPPORTED_CATEGORY}, {0x400, 1, 0, sim::DCP_UNSUPPORTED_CATEGORY},
        {4, 7, 0, sim::DCP_UNKNOWN_COMMAND},      {0, 4, 0, sim::DCP_UNKNOWN_COMMAND},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(call(c.cat, c.cmd, Bytes(c.size, 0)), c.status) << c.cat << "/" << c.cmd << " size " << c.size;
        EXPECT_TRUE(out.empty());
    }
    EXPECT_EQ(dev.resetCount(), 0u);
    auto log = dev.exchanges();
    ASSERT_EQ(log.size(), std::size(cases));
    EXPECT_EQ(log[12].request.size(), 11u);
    EXPECT_EQ(log[12].status, sim::DCP_BAD_REQUEST_LENGTH);
}

TEST_F(DcpSim, SegmentTableAndCountLie)
{
    ASSERT_EQ(call(4, 0, {}, 16), sim::DCP_OK);
    EXPECT_EQ(sim::le::get32(out, 0), 1u << 20);
    EXPECT_EQ(sim::le::get32(out, 4), 3u);
    ASSERT_EQ(call(4, 1, Le().u32(ENV), 24), sim::DCP_OK);
    ASSERT_EQ(out.size(), 24u);
    EXPECT_EQ(sim::le::get32(out, 0), 4096u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out[8])), "App_Env");

    // Reported count 5, but entries 3 and 4 do not exist.
    dev.reportSegmentCount(5);
    call(4, 0, {}, 16);
    EXPECT_EQ(sim::le::get32(out, 4), 5u);
    EXPECT_EQ(call(4, 1, Le().u32(3), 24), sim::DCP_OUT_OF_RANGE);
    EXPECT_TRUE(out.empty());

    // A name of 16 characters fills the field and leaves no NUL.
    dev.setNvm(4096, {{"ABCDEFGHIJKLMNOPQ", 16, {}}});
    call(4, 1, Le().u32(0), 24);
    EXPECT_EQ(Bytes(out.begin() + 8, out.end()), Bytes(Le().raw("ABCDEFGHIJKLMNOP")));
}

TEST_F(DcpSim, WriteReadRoundTripWithinSegmentBounds)
{
    ASSERT_EQ(call(4, 4, write(ENV, 4090, "PhantomPower=1")), sim::DCP_OUT_OF_RANGE); // 14 bytes past 4096
    EXPECT_EQ(dev.segmentData("App_Env"), Bytes(4096, 0xFF));                         // nothing written
    ASSERT_EQ(call(4, 4, write(ENV, 4094, "ok")), sim::DCP_OK);                       // up to the last byte
    ASSERT_EQ(call(4, 4, write(ENV, 1, "PhantomPower=1")), sim::DCP_OK);
    ASSERT_EQ(call(4, 4, write(7, 0, "x")), sim::DCP_OUT_OF_RANGE);
    ASSERT_EQ(call(4, 4, write(ENV, 0xFFFFFFFF, "x")), sim::DCP_OUT_OF_RANGE); // offset + length wraps

    auto data = dev.segmentData("App_Env");
    EXPECT_EQ(data[0], 0xFF);
    EXPECT_EQ(std::string(data.begin() + 1, data.begin() + 15), "PhantomPower=1");
    EXPECT_EQ(std::string(data.end() - 2, data.end()), "ok");

    ASSERT_EQ(call(4, 5, Le().u32(ENV).u32(1).u32(14)), sim::DCP_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), "PhantomPower=1");
    // Bounded by the segment end and by the capacity offered.
    call(4, 5, Le().u32(ENV).u32(4094).u32(100));
    EXPECT_EQ(std::string(out.begin(), out.end()), "ok");
    call(4, 5, Le().u32(ENV).u32(1).u32(14), 7);
    EXPECT_EQ(std::string(out.begin(), out.end()), "Phantom");
    EXPECT_EQ(call(4, 5, Le().u32(ENV).u32(4097).u32(1)), sim::DCP_OUT_OF_RANGE);

    // The whole NVM: segments back to back, "App_Env" right after the 256 KiB of "App_Upgrade".
    ASSERT_EQ(call(4, 5, Le().u32(sim::WHOLE_NVM).u32(256 * 1024 + 1).u32(14)), sim::DCP_OK);
    EXPECT_EQ(std::string(out.begin(), out.end()), "PhantomPower=1");
    call(4, 5, Le().u32(sim::WHOLE_NVM).u32((1u << 20) - 2).u32(100));
    EXPECT_EQ(out, Bytes(2, 0xFF));
}

TEST_F(DcpSim, CrcIsChainedThroughTheRequest)
{
    ASSERT_EQ(call(4, 4, write(BOOT, 100, "123456789")), sim::DCP_OK);
    ASSERT_EQ(call(4, 6, Le().u32(BOOT).u32(100).u32(0).u32(9), 8), sim::DCP_OK);
    ASSERT_EQ(out.size(), 8u);
    EXPECT_EQ(sim::le::get32(out, 0), 0x2DFD2D88u);
    EXPECT_EQ(sim::le::get32(out, 4), 9u);

    // Four bytes per call: the host carries each answer's CRC into the next request.
    dev.setCrcChunk(4);
    uint32_t crc = 0, offset = 100, remaining = 9;
    std::vector<uint32_t> processed;
    while (remaining) {
        ASSERT_EQ(call(4, 6, Le().u32(BOOT).u32(offset).u32(crc).u32(remaining), 8), sim::DCP_OK);
        crc = sim::le::get32(out, 0);
        processed.push_back(sim::le::get32(out, 4));
        offset += processed.back();
        remaining -= processed.back();
    }
    EXPECT_EQ(processed, (std::vector<uint32_t>{4, 4, 1}));
    EXPECT_EQ(crc, 0x2DFD2D88u);
    EXPECT_EQ(sim::DcpInterface::crc32(nullptr, 0), 0u);

    // A range past the segment is refused rather than silently shortened.
    EXPECT_EQ(call(4, 6, Le().u32(BOOT).u32(64 * 1024 - 4).u32(0).u32(5), 8), sim::DCP_OUT_OF_RANGE);
    dev.crcProcessesNothing(true);
    call(4, 6, Le().u32(BOOT).u32(100).u32(0x1234).u32(9), 8);
    EXPECT_EQ(sim::le::get32(out, 0), 0x1234u);
    EXPECT_EQ(sim::le::get32(out, 4), 0u);
}

TEST_F(DcpSim, EraseProgressesPerPollAndBlocksWrites)
{
    ASSERT_TRUE(dev.setSegmentData("App_Upgrade", 0, Bytes(16, 0x00)));
    const Bytes seg = Le().u32(UPGRADE).u32(0);
    ASSERT_EQ(call(4, 2, seg, 0), sim::DCP_OK);
    EXPECT_EQ(call(4, 2, Le().u32(ENV).u32(0), 0), sim::DCP_BUSY); // one erase at a time

    std::vector<int> progress;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(call(4, 4, write(ENV, 0, "x")), sim::DCP_BUSY);
        ASSERT_EQ(call(4, 3, seg, 1), sim::DCP_OK);
        ASSERT_EQ(out.size(), 1u);
        progress.push_back(out[0]);
    }
    EXPECT_EQ(progress, (std::vector<int>{0, 128, 255}));
    EXPECT_EQ(dev.segmentData("App_Upgrade"), Bytes(256 * 1024, 0xFF));
    EXPECT_EQ(dev.segmentData("App_Env"), Bytes(4096, 0xFF)); // the refused writes left no trace
    EXPECT_EQ(call(4, 4, write(ENV, 0, "x")), sim::DCP_OK);

    // A stuck erase keeps answering its last value below 255 and erases nothing.
    dev.eraseNeverFinishes(true);
    call(4, 2, Le().u32(ENV).u32(0), 0);
    for (int i = 0; i < 10; ++i)
        call(4, 3, Le().u32(ENV).u32(0), 1);
    EXPECT_EQ(out, Bytes{128});
    EXPECT_TRUE(dev.eraseRunning());
    EXPECT_EQ(dev.segmentData("App_Env")[0], 'x');
}

TEST_F(DcpSim, RouterMixerAndPeaksDecodeTheirAddresses)
{
    dev.setRouterTable(2, std::vector<uint32_t>(8, 0), true);
    call(3, 0, {}, 12);
    EXPECT_EQ(out, (Bytes{64, 0, 0, 0, 8, 0, 0, 0, 0x04, 0, 0, 0}));
    // Set carries the table at byte 2, get at byte 3.
    ASSERT_EQ(call(3, 2, Le().u16(6).u8(2).u8(0).u32(0x11223344).u32(0x55667788), 0), sim::DCP_OK);
    EXPECT_EQ(dev.routerTable(2), (std::vector<uint32_t>{0, 0, 0, 0, 0, 0, 0x11223344, 0x55667788}));
    ASSERT_EQ(call(3, 1, Le().u16(7).u8(1).u8(2), 4), sim::DCP_OK);
    EXPECT_EQ(out, (Bytes{0x88, 0x77, 0x66, 0x55}));
    EXPECT_EQ(call(3, 2, Le().u16(7).u8(2).u8(0).u32(1).u32(2), 0), sim::DCP_OUT_OF_RANGE); // past route 7
    EXPECT_EQ(call(3, 1, Le().u16(0).u8(1).u8(1), 4), sim::DCP_OUT_OF_RANGE);               // table 1 absent

    // Output 1, input 6 with 5 coefficients continues at output 2, input 3.
    ASSERT_EQ(call(2, 2, Le().u8(1).u8(6).u16(1).u16(2).u16(3).u16(4).u16(0x8000), 0), sim::DCP_OK);
    auto c = dev.mixerCoefficients();
    EXPECT_EQ(c[1 * 8 + 6], 1);
    EXPECT_EQ(c[2 * 8 + 1], 4);
    EXPECT_EQ(c[2 * 8 + 2], -32768);
    EXPECT_EQ(c[2 * 8 + 3], 0);
    ASSERT_EQ(call(2, 1, Le().u8(1).u8(7).u16(4), 8), sim::DCP_OK);
    EXPECT_EQ(out, (Bytes{2, 0, 3, 0, 4, 0, 0x00, 0x80}));
    EXPECT_EQ(call(2, 1, Le().u8(7).u8(7).u16(2), 4), sim::DCP_OUT_OF_RANGE); // past the last coefficient

    // Peaks: read a range; the reset flag clears every meter after the read.
    std::vector<uint32_t> values(16);
    for (uint32_t i = 0; i < 16; ++i)
        values[i] = 0x01000000u * i + i;
    dev.setPeakValues(values);
    ASSERT_EQ(call(1, 1, Le().u16(14).u16(2).u32(0), 8), sim::DCP_OK);
    EXPECT_EQ(sim::le::get32(out, 0), values[14]);
    EXPECT_EQ(sim::le::get32(out, 4), values[15]);
    EXPECT_EQ(dev.peakValues(), values);
    call(1, 1, Le().u16(15).u16(1).u32(1), 4);
    EXPECT_EQ(sim::le::get32(out, 0), values[15]);
    EXPECT_EQ(dev.peakValues(), std::vector<uint32_t>(16, 0));
    EXPECT_EQ(call(1, 1, Le().u16(15).u16(2).u32(0), 8), sim::DCP_OUT_OF_RANGE);
}

TEST_F(DcpSim, AppSpaceReadsTheRequestedRange)
{
    Bytes space(2500);
    for (size_t i = 0; i < space.size(); ++i)
        space[i] = uint8_t(i * 7);
    dev.setAppSpace(space);
    ASSERT_EQ(call(0x800, 0, Le().u32(12).u32(4), 4), sim::DCP_OK);
    EXPECT_EQ(out, Bytes(space.begin() + 12, space.begin() + 16));
    call(0x800, 0, Le().u32(2032).u32(1016), 1016);
    EXPECT_EQ(out, Bytes(space.begin() + 2032, space.end())); // 468 bytes left
    EXPECT_EQ(call(0x800, 0, Le().u32(2501).u32(1), 1), sim::DCP_OUT_OF_RANGE);
    dev.setCategorySupported(0x800, false);
    EXPECT_EQ(call(0x800, 0, Le().u32(0).u32(1), 1), sim::DCP_UNSUPPORTED_CATEGORY);
}

TEST_F(DcpSim, ReplyFaults)
{
    // Only the second probe fails, without an answer byte.
    dev.failStatus(0, 1, 7, 2);
    EXPECT_EQ(call(0, 1, Le().u16(1), 1), 0);
    EXPECT_EQ(call(0, 1, Le().u16(1), 1), 7);
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(call(0, 1, Le().u16(1), 1), 0);

    // A failed write has no effect.
    dev.failStatus(4, 4, -9);
    EXPECT_EQ(call(4, 4, write(ENV, 0, "abc")), -9);
    EXPECT_EQ(dev.segmentData("App_Env")[0], 0xFF);

    dev.shortReply(4, 6, 5);
    EXPECT_EQ(call(4, 6, Le().u32(ENV).u32(0).u32(0).u32(1), 8), 0);
    EXPECT_EQ(out.size(), 5u);

    // Over-long through the pointer form: the length reported exceeds the capacity,
    // and nothing past the capacity is written.
    dev.overlongReply(6, 4, 3);
    uint8_t buffer[8];
    std::memset(buffer, 0xAA, sizeof buffer);
    size_t size = 4;
    EXPECT_EQ(dev.handle(6, 4, nullptr, 0, buffer, &size), 0);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(Bytes(buffer, buffer + 8), (Bytes{1, 0, 0, 0, 0xAA, 0xAA, 0xAA, 0xAA}));
    auto log = dev.exchanges();
    EXPECT_EQ(log.back().capacity, 4u);
    EXPECT_EQ(log.back().response, (Bytes{1, 0, 0, 0, 0xEE, 0xEE, 0xEE}));

    dev.clearFaults();
    EXPECT_EQ(call(4, 4, write(ENV, 0, "abc")), 0);
    size = 4;
    dev.handle(6, 4, nullptr, 0, buffer, &size);
    EXPECT_EQ(size, 4u);
    // A null payload with a length is answered, not read.
    size = 1;
    EXPECT_EQ(dev.handle(0, 1, nullptr, 2, buffer, &size), sim::DCP_BAD_REQUEST_LENGTH);
    EXPECT_EQ(size, 0u);
}

TEST_F(DcpSim, AByteStoredWronglyShowsInTheReadAndTheCrcOnly)
{
    dev.storeByteWrongly(1030);
    // Two writes around the byte: the one that covers it stores it inverted.
    ASSERT_EQ(call(4, 4, write(BOOT, 1024, "abcd")), sim::DCP_OK);
    ASSERT_EQ(call(4, 4, write(BOOT, 1028, "efgh")), sim::DCP_OK);
    auto data = dev.segmentData("Boot");
    EXPECT_EQ(std::string(data.begin() + 1024, data.begin() + 1030), "abcdef");
    EXPECT_EQ(data[1030], uint8_t(~'g'));
    EXPECT_EQ(data[1031], 'h');

    const std::string sent = "abcdefgh";
    ASSERT_EQ(call(4, 6, Le().u32(BOOT).u32(1024).u32(0).u32(8), 8), sim::DCP_OK);
    EXPECT_NE(sim::le::get32(out, 0),
              sim::DcpInterface::crc32(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));

    dev.clearFaults();
    ASSERT_EQ(call(4, 4, write(BOOT, 1028, "efgh")), sim::DCP_OK);
    ASSERT_EQ(call(4, 6, Le().u32(BOOT).u32(1024).u32(0).u32(8), 8), sim::DCP_OK);
    EXPECT_EQ(sim::le::get32(out, 0),
              sim::DcpInterface::crc32(reinterpret_cast<const uint8_t*>(sent.data()), sent.size()));
}

// The reset callback runs after the lock is released, so it may call back in.
TEST_F(DcpSim, ResetCallsBackOutsideTheLock)
{
    std::vector<size_t> seen;
    dev.setOnReset([&] {
        seen.push_back(dev.exchanges().size());
        dev.handle(0, 0, Bytes{}, 0, out);
    });
    ASSERT_EQ(call(0, 3, {}, 0), sim::DCP_OK);
    EXPECT_EQ(dev.resetCount(), 1u);
    EXPECT_EQ(seen, std::vector<size_t>{1});
    EXPECT_EQ(dev.exchanges().size(), 2u);
}

// Two transports' threads on one interface: every exchange lands whole.
TEST_F(DcpSim, ConcurrentExchangesStayConsistent)
{
    auto worker = [this](uint32_t seg, char fill) {
        Bytes o;
        for (uint32_t i = 0; i < 200; ++i) {
            dev.handle(4, 4, write(seg, i, std::string(1, fill)), 0, o);
            dev.handle(4, 5, Le().u32(seg).u32(i).u32(1), 1, o);
        }
    };
    std::thread a(worker, UPGRADE, 'a'), b(worker, BOOT, 'b');
    a.join();
    b.join();
    EXPECT_EQ(dev.exchanges().size(), 800u);
    EXPECT_EQ(dev.segmentData("App_Upgrade")[199], 'a');
    EXPECT_EQ(dev.segmentData("Boot")[199], 'b');
}

} // namespace
