// A bounded fuzz run of everything the device base reads from a device: the
// support probe, system information, router, mixer and peak descriptions and
// transfers, the NVM description and segment table, erase progress, reads and
// CRC replies. A simulated interface answers every exchange; the transport in
// between mutates some of its replies (cut, lengthened, bits flipped, counts
// and sizes set to edge values, replaced by noise or by the previous reply,
// other statuses, a transport failure) before delivering them as a real
// transport would. Every call must then end in a result or a std::exception
// with a message: no crash, no sanitizer report, no endless loop, no huge
// allocation.
//
// Each case has its own seed, printed on failure; VELLORAN_FUZZ_SEED=<seed>
// runs that case alone.
#include "pal/DeviceBase.h"
#include "sim/dcp/DcpInterface.h"
#include "tests/pal/AllocationLimit.h"
#include "tests/support/DeviceDelegates.h"
#include "tests/support/FuzzRng.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr uint64_t BASE_SEED = 0x5EED0F00Du;
constexpr unsigned CASES = 5000;
// More exchanges than any honest case makes (the longest is a few thousand):
// a case that goes beyond is a loop the library does not leave.
constexpr unsigned EXCHANGE_LIMIT = 100000;

// Thrown past the library (it catches std::exception only) to end a case.
struct RunawayExchanges {
    unsigned short category, command;
};
struct OversizedRequest {
    unsigned short category, command;
    size_t size;
};

using fuzz::Rng;

struct Field {
    size_t offset, width;
};

// The counts, sizes and flags of each reply the library reads, by
// (category, command), as laid out on the wire.
const std::map<std::pair<unsigned, unsigned>, std::vector<Field>>& replyFields()
{
    static const std::map<std::pair<unsigned, unsigned>, std::vector<Field>> fields = {
        {{0, 1}, {{0, 1}}},
        {{0, 2}, {{8, 2}, {48, 4}, {52, 4}, {72, 4}}},
        {{1, 0}, {{0, 2}, {2, 1}}},
        {{2, 0}, {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 1}}},
        {{3, 0}, {{0, 2}, {2, 2}, {4, 2}, {8, 1}}},
        {{4, 0}, {{0, 4}, {4, 4}}},
        {{4, 1}, {{0, 4}, {8, 4}, {20, 4}}},
        {{4, 3}, {{0, 1}}},
        {{4, 6}, {{0, 4}, {4, 4}}},
    };
    return fields;
}

void writeField(std::vector<uint8_t>& bytes, Field field, uint32_t value)
{
    for (size_t i = 0; i < field.width && field.offset + i < bytes.size(); ++i)
        bytes[field.offset + i] = uint8_t(value >> (8 * i));
}

// A DeviceBase whose transport hands each exchange to a simulated interface
// and may change the reply on its way back. It delivers replies as the USB
// transport does: at most the capacity offered, and a reply longer than that
// refused with a status of the transport's own (or, as a transport that cuts
// may, cut to the capacity).
class MutatingDevice : public DeviceBase {
public:
    static constexpr int RESPONSE_TOO_LONG = 6;
    using Rewrite = std::function<void(const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, int& status)>;

    MutatingDevice(std::shared_ptr<sim::DcpInterface> sim, unsigned maxTransfer)
        : m_sim(std::move(sim)), m_maxTransfer(maxTransfer)
    {
    }

    // Mutates this share of the replies, drawing from a stream of its own
    // (so the case's other draws do not depend on how many exchanges a
    // loop bounded in time made).
    void mutate(uint64_t seed, unsigned percent, bool cutOverlong)
    {
        m_rng = Rng(seed);
        m_percent = percent;
        m_cutOverlong = cutOverlong;
    }
    // A fixed change to every reply of one command.
    void rewrite(unsigned short category, unsigned short command, Rewrite rewrite)
    {
        m_rewrites[{category, command}] = std::move(rewrite);
    }
    unsigned exchanges() const { return m_exchanges; }

