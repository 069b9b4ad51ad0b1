// The updater's device model on a simulated interface, without workers.
#include "tests/updater/RecordingBus.h"
#include "updater/UpdaterDevice.h"
#include "updater/UpdaterSystem.h"
#include "updater/VelloranModel.h"

#include "sim/LittleEndian.h"
#include "tests/support/InProcessDevice.h"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Events::Event;

// Builds a simulated interface with the given product id and firmware build and wraps it in an
// in-process device. When simOut is given, it receives the same simulation object the device talks
// to, so a test can script faults and inspect exchanges on it.
std::shared_ptr<InProcessDevice> makeInterface(uint32_t productId, uint16_t build,
                                               std::shared_ptr<sim::DcpInterface>* simOut = nullptr)
{
    auto sim = std::make_shared<sim::DcpInterface>();
    sim->setProductId(productId);
    sim->setFirmwareBuild(build);
    if (simOut)
        *simOut = sim;
    return std::make_shared<InProcessDevice>(sim);
}

// Passes only if the call throws std::runtime_error with exactly this message. Any other exception
// type escapes the catch and fails the test; returning normally is recorded as a failure.
void expectRuntimeError(const std::function<void()>& call, const std::string& text)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected \"" << text << "\"";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

TEST(DeviceMount, NamesTheModelAndTakesTheFirmwareBuild)
{
    const struct {
        uint32_t productId;
        bool supported;
        std::string name;
        // Unsupported ids are expected to publish nothing, on mount or on unmount.
        std::vector<Event> events; // mount, then unmount
    } cases[] = {
        {0x0101, true, "Velloran Arvo S", {Events::DeviceMounted, Events::DeviceUnmounted}},
        {0x0103, true, "Velloran CirnS", {Events::DeviceMounted, Events::DeviceUnmounted}},
        {0x0104, false, "", {}},
        {0x9999, false, "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.productId);
        // A fresh bus, interface and device for each case, so recorded events never carry over
        // from one case to the next.
        RecordingBus bus;
        auto pal = makeInterface(c.productId, 1042);
        // The device must exist before initialise, because initialise ends by mounting this
        // device. It has no progress callback.
        Device device(pal, &bus, nullptr);
        pal->initialise(); // ends in mount()
        EXPECT_EQ(device.isSupported(), c.supported);
        EXPECT_EQ(device.getModelName(), c.name);
        // The version is the firmware build in decimal, so 1042 gives "1042". An unsupported
        // device reports an empty version.
        EXPECT_EQ(device.getVersion(), c.supported ? "1042" : "");
        EXPECT_FALSE(device.getCurrentSwitching());
        EXPECT_EQ(device.getPowerMode(), Standard);
        pal->shutdown(); // unmount()
        EXPECT_EQ(bus.recorded(), c.events);
    }
}

TEST(DeviceModel, AnswersForTheFirstSupportedDeviceAndSkipsOthers)
{
    RecordingBus bus;
    auto model = VelloranModel::create(&bus, nullptr);
    // With no devices at all, every query throws the same message.
    expectRuntimeError([&] { model->getModelName(); }, "System has no supported devices");

    auto unsupported = makeInterface(0x0105, 7);
    // Product 0x0105 mounts but is not supported, so the model still has no device to answer for.
    model->getSystem().deviceAdded(unsupported);
    unsupported->initialise();
    expectRuntimeError([&] { model->getVersion(); }, "System has no supported devices");
    expectRuntimeError([&] { model->updateFirmware(); }, "System has no supported devices");

    auto bexa = makeInterface(0x0102, 1050);
    auto cirn = makeInterface(0x0103, 1051);
    for (auto& d : {bexa, cirn}) {
        model->getSystem().deviceAdded(d);
        d->initialise();
    }
    // Both devices are supported, and the model answers for the first added, BexaS with build
    // 1050.
    EXPECT_EQ(model->getModelName(), "Velloran BexaS");
    EXPECT_EQ(model->getVersion(), "1050");
    EXPECT_EQ(model->getLatestVersion(), "1051");
    EXPECT_FALSE(model->supportsCurrentSwitching());
    EXPECT_EQ(model->getPowerMode(), Standard);

    bexa->shutdown();
    // Once BexaS is unmounted and removed, CirnS becomes the first supported device. The bus has
    // seen two mounts and one unmount; the unsupported device added nothing.
    model->getSystem().deviceRemoved(bexa);
    EXPECT_EQ(model->getModelName(), "Velloran CirnS");
    EXPECT_EQ(bus.recorded(),
              (std::vector<Event>{Events::DeviceMounted, Events::DeviceMounted, Events::DeviceUnmounted}));
}

TEST(DeviceModel, RangeErrorNamesTheDeviceCount)
{
    RecordingBus bus;
    System system(&bus, nullptr);
    const char* texts[] = {"There are only 0 devices", "There are only 1 device", "There are only 2 devices"};
    for (int n = 0; n < 3; ++n) {
        try {
            // Asking for index 5 is out of range at every count tried. The message gives the
            // current count and uses the singular for exactly one device.
            system.getDevice(5);
            ADD_FAILURE() << "no exception";
        } catch (const std::range_error& e) {
            EXPECT_EQ(std::string(e.what()), texts[n]);
        }
        system.deviceAdded(makeInterface(0x0101, 1));
    }
    // After three additions, zero-based index 2 is the last valid index.
    EXPECT_NE(system.getDevice(2), nullptr);
}

TEST(DeviceProgress, ConsoleLineAndCallback)
{
    const struct {
        unsigned percent;
        Pal::DeviceDelegate::FirmwareOperation operation;
        std::string line;
        bool callback;
    } cases[] = {
        {45, Pal::DeviceDelegate::Erase, "          Deleting:  45%\r", true},
        {100, Pal::DeviceDelegate::Program, "       Programming: 100%\r", true},
        {0, Pal::DeviceDelegate::Download, "           Reading:   0%\r", false},
        {7, Pal::DeviceDelegate::CrcCheck, "   Calculating CRC:   7%\r", false},
    };
    RecordingBus bus;
    std::vector<unsigned> reported;
    // The callback only records which percentages were forwarded to it.
    Device device(makeInterface(0x0101, 1), &bus, [&](unsigned p) { reported.push_back(p); });
    for (const auto& c : cases) {
        reported.clear();
        ::testing::internal::CaptureStdout();
        // Each line pads its label to a fixed width and the percent to three places, then ends in
        // a carriage return so the next update overwrites it. Erase and Program also reach the
        // callback; Download and CrcCheck are only printed.
        device.firmwareProgress(c.percent, c.operation);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.line);
        EXPECT_EQ(reported, c.callback ? std::vector<unsigned>{c.percent} : std::vector<unsigned>{});
    }
    // An operation value the device does not know is rejected with a runtime error rather than
    // printed.
    expectRuntimeError([&] { device.firmwareProgress(1, static_cast<Pal::DeviceDelegate::FirmwareOperation>(4)); },
                       "Unknown firmware operation");
}

