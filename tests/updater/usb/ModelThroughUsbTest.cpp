// The updater's device model with the whole library under it: Pal::System
// finds an emulated Velloran on USB, the model names it and reads its
// version, and the firmware worker writes the embedded image into its flash
// through DCP over USB, resets it and sees it leave.
#include "BinaryData.h"
#include "pal/SystemImpl.h"
#include "pal/mac/USBDevice.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/updater/RecordingBus.h"
#include "updater/VelloranModel.h"
#include "updater/tools/PlaceholderImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Events::Event;

// Sets up an emulated USB bus and a DCP simulator that reports product 0x0101 with build 1040.
// Each test plugs the interface before or after creating the model, which decides whether the
// model finds a device when it starts.
class ModelThroughUsb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the umockdev preload the emulated bus cannot work, so SetUp stops here and the
        // test body is skipped.
        ASSERT_TRUE(sim::EmulatedUsbBus::preloadActive()) << "run with LD_PRELOAD=libumockdev-preload.so.0";
        // Sends temporary files to the test's own directory, replacing any value already set.
        setenv("TMPDIR", TEST_TMPDIR, 1);
        bus = std::make_unique<sim::EmulatedUsbBus>();
        dcp = std::make_shared<sim::DcpInterface>();
        dcp->setProductId(0x0101);
        dcp->setFirmwareBuild(1040);
    }
    void TearDown() override
    {
        // The model goes first, then the shared Pal::SystemImpl instance and last the bus, so each
        // test starts with a fresh system.
        model.reset();
        Pal::SystemImpl::s_instance.reset();
        bus.reset();
    }

    // Keeps the returned interface so tests can set its return hook or unplug it.
    void plugArvo(const sim::UsbInterfaceOptions& options = {}) { arvo = bus->plug(sim::UsbIdentity{}, dcp, options); }
    void createModel()
    {
        model = VelloranModel::create(&events, [](unsigned) {});
    }

    std::unique_ptr<sim::EmulatedUsbBus> bus;
    std::shared_ptr<sim::DcpInterface> dcp;
    std::shared_ptr<sim::EmulatedInterface> arvo;
    RecordingBus events;
    std::shared_ptr<VelloranModel> model;
};

TEST_F(ModelThroughUsb, MountNamesTheModelAndReadsItsVersion)
{
    plugArvo();
    createModel();
    // The interface was already plugged, so creating the model mounts it and that is the only
    // event.
    EXPECT_EQ(events.recorded(), std::vector<Event>{Events::DeviceMounted});
    EXPECT_EQ(model->getModelName(), "Velloran Arvo S");
    EXPECT_EQ(model->getVersion(), "1040");
    // 1052 is also the build the return hook in the update test gives the interface after its
    // reset.
    EXPECT_EQ(model->getLatestVersion(), "1052");
}

TEST_F(ModelThroughUsb, NoInterfaceMeansNoSupportedDevice)
{
    createModel();
    EXPECT_TRUE(events.recorded().empty());
    try {
        model->getVersion();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        // Only a std::runtime_error with this exact message passes; any other exception type fails
        // the test.
        EXPECT_STREQ(e.what(), "System has no supported devices");
    }
}

TEST_F(ModelThroughUsb, UpdateWritesExactlyTheEmbeddedImageAndResets)
{
    sim::UsbInterfaceOptions options;
    // The interface stays away 500 ms after its reset, well inside the 20 s wait below.
    options.resetReturnDelay = 500ms;
    plugArvo(options);
    // After the reset the interface comes back with the new firmware.
    arvo->setOnReturnAfterReset([](sim::EmulatedInterface& i) { i.dcp()->setFirmwareBuild(1052); });
    createModel();
    // Drops the DeviceMounted from creation, so the list holds only the update's events.
    events.clear();

    model->updateFirmware();
    ASSERT_TRUE(events.waitFor(Events::DeviceMounted, 20s));
    // Waits for the worker to finish before reading the events, the flash and the reset count.
    model->getSystem().waitForWorkers();
    EXPECT_EQ(events.recorded(), (std::vector<Event>{Events::EraseComplete, Events::WriteComplete,
                                                     Events::DeviceUnmounted, Events::DeviceMounted}));

    int embeddedSize = 0;
    const char* embedded = BinaryData::getNamedResource("Velloran_Arvo_S_bin", embeddedSize);
    // The embedded resource must be exactly the placeholder image of this name and size, so the
    // flash check below compares against known bytes.
    ASSERT_EQ(embeddedSize, 64000);
    const auto expected = placeholderImage("Velloran_Arvo_S_bin", 64000);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), reinterpret_cast<const unsigned char*>(embedded)));
    const auto flash = dcp->segmentData("App_Upgrade");
    ASSERT_GE(flash.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), flash.begin()));
    // Past the image, the rest of the segment must still hold 0xFF, so nothing beyond the image
    // was written.
    EXPECT_TRUE(std::all_of(flash.begin() + expected.size(), flash.end(), [](uint8_t b) { return b == 0xFF; }));
    EXPECT_EQ(dcp->resetCount(), 1u);
    EXPECT_EQ(model->getVersion(), "1052");
}

TEST_F(ModelThroughUsb, RefusedEraseEndsTheRunWithTheFailureEvent)
{
    plugArvo();
    // Gives a failing status to category 4, command 2, the exchange that SimulatedArvo::erased
    // counts as an erase.
    dcp->failStatus(4, 2, -4);
    createModel();
    events.clear();
    model->updateFirmware();
    ASSERT_TRUE(events.waitFor(Events::UploadFailed, 10s));
    model->getSystem().waitForWorkers();
    // The run stops at the failed erase: no EraseComplete, no write and, checked next, no reset.
    EXPECT_EQ(events.recorded(), std::vector<Event>{Events::UploadFailed});
    EXPECT_EQ(dcp->resetCount(), 0u);
}

TEST_F(ModelThroughUsb, UnplugWhileProgrammingFailsTheRunWithoutHanging)
{
    plugArvo();
    // Makes the erase take two polls before it completes.
    dcp->setErasePolls(2);
    createModel();
    events.clear();
    model->updateFirmware();
    ASSERT_TRUE(events.waitFor(Events::EraseComplete, 10s));
    // Pulls the interface once erasing is done, while programming is under way.
    bus->unplug(*arvo);
    ASSERT_TRUE(events.waitFor(Events::DeviceUnmounted, 10s));
    model->getSystem().waitForWorkers();
    const auto recorded = events.recorded();
    // The write either finished just before the interface left, or failed.
    const bool failed = std::find(recorded.begin(), recorded.end(), Events::UploadFailed) != recorded.end();
    const bool written = std::find(recorded.begin(), recorded.end(), Events::WriteComplete) != recorded.end();
    // Either result is accepted because the unplug races the write. What matters is that
    // waitForWorkers returned and the run ended with one of these two events.
    EXPECT_TRUE(failed || written);
}

} // namespace
