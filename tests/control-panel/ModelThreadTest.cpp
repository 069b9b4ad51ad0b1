// The device model between the library's threads and the message thread:
// devices removed while the message thread asks about them, listeners
// registered while the library reports, and the model going while a
// callback is in flight. Meant for the sanitizer builds.
#include "control-panel/DeviceModelImpl.h"

#include "tests/control-panel/FakeLibrary.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <streambuf>
#include <thread>

namespace {

// Discards what it is given, holding no state, so threads may write to it
// at once (a string stream would be a race of its own).
class Discard : public std::streambuf {
protected:
    int overflow(int c) override { return c; }
};

class ThreadTest : public ::testing::Test {
protected:
    ThreadTest() : m_out(std::cout.rdbuf(&m_discard)) { }
    ~ThreadTest() override { std::cout.rdbuf(m_out); }

    FakeLibrary library;

private:
    Discard m_discard; // the wrappers' console lines
    std::streambuf* m_out;
};

class NullListener : public DeviceModelListener {
public:
    void modelChanged() override { }
};

constexpr int ROUNDS = 300;

TEST_F(ThreadTest, ADeviceRemovedAndDestroyedWhileTheMessageThreadAsksIsNeverCalledAfterwards)
{
    auto model = std::make_unique<DeviceModelImpl>(library.factory());
    std::atomic<bool> done{false};
    // The library's thread: each device is plugged, unplugged and then
    // destroyed, as the library drops a device once deviceRemoved returns.
    std::thread libraryThread([&] {
        for (int i = 0; i < ROUNDS; ++i) {
            auto device = library.plug();
            std::this_thread::yield();
            library.unplug(device);
            device.reset();
        }
        done = true;
    });
    while (!done) {
        model->getSampleRates();
        model->getSampleRate();
        model->getBufferSizes();
        model->getBufferSize();
        model->setBufferSize("64");
        model->nextEvent();
    }
    libraryThread.join();
    EXPECT_FALSE(model->hasDevice());
}

TEST_F(ThreadTest, ListenersRegisterWhileTheLibraryReports)
{
    auto model = std::make_unique<DeviceModelImpl>(library.factory());
    std::atomic<bool> done{false};
    std::thread libraryThread([&] {
        for (int i = 0; i < ROUNDS * 10; ++i)
            model->deviceChanged(nullptr, SampleRate);
        done = true;
    });
    NullListener listeners[4];
    while (!done) {
        for (auto& l : listeners)
            model->addListener(&l);
        for (auto& l : listeners)
            model->removeListener(&l);
    }
    libraryThread.join();
}

TEST_F(ThreadTest, TheModelGoesWhileTheLibraryIsInsideADeviceCallback)
{
    auto device = std::make_shared<FakeLibraryDevice>();
    library.present = {device};
    std::atomic<bool> stop{false};
    std::atomic<int> callbacks{0};
    std::thread notificationThread;
    // The library's notification thread keeps reporting rate changes until
    // the library is shut down, which ends the thread first.
    library.system->onShutdown = [&] {
        stop = true;
        notificationThread.join();
        library.unplug(device);
    };
    auto model = std::make_unique<DeviceModelImpl>(library.factory());
    notificationThread = std::thread([&] {
        while (!stop) {
            if (auto* delegate = device->currentDelegate()) {
                delegate->sampleRateChanged();
                ++callbacks;
            }
        }
    });
    while (callbacks < 10)
        std::this_thread::yield();
    model.reset();
    EXPECT_EQ(device->currentDelegate(), nullptr);
}

} // namespace