    int dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size, void* response,
                   size_t* responseSize) override
    {
        if (++m_exchanges > EXCHANGE_LIMIT)
            throw RunawayExchanges{category, command};
        if (size > m_maxTransfer)
            throw OversizedRequest{category, command, size};
        const auto* bytes = static_cast<const uint8_t*>(data);
        const std::vector<uint8_t> request(bytes, bytes + (bytes ? size : 0));
        const size_t capacity = (response && responseSize) ? *responseSize : 0;

        std::vector<uint8_t> reply;
        int status = m_sim->handle(category, command, request, capacity, reply);
        if (m_percent != 0 && m_rng.chance(m_percent)) {
            const unsigned steps = 1 + unsigned(m_rng.below(3));
            for (unsigned i = 0; i < steps; ++i)
                mutateReply(category, command, capacity, reply, status);
        }
        auto rewrite = m_rewrites.find({category, command});
        if (rewrite != m_rewrites.end())
            rewrite->second(request, reply, status);
        m_previous = reply;

        if (reply.size() > capacity) {
            if (!m_cutOverlong) {
                if (responseSize)
                    *responseSize = 0;
                return RESPONSE_TOO_LONG;
            }
            reply.resize(capacity);
        }
        if (!reply.empty())
            std::memcpy(response, reply.data(), reply.size());
        if (responseSize)
            *responseSize = reply.size();
        return status;
    }

    unsigned maxTransferSize() const override { return m_maxTransfer; }

private:
    void mutateReply(unsigned short category, unsigned short command, size_t capacity, std::vector<uint8_t>& reply,
                     int& status)
    {
        Rng& rng = m_rng;
        switch (rng.below(10)) {
        case 0: // cut short
            reply.resize(rng.below(reply.size() + 1));
            break;
        case 1: // lengthened
            fuzz::lengthen(rng, reply, 16);
            break;
        case 2: // bits flipped
            fuzz::flipBits(rng, reply);
            break;
        case 3:
        case 4: { // a count, size or flag of the record (or any word) set to an edge value
            Field field{0, rng.pick<size_t>({1, 2, 4})};
            auto known = replyFields().find({category, command});
            if (known != replyFields().end() && rng.chance(75))
                field = known->second[rng.below(known->second.size())];
            else if (reply.size() >= field.width)
                field.offset = rng.below(reply.size() / field.width) * field.width;
            const uint32_t max = field.width == 4 ? 0xFFFFFFFFu : (1u << (8 * field.width)) - 1;
            const uint32_t value = rng.pick<uint32_t>({0u, 1u, max, max - 1, max / 2 + 1, uint32_t(rng.next())});
            writeField(reply, field, value);
            break;
        }
        case 5: // noise of any length up to a little beyond the capacity
            reply.resize(rng.below(capacity + 9));
            for (auto& b : reply)
                b = uint8_t(rng.next());
            break;
        case 6: // the previous exchange's reply again
            reply = m_previous;
            break;
        case 7: // another status
            status = rng.pick<int>({0, 1, -1, -4, -5, RESPONSE_TOO_LONG, 10, INT_MIN, INT_MAX, int(rng.next())});
            break;
        case 8: // nothing at all, yet a success
            reply.clear();
            status = 0;
            break;
        default: // the transport fails
            throw std::runtime_error("transport failure");
        }
    }

    std::shared_ptr<sim::DcpInterface> m_sim;
    unsigned m_maxTransfer;
    Rng m_rng{0};
    unsigned m_percent = 0;
    bool m_cutOverlong = false;
    std::map<std::pair<unsigned short, unsigned short>, Rewrite> m_rewrites;
    std::vector<uint8_t> m_previous;
    unsigned m_exchanges = 0;
};

DeviceBase::Timing quickTiming()
{
    DeviceBase::Timing timing;
    timing.erasePollInterval = std::chrono::milliseconds(0);
    timing.eraseTimeout = std::chrono::milliseconds(2);
    timing.crcTimeout = std::chrono::milliseconds(2);
    return timing;
}