// Application-space requests the interface received, as {offset, length}.
std::vector<std::pair<uint32_t, uint32_t>> appSpaceRequests(const sim::DcpInterface& sim)
{
    // Keeps only category 0x800 exchanges. Each must be command 0 with an eight-byte request: the
    // offset, then the length, each a 32-bit little-endian word.
    std::vector<std::pair<uint32_t, uint32_t>> out;
    for (const auto& e : sim.exchanges()) {
        if (e.category != 0x800)
            continue;
        EXPECT_EQ(e.command, 0);
        EXPECT_EQ(e.request.size(), 8u);
        out.emplace_back(sim::le::get32(e.request, 0), sim::le::get32(e.request, 4));
    }
    return out;
}

class AppSpaceRead : public ::testing::Test {
protected:
    // sim is declared before pal, so it is already constructed when pal's initialiser writes the
    // simulation into it. bus likewise precedes device, which keeps a pointer to it.
    AppSpaceRead() : pal(makeInterface(0x0101, 1, &sim)), device(pal, &bus, nullptr)
    {
        std::vector<uint8_t> bytes(3000);
        // The pattern i*7+3 (mod 256) makes the bytes differ from their neighbours, so a misplaced
        // read shows; for example, byte 12 is 87.
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        sim->setAppSpace(bytes);
        space = bytes;
    }

    std::shared_ptr<sim::DcpInterface> sim;
    std::shared_ptr<InProcessDevice> pal;
    RecordingBus bus;
    Device device;
    std::vector<uint8_t> space;
};

TEST_F(AppSpaceRead, SplitsIntoChunksOf1016)
{
    const struct {
        unsigned long offset, size;
        std::vector<std::pair<uint32_t, uint32_t>> requests;
    } cases[] = {
        {12, 4, {{12, 4}}},
        {0, 2500, {{0, 1016}, {1016, 1016}, {2032, 468}}},
        {100, 1016, {{100, 1016}}},
        {0, 0, {}},
    };
    for (const auto& c : cases) {
        sim->clearExchanges();
        const auto got = device.getAppSpaceData(c.offset, c.size);
        EXPECT_EQ(appSpaceRequests(*sim), c.requests) << c.offset << "+" << c.size;
        EXPECT_EQ(got, std::vector<unsigned char>(space.begin() + c.offset, space.begin() + c.offset + c.size));
    }
}

TEST_F(AppSpaceRead, ShortRepliesContinueWhereTheyStopped)
{
    // Each application-space reply is cut to 300 bytes. The device asks again from where the reply
    // stopped: 0+700, then 300+400, then 600+100.
    sim->shortReply(0x800, 0, 300);
    const auto got = device.getAppSpaceData(0, 700);
    EXPECT_EQ(appSpaceRequests(*sim), (std::vector<std::pair<uint32_t, uint32_t>>{{0, 700}, {300, 400}, {600, 100}}));
    EXPECT_EQ(got, std::vector<unsigned char>(space.begin(), space.begin() + 700));
}

TEST_F(AppSpaceRead, FailuresAreErrorsNeverAVersion)
{
    const struct {
        const char* name;
        std::function<void()> fault;
        std::string message;
    } cases[] = {
        {"non-zero status", [&] { sim->failStatus(0x800, 0, -4); },
         "Error getting APP_SPACE data: status -4 at offset 12"},
        {"empty reply", [&] { sim->shortReply(0x800, 0, 0); },
         "Error getting APP_SPACE data: empty reply at offset 12"},
        {"transport failure",
         [&] {
             pal->beforeExchange = [](unsigned short, unsigned short, const void*, size_t) {
                 throw std::runtime_error("Response transfer not completed: LIBUSB_ERROR_IO");
             };
         },
         "Error getting APP_SPACE data: Response transfer not completed: LIBUSB_ERROR_IO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults and the exchange hook are reset before each case, so only that case's fault is
        // active.
        sim->clearFaults();
        pal->beforeExchange = nullptr;
        c.fault();
        expectRuntimeError([&] { device.getAppSpaceData(12, 4); }, c.message);
    }
}

} // namespace
