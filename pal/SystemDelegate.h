#pragma once

#include <memory>

namespace Pal {

class Device;

// Implemented by the application. A transport calls deviceAdded before it
// starts the device (so the application can set the device's delegate first)
// and deviceRemoved after the device's shutdown() sent unmount().
class SystemDelegate {
public:
    virtual ~SystemDelegate() = default;
    virtual void deviceAdded(std::shared_ptr<Device> /*device*/) { }
    virtual void deviceRemoved(std::shared_ptr<Device> /*device*/) { }
};

} // namespace Pal
