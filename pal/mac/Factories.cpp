// Transport-manager factories of the Mac shape.
#include "DiceDriverManager.h"
#include "USBManager.h"

namespace Pal {

std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* /*delegate*/)
{
    return nullptr; // the USB transport is not in this shape yet
}

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* /*delegate*/)
{
    return nullptr; // the PCIe driver-extension transport is not in this shape yet
}

} // namespace Pal
