#pragma once

#include "pal/DeviceBase.h"
#include "sim/dcp/DcpInterface.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>

// A DeviceBase whose transport is a direct call into a simulated interface.
// It refuses what a real transport could not carry (a request or an answer
// beyond the maximum transfer size) and counts it, so tests can show that
// the library never sends one.
class InProcessDevice : public DeviceBase {
public:
    // Local status of an answer longer than the buffer offered (as USB's).
    static constexpr int RESPONSE_TOO_LONG = 6;

    explicit InProcessDevice(std::shared_ptr<sim::DcpInterface> sim, unsigned maxTransfer = 1024)
        : m_sim(std::move(sim)), m_maxTransfer(maxTransfer)
    {
    }

    int dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size, void* response,
                   size_t* responseSize) override
    {
        if (beforeExchange)
            beforeExchange(category, command, data, size);
        if (size > m_maxTransfer) {
            ++oversized;
            throw std::invalid_argument("request larger than the transfer size");
        }
        const size_t capacity = responseSize ? std::min<size_t>(*responseSize, m_maxTransfer) : 0;
        size_t answered = capacity;
        const int status = m_sim->handle(category, command, static_cast<const uint8_t*>(data), size,
                                         static_cast<uint8_t*>(response), responseSize ? &answered : nullptr);
        if (answered > capacity) {
            *responseSize = 0;
            return RESPONSE_TOO_LONG;
        }
        if (responseSize)
            *responseSize = answered;
        return status;
    }

    unsigned maxTransferSize() const override { return m_maxTransfer; }
    void setMaxTransferSize(unsigned size) { m_maxTransfer = size; }

    // Called before every exchange; may throw to stand for a transport failure.
    std::function<void(unsigned short, unsigned short, const void*, size_t)> beforeExchange;
    std::atomic<int> oversized{0};

private:
    std::shared_ptr<sim::DcpInterface> m_sim;
    unsigned m_maxTransfer;
};
