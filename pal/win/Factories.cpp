// Transport-manager factories of the Windows shape.
#include "DiceDriverManager.h"
#include "USBManager.h"

namespace Pal {

std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* delegate)
{
    return std::make_shared<USBManager>(delegate);
}

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* /*delegate*/)
{
    return nullptr; // the PCIe driver transport is not in this shape yet
}

} // namespace Pal
