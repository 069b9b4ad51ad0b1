#pragma once

#include <memory>

namespace Pal {

class SystemDelegate;

// The library's entry object.
class System {
public:
    virtual ~System() = default;
    // Stops every transport, in the order they were created.
    virtual void shutdown() = 0;

    // Returns the process-wide system object, creating and starting it on the
    // first call. Later calls return the same object and ignore their
    // argument. If creation throws, nothing is kept and a later call tries
    // again. Not safe against two threads calling it at once.
    static std::shared_ptr<System> createSystem(SystemDelegate* delegate);
};

} // namespace Pal
