// The time from a sample-rate change made elsewhere (another program, the
// audio host) to the program's sampleRateChanged, through Pal::System in the
// Windows shape: the simulated driver queues its bus notification, its
// Windows face ends the pending notification request, the root driver's
// notification thread rereads the bus and reports the change.
//
// Each repetition switches the rate between 44.1 and 48 kHz and waits for
// the callback, which reads the rate as a program does; a short pause lets
// the previous repetition's work end first. The clock starts just before the
// driver is told.
//
// Run by hand: build/bench/pcie/bench_pcie_notification [repetitions]
#include "pal/Device.h"
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "pal/win/DiceDriverManagerWin.h"
#include "platform/win/Win32Test.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "sim/pcie/WinFace.h"
#include "tests/support/DeviceDelegates.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uint64_t DEVICE_GUID = 0x00A0000000000001ull;
constexpr const char* PATH = "\\\\?\\pci#ven_2e5a&dev_0a01#bench";
constexpr auto EVENT_TIMEOUT = 5000ms;
constexpr auto SETTLE = 5ms;

class Program : public Pal::SystemDelegate, public IgnoringDeviceDelegate {
public:
    void deviceAdded(std::shared_ptr<Pal::Device> device) override
    {
        m_device = device;
        device->setDelegate(this);
    }

    void sampleRateChanged() override
    {
        const unsigned rate = m_device->getSampleRate();
        const Clock::time_point now = Clock::now();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_heard = Heard{now, rate};
        m_changed.notify_all();
    }

    bool present() const { return m_device != nullptr; }

    // Milliseconds from `start` to the callback that reads `rate`; nothing
    // at the time-out.
    std::optional<double> waitFor(unsigned rate, Clock::time_point start)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (!m_changed.wait_for(lock, EVENT_TIMEOUT, [&] { return m_heard && m_heard->rate == rate; }))
            return std::nullopt;
        return std::chrono::duration<double, std::milli>(m_heard->at - start).count();
    }

private:
    struct Heard {
        Clock::time_point at;
        unsigned rate;
    };
    std::shared_ptr<Pal::Device> m_device;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<Heard> m_heard;
};

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n == 0 ? 0 : n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned repetitions = argc > 1 ? unsigned(std::atoi(argv[1])) : 500;
    auto driver = std::make_shared<sim::PcieDriver>();
    driver->plugDevice(DEVICE_GUID, std::make_shared<sim::DcpInterface>());
    auto face = std::make_shared<sim::PcieWinFace>();
    face->plug(PATH, driver, {Pal::DICE_INTERFACE_CLASS_GUIDS[0]});
    Win32Test::setDriverBackend(face);

    int rc = EXIT_SUCCESS;
    Program program;
    try {
        auto system = Pal::System::createSystem(&program);
        if (!program.present())
            throw std::runtime_error("the device was not added");
        std::vector<double> ms;
        for (unsigned i = 0; i < repetitions; ++i) {
            std::this_thread::sleep_for(SETTLE);
            const unsigned rate = i % 2 ? 48000 : 44100;
            const Clock::time_point start = Clock::now();
            driver->setSampleRate(rate);
            const std::optional<double> took = program.waitFor(rate, start);
            if (!took) {
                std::fprintf(stderr, "no sampleRateChanged within %lld ms\n",
                             static_cast<long long>(EVENT_TIMEOUT.count()));
                rc = EXIT_FAILURE;
                break;
            }
            ms.push_back(*took);
        }
        system->shutdown();
        if (!ms.empty())
            std::printf("change elsewhere to sampleRateChanged over %zu changes: median %.3f ms, maximum %.3f ms\n",
                        ms.size(), median(ms), *std::max_element(ms.begin(), ms.end()));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pcie_notification: %s\n", e.what());
        rc = EXIT_FAILURE;
    }
    Pal::SystemImpl::s_instance.reset();
    Win32Test::setDriverBackend(nullptr);
    return rc;
}
