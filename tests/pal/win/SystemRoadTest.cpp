// A sample-rate change end to end through Pal::System in the Windows shape:
// the program picks 96 kHz, the device sends root command 5 through the
// command I/O control, the driver's bus notification comes back and the
// program hears sampleRateChanged with the new rate readable.
#include "tests/pal/win/WinPcieFixture.h"

#include "pal/System.h"
#include "pal/SystemImpl.h"
#include "tests/support/DeviceDelegates.h"

#include <condition_variable>

namespace {

using namespace std::chrono_literals;

// Reads the rate inside the callback, as a program refreshing its view does.
class RateWatcher : public IgnoringDeviceDelegate {
public:
    explicit RateWatcher(Pal::Device*& device) : m_device(device) { }

    void sampleRateChanged() override
    {
        const unsigned rate = m_device->getSampleRate();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_rates.push_back(rate);
        m_changed.notify_all();
    }

    // The rates read so far, once there are `count`.
    std::vector<unsigned> rates(size_t count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_changed.wait_for(lock, 10s, [&] { return m_rates.size() >= count; });
        return m_rates;
    }

private:
    Pal::Device*& m_device;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<unsigned> m_rates;
};

class Program : public Pal::SystemDelegate {
public:
    void deviceAdded(std::shared_ptr<Pal::Device> added) override
    {
        device = added.get();
        added->setDelegate(&watcher);
        held = added;
    }
    void deviceRemoved(std::shared_ptr<Pal::Device>) override { removed = true; }

    Pal::Device* device = nullptr;
    std::shared_ptr<Pal::Device> held;
    RateWatcher watcher{device};
    bool removed = false;
};

class SystemRoad : public WinPcieTest {
protected:
    void TearDown() override
    {
        Pal::SystemImpl::s_instance.reset();
        WinPcieTest::TearDown();
    }
};

TEST_F(SystemRoad, PickingARateSendsRootCommandFiveAndTheDriversNotificationReportsIt)
{
    plugDevice(GUID_A);
    plugInstance();
    Program program;
    auto system = Pal::System::createSystem(&program);
    ASSERT_NE(program.device, nullptr);
    EXPECT_EQ(program.watcher.rates(1), std::vector<unsigned>{48000}); // the first comparison at start
    face->clearIoLog();

    program.device->setSampleRate(96000);
    EXPECT_EQ(program.watcher.rates(2), (std::vector<unsigned>{48000, 96000}));

    const auto sent = ioctls(sim::PCIE_IOCTL_DCP_COMMAND);
    ASSERT_FALSE(sent.empty());
    const std::vector<uint8_t> setRate{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 5, 0, 0, 0, 0, 0, 0x00, 0x77, 0x01, 0x00};
    EXPECT_EQ(sent[0].input, setRate);
    const auto notified = ioctls(sim::PCIE_IOCTL_WAIT_NOTIFICATION);
    ASSERT_FALSE(notified.empty());
    EXPECT_EQ(notified[0].output[0], sim::PCIE_WIN_BUS_CHANGED);
    EXPECT_EQ(driver->sampleRate(), 96000u);

    system->shutdown();
    EXPECT_TRUE(program.removed);
}

TEST_F(SystemRoad, AWindowThreadThatCannotStartFailsTheSystem)
{
    Program program;
    Win32Test::failNextCalls(Win32Test::Call::RegisterClassExA, ERROR_ACCESS_DENIED, 1);
    expectRuntimeError([&] { Pal::System::createSystem(&program); },
                       "Error creating transport manager: Unable to register Window class");
    EXPECT_EQ(Pal::SystemImpl::s_instance, nullptr);
}

} // namespace
