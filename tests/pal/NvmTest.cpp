/*
 * Tests the NVM functions of the device base against a simulated DCP interface. It covers the
 * segment table read at start, erase with progress polling, chunked programming with optional CRC
 * verification, the device-side CRC and chunked download. It also checks the refusals for bad
 * indices, unsupported NVM and faulty replies. The fixture lays out three segments in 1 MiB of
 * flash and shortens the erase and CRC time bounds so that failing cases end quickly. Progress is
 * checked through the percentages the delegate records, and wire traffic through the simulator's
 * exchange log.
 */
#include "sim/LittleEndian.h"
#include "tests/pal/DcpTestSupport.h"

#include <numeric>

namespace {

using Op = Pal::DeviceDelegate::FirmwareOperation;

// Bytes depend on both the low and high bits of the index, so data at the wrong offset reads
// differently. For example, i=1 gives 7, while i=257 gives (1799+1) mod 256 = 8.
std::vector<uint8_t> pattern(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = uint8_t(i * 7 + (i >> 8));
    return bytes;
}

class NvmTest : public DcpTest {
protected:
    NvmTest()
    {
        // Segment indices 0, 1 and 2 are App_Upgrade (65536 bytes), App_Env (4096 bytes) and
        // Seg3000, whose 3000 bytes leave a short last chunk.
        m_sim->setNvm(1 << 20, {{"App_Upgrade", 65536, {}}, {"App_Env", 4096, {}}, {"Seg3000", 3000, {}}});
        // With these bounds, the erase and CRC cases that never finish fail within about 200 ms.
        m_fast.erasePollInterval = std::chrono::milliseconds(1);
        m_fast.eraseTimeout = std::chrono::milliseconds(200);
        m_fast.crcTimeout = std::chrono::milliseconds(200);
        m_device.setTiming(m_fast);
    }
    DeviceBase::Timing m_fast;
};

TEST(HostCrc32, KnownValues)
{
    const char* text = "123456789";
    EXPECT_EQ(DeviceBase::crc32(reinterpret_cast<const unsigned char*>(text), 9), 0x2DFD2D88u);
    EXPECT_EQ(DeviceBase::crc32(nullptr, 0), 0u);
    EXPECT_EQ(DeviceBase::crc32Lookup[1], 0x77073096u);
    EXPECT_EQ(DeviceBase::crc32Lookup[255], 0x2D02EF8Du);
}

// The host CRC against the table it is defined by, one byte at a time: every
// length, from any register value, and a run split anywhere chained through
// `crc` gives the value of the whole.
TEST(HostCrc32, IsTheTableFunctionFromAnyStartAndChains)
{
    const auto bytes = pattern(4099);
    // This is one table step per byte with no inversion before or after. The low byte of the
    // register xored with the data byte picks the entry, and the register shifts right by eight.
    const auto byTable = [](const uint8_t* data, size_t size, uint32_t crc) {
        for (size_t i = 0; i < size; ++i)
            crc = (crc >> 8) ^ DeviceBase::crc32Lookup[(crc ^ data[i]) & 0xFF];
        return crc;
    };
    // Because the reference loop has no pre- or post-inversion, matching it from each of these
    // starts shows that crc32 takes its start value as given.
    for (uint32_t start : {0u, 1u, 0xFFFFFFFFu, 0x2DFD2D88u})
        for (size_t size : {0, 1, 3, 7, 8, 15, 16, 17, 1000, 4099})
            EXPECT_EQ(DeviceBase::crc32(bytes.data(), size, start), byTable(bytes.data(), size, start))
                << size << " bytes from " << start;
    const uint32_t whole = DeviceBase::crc32(bytes.data(), bytes.size());
    // Splits at 0 and 4099 put every byte on one side, so one of the two calls runs over an empty
    // range and must pass its start value through.
    for (size_t split : {0, 1, 5, 2048, 4098, 4099})
        EXPECT_EQ(DeviceBase::crc32(bytes.data() + split, bytes.size() - split, DeviceBase::crc32(bytes.data(), split)),
                  whole)
            << "split at " << split;
    EXPECT_EQ(DeviceBase::crc32(nullptr, 0, 0x12345678u), 0x12345678u);
}

TEST_F(NvmTest, SegmentsByName)
{
    start();
    // Lookup is exact. A different case or a prefix both give the not-found value 0xFFFFFFFF.
    EXPECT_EQ(m_device.getSegmentIndex("App_Env"), 1u);
    EXPECT_EQ(m_device.getSegmentIndex("app_env"), 0xFFFFFFFFu);
    EXPECT_EQ(m_device.getSegmentIndex("App_"), 0xFFFFFFFFu);
    EXPECT_EQ(m_device.getSegmentSize(2), 3000u);
    EXPECT_EQ(m_device.getSegmentName(0), "App_Upgrade");
    EXPECT_EQ(m_device.nvmSize(), 1u << 20);
    // Index 3 is one past the last segment.
    EXPECT_THROW(m_device.getSegmentName(3), std::invalid_argument);
    EXPECT_THROW(m_device.getSegmentSize(0xFFFFFFFF), std::invalid_argument);
}

TEST_F(NvmTest, NameWithoutTerminatorIsCutToFifteenCharacters)
{
    // Sixteen characters come back as fifteen.
    m_sim->setNvm(1 << 20, {{"ABCDEFGHIJKLMNOP", 1024, {}}});
    start();
    EXPECT_EQ(m_device.getSegmentName(0), "ABCDEFGHIJKLMNO");
}

TEST_F(NvmTest, ImpossibleSegmentCountsAreRefused)
{
    // Counts this large make the device keep no segments. The table itself is never requested,
    // which the loop checks as no exchange with category 4 and command 1.
    for (uint32_t count : {100000u, 0xFFFFFFFFu}) {
        auto s = std::make_shared<sim::DcpInterface>();
        s->reportSegmentCount(count);
        InProcessDevice d(s);
        d.initialise();
        EXPECT_EQ(d.numNvmSegments(), 0u);
        EXPECT_EQ(d.getSegmentIndex("App_Upgrade"), 0xFFFFFFFFu);
        for (const auto& e : s->exchanges())
            EXPECT_FALSE(e.category == 4 && e.command == 1) << "segment table was read";
    }
}

TEST_F(NvmTest, SegmentCountBeyondTheTableAnswersOnlyWhatWasRead)
{
    // Five are reported over a table of three. Indices 3 and 4 then have empty names, and no name
    // lookup matches them.
    m_sim->reportSegmentCount(5); // three real segments
    start();
    EXPECT_EQ(m_device.numNvmSegments(), 5u);
    EXPECT_EQ(m_device.getSegmentIndex("nothing"), 0xFFFFFFFFu);
    EXPECT_EQ(m_device.getSegmentName(4), ""); // entries the device did not fill stay empty
}

TEST_F(NvmTest, EraseReportsScaledProgressUntilDone)
{
    m_sim->setErasePolls(3); // answers 0, 128, 255
    start();
    m_device.eraseNvmSegment(1);
    // The poll answers 0, 128 and 255 come out as 0, 49 and 99, after an initial 0. The value 100
    // is reported only once the erase is done.
    EXPECT_EQ(m_delegate.percents(Op::Erase), (std::vector<unsigned>{0, 0, 49, 99, 100}));
    // There is one erase start (4,2), then one status poll (4,3) for each of the three answers.
    EXPECT_EQ(sent(), (std::vector<std::pair<int, int>>{{4, 2}, {4, 3}, {4, 3}, {4, 3}}));
    // The start request holds segment index 1 as a little-endian 32-bit word, followed by a zero
    // word.
    EXPECT_EQ(m_sim->exchanges()[0].request, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
    // After the erase, the whole segment reads as 0xFF.
    EXPECT_EQ(m_sim->segmentData("App_Env"), std::vector<uint8_t>(4096, 0xFF));
}

TEST_F(NvmTest, EraseThatNeverFinishesFailsAtItsBound)
{
    m_sim->eraseNeverFinishes(true);
    start();
    EXPECT_THROW(m_device.eraseNvmSegment(0), std::runtime_error);
    // A timed-out erase never reports 100.
    EXPECT_NE(m_delegate.percents(Op::Erase).back(), 100u);
}

TEST_F(NvmTest, ProgramSendsChunksWithinTheTransferSize)
{
    start();
    const auto image = pattern(2500);
    m_device.programNvmSegment(0, image.data(), 2500, false);

    const auto exchanges = m_sim->exchanges();
    ASSERT_EQ(exchanges.size(), 3u);
    // 2500 bytes go out as 1012 + 1012 + 476. Each request is a 12-byte header (a zero word, the
    // offset, another zero word) plus data, so a full chunk makes 1024 bytes.
    const uint32_t sizes[] = {1012, 1012, 476}, offsets[] = {0, 1012, 2024};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(exchanges[i].command, 4);
        EXPECT_EQ(exchanges[i].request.size(), sizes[i] + 12);
        EXPECT_EQ(sim::le::get32(exchanges[i].request, 0), 0u);
        EXPECT_EQ(sim::le::get32(exchanges[i].request, 4), offsets[i]);
        EXPECT_EQ(sim::le::get32(exchanges[i].request, 8), 0u);
    }
    // Progress follows the bytes written, rounded down. 1012 of 2500 gives 40, 2024 gives 80, and
    // the last chunk gives 100.
    EXPECT_EQ(m_delegate.percents(Op::Program), (std::vector<unsigned>{0, 0, 40, 80, 100}));
    const auto flash = m_sim->segmentData("App_Upgrade");
    EXPECT_TRUE(std::equal(image.begin(), image.end(), flash.begin()));
    EXPECT_EQ(m_device.oversized, 0);
}

TEST_F(NvmTest, ProgramNothingReportsStartAndEnd)
{
    start();
    // With zero bytes, even a verified program reports just 0 and 100 and sends no write (command
    // 4).
    m_device.programNvmSegment(0, nullptr, 0, true);
    EXPECT_EQ(m_delegate.percents(Op::Program), (std::vector<unsigned>{0, 100}));
    for (const auto& e : m_sim->exchanges())
        EXPECT_NE(e.command, 4);
}

TEST_F(NvmTest, VerifiedProgramComparesTheDeviceCrc)
{
    start();
    const auto image = pattern(10000);
    EXPECT_NO_THROW(m_device.programNvmSegment(0, image.data(), 10000, true));
    EXPECT_EQ(m_delegate.percents(Op::CrcCheck).back(), 100u);

    // A flash cell that took the wrong value, in the last chunk written: every
    // write answers success, and only the device's CRC tells.
    m_sim->storeByteWrongly(9999);
    // The last byte is stored wrongly, so every write succeeds and only the CRC comparison fails.
    expectRuntimeError([&] { m_device.programNvmSegment(0, image.data(), 10000, true); }, "Device CRC doesn't match");
    // Unverified, the same write passes: the comparison is what caught it.
    EXPECT_NO_THROW(m_device.programNvmSegment(0, image.data(), 10000, false));
    m_sim->clearFaults();

    // A write the device refuses makes the program fail at once.
    m_sim->failStatus(4, 4, -4, 2);
    expectRuntimeError([&] { m_device.programNvmSegment(0, image.data(), 10000, false); },
                       "NVM write failed with status -4");
}

TEST_F(NvmTest, CrcOfNineBytesOnTheDevice)
{
    const std::string text = "123456789";
    m_sim->setSegmentData("App_Env", 0, std::vector<uint8_t>(text.begin(), text.end()));
    m_sim->setCrcChunk(4);
    start();
    // The device computes its CRC in chunks of four bytes, and the result must equal the host
    // value for the same nine bytes.
    EXPECT_EQ(m_device.calculateNvmCrc32(1, 9), 0x2DFD2D88u);
    // Chunks of 4 over 9 bytes give 4/9 = 44 and 8/9 = 88, then 9/9 = 100, then a final 100.
    EXPECT_EQ(m_delegate.percents(Op::CrcCheck), (std::vector<unsigned>{0, 44, 88, 100, 100}));
    EXPECT_EQ(m_device.calculateNvmCrc32(1, 0), 0u);
}

TEST_F(NvmTest, CrcFailures)
{
    start();
    m_sim->crcProcessesNothing(true); // the same request is sent again until the bound
    EXPECT_THROW(m_device.calculateNvmCrc32(0, 100), std::runtime_error);
    EXPECT_GT(m_sim->exchanges().size(), 1u);
    m_sim->clearFaults();

    m_sim->shortReply(4, 6, 4);
    expectRuntimeError([&] { m_device.calculateNvmCrc32(0, 100); }, "Device returned invalid CRC32 size");
    m_sim->clearFaults();

    // 65537 is one byte past segment 0. Index 7 is past the table.
    EXPECT_THROW(m_device.calculateNvmCrc32(0, 65537), std::invalid_argument);
    EXPECT_THROW(m_device.calculateNvmCrc32(7, 1), std::invalid_argument);
}

TEST_F(NvmTest, DownloadReadsInChunksUpToMaxBytes)
{
    const auto data = pattern(3000);
    m_sim->setSegmentData("Seg3000", 0, data);
    start();

    std::vector<unsigned char> out;
    // A limit of 1000, below the 1024-byte read size, takes exactly one exchange.
    EXPECT_EQ(m_device.downloadNvm(out, 2, 1000), 1000u);
    EXPECT_EQ(m_sim->exchanges().size(), 1u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));

