#pragma once

// A simulated PCIe driver with a root driver on it, and one log of every
// callback the program side receives, in the order they come.

#include "pal/DiceDevice.h"
#include "pal/SystemDelegate.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "tests/support/ExpectError.h"
#include "tests/support/SimRootDriver.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

using BusFeatures = Pal::DiceRootDriver::BusFeatures;

constexpr uint64_t GUID_A = 0x00A0000000000001ull;
constexpr uint64_t GUID_B = 0x00B0000000000002ull;
constexpr uint64_t GUID_C = 0x00C0000000000003ull;

// Short names in the log: "A", "B", "C" or the GUID in hex.
inline std::string nameOf(uint64_t guid)
{
    if (guid == GUID_A)
        return "A";
    if (guid == GUID_B)
        return "B";
    if (guid == GUID_C)
        return "C";
    std::ostringstream out;
    out << std::hex << guid;
    return out.str();
}

class EventLog {
public:
    void add(const std::string& event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.push_back(event);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<std::string> m_events;
};

class DeviceRecorder : public Pal::DeviceDelegate {
public:
    DeviceRecorder(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) { }
    void mount() override { m_log.add("mount " + m_name); }
    void unmount() override { m_log.add("unmount " + m_name); }
    void firmwareProgress(unsigned, FirmwareOperation) override { }
    void sampleRateChanged() override { m_log.add("rate " + m_name); }
    void clockSourceChanged() override
    {
        m_log.add("clock " + m_name);
        if (throwOnClockSource)
            throw std::runtime_error("delegate failed");
    }
    void clockLockChanged() override { m_log.add("lock " + m_name); }
    void bufferSizeChanged() override { m_log.add("buffer " + m_name); }
    void userDcpReceived(unsigned mask) override
    {
        std::ostringstream out;
        out << "user " << m_name << " 0x" << std::hex << mask;
        m_log.add(out.str());
    }

    bool throwOnClockSource = false;

private:
    EventLog& m_log;
    std::string m_name;
};

// Sets each device's delegate on deviceAdded, as a program does.
class RecordingSystem : public Pal::SystemDelegate {
public:
    explicit RecordingSystem(EventLog& log) : m_log(log) { }

    void deviceAdded(std::shared_ptr<Pal::Device> device) override
    {
        const uint64_t guid = std::dynamic_pointer_cast<Pal::DiceDevice>(device)->guid();
        m_log.add("added " + nameOf(guid));
        announced.push_back(device);
        if (onAdded)
            onAdded(guid);
        device->setDelegate(&recorder(guid));
    }
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override
    {
        m_log.add("removed " + nameOf(std::dynamic_pointer_cast<Pal::DiceDevice>(device)->guid()));
    }

    DeviceRecorder& recorder(uint64_t guid)
    {
        auto& slot = m_recorders[guid];
        if (!slot)
            slot = std::make_unique<DeviceRecorder>(m_log, nameOf(guid));
        return *slot;
    }

    std::function<void(uint64_t)> onAdded;
    // Every device announced, in order (kept alive as a program may).
    std::vector<std::shared_ptr<Pal::Device>> announced;

private:
    EventLog& m_log;
    std::map<uint64_t, std::unique_ptr<DeviceRecorder>> m_recorders;
};

class DiceTest : public ::testing::Test {
protected:
    std::shared_ptr<sim::DcpInterface> plug(uint64_t guid)
    {
        auto dcp = std::make_shared<sim::DcpInterface>();
        EXPECT_TRUE(driver->plugDevice(guid, dcp));
        return dcp;
    }

    void start(BusFeatures features = BusFeatures::Basic)
    {
        root = std::make_unique<SimRootDriver>(&system, driver, features);
        root->initialise();
    }

    std::shared_ptr<Pal::DiceDevice> device(uint64_t guid) const
    {
        for (const auto& d : root->devices())
            if (d->guid() == guid)
                return d;
        return nullptr;
    }

    std::vector<std::string> handle()
    {
        root->handleNotifications();
        return log.take();
    }

    // The root-driver exchanges (category 0x400 to id 0) since the last clear.
    std::vector<sim::PcieCommandRecord> rootCommands() const
    {
        std::vector<sim::PcieCommandRecord> out;
        for (const auto& c : driver->commands())
            if (c.deviceId == 0 && c.category == DCP_CAT_ROOT)
                out.push_back(c);
        return out;
    }

    static std::vector<std::pair<int, int>> sent(const sim::DcpInterface& dcp)
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : dcp.exchanges())
            out.emplace_back(e.category, e.command);
        return out;
    }

    std::shared_ptr<sim::PcieDriver> driver = std::make_shared<sim::PcieDriver>();
    EventLog log;
    RecordingSystem system{log};
    std::unique_ptr<SimRootDriver> root;
};