// Gives an interface a valid random shape: its categories, tables, mixer,
// meters and flash layout. Everything an earlier case could have changed is
// set anew, so one interface serves every case (a new one would spend most
// of the run filling its default flash) and a case replays alone as it ran.
void shapeInterface(Rng& rng, sim::DcpInterface& dcp, bool endlessOperations)
{
    dcp.clearFaults();
    dcp.clearExchanges();
    dcp.setFirmwareBuild(uint16_t(rng.next()));
    dcp.setVendorId(uint32_t(rng.next()));
    dcp.setProductId(uint32_t(rng.next()));
    dcp.setSerialNumber(rng.pick<uint32_t>({0u, 1u, 0xFFFFFFFFu, uint32_t(rng.next())}));
    for (uint16_t category : {1, 2, 3, 4, 6})
        dcp.setCategorySupported(category, rng.chance(85));

    for (uint8_t table = 0; table < 3; ++table)
        dcp.setRouterTable(table, std::vector<uint32_t>(rng.pick<size_t>({0, 1, 64, 300})), rng.chance(50));
    sim::MixerConfig mixer;
    mixer.outputs = rng.pick<uint8_t>({0, 1, 8, 40});
    mixer.inputs = rng.pick<uint8_t>({0, 1, 8, 40});
    mixer.unityShift = rng.pick<uint8_t>({0, 13, 31, 255});
    mixer.flags = uint8_t(rng.next());
    dcp.setMixer(mixer);
    dcp.setPeaks(rng.pick<uint16_t>({0, 1, 16, 600}), rng.pick<uint8_t>({0, 16, 32}));

    std::vector<sim::NvmSegment> segments;
    uint64_t used = 0;
    for (size_t n = rng.below(5); n > 0; --n) {
        const uint32_t size = rng.pick<uint32_t>({0, 1, 100, 1000, 4096});
        std::string name = rng.pick<const char*>({"App_Upgrade", "App_Env", "Boot", "", "ABCDEFGHIJKLMNOPQ"});
        segments.push_back({name, size, {}});
        used += size;
    }
    dcp.setNvm(rng.pick<uint32_t>({uint32_t(used), uint32_t(used + 4096), 1u << 20, 0xFFFFFFFFu}), std::move(segments));
    dcp.setErasePolls(unsigned(1 + rng.below(4)));
    dcp.setCrcChunk(rng.pick<uint32_t>({16, 1000, 4096}));
    // Now and then an erase or a CRC that never ends, which only the
    // library's time bounds stop.
    dcp.eraseNeverFinishes(endlessOperations && rng.chance(3));
    dcp.crcProcessesNothing(endlessOperations && rng.chance(3));
}

// Progress is a percentage whatever the device answers.
class ProgressCheck : public IgnoringDeviceDelegate {
public:
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override
    {
        EXPECT_LE(percent, 100u) << "operation " << operation;
    }
    void userDcpReceived(unsigned) override { }
};

// The library explains refused tables and failed probes on standard error;
// the full run drops those lines so that a failure is not buried in them.
class QuietStandardError {
public:
    QuietStandardError() : m_saved(std::cerr.rdbuf(&m_sink)) { }
    ~QuietStandardError() { std::cerr.rdbuf(m_saved); }

private:
    struct Sink : std::streambuf {
        int overflow(int c) override { return c; }
    };
    Sink m_sink;
    std::streambuf* m_saved;
};

class ReplyFuzz {
public:
    ReplyFuzz(uint64_t seed, std::shared_ptr<sim::DcpInterface> sim) : m_rng(seed), m_sim(std::move(sim)) { }

