// The control panel's device model over a fake library: what it lists and
// queues as the library announces, mounts, changes and removes devices, what
// it sets, and the order in which it lets go of the library.
#include "control-panel/DeviceModelImpl.h"

#include "tests/control-panel/FakeLibrary.h"
#include "tests/control-panel/StreamCapture.h"

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Texts = std::vector<std::string>;

// Counts modelChanged calls; atomic because the model may call it from the library's threads.
class CountingListener : public DeviceModelListener {
public:
    void modelChanged() override { ++calls; }
    std::atomic<int> calls{0};
};

class ModelTest : public ::testing::Test {
protected:
    std::unique_ptr<DeviceModelImpl> start()
    {
        // The listener is added after construction, so it counts only what the test does
        // afterwards.
        auto model = std::make_unique<DeviceModelImpl>(library.factory());
        model->addListener(&listener);
        return model;
    }
    static std::vector<int> drain(DeviceModel& model)
    {
        std::vector<int> codes;
        // Reads until NoEvent, leaving the queue empty.
        for (int code = model.nextEvent(); code != NoEvent; code = model.nextEvent())
            codes.push_back(code);
        return codes;
    }

    FakeLibrary library;
    CountingListener listener;

private:
    // Captures std::cout for each test's lifetime.
    StreamCapture m_quiet{std::cout}; // the wrappers' console lines
};

TEST_F(ModelTest, TheDevicesPresentAtStartAreListedAndTheirMountsQueued)
{
    library.present = {std::make_shared<FakeLibraryDevice>()};
    auto model = start();
    EXPECT_TRUE(model->hasDevice());
    // A device present at start gets the model's delegate.
    EXPECT_EQ(library.present[0]->currentDelegate() != nullptr, true);
    EXPECT_EQ(drain(*model), (std::vector<int>{DeviceArrived}));
    EXPECT_EQ(model->nextEvent(), NoEvent);
}

TEST_F(ModelTest, ClearEventsEmptiesTheQueue)
{
    library.present = {std::make_shared<FakeLibraryDevice>(), std::make_shared<FakeLibraryDevice>()};
    auto model = start();
    // Two arrivals were queued; clearEvents drops both.
    model->clearEvents();
    EXPECT_EQ(model->nextEvent(), NoEvent);
}

TEST_F(ModelTest, EachCallbackQueuesItsCodeInOrderAndTellsTheListeners)
{
    auto model = start();
    auto device = library.plug();
    auto* delegate = device->currentDelegate();
    delegate->sampleRateChanged();
    delegate->bufferSizeChanged();
    // Only the sample rate and buffer size callbacks queue a code; the listener count of 4 matches
    // the four codes, so the other callbacks neither queue nor notify.
    delegate->clockSourceChanged();
    delegate->clockLockChanged();
    delegate->userDcpReceived(1u << 22);
    delegate->firmwareProgress(10, Pal::DeviceDelegate::Program);
    library.unplug(device);
    EXPECT_EQ(drain(*model), (std::vector<int>{DeviceArrived, SampleRateUpdated, BufferSizeUpdated, DeviceDeparted}));
    EXPECT_EQ(listener.calls, 4);
    EXPECT_FALSE(model->hasDevice());
}

TEST_F(ModelTest, AnUnknownChangeQueuesNothingButStillTellsEveryListener)
{
    auto model = start();
    CountingListener second;
    model->addListener(&second);
    // The same listener added twice is told once, and a null listener is never called.
    model->addListener(&second);
    model->addListener(nullptr);
    // Code 7 is not a known change.
    model->deviceChanged(nullptr, 7);
    EXPECT_EQ(model->nextEvent(), NoEvent);
    EXPECT_EQ(listener.calls, 1);
    EXPECT_EQ(second.calls, 1);
    model->removeListener(&second);
    model->deviceChanged(nullptr, 7);
    EXPECT_EQ(second.calls, 1);
}

TEST_F(ModelTest, WithoutADeviceTheGettersAnswerNothingAndTheSettersDoNothing)
{
    auto model = start();
    EXPECT_FALSE(model->hasDevice());
    EXPECT_EQ(model->getSampleRate(), "");
    EXPECT_EQ(model->getSampleRates(), Texts{});
    EXPECT_EQ(model->getBufferSize(), "");
    EXPECT_EQ(model->getBufferSizes(), Texts{});
    // With no device, setters must not throw.
    EXPECT_NO_THROW(model->setSampleRate("47 kHz"));
    EXPECT_NO_THROW(model->setBufferSize("256"));
}

