#pragma once

// The Windows PCIe transport against the simulated driver behind the Windows
// layer, on the layer's virtual clock (every Sleep moves it on at once, so
// retry rules of seconds take no time). At the end each test must have left
// nothing open in the layer.

#include "pal/win/DiceDriverManagerWin.h"
#include "pal/win/DiceRootDriverWin.h"
#include "platform/win/Win32Test.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "sim/pcie/WinFace.h"
#include "tests/pal/DiceRecorders.h"
#include "tests/platform/win/NothingLeft.h"
#include "tests/support/ExpectError.h"

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

using Events = std::vector<std::string>;

constexpr const char* PATH_1 = "\\\\?\\pci#ven_2e5a&dev_0a01#4&1c2d3e4f&0&00e0#{5c3e9a71-2d84-4f16-a90b-6e217c43d801}";
constexpr const char* PATH_2 = "\\\\?\\pci#ven_2e5a&dev_0a01#4&1c2d3e4f&0&00e8#{5c3e9a71-2d84-4f16-a90b-6e217c43d802}";
constexpr const char* PATH_3 = "\\\\?\\pci#ven_2e5a&dev_0a01#4&1c2d3e4f&0&00f0#{5c3e9a71-2d84-4f16-a90b-6e217c43d801}";

inline const GUID& firstClass()
{
    return Pal::DICE_INTERFACE_CLASS_GUIDS[0];
}

inline const GUID& secondClass()
{
    return Pal::DICE_INTERFACE_CLASS_GUIDS[1];
}

class WinPcieTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        Win32Test::useVirtualClock(START_MS, true);
        Win32Test::setDriverBackend(face);
    }

    void TearDown() override
    {
        root.reset();
        manager.reset();
        Win32Test::setDriverBackend(nullptr);
        Win32Test::clearFailures();
        Win32Test::useRealClock();
        expectNothingLeftInTheWindowsLayer();
    }

    // A device on the first driver's bus.
    std::shared_ptr<sim::DcpInterface> plugDevice(uint64_t guid)
    {
        auto dcp = std::make_shared<sim::DcpInterface>();
        EXPECT_TRUE(driver->plugDevice(guid, dcp));
        return dcp;
    }

    // The first driver as an instance whose interface is PATH_1 under the
    // first class.
    void plugInstance() { face->plug(PATH_1, driver, {firstClass()}); }

    void startRoot()
    {
        root = std::make_unique<Pal::DiceRootDriverWin>(&system, PATH_1);
        root->initialise();
    }

    void startManager()
    {
        manager = std::make_unique<Pal::DiceDriverManagerWin>(&system);
        manager->initialise();
    }

    std::shared_ptr<Pal::Device> device(uint64_t guid) { return system.lastAnnounced(guid); }

    // The I/O controls of one code since the log was last cleared.
    std::vector<sim::PcieIoRecord> ioctls(DWORD code) const
    {
        std::vector<sim::PcieIoRecord> out;
        for (auto& record : face->ioLog())
            if (record.code == code)
                out.push_back(record);
        return out;
    }

    // Runs `stop` on a thread of its own and fails when it has not returned
    // after a generous time (in real time); the driver's faults are then
    // cleared (what they held ends) and the virtual clock is moved far on, so
    // that a hang fails the test instead of hanging the suite.
    void expectToEnd(const std::function<void()>& stop)
    {
        auto stopped = std::async(std::launch::async, stop);
        if (stopped.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            ADD_FAILURE() << "still waiting for the driver";
            face->clearFaults();
            Win32Test::advanceClock(60000);
        }
        stopped.get();
    }

    // Milliseconds on the virtual clock since the test began.
    static DWORD elapsed() { return timeGetTime() - START_MS; }

    static constexpr DWORD START_MS = 5000;

    std::shared_ptr<sim::PcieDriver> driver = std::make_shared<sim::PcieDriver>();
    std::shared_ptr<sim::PcieWinFace> face = std::make_shared<sim::PcieWinFace>();
    EventLog log;
    RecordingSystem system{log};
    std::unique_ptr<Pal::DiceRootDriverWin> root;
    std::unique_ptr<Pal::DiceDriverManagerWin> manager;
};