    void run()
    {
        // Endless operations end on time, and the number of exchanges that
        // takes varies: they come only in cases that mutate nothing.
        const unsigned percent = m_rng.pick<unsigned>({0, 3, 10, 30, 100});
        shapeInterface(m_rng, *m_sim, percent == 0);
        MutatingDevice device(m_sim, m_rng.pick<unsigned>({12, 13, 64, 1024, 4096}));
        device.mutate(m_rng.next(), percent, m_rng.chance(30));
        device.setTiming(quickTiming());
        ProgressCheck progress;
        device.setDelegate(&progress);
        try {
            bool started = false;
            call("initialise", [&] {
                device.initialise();
                started = true;
            });
            if (started)
                operate(device);
            call("shutdown", [&] { device.shutdown(); });
        } catch (const RunawayExchanges& e) {
            ADD_FAILURE() << "more than " << EXCHANGE_LIMIT << " exchanges, the last " << e.category << "/"
                          << e.command;
        } catch (const OversizedRequest& e) {
            ADD_FAILURE() << "request " << e.category << "/" << e.command << " of " << e.size
                          << " bytes exceeds the transfer size";
        } catch (...) {
            ADD_FAILURE() << "an exception that is not a std::exception";
        }
    }

private:
    // Runs one call: a result or a std::exception with a message is fine.
    void call(const char* what, const std::function<void()>& body)
    {
        takeRefusedAllocation();
        try {
            body();
        } catch (const std::exception& e) {
            if (e.what() == nullptr || *e.what() == 0)
                ADD_FAILURE() << what << ": an exception without a message";
        }
        if (const size_t refused = takeRefusedAllocation())
            ADD_FAILURE() << what << " asked for " << refused << " bytes at once";
    }

    void operate(MutatingDevice& device)
    {
        std::vector<std::function<void()>> steps = {
            [&] { systemInfo(device); }, [&] { router(device); }, [&] { mixer(device); },
            [&] { peaks(device); },      [&] { nvm(device); },
        };
        std::shuffle(steps.begin(), steps.end(), std::mt19937_64(m_rng.next()));
        for (const auto& step : steps)
            step();
    }

    void systemInfo(MutatingDevice& device)
    {
        call("system information", [&] {
            device.getFirmwareBuild();
            device.getVendorId();
            device.getProductId();
            EXPECT_FALSE(device.getSerialNumber().empty());
            for (unsigned short category = 0; category < 10; ++category)
                device.supportsDcpCategory(category);
        });
    }

    void router(MutatingDevice& device)
    {
        for (unsigned t = 0; t < 4; ++t) {
            const auto table = static_cast<Pal::Device::DCP_ROUTER_BUFFER>(t);
            std::vector<unsigned> routes;
            call("numRoutes", [&] { routes.resize(device.numRoutes(table)); });
            const unsigned count = unsigned(routes.size());
            const unsigned first = unsigned(m_rng.below(count + 1));
            call("getRouter", [&] { device.getRouter(table, 0, routes.data(), count); });
            call("getRouter part", [&] { device.getRouter(table, first, routes.data(), count - first); });
            call("setRouter", [&] { device.setRouter(table, 0, routes.data(), count); });
        }
    }

    void mixer(MutatingDevice& device)
    {
        const unsigned inputs = device.numMixerInputs(), outputs = device.numMixerOutputs();
        device.mixerBitResolution();
        device.mixerIsSigned();
        device.mixerUnityGainCoeff();
        std::vector<float> gains(size_t(inputs) * outputs);
        const unsigned count = unsigned(gains.size());
        const unsigned at = unsigned(m_rng.below(count + 1));
        const unsigned input = inputs ? at % inputs : 0, output = inputs ? at / inputs : 0;
        call("getMixerCoeffs", [&] { device.getMixerCoeffs(0, 0, gains.data(), count); });
        call("getMixerCoeffs part", [&] { device.getMixerCoeffs(input, output, gains.data(), count - at); });
        call("setMixerCoeffs", [&] { device.setMixerCoeffs(0, 0, gains.data(), count); });
    }