    m_sim->clearExchanges();
    // A maxBytes of 0 reads the whole 3000-byte segment. The length word at offset 8 asks for
    // 1024, 1024, then the remaining 952.
    EXPECT_EQ(m_device.downloadNvm(out, 2, 0), 3000u);
    std::vector<uint32_t> lengths;
    for (const auto& e : m_sim->exchanges())
        lengths.push_back(sim::le::get32(e.request, 8));
    EXPECT_EQ(lengths, (std::vector<uint32_t>{1024, 1024, 952}));
    EXPECT_EQ(out, std::vector<unsigned char>(data.begin(), data.end()));
    EXPECT_EQ(m_delegate.percents(Op::Download).back(), 100u);

    // Index 0xFFFFFFFF is refused as an argument.
    EXPECT_THROW(m_device.downloadNvm(out, 0xFFFFFFFF, 0), std::invalid_argument);
}

TEST_F(NvmTest, ShortOrRefusedReadsFail)
{
    start();
    std::vector<unsigned char> out;
    m_sim->shortReply(4, 5, 100);
    EXPECT_THROW(m_device.downloadNvm(out, 2, 0), std::runtime_error);
    m_sim->clearFaults();
    m_sim->failStatus(4, 5, -4);
    EXPECT_THROW(m_device.downloadNvm(out, 2, 0), std::runtime_error);
}

