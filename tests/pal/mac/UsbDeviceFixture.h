// A USBDevice on the real libusb, talking to an interface on the emulated bus:
// the harness does what the manager does in the program (opens the handle,
// runs libusb's event thread, owns the device) and nothing more.
#pragma once

#include "pal/mac/USBDevice.h"
#include "sim/LittleEndian.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/DeviceDelegates.h"
#include "tests/support/Eventually.h"
#include "tests/support/UsbDeviceHarness.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <vector>

namespace usbtest {

using namespace std::chrono_literals;

using sim::le::get16;
using sim::le::get32;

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
        m_harness.reset();
        m_usb = nullptr;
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
        try {
            m_harness = std::make_unique<UsbDeviceHarness>(m_iface->devnode(), &m_handler);
        } catch (const std::exception& e) {
            FAIL() << e.what();
        }
        m_usb = &m_harness->device();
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
    RecordingDeviceDelegate m_delegate;
    CountingHandler m_handler;
    std::unique_ptr<UsbDeviceHarness> m_harness;
    // The harness's device, until the harness or the test ends it.
    Pal::USBDevice* m_usb = nullptr;
};

} // namespace usbtest