    void peaks(MutatingDevice& device)
    {
        device.peakBitResolution();
        std::vector<unsigned> values(device.numPeaks());
        call("getPeaks", [&] { device.getPeaks(0, values.data(), unsigned(values.size()), m_rng.chance(50)); });
    }

    void nvm(MutatingDevice& device)
    {
        if (!device.isNvmSupported())
            return;
        const unsigned nvmSize = device.nvmSize();
        const unsigned count = device.numNvmSegments();
        EXPECT_LE(count, DeviceBase::MAX_NVM_SEGMENTS);
        for (unsigned index = 0; index < count; ++index) {
            call("segment lookup", [&] {
                const std::string name = device.getSegmentName(index);
                EXPECT_LE(name.size(), 15u);
                EXPECT_LE(device.getSegmentIndex(name), index);
                EXPECT_LE(device.getSegmentSize(index), nvmSize) << "a segment larger than the NVM it is in";
            });
        }

        for (unsigned index = 0; index < count; ++index) {
            unsigned size = 0;
            call("getSegmentSize", [&] { size = device.getSegmentSize(index); });
            std::vector<unsigned char> out;
            call("downloadNvm", [&] {
                const unsigned read = device.downloadNvm(out, index, 0);
                EXPECT_EQ(read, out.size());
            });
            call("downloadNvm part", [&] {
                const unsigned maxBytes = unsigned(m_rng.below(uint64_t(size) + 1));
                const unsigned read = device.downloadNvm(out, index, maxBytes);
                EXPECT_EQ(read, out.size());
            });
            call("calculateNvmCrc32", [&] { device.calculateNvmCrc32(index, size); });
            if (m_rng.chance(30)) {
                call("eraseNvmSegment", [&] { device.eraseNvmSegment(index); });
                std::vector<unsigned char> image(std::min(size, 8192u), 0x5A);
                call("programNvmSegment",
                     [&] { device.programNvmSegment(index, image.data(), unsigned(image.size()), m_rng.chance(50)); });
            }
        }
        call("eraseNvmSegment beyond the table", [&] { device.eraseNvmSegment(count); });
    }

    Rng m_rng;
    std::shared_ptr<sim::DcpInterface> m_sim;
};

TEST(ReplyFuzz, EveryReplyGivesAResultOrAClearError)
{
    const std::vector<uint64_t> seeds = fuzz::runSeeds(BASE_SEED, CASES);
    std::unique_ptr<QuietStandardError> quiet;
    if (seeds.size() > 1)
        quiet = std::make_unique<QuietStandardError>();
    const auto sim = std::make_shared<sim::DcpInterface>();
    for (uint64_t seed : seeds) {
        SCOPED_TRACE("replay with VELLORAN_FUZZ_SEED=" + std::to_string(seed));
        ReplyFuzz(seed, sim).run();
        if (::testing::Test::HasFailure())
            break;
    }
}

// ---- faults the run found, one case each ----------------------------------

// Sets the uint32 at `offset` of every reply of one command.
MutatingDevice::Rewrite setWord(size_t offset, uint32_t value)
{
    return [=](const std::vector<uint8_t>&, std::vector<uint8_t>& reply, int&) {
        writeField(reply, {offset, 4}, value);
    };
}

