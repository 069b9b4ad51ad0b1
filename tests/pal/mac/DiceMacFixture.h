#pragma once

// Simulated PCIe drivers published as driver-extension services behind the
// IOKit stand-in, the program side's callback log, and the check that a
// test leaves no stand-in object alive.

#include "pal/mac/DiceRootDriverOSX.h"
#include "platform/corefoundation/CoreFoundationTest.h"
#include "platform/iokit/IOKitTest.h"
#include "sim/pcie/MacFace.h"
#include "tests/pal/DiceFixture.h"
#include "tests/support/Eventually.h"

#include <IOKit/IOKitLib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using Events = std::vector<std::string>;

inline bool contains(const Events& events, const std::string& event)
{
    return std::find(events.begin(), events.end(), event) != events.end();
}

class MacDiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(IOKitTest::liveObjects(), IOKitTest::LiveObjects{}) << "an earlier test left stand-in objects";
    }

    // Subclasses release what they made, then call this.
    void TearDown() override
    {
        faces.clear();
        EXPECT_EQ(IOKitTest::liveObjects(), IOKitTest::LiveObjects{}) << "every handle released, every port destroyed";
        EXPECT_EQ(CoreFoundationTest::liveObjectCount(), m_cfObjects) << "sources, observers and dictionaries freed";
        EXPECT_EQ(IOKitTest::badHandleUses(), m_badHandleUses);
        std::lock_guard<std::recursive_mutex> lock(Pal::DiceRootDriverOSX::s_notificationLock);
        for (const auto& entry : Pal::DiceRootDriverOSX::s_notificationRefCons)
            EXPECT_EQ(entry.owner, nullptr) << "a notification slot is still taken";
    }

    // A new driver instance with devices of these GUIDs on its bus, published
    // unless told otherwise.
    sim::PcieMacFace& addDriver(const std::vector<uint64_t>& guids = {}, bool publish = true)
    {
        auto driver = std::make_shared<sim::PcieDriver>();
        for (uint64_t guid : guids)
            EXPECT_TRUE(driver->plugDevice(guid, std::make_shared<sim::DcpInterface>()));
        faces.push_back(std::make_unique<sim::PcieMacFace>(driver));
        if (publish)
            faces.back()->publish();
        return *faces.back();
    }

    // The service handle of a published face (one reference to the caller).
    static io_service_t serviceOf(const sim::PcieMacFace& face)
    {
        io_iterator_t services = 0;
        EXPECT_EQ(
            IOServiceGetMatchingServices(kIOMainPortDefault, IOServiceMatching(sim::PCIE_MAC_SERVICE_CLASS), &services),
            KERN_SUCCESS);
        io_service_t found = IO_OBJECT_NULL;
        while (io_service_t service = IOIteratorNext(services)) {
            uint64_t id = 0;
            IORegistryEntryGetRegistryEntryID(service, &id);
            if (id == face.registryId() && found == IO_OBJECT_NULL)
                found = service;
            else
                IOObjectRelease(service);
        }
        IOObjectRelease(services);
        return found;
    }

    // The log until `last` has come (or the wait ran out), from the last take.
    Events eventsUntil(const std::string& last)
    {
        eventually([&] {
            for (auto& e : log.take())
                m_seen.push_back(std::move(e));
            return contains(m_seen, last);
        });
        Events out;
        out.swap(m_seen);
        return out;
    }

    // The bus reads each driver saw since its log was last cleared.
    static size_t busReads(const sim::PcieDriver& driver)
    {
        const auto commands = driver.commands();
        return size_t(std::count_if(commands.begin(), commands.end(), [](const sim::PcieCommandRecord& c) {
            return c.deviceId == 0 && c.category == DCP_CAT_ROOT && c.command == DCP_ROOT_GET_BUS_CONFIG;
        }));
    }

    // The reference constants the driver was given, in order (0: unregistered).
    static std::vector<uint64_t> registeredRefCons(const sim::PcieDriver& driver)
    {
        std::vector<uint64_t> out;
        for (const auto& c : driver.commands()) {
            if (c.deviceId != 0 || c.category != DCP_CAT_ROOT || c.command != DCP_ROOT_SET_NOTIFICATION ||
                c.request.size() != 24)
                continue;
            uint64_t refCon = 0;
            for (int i = 7; i >= 0; --i)
                refCon = (refCon << 8) | c.request[8 + i];
            out.push_back(refCon);
        }
        return out;
    }

    EventLog log;
    RecordingSystem system{log};
    std::vector<std::unique_ptr<sim::PcieMacFace>> faces;

private:
    const long m_cfObjects = CoreFoundationTest::liveObjectCount();
    const long m_badHandleUses = IOKitTest::badHandleUses();
    Events m_seen;
};
