#pragma once

#include <cstdint>
#include <vector>

// A device's application space: a byte area read with DCP category 0x800.
class AppSpace {
public:
    virtual ~AppSpace() = default;
    virtual void setAppSpaceValue(unsigned long offset, std::vector<unsigned char> bytes, uint32_t value) = 0;
    // `size` bytes from `offset`; throws std::runtime_error when they cannot be read.
    virtual std::vector<unsigned char> getAppSpaceData(unsigned long offset, unsigned long size) const = 0;
    virtual void sendNotification(uint32_t value) = 0;
};
