// A USBDevice on the real libusb, talking to an interface on the emulated bus:
// the fixture does what the manager does in the program (opens the handle,
// runs libusb's event thread, owns the device) and nothing more.
#pragma once

#include "pal/mac/USBDevice.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace usbtest {

using namespace std::chrono_literals;

inline uint16_t get16(const std::vector<uint8_t>& b, size_t at)
{
    return uint16_t(b.at(at) | (b.at(at + 1) << 8));
}

inline uint32_t get32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b.at(at)) | (uint32_t(b.at(at + 1)) << 8) | (uint32_t(b.at(at + 2)) << 16) |
           (uint32_t(b.at(at + 3)) << 24);
}

// Waits until `pred` holds; false after `timeout`.
inline bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 3000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class RecordingDelegate : public Pal::DeviceDelegate {
public:
    void mount() override { ++mounts; }
    void unmount() override
    {
        ++unmounts;
        if (onUnmount)
            onUnmount();
    }
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(operation, percent);
    }
    void sampleRateChanged() override
    {
        ++rateChanges;
        if (onRateChange)
            onRateChange();
    }
    void clockSourceChanged() override { ++clockSourceChanges; }
    void clockLockChanged() override { ++clockLockChanges; }
    void bufferSizeChanged() override { ++bufferSizeChanges; }
    void userDcpReceived(unsigned mask) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        userMasks.push_back(mask);
    }

    std::vector<unsigned> masks()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return userMasks;
    }

    std::atomic<int> mounts{0}, unmounts{0}, rateChanges{0}, clockSourceChanges{0}, clockLockChanges{0},
        bufferSizeChanges{0};
    std::function<void()> onUnmount;
    std::function<void()> onRateChange; // on Core Audio's listener thread
    std::mutex mutex;
    std::vector<unsigned> userMasks;
    std::vector<std::pair<FirmwareOperation, unsigned>> progress;
};

class CountingHandler : public Pal::USBDeviceInterruptHandler {
public:
    void onDeviceSignallingInterrupt() override
    {
        ++signals;
        if (onSignal)
            onSignal();
    }
    std::atomic<int> signals{0};
    // Runs on the event thread; set it before the first signal.
    std::function<void()> onSignal;
};

// One bus for the whole process, made by the first test; interfaces are
// plugged per test.
inline std::unique_ptr<sim::EmulatedUsbBus>& busInstance()
{
    static std::unique_ptr<sim::EmulatedUsbBus> instance;
    return instance;
}

inline sim::EmulatedUsbBus& bus()
{
    if (!busInstance())
        busInstance() = std::make_unique<sim::EmulatedUsbBus>();
    return *busInstance();
}

class BusEnvironment : public ::testing::Environment {
public:
    void TearDown() override { busInstance().reset(); }
};

inline const bool BUS_ENVIRONMENT_REGISTERED = (::testing::AddGlobalTestEnvironment(new BusEnvironment), true);

class UsbDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the preload libusb would see the real host.
        ASSERT_TRUE(sim::EmulatedUsbBus::preloadActive()) << "run with LD_PRELOAD=libumockdev-preload.so.0";
        setenv("TMPDIR", TEST_TMPDIR, 1);
        SimCoreAudio::reset();
        Pal::USBDevice::setCoreAudioTiming({3000ms, 2000ms});
        m_dcp = std::make_shared<sim::DcpInterface>();
    }

    void TearDown() override
    {
        if (m_usb)
            m_usb->shutdown();
        m_usb.reset();
        if (m_handle != nullptr)
            libusb_close(m_handle);
        m_handle = nullptr;
        stopEvents();
        if (m_context != nullptr)
            libusb_exit(m_context);
        m_context = nullptr;
        if (m_iface) {
            const sim::UsbCounters c = m_iface->counters();
            EXPECT_TRUE(c.unexpectedIoctls.empty());
            bus().unplug(*m_iface);
        }
        SimCoreAudio::reset();
        Pal::USBDevice::setCoreAudioTiming({});
    }

    // Plugs an interface, opens it and makes the device (not initialised).
    void plug(const sim::UsbInterfaceOptions& options = {}, const sim::UsbIdentity& identity = {})
    {
        // No Core Audio scan may catch the interface's sysfs entry half made:
        // the listing is switched off while it is plugged.
        SimCoreAudio::setSysfsRootForTest("");
        m_iface = bus().plug(identity, m_dcp, options);
        if (m_coreAudioListsBus)
            SimCoreAudio::setSysfsRootForTest("/sys/bus/usb/devices");
        ASSERT_EQ(libusb_init(&m_context), 0);
        m_running = true;
        m_events = std::thread([this] {
            while (m_running) {
                timeval tv{0, 20000};
                libusb_handle_events_timeout(m_context, &tv);
                ++m_eventPasses;
            }
        });
        const std::string node = m_iface->devnode();
        const int address = std::atoi(node.substr(node.rfind('/') + 1).c_str());
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(m_context, &list);
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_device_address(list[i]) == address)
                m_device = list[i];
        ASSERT_NE(m_device, nullptr) << node;
        ASSERT_EQ(libusb_open(m_device, &m_handle), 0);
        libusb_free_device_list(list, 1);
        m_usb = std::make_unique<Pal::USBDevice>(m_handle, m_device, &m_handler);
        m_usb->setDelegate(&m_delegate);
    }

    void plugAndInitialise(const sim::UsbInterfaceOptions& options = {})
    {
        plug(options);
        ASSERT_NO_THROW(m_usb->initialise());
        m_iface->clearLog();
        m_dcp->clearExchanges();
        SimCoreAudio::clearCalls();
    }

    void stopEvents()
    {
        m_running = false;
        if (m_events.joinable())
            m_events.join();
    }

    // DCP 0/2 (system information) through the transport.
    // *answered is the capacity going in, whatever the exchange does.
    int systemInfo(size_t capacity = 88, size_t* answered = nullptr)
    {
        std::vector<uint8_t> reply(capacity);
        size_t local = 0;
        size_t& size = answered != nullptr ? *answered : local;
        size = capacity;
        return m_usb->dcpCommand(0, 2, nullptr, 0, reply.data(), &size);
    }

    // Class requests the interface received, in order.
    std::vector<sim::UsbControlRecord> classRequests() const
    {
        std::vector<sim::UsbControlRecord> out;
        for (const auto& r : m_iface->controlLog())
            if ((r.bmRequestType & 0x60) == 0x20)
                out.push_back(r);
        return out;
    }

    // The Core Audio device made for the plugged interface.
    AudioObjectID coreAudioId() const
    {
        for (AudioObjectID id : SimCoreAudio::deviceIds()) {
            auto spec = SimCoreAudio::device(id);
            if (spec && spec->name == m_iface->identity().product &&
                spec->manufacturer == m_iface->identity().manufacturer)
                return id;
        }
        return kAudioObjectUnknown;
    }

    // The Core Audio device list shows the interfaces on the bus.
    bool m_coreAudioListsBus = true;
    std::shared_ptr<sim::DcpInterface> m_dcp;
    std::shared_ptr<sim::EmulatedInterface> m_iface;
    libusb_context* m_context = nullptr;
    libusb_device* m_device = nullptr;
    libusb_device_handle* m_handle = nullptr;
    std::atomic<bool> m_running{false};
    std::thread m_events;
    // Passes of the event thread through libusb's event handling.
    std::atomic<unsigned> m_eventPasses{0};
    RecordingDelegate m_delegate;
    CountingHandler m_handler;
    std::unique_ptr<Pal::USBDevice> m_usb;
};

} // namespace usbtest
