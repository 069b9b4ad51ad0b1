#pragma once

// A simulated PCIe driver with a root driver on it, and one log of every
// callback the program side receives, in the order they come.

#include "pal/DiceDevice.h"
#include "sim/dcp/DcpInterface.h"
#include "sim/pcie/PcieDriver.h"
#include "tests/pal/DiceRecorders.h"
#include "tests/support/ExpectError.h"
#include "tests/support/SimRootDriver.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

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
