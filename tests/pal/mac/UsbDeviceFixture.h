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
    void sampleRateChanged() override { ++rateChanges; }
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
    std::mutex mutex;
    std::vector<unsigned> userMasks;
    std::vector<std::pair<FirmwareOperation, unsigned>> progress;
};

class CountingHandler : public Pal::USBDeviceInterruptHandler {
public:
    void onDeviceSignallingInterrupt() override { ++signals; }
    std::atomic<int> signals{0};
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

inline const bool busEnvironmentRegistered = (::testing::AddGlobalTestEnvironment(new BusEnvironment), true);

class UsbDeviceFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the preload libusb would see the real host.
        ASSERT_TRUE(sim::EmulatedUsbBus::preloadActive()) << "run with LD_PRELOAD=libumockdev-preload.so.0";
        setenv("TMPDIR", TEST_TMPDIR, 1);
        SimCoreAudio::reset();
        Pal::USBDevice::setCoreAudioTiming({3000ms, 2000ms});
        dcp = std::make_shared<sim::DcpInterface>();
    }

    void TearDown() override
    {
        if (usb)
            usb->shutdown();
        usb.reset();
        if (handle != nullptr)
            libusb_close(handle);
        handle = nullptr;
        stopEvents();
        if (context != nullptr)
            libusb_exit(context);
        context = nullptr;
        if (iface) {
            const sim::UsbCounters c = iface->counters();
            EXPECT_TRUE(c.unexpectedIoctls.empty());
            bus().unplug(*iface);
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
        iface = bus().plug(identity, dcp, options);
        if (coreAudioListsBus)
            SimCoreAudio::setSysfsRootForTest("/sys/bus/usb/devices");
        ASSERT_EQ(libusb_init(&context), 0);
        running = true;
        events = std::thread([this] {
            while (running) {
                timeval tv{0, 20000};
                libusb_handle_events_timeout(context, &tv);
            }
        });
        const std::string node = iface->devnode();
        const int address = std::atoi(node.substr(node.rfind('/') + 1).c_str());
        libusb_device** list = nullptr;
        const ssize_t n = libusb_get_device_list(context, &list);
        for (ssize_t i = 0; i < n; ++i)
            if (libusb_get_device_address(list[i]) == address)
                device = list[i];
        ASSERT_NE(device, nullptr) << node;
        ASSERT_EQ(libusb_open(device, &handle), 0);
        libusb_free_device_list(list, 1);
        usb = std::make_unique<Pal::USBDevice>(handle, device, &handler);
        usb->setDelegate(&delegate);
    }

    void plugAndInitialise(const sim::UsbInterfaceOptions& options = {})
    {
        plug(options);
        ASSERT_NO_THROW(usb->initialise());
        iface->clearLog();
        dcp->clearExchanges();
        SimCoreAudio::clearCalls();
    }

    void stopEvents()
    {
        running = false;
        if (events.joinable())
            events.join();
    }

    // DCP 0/2 (system information) through the transport.
    // *answered is the capacity going in, whatever the exchange does.
    int systemInfo(size_t capacity = 88, size_t* answered = nullptr)
    {
        std::vector<uint8_t> reply(capacity);
        size_t local = 0;
        size_t& size = answered != nullptr ? *answered : local;
        size = capacity;
        return usb->dcpCommand(0, 2, nullptr, 0, reply.data(), &size);
    }

    // Class requests the interface received, in order.
    std::vector<sim::UsbControlRecord> classRequests() const
    {
        std::vector<sim::UsbControlRecord> out;
        for (const auto& r : iface->controlLog())
            if ((r.bmRequestType & 0x60) == 0x20)
                out.push_back(r);
        return out;
    }

    // The Core Audio device made for the plugged interface.
    AudioObjectID coreAudioId() const
    {
        for (AudioObjectID id : SimCoreAudio::deviceIds()) {
            auto spec = SimCoreAudio::device(id);
            if (spec && spec->name == iface->identity().product && spec->manufacturer == iface->identity().manufacturer)
                return id;
        }
        return kAudioObjectUnknown;
    }

    // The Core Audio device list shows the interfaces on the bus.
    bool coreAudioListsBus = true;
    std::shared_ptr<sim::DcpInterface> dcp;
    std::shared_ptr<sim::EmulatedInterface> iface;
    libusb_context* context = nullptr;
    libusb_device* device = nullptr;
    libusb_device_handle* handle = nullptr;
    std::atomic<bool> running{false};
    std::thread events;
    RecordingDelegate delegate;
    CountingHandler handler;
    std::unique_ptr<Pal::USBDevice> usb;
};

} // namespace usbtest