// No segment can be larger than the NVM that holds it: a table with one that
// is is refused as an impossible segment count is (no segments, no NVM
// size), so no read or CRC ever trusts it. Segments may overlap (a whole-flash
// segment beside its parts), so sizes that add up to more are kept.
TEST(ReplyFaults, SegmentTablesLargerThanTheNvmAreRefused)
{
    struct Case {
        const char* what;
        uint32_t nvmSize;
        std::vector<uint32_t> sizes;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"one segment of 0xFFFFFFFF bytes", 1u << 20, {0xFFFFFFFFu}, false},
        {"one segment one byte over", 65536, {32768, 65537}, false},
        {"a segment as large as the NVM beside its parts", 65536, {65536, 32768, 32768}, true},
        {"sizes that fill the NVM exactly", 65536, {32768, 32768}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto sim = std::make_shared<sim::DcpInterface>();
        std::vector<sim::NvmSegment> segments;
        for (size_t i = 0; i < c.sizes.size(); ++i)
            segments.push_back({"S" + std::to_string(i), 16, {}});
        sim->setNvm(1u << 20, segments);
        MutatingDevice device(sim, 1024);
        device.rewrite(4, 0, setWord(0, c.nvmSize));
        device.rewrite(4, 1, [&](const std::vector<uint8_t>& request, std::vector<uint8_t>& reply, int&) {
            uint32_t index = 0;
            std::memcpy(&index, request.data(), 4);
            writeField(reply, {0, 4}, c.sizes.at(index));
        });
        device.initialise();
        sim->clearExchanges();

        if (c.accepted) {
            EXPECT_EQ(device.numNvmSegments(), c.sizes.size());
            EXPECT_EQ(device.nvmSize(), c.nvmSize);
            continue;
        }
        ASSERT_EQ(device.numNvmSegments(), 0u);
        EXPECT_EQ(device.nvmSize(), 0u);
        EXPECT_EQ(device.getSegmentIndex("S0"), 0xFFFFFFFFu);
        std::vector<unsigned char> out;
        EXPECT_THROW(device.downloadNvm(out, 0, 0), std::invalid_argument);
        EXPECT_THROW(device.calculateNvmCrc32(0, 1), std::invalid_argument);
        EXPECT_TRUE(sim->exchanges().empty());
    }
}

// A segment the device claims is nearly 4 GiB, in an NVM it claims is as
// large, but whose reads stop at its real 4 KiB: the download fails there
// having held no more than the bytes that arrived.
TEST(ReplyFaults, DownloadHoldsOnlyTheBytesThatArrive)
{
    takeRefusedAllocation();
    auto sim = std::make_shared<sim::DcpInterface>();
    sim->setNvm(1u << 20, {{"App_Upgrade", 4096, {}}});
    MutatingDevice device(sim, 1024);
    device.rewrite(4, 0, setWord(0, 0xFFFFFFFFu));
    device.rewrite(4, 1, setWord(0, 0xFFFFF000u));
    device.initialise();
    ASSERT_EQ(device.getSegmentSize(0), 0xFFFFF000u);
    sim->clearExchanges();

    std::vector<unsigned char> out;
    EXPECT_THROW(device.downloadNvm(out, 0, 0), std::runtime_error);
    EXPECT_EQ(takeRefusedAllocation(), 0u);
    EXPECT_EQ(out.size(), 4096u);
    EXPECT_EQ(sim->exchanges().size(), 5u); // four reads of 1024 bytes, then one past the end
}

// The CRC request is 16 bytes, more than the smallest transfer size a device
// may have: below 16 the check fails before sending anything, as programming
// does when its header leaves no room.
TEST(ReplyFaults, CrcCheckNeedsRoomForItsRequest)
{
    for (unsigned transferSize : {13u, 14u, 15u, 16u}) {
        SCOPED_TRACE("transfer size " + std::to_string(transferSize));
        auto sim = std::make_shared<sim::DcpInterface>();
        MutatingDevice device(sim, transferSize);
        device.initialise();
        sim->clearExchanges();
        const unsigned char image[4] = {1, 2, 3, 4};
        if (transferSize >= 16) {
            EXPECT_EQ(device.calculateNvmCrc32(0, 4),
                      sim::DcpInterface::crc32(sim->segmentData("App_Upgrade").data(), 4));
            continue;
        }
        EXPECT_THROW(device.calculateNvmCrc32(0, 4), std::runtime_error);
        EXPECT_TRUE(sim->exchanges().empty());
        EXPECT_THROW(device.programNvmSegment(0, image, 1, true), std::runtime_error);
    }
}

} // namespace
