// Transport-manager factories of the Windows shape.
#include "pal/DiceDriverManager.h"
#include "pal/USBManager.h"

namespace Pal {

namespace {

// The Windows shape has no USB transport: this manager does nothing, so the
// system's list still holds one manager per type.
class InertUSBManager : public USBManager {
public:
    void initialise() override { }
    void shutdown() override { }
};

} // namespace

std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* /*delegate*/)
{
    return std::make_shared<InertUSBManager>();
}

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* /*delegate*/)
{
    return nullptr; // the PCIe driver transport is not in this shape yet
}

} // namespace Pal
