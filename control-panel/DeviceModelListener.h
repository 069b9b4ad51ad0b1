#pragma once

// Told that the device model has queued something; called on the library's
// threads.
class DeviceModelListener {
public:
    virtual ~DeviceModelListener() = default;
    virtual void modelChanged() = 0;
};
