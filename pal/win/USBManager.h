#pragma once

#include "TransportManager.h"

namespace Pal {

class SystemDelegate;

// The Windows shape has no USB transport: this manager keeps the delegate
// and does nothing, so the system's list still holds one manager per type.
class USBManager : public TransportManager {
public:
    explicit USBManager(SystemDelegate* delegate) : m_delegate(delegate) {}
    ~USBManager() override = default;
    void initialise() override {}
    void shutdown() override {}

    static std::shared_ptr<USBManager> createUsbManager(SystemDelegate* delegate);

private:
    SystemDelegate* m_delegate;
};

} // namespace Pal