TEST_F(NvmTest, RefusedEraseIsAFailure)
{
    start();
    // A refusal of the erase start (4,2) puts its status in the message. A refusal of a later poll
    // (4,3) also throws.
    m_sim->failStatus(4, 2, -5);
    expectRuntimeError([&] { m_device.eraseNvmSegment(0); }, "NVM erase failed with status -5");
    m_sim->clearFaults();
    m_sim->failStatus(4, 3, -5);
    EXPECT_THROW(m_device.eraseNvmSegment(0), std::runtime_error);
}

TEST_F(NvmTest, EveryOperationNeedsNvmSupportBeforeAnyExchange)
{
    // With category 4 unsupported, every NVM call below throws, and no exchange is sent.
    m_sim->setCategorySupported(4, false);
    start();
    std::vector<unsigned char> out;
    const unsigned char byte = 0;
    const std::vector<std::function<void()>> calls = {
        [&] { m_device.nvmSize(); },
        [&] { m_device.numNvmSegments(); },
        [&] { m_device.getSegmentIndex("App_Env"); },
        [&] { m_device.getSegmentName(0); },
        [&] { m_device.getSegmentSize(0); },
        [&] { m_device.eraseNvmSegment(0); },
        [&] { m_device.programNvmSegment(0, &byte, 1, false); },
        [&] { m_device.downloadNvm(out, 0, 0); },
        [&] { m_device.calculateNvmCrc32(0, 1); },
    };
    for (const auto& call : calls)
        expectRuntimeError(call, "NVM not supported for this device");
    EXPECT_TRUE(m_sim->exchanges().empty());
    EXPECT_FALSE(m_device.isNvmSupported());
}

TEST_F(NvmTest, WholeRoadWithoutADelegate)
{
    // With no delegate, the full sequence of erase, verified program and download must still run,
    // and the download must return the image unchanged.
    m_device.setDelegate(nullptr);
    start();
    const auto image = pattern(5000);
    m_device.eraseNvmSegment(0);
    m_device.programNvmSegment(0, image.data(), 5000, true);
    std::vector<unsigned char> out;
    m_device.downloadNvm(out, 0, 5000);
    EXPECT_EQ(out, image);
}

} // namespace
