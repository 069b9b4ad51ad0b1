/*
 * Wires an InProcessDevice to a simulated DCP interface, shared between test and device, and to a
 * delegate that records life-cycle events. start() initialises and then clears the simulator's
 * exchange log and the delegate's progress. sent() then lists the (category, command) pairs the
 * interface received since that point, so tests see only the traffic they caused.
 */
#pragma once

#include "tests/support/DeviceDelegates.h"
#include "tests/support/ExpectError.h"
#include "tests/support/InProcessDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class DcpTest : public ::testing::Test {
protected:
    DcpTest() : m_sim(std::make_shared<sim::DcpInterface>()), m_device(m_sim) { m_device.setDelegate(&m_delegate); }

    // Initialise and forget the exchanges it made.
    void start()
    {
        m_device.initialise();
        m_sim->clearExchanges();
        m_delegate.clearProgress();
    }

    // (category, command) of every exchange the interface saw.
    std::vector<std::pair<int, int>> sent() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : m_sim->exchanges())
            out.emplace_back(e.category, e.command);
        return out;
    }

    std::shared_ptr<sim::DcpInterface> m_sim;
    InProcessDevice m_device;
    RecordingDeviceDelegate m_delegate;
};
