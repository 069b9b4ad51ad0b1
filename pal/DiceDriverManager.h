#pragma once

#include "pal/TransportManager.h"

namespace Pal {

// The PCIe driver transport's manager; each platform shape supplies the
// factory (it may return an empty pointer where the shape has no such
// transport yet).
class DiceDriverManager : public TransportManager {
public:
    static std::shared_ptr<DiceDriverManager> createDiceDriverManager(SystemDelegate* delegate);
};

} // namespace Pal
