#pragma once

#include "pal/Types.h"

#include <memory>

namespace Pal {

class SystemDelegate;

// One transport's device finder.
class TransportManager {
public:
    virtual ~TransportManager() = default;
    virtual void initialise() = 0;
    virtual void shutdown() = 0;

    // Creates and starts the manager of one transport; empty for a type this
    // platform does not have. A std::exception from the manager's
    // initialise() becomes std::runtime_error
    // "Error creating transport manager: " followed by its text.
    static std::shared_ptr<TransportManager> createTransportManager(TransportType type, SystemDelegate* delegate);
};

} // namespace Pal
