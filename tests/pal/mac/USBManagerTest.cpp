// The USB transport as an application meets it: Pal::System finds emulated
// interfaces, hands them over in the calling order every transport keeps,
// follows plug and unplug, and delivers notifications from its work thread.
#include "pal/SystemDelegate.h"
#include "pal/SystemImpl.h"
#include "pal/mac/USBDevice.h"
#include "sim/coreaudio/SimCoreAudio.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/usb/EmulatedUsb.h"
#include "tests/support/DeviceDelegates.h"
#include "tests/support/Eventually.h"

#include <gtest/gtest.h>
#include <libusb.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// One log for every callback of the system and of each device, with the
// serial number of the device it concerns.
class Recorder : public Pal::SystemDelegate {
public:
    class PerDevice : public IgnoringDeviceDelegate {
    public:
        PerDevice(Recorder& owner, Pal::Device* device) : m_owner(owner), m_device(device) { }
        void mount() override
        {
            m_owner.add("mount", m_device);
            if (m_owner.onMount)
                m_owner.onMount(m_device);
        }
        void unmount() override { m_owner.add("unmount", m_device); }
        void clockLockChanged() override { m_owner.add("clockLock", m_device); }
        void userDcpReceived(unsigned mask) override { m_owner.add("user " + std::to_string(mask), m_device); }

    private:
        Recorder& m_owner;
        Pal::Device* m_device;
    };

    void deviceAdded(std::shared_ptr<Pal::Device> device) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_delegates[device.get()] = std::make_unique<PerDevice>(*this, device.get());
            device->setDelegate(m_delegates[device.get()].get());
            m_devices.push_back(device);
        }
        add("added", device.get());
        if (onAdded)
            onAdded(device);
    }
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override
    {
        add("removed", device.get());
        device->setDelegate(nullptr);
    }

    // Entries "<what>" for the device whose serial number is `serial`, or for all.
    std::vector<std::string> log(const std::string& serial = "") const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const auto& e : m_log)
            if (serial.empty() || e.serial == serial)
                out.push_back(e.what);
        return out;
    }
    std::vector<std::thread::id> threadsOf(const std::string& what) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::thread::id> out;
        for (const auto& e : m_log)
            if (e.what == what)
                out.push_back(e.thread);
        return out;
    }
    size_t count(const std::string& what, const std::string& serial = "") const
    {
        size_t n = 0;
        for (const auto& e : log(serial))
            n += e == what;
        return n;
    }

    std::function<void(std::shared_ptr<Pal::Device>)> onAdded;
    std::function<void(Pal::Device*)> onMount;
    // Called after every entry is logged, with what was logged: may throw.
    std::function<void(const std::string&)> onEntry;

private:
    struct Entry {
        std::string what;
        std::string serial;
        std::thread::id thread;
    };
    void add(const std::string& what, Pal::Device* device)
    {
        // The serial number comes from the system information, which is
        // read before mount; "0" until then.
        const std::string serial = device->getSerialNumber();
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_log.push_back({what, serial, std::this_thread::get_id()});
        }
        if (onEntry)
            onEntry(what);
    }

    mutable std::mutex m_mutex;
    std::vector<Entry> m_log;
    std::map<Pal::Device*, std::unique_ptr<PerDevice>> m_delegates;
    std::vector<std::shared_ptr<Pal::Device>> m_devices; // the application keeps its devices
};

// What libusb warns about when a context it made while this lives is
// released: handles left open ("application left some devices open") and
// devices still referenced, by a list not freed or a reference not given back.
class LibusbLeaks {
public:
    LibusbLeaks()
    {
        setenv("LIBUSB_DEBUG", "2", 1); // warnings, read by libusb_init
        libusb_set_log_cb(nullptr, &LibusbLeaks::record, LIBUSB_LOG_CB_GLOBAL);
    }
    ~LibusbLeaks()
    {
        libusb_set_log_cb(nullptr, nullptr, LIBUSB_LOG_CB_GLOBAL);
        unsetenv("LIBUSB_DEBUG");
        std::lock_guard<std::mutex> lock(mutex());
        messages().clear();
    }
    static std::vector<std::string> found()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return messages();
    }

private:
    static void LIBUSB_CALL record(libusb_context*, libusb_log_level, const char* text)
    {
        const std::string line(text);
        if (line.find("left some devices open") == std::string::npos &&
            line.find("still referenced") == std::string::npos)
            return;
        std::lock_guard<std::mutex> lock(mutex());
        messages().push_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& messages()
    {
        static std::vector<std::string> m;
        return m;
    }
};

class UsbManagerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sim::EmulatedUsbBus::preloadActive()) << "run with LD_PRELOAD=libumockdev-preload.so.0";
        setenv("TMPDIR", TEST_TMPDIR, 1);
        m_bus = std::make_unique<sim::EmulatedUsbBus>();
        Pal::USBDevice::CoreAudioTiming timing;
        timing.deviceWait = 3000ms;
        Pal::USBDevice::setCoreAudioTiming(timing);
    }
    void TearDown() override
    {
        if (m_system)
            m_system->shutdown();
        m_system.reset();
        Pal::SystemImpl::s_instance.reset();
        m_bus.reset();
    }

    // A Velloran interface whose DCP serial number is `serial`.
    std::shared_ptr<sim::EmulatedInterface> plug(uint32_t serial, uint16_t productId = 0x0101)
    {
        auto dcp = std::make_shared<sim::DcpInterface>();
        dcp->setSerialNumber(serial);
        dcp->setProductId(productId);
        sim::UsbIdentity identity;
        identity.productId = productId;
        identity.serial = std::to_string(serial);
        return m_bus->plug(identity, dcp);
    }

    void start() { m_system = Pal::System::createSystem(&m_recorder); }

    std::unique_ptr<sim::EmulatedUsbBus> m_bus;
    Recorder m_recorder;
    std::shared_ptr<Pal::System> m_system;
};

using Log = std::vector<std::string>;

TEST_F(UsbManagerTest, InterfacePresentAtStartIsMountedBeforeCreateSystemReturns)
{
    auto arvo = plug(7);
    start();
    EXPECT_EQ(m_recorder.log(), (Log{"added", "mount"}));
    EXPECT_EQ(m_recorder.threadsOf("mount"), (std::vector<std::thread::id>{std::this_thread::get_id()}));
    EXPECT_TRUE(arvo->counters().controlClaimed);
}

TEST_F(UsbManagerTest, OtherVendorsAndProductsAreNeverOpened)
{
    sim::UsbIdentity other;
    other.vendorId = 0x1234;
    other.productId = 0x0101;
    auto foreign = m_bus->plugOther(other);
    auto unknownModel = plug(8, 0x0999);
    start();
    std::this_thread::sleep_for(300ms);
    m_bus->unplug(*unknownModel);
    m_bus->unplug(*foreign);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(m_recorder.log().empty());
    EXPECT_EQ(foreign->counters().opens, 0u);
    EXPECT_EQ(unknownModel->counters().opens, 0u);
}

TEST_F(UsbManagerTest, PlugAndUnplugAtRunTimeKeepTheCallingOrder)
{
    start();
    EXPECT_TRUE(m_recorder.log().empty());
    auto arvo = plug(7);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("mount") == 1; }));
    m_bus->unplug(*arvo);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("removed") == 1; }));
    EXPECT_EQ(m_recorder.log(), (Log{"added", "mount", "unmount", "removed"}));
    // Everything ran on the work thread.
    for (const auto& id : m_recorder.threadsOf("added"))
        EXPECT_NE(id, std::this_thread::get_id());

    // The same interface again is a new device.
    m_bus->replug(*arvo);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("mount") == 2; }));
}

TEST_F(UsbManagerTest, InterfaceThatFailsToStartIsReportedRemoved)
{
    auto busy = plug(9);
    busy->setClaimError(EBUSY);
    start();
    EXPECT_EQ(m_recorder.log(), (Log{"added", "removed"}));
    EXPECT_FALSE(busy->counters().controlClaimed);
    // It is not listed: its unplug reports nothing more.
    m_bus->unplug(*busy);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(m_recorder.log().size(), 2u);
}

TEST_F(UsbManagerTest, ArrivalAndDepartureHandledInOnePass)
{
    auto first = plug(1);
    start();
    // The pass that mounts the second interface finds it gone already, and a
    // clock-lock change of the first collected: the departure is handled in
    // that same pass, before the notifications the pass ends with.
    std::shared_ptr<sim::EmulatedInterface> second;
    m_recorder.onMount = [&](Pal::Device* device) {
        if (device->getSerialNumber() != "2")
            return;
        m_bus->unplug(*second);
        first->notify(0x8);
        std::this_thread::sleep_for(400ms); // the departure is queued, the notification collected
    };
    second = plug(2);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("removed") == 1 && m_recorder.count("clockLock") == 1; }));
    EXPECT_EQ(m_recorder.log("2"), (Log{"mount", "unmount", "removed"}));
    EXPECT_EQ(m_recorder.log("1"), (Log{"mount", "clockLock"}));
    const Log all = m_recorder.log();
    EXPECT_LT(std::find(all.begin(), all.end(), "removed"), std::find(all.begin(), all.end(), "clockLock"));
}

