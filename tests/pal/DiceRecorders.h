#pragma once

// What the program side of a PCIe root driver receives: one log of every
// callback, in the order they come, from whichever thread they come on.

#include "pal/DiceDevice.h"
#include "pal/SystemDelegate.h"
#include "tests/support/DeviceDelegates.h"

#include <chrono>
#include <condition_variable>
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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        }
        m_added.notify_all();
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }
    // Waits (in real time, up to `timeout`) until `count` events are logged,
    // then takes them all.
    std::vector<std::string> takeAtLeast(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_added.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
        std::vector<std::string> out;
        out.swap(m_events);
        return out;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<std::string> m_events;
};

class DeviceRecorder : public IgnoringDeviceDelegate {
public:
    DeviceRecorder(EventLog& log, std::string name) : m_log(log), m_name(std::move(name)) { }
    void mount() override
    {
        m_log.add("mount " + m_name);
        if (throwOnMount)
            throw std::runtime_error("delegate failed at mount");
    }
    void unmount() override { m_log.add("unmount " + m_name); }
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
    bool throwOnMount = false;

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
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            announced.push_back(device);
        }
        if (onAdded)
            onAdded(guid);
        device->setDelegate(&recorder(guid));
    }
    void deviceRemoved(std::shared_ptr<Pal::Device> device) override
    {
        const uint64_t guid = std::dynamic_pointer_cast<Pal::DiceDevice>(device)->guid();
        m_log.add("removed " + nameOf(guid));
        if (onRemoved)
            onRemoved(guid);
    }

    DeviceRecorder& recorder(uint64_t guid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        auto& slot = m_recorders[guid];
        if (!slot)
            slot = std::make_unique<DeviceRecorder>(m_log, nameOf(guid));
        return *slot;
    }

    // The newest device announced with that GUID, if any; any thread.
    std::shared_ptr<Pal::Device> lastAnnounced(uint64_t guid)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        for (auto it = announced.rbegin(); it != announced.rend(); ++it)
            if (std::dynamic_pointer_cast<Pal::DiceDevice>(*it)->guid() == guid)
                return *it;
        return nullptr;
    }

    std::function<void(uint64_t)> onAdded;
    std::function<void(uint64_t)> onRemoved;
    // Every device announced, in order (kept alive as a program may). Read
    // it directly only while no callback can come.
    std::vector<std::shared_ptr<Pal::Device>> announced;

private:
    std::mutex m_mutex; // announced, m_recorders
    EventLog& m_log;
    std::map<uint64_t, std::unique_ptr<DeviceRecorder>> m_recorders;
};
