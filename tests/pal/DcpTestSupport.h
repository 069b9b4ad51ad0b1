#pragma once

#include "tests/support/ExpectError.h"
#include "tests/support/InProcessDevice.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class RecordingDelegate : public Pal::DeviceDelegate {
public:
    void mount() override { events.push_back("mount"); }
    void unmount() override { events.push_back("unmount"); }
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override
    {
        progress.emplace_back(percent, operation);
    }
    void sampleRateChanged() override { }
    void clockSourceChanged() override { }
    void clockLockChanged() override { }
    void bufferSizeChanged() override { }
    void userDcpReceived(unsigned) override { }

    std::vector<unsigned> percents(FirmwareOperation operation) const
    {
        std::vector<unsigned> out;
        for (const auto& p : progress)
            if (p.second == operation)
                out.push_back(p.first);
        return out;
    }

    std::vector<std::string> events;
    std::vector<std::pair<unsigned, FirmwareOperation>> progress;
};

class DcpTest : public ::testing::Test {
protected:
    DcpTest() : m_sim(std::make_shared<sim::DcpInterface>()), m_device(m_sim) { m_device.setDelegate(&m_delegate); }

    // Initialise and forget the exchanges it made.
    void start()
    {
        m_device.initialise();
        m_sim->clearExchanges();
        m_delegate.progress.clear();
    }

    // (category, command) of every exchange the interface saw.
    std::vector<std::pair<int, int>> sent() const
    {
        std::vector<std::pair<int, int>> out;
        for (const auto& e : m_sim->exchanges())
            out.emplace_back(e.category, e.command);
        return out;
    }

    static uint32_t u32(const std::vector<uint8_t>& bytes, size_t at)
    {
        return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
    }
    static uint16_t u16(const std::vector<uint8_t>& bytes, size_t at)
    {
        return uint16_t(bytes[at] | bytes[at + 1] << 8);
    }

    std::shared_ptr<sim::DcpInterface> m_sim;
    InProcessDevice m_device;
    RecordingDelegate m_delegate;
};