TEST_F(UsbManagerTest, InterfaceThatComesAndGoesWhileTheWorkThreadIsBusyStaysUnlisted)
{
    auto first = plug(1);
    std::shared_ptr<sim::EmulatedInterface> second;
    std::atomic<bool> holding{false};
    start();
    // While the work thread is busy announcing the next interface, a second
    // one comes and goes: both of its events wait for the following pass.
    m_recorder.onAdded = [&](std::shared_ptr<Pal::Device>) {
        if (holding.exchange(false)) {
            second = plug(2);
            std::this_thread::sleep_for(400ms);
            m_bus->unplug(*second);
            std::this_thread::sleep_for(400ms);
        }
    };
    holding = true;
    auto third = plug(3);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("mount", "3") == 1; }));
    std::this_thread::sleep_for(1500ms);
    // The second interface had gone before it could be opened: it never
    // stays listed, and no other is taken for it.
    EXPECT_EQ(m_recorder.count("mount", "2"), m_recorder.count("unmount", "2"));
    EXPECT_EQ(m_recorder.count("added") - m_recorder.count("removed"), 2u);
    EXPECT_EQ(m_recorder.count("removed", "1"), 0u);
    EXPECT_EQ(m_recorder.count("removed", "3"), 0u);
}

TEST_F(UsbManagerTest, PlugDuringTheStartUpScanIsNotMissedNorDoubled)
{
    auto first = plug(1);
    std::shared_ptr<sim::EmulatedInterface> late;
    m_recorder.onAdded = [&](std::shared_ptr<Pal::Device>) {
        if (!late)
            late = plug(2);
    };
    start();
    ASSERT_TRUE(eventually([&] { return m_recorder.count("mount", "2") == 1; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(m_recorder.count("mount", "2"), 1u);
    EXPECT_EQ(m_recorder.count("mount", "1"), 1u);
}

TEST_F(UsbManagerTest, UnplugDuringTheStartUpScanLeavesNothingListed)
{
    auto first = plug(1);
    auto second = plug(2);
    std::atomic<bool> done{false};
    m_recorder.onAdded = [&](std::shared_ptr<Pal::Device>) {
        if (!done.exchange(true)) {
            m_bus->unplug(*second);
            std::this_thread::sleep_for(100ms);
        }
    };
    start();
    std::this_thread::sleep_for(1000ms);
    // Whatever the scan made of the second interface, every mount has its unmount.
    EXPECT_EQ(m_recorder.count("mount", "2"), m_recorder.count("unmount", "2"));
    EXPECT_EQ(m_recorder.count("added") - m_recorder.count("removed"), 1u);
}

TEST_F(UsbManagerTest, UnplugDuringTheStartUpScanIsNotLost)
{
    std::map<std::string, std::shared_ptr<sim::EmulatedInterface>> interfaces{{"1", plug(1)}, {"2", plug(2)}};
    // While the scan announces the second interface it finds, the one it has
    // listed already leaves: its removal waits for the end of the scan.
    std::string listed;
    m_recorder.onAdded = [&](std::shared_ptr<Pal::Device>) {
        if (m_recorder.count("mount") != 1 || !listed.empty())
            return;
        listed = m_recorder.count("mount", "1") == 1 ? "1" : "2";
        m_bus->unplug(*interfaces[listed]);
        std::this_thread::sleep_for(300ms); // libusb has seen it leave
    };
    start();
    ASSERT_FALSE(listed.empty());
    const std::string other = listed == "1" ? "2" : "1";
    ASSERT_TRUE(eventually([&] { return m_recorder.count("removed", listed) == 1; }));
    EXPECT_EQ(m_recorder.log(listed), (Log{"mount", "unmount", "removed"}));
    EXPECT_EQ(m_recorder.log(other), (Log{"mount"}));
}

TEST_F(UsbManagerTest, ShutdownUnmountsEveryDeviceAndReleasesIt)
{
    auto a = plug(1);
    auto b = plug(2);
    start();
    ASSERT_EQ(m_recorder.count("mount"), 2u);
    m_system->shutdown();
    EXPECT_EQ(m_recorder.count("unmount"), 2u);
    EXPECT_EQ(m_recorder.count("removed"), 0u);
    // Both released their control interface (the emulation sees no closes).
    EXPECT_FALSE(a->counters().controlClaimed);
    EXPECT_FALSE(b->counters().controlClaimed);
    EXPECT_EQ(a->counters().releases, 1u);
    m_system->shutdown();
    EXPECT_EQ(m_recorder.count("unmount"), 2u);
}

TEST_F(UsbManagerTest, NotificationsReachTheDelegateFromTheWorkThread)
{
    auto arvo = plug(7);
    start();
    arvo->notify(0x00200000u | 0x2u);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("user " + std::to_string(0x00200002u)) == 1; }));
    arvo->notify(0x8u);
    ASSERT_TRUE(eventually([&] { return m_recorder.count("clockLock") == 1; }));
    for (const auto& id : m_recorder.threadsOf("clockLock"))
        EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(UsbManagerTest, LostHotPlugEventsAreReconciledWithTheBus)
{
    start();
    // Hold the work thread while more events arrive than the queue holds.
    std::atomic<bool> holding{true};
    std::vector<std::shared_ptr<sim::EmulatedInterface>> devices; // touched on the work thread only
    std::atomic<bool> plugged{false};
    m_recorder.onAdded = [&](std::shared_ptr<Pal::Device>) {
        if (holding.exchange(false)) {
            for (uint32_t serial = 10; serial < 22; ++serial)
                devices.push_back(plug(serial));
            for (size_t i = 0; i < 6; ++i)
                m_bus->unplug(*devices[i]);
            plugged = true;
            std::this_thread::sleep_for(1500ms);
        }
    };
    auto trigger = plug(1);
    ASSERT_TRUE(eventually([&] { return plugged && m_recorder.count("mount", "21") == 1; }, 15000ms));
    std::this_thread::sleep_for(1000ms);
    for (uint32_t serial = 10; serial < 22; ++serial) {
        const std::string s = std::to_string(serial);
        const size_t mounted = m_recorder.count("mount", s) - m_recorder.count("unmount", s);
        EXPECT_EQ(mounted, serial >= 16 ? 1u : 0u) << "serial " << s;
    }
}

// The application's calls throw on the way in or out: the device is still
// taken back and its handle closed, and the manager stops cleanly.
struct ThrowingCase {
    const char* name;
    const char* call; // the Recorder entry after which the application throws
    bool standard;    // a std::runtime_error, or something else (an int)
    bool atStart;     // plugged before the system starts, else plugged and unplugged at run time
    Log log;          // what the application saw of the device, shutdown included
};

void PrintTo(const ThrowingCase& c, std::ostream* os)
{
    *os << c.name;
}

class UsbManagerThrowing : public UsbManagerTest, public ::testing::WithParamInterface<ThrowingCase> { };

TEST_P(UsbManagerThrowing, EveryHandleIsClosed)
{
    const ThrowingCase& c = GetParam();
    LibusbLeaks leaks;
    m_recorder.onEntry = [&c](const std::string& what) {
        if (what != c.call)
            return;
        if (c.standard)
            throw std::runtime_error("the application fails in " + what);
        throw 7;
    };
    std::shared_ptr<sim::EmulatedInterface> arvo;
    if (c.atStart) {
        arvo = plug(7);
        if (c.standard || c.call != std::string("added"))
            ASSERT_NO_THROW(start());
        else
            EXPECT_THROW(start(), int); // not the library's to swallow
    } else {
        start();
        arvo = plug(7);
        ASSERT_TRUE(eventually([&] { return m_recorder.count("mount") == 1 || m_recorder.count("removed") == 1; }));
        m_bus->unplug(*arvo);
        EXPECT_TRUE(eventually([&] { return m_recorder.count("removed") == 1; }));
    }
    if (m_system) {
        EXPECT_NO_THROW(m_system->shutdown());
    }
    EXPECT_EQ(m_recorder.log(), c.log);
    EXPECT_FALSE(arvo->counters().controlClaimed);
    EXPECT_TRUE(LibusbLeaks::found().empty()) << ::testing::PrintToString(LibusbLeaks::found());
}

INSTANTIATE_TEST_SUITE_P(
    Calls, UsbManagerThrowing,
    ::testing::Values(ThrowingCase{"UnmountOnUnplug", "unmount", true, false, {"added", "mount", "unmount", "removed"}},
                      ThrowingCase{"RemovedOnUnplug", "removed", true, false, {"added", "mount", "unmount", "removed"}},
                      ThrowingCase{"AddedOtherAtStart", "added", false, true, {"added", "removed"}},
                      ThrowingCase{"AddedOtherAtRunTime", "added", false, false, {"added", "removed"}},
                      // A program that heard mount hears unmount before the removal.
                      ThrowingCase{"MountAtStart", "mount", true, true, {"added", "mount", "unmount", "removed"}},
                      ThrowingCase{"MountAtRunTime", "mount", true, false, {"added", "mount", "unmount", "removed"}},
                      ThrowingCase{"UnmountAtShutdown", "unmount", false, true, {"added", "mount", "unmount"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
