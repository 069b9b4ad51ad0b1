// Transport-manager factories of the Mac shape. The USB manager's is beside
// its implementation (USBManagerImpl.cpp).
#include "pal/DiceDriverManager.h"

namespace Pal {

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* /*delegate*/)
{
    return nullptr; // the PCIe driver-extension transport is not in this shape yet
}

} // namespace Pal
