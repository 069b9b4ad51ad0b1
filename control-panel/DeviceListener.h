#pragma once

class Device;

// What a device reports to its listeners (the `what` of deviceChanged).
enum DeviceChange : int {
    Mount = 0,
    Unmount = 1,
    SampleRate = 2,
    BufferSize = 3,
};

// Told of a device's changes, on the library thread that reported them.
class DeviceListener {
public:
    virtual ~DeviceListener() = default;
    virtual void deviceChanged(Device* device, int what) = 0;
};
