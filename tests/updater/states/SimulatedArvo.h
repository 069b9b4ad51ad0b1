#pragma once

// A simulated "Velloran Arvo S" behind an in-process library device, and what
// a transport does with the device model when one arrives or leaves.

#include "updater/UpdaterSystem.h"

#include "tests/support/InProcessDevice.h"

#include <chrono>
#include <cstdint>
#include <memory>

struct SimulatedArvo {
    std::shared_ptr<sim::DcpInterface> sim = std::make_shared<sim::DcpInterface>();
    std::shared_ptr<InProcessDevice> pal;

    SimulatedArvo(uint32_t serial, uint16_t build)
    {
        sim->setProductId(0x0101); // "Velloran Arvo S"
        sim->setSerialNumber(serial);
        sim->setFirmwareBuild(build);
        pal = std::make_shared<InProcessDevice>(sim);
        DeviceBase::Timing timing;
        timing.erasePollInterval = std::chrono::milliseconds(1);
        pal->setTiming(timing);
    }

    // Whether the host asked it to erase a segment.
    bool erased() const
    {
        for (const auto& e : sim->exchanges())
            if (e.category == 4 && e.command == 2)
                return true;
        return false;
    }

    // Arrival: added, then initialised, which mounts it (DeviceMounted).
    void plugInto(System& system)
    {
        system.deviceAdded(pal);
        pal->initialise();
    }
    // Departure: shut down, which unmounts it (DeviceUnmounted), then removed.
    void unplugFrom(System& system)
    {
        pal->shutdown();
        system.deviceRemoved(pal);
    }
};
