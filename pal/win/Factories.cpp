// Transport-manager factories of the Windows shape.
#include "pal/USBManager.h"
#include "pal/win/DiceDriverManagerWin.h"

namespace Pal {

namespace {

// The Windows shape has no USB transport: this manager does nothing, so the
// system's list still holds one manager per type.
class InertUSBManager : public USBManager {
public:
    explicit InertUSBManager(SystemDelegate* delegate) : m_delegate(delegate) { }
    void initialise() override { }
    void shutdown() override { }

private:
    SystemDelegate* m_delegate; // kept, never used
};

} // namespace

std::shared_ptr<USBManager> USBManager::createUsbManager(SystemDelegate* delegate)
{
    return std::make_shared<InertUSBManager>(delegate);
}

std::shared_ptr<DiceDriverManager> DiceDriverManager::createDiceDriverManager(SystemDelegate* delegate)
{
    return std::make_shared<DiceDriverManagerWin>(delegate);
}

} // namespace Pal
