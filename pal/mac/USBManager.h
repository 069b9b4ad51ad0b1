#pragma once

#include "TransportManager.h"

namespace Pal {

// The USB transport's manager (abstract in the Mac shape).
class USBManager : public TransportManager {
public:
    static std::shared_ptr<USBManager> createUsbManager(SystemDelegate* delegate);
};

} // namespace Pal
