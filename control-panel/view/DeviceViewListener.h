#pragma once

#include <string>

// Told of the user's picks in the device view, on the message thread.
class DeviceViewListener {
public:
    virtual ~DeviceViewListener() = default;
    virtual void sampleRateSelected(const std::string& label) = 0;
    virtual void bufferSizeSelected(const std::string& text) = 0;
};