TEST_F(ModelTest, TheFirstDeviceIsAnsweredAndSet)
{
    auto model = start();
    auto device = library.plug();
    device->supportedRates = {44100, 48000, 96000};
    device->rate = 96000;
    device->bufferSize = 512;
    // Rates show in kHz with one decimal only when needed; the buffer size list is fixed whatever
    // the device supports.
    EXPECT_EQ(model->getSampleRate(), "96 kHz");
    EXPECT_EQ(model->getSampleRates(), (Texts{"44.1 kHz", "48 kHz", "96 kHz"}));
    EXPECT_EQ(model->getBufferSize(), "512");
    EXPECT_EQ(model->getBufferSizes(), (Texts{"32", "64", "128", "256", "512", "1024", "2048"}));

    model->setSampleRate("48 kHz");
    // An unparsable size still returns true and reaches the device as 0.
    EXPECT_TRUE(model->setBufferSize("abc"));
    EXPECT_EQ(device->ratesSet, std::vector<unsigned>{48000});
    EXPECT_EQ(device->bufferSizesSet, std::vector<unsigned>{0});
    device->bufferSetFails = true;
    {
        StreamCapture err(std::cerr);
        // The error text goes to std::cerr, captured here.
        EXPECT_FALSE(model->setBufferSize("1024")) << "a refused size is told to the caller";
    }
    // With a device, a rate the model cannot set throws, as does a device refusing a listed rate.
    EXPECT_THROW(model->setSampleRate("47 kHz"), std::runtime_error);
    device->rateSetFails = true;
    EXPECT_THROW(model->setSampleRate("96 kHz"), std::runtime_error);
    // The model's lock was released on the way out.
    EXPECT_TRUE(model->hasDevice());
}

TEST_F(ModelTest, OfTwoDevicesOnlyTheFirstIsShownUntilItGoes)
{
    auto model = start();
    auto first = library.plug();
    auto second = library.plug();
    first->rate = 44100;
    second->rate = 192000;
    // A setter reaches only the first device while it is present.
    model->setSampleRate("88.2 kHz");
    EXPECT_EQ(first->ratesSet, std::vector<unsigned>{88200});
    EXPECT_TRUE(second->ratesSet.empty());
    EXPECT_EQ(model->getSampleRate(), "44.1 kHz");

    library.unplug(first);
    // Unplugging clears the first device's delegate and shows the second.
    EXPECT_EQ(first->currentDelegate(), nullptr);
    EXPECT_TRUE(model->hasDevice());
    EXPECT_EQ(model->getSampleRate(), "192 kHz");
    EXPECT_EQ(drain(*model), (std::vector<int>{DeviceArrived, DeviceArrived, DeviceDeparted}));
}

// The library unmounts a device before it removes it, and the view may drain
// the departure in between: by then the model shows no device, or the next.
TEST_F(ModelTest, AnUnmountedDeviceIsNoLongerShownBeforeItsRemoval)
{
    auto model = start();
    auto first = library.plug();
    auto second = library.plug();
    first->rate = 44100;
    second->rate = 192000;
    // After an unmount the model already shows the next device, before the removal.
    first->unmountNow();
    EXPECT_EQ(model->getSampleRate(), "192 kHz");
    model->setSampleRate("88.2 kHz");
    EXPECT_TRUE(first->ratesSet.empty());
    EXPECT_EQ(second->ratesSet, std::vector<unsigned>{88200});
    second->unmountNow();
    EXPECT_FALSE(model->hasDevice());
    EXPECT_EQ(model->getSampleRate(), "");
}

TEST_F(ModelTest, ADeviceWhoseStartFailsBeforeItsMountLeavesNoWrapperAndNoCode)
{
    auto model = start();
    auto device = std::make_shared<FakeLibraryDevice>();
    // Added but never mounted: the delegate is set, yet no code is queued.
    library.delegate->deviceAdded(device);
    EXPECT_NE(device->currentDelegate(), nullptr);
    library.delegate->deviceRemoved(device);
    EXPECT_EQ(device->currentDelegate(), nullptr);
    EXPECT_FALSE(model->hasDevice());
    EXPECT_EQ(model->nextEvent(), NoEvent);
}

TEST_F(ModelTest, ADeviceRemovedAfterItsMountWithoutAnUnmountIsReportedDeparted)
{
    auto model = start();
    auto device = library.plug();
    // A removal without an unmount still queues DeviceDeparted and tells the listener.
    library.delegate->deviceRemoved(device); // its start failed after the mount
    EXPECT_FALSE(model->hasDevice());
    EXPECT_EQ(drain(*model), (std::vector<int>{DeviceArrived, DeviceDeparted}));
    EXPECT_EQ(listener.calls, 2);
}

TEST_F(ModelTest, TheLibraryIsShutDownWhileItsDevicesStillHaveTheirWrappers)
{
    auto device = std::make_shared<FakeLibraryDevice>();
    library.present = {device};
    bool delegateSetAtShutdown = false;
    // The shutdown callback checks the device's delegate is still set, then unplugs it so the
    // model clears it once.
    library.system->onShutdown = [&] {
        // The library's shutdown still calls the device's delegate.
        delegateSetAtShutdown = device->currentDelegate() != nullptr;
        if (delegateSetAtShutdown)
            library.unplug(device);
    };
    // Destroying the model at once triggers the library's shutdown.
    start().reset();
    EXPECT_EQ(library.system->shutdowns, 1);
    EXPECT_TRUE(delegateSetAtShutdown);
    EXPECT_EQ(device->delegateClears, 1);
}

TEST_F(ModelTest, ADeviceTheLibraryDidNotReportRemovedIsNotCalledAfterItsShutdown)
{
    auto device = std::make_shared<FakeLibraryDevice>();
    library.present = {device};
    start().reset();
    // A device still present at shutdown never has its delegate cleared.
    EXPECT_EQ(device->delegateClears, 0);
}

} // namespace
