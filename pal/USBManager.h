#pragma once

#include "pal/TransportManager.h"

namespace Pal {

// The USB transport's manager. Each library shape defines the factory: the
// Mac shape gives the libusb transport, the Windows shape an inert manager.
class USBManager : public TransportManager {
public:
    static std::shared_ptr<USBManager> createUsbManager(SystemDelegate* delegate);
};

} // namespace Pal
