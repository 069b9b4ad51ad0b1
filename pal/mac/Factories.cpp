// Transport-manager factories of the Mac shape. The USB manager's is beside
// its implementation (USBManagerImpl.cpp).
#include "pal/mac/DiceDriverManagerOSX.h"

namespace Pal {

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* delegate)
{
    return std::make_shared<DiceDriverManagerOSX>(delegate);
}

} // namespace Pal
