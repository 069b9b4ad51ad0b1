// What sits behind the IOKit layer, for tests and the simulated driver: the
// driver side of published services and their user clients, and the counts
// of the layer's live objects. Not part of the platform interface; programs
// never link it (iokit_standin_test).
//
// The layer calls a backend without holding any lock of its own, from the
// thread that made the IOKit call; a backend may call back into the layer
// (publish, terminate, send) from any thread, including from within a call.
#pragma once

#include <IOKit/IOKitLib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

namespace IOKitTest {

// A driver's answers to a connection do not go to the caller when the
// driver's service has terminated: opening and every call answer this.
constexpr IOReturn TERMINATED_SERVICE_RESULT = kIOReturnNoDevice;
// Most scalars a method takes or gives back, and most arguments of an
// asynchronous result.
constexpr uint32_t MAX_SCALARS = 16;

// One method call as the driver sees it. The output counts hold the room the
// caller gave on the way in and are set to what the driver wrote; the caller
// sees the outputs only when the method returns kIOReturnSuccess.
struct MethodArguments {
    const uint64_t* scalarInput;
    uint32_t scalarInputCount;
    const void* structInput;
    size_t structInputSize;
    uint64_t* scalarOutput;
    uint32_t scalarOutputCount;
    void* structOutput;
    size_t structOutputSize;
};

// Sends a user client's asynchronous results. Usable from any thread as long
// as its connection is open.
class AsyncResultSender {
public:
    virtual ~AsyncResultSender() = default;
    // Queues one message on `port` (a port the application gave with
    // IOConnectSetNotificationPort). The run loop holding that port's source
    // then calls the function at address `callback` as
    // callback(refcon, result, args, count), each argument a 64-bit value.
    // False, and nothing sent, when the connection is closed or its service
    // terminated, the port is destroyed or unknown, or count > MAX_SCALARS.
    virtual bool sendAsyncResult(mach_port_t port, uint64_t callback, uint64_t refcon, IOReturn result,
                                 const uint64_t* args, uint32_t count) = 0;
};

// The driver's side of one connection.
class UserClient {
public:
    virtual ~UserClient() = default;
    // IOConnectCallMethod and IOConnectCallStructMethod.
    virtual IOReturn externalMethod(uint32_t selector, MethodArguments& arguments) = 0;
    // IOConnectSetNotificationPort: `port` to send asynchronous results of
    // `type` to, MACH_PORT_NULL to stop. Its result is the caller's.
    virtual IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uintptr_t reference) = 0;
    // The connection has ended: IOServiceClose, the release of its last
    // handle, or its service's termination. Called once; calls already under
    // way on other threads may still be running, and no call starts after.
    virtual void clientClose() = 0;
};

// The driver of one published service.
class ServiceBackend {
public:
    virtual ~ServiceBackend() = default;
    // IOServiceOpen: a new user client of `type`, which sends its asynchronous
    // results through `sender`. A non-zero result refuses the connection and
    // is the caller's.
    virtual IOReturn newUserClient(uint32_t type, const std::shared_ptr<AsyncResultSender>& sender,
                                   std::shared_ptr<UserClient>& client) = 0;
};

// Publishes a service of the class, served by `backend`; answers its
// registry entry id. First-publish notifications of the class follow.
uint64_t publishService(const std::string& className, std::shared_ptr<ServiceBackend> backend);
// Terminates a published service: terminate notifications follow, it is no
// longer matched, its connections end (clientClose) and answer
// TERMINATED_SERVICE_RESULT. False when no published service has the id.
bool terminateService(uint64_t registryId);

// What the application holds of the layer's objects: service, iterator and
// connection handles, and notification ports not destroyed.
struct LiveObjects {
    long services = 0;
    long iterators = 0;
    long connections = 0;
    long notificationPorts = 0;
    bool operator==(const LiveObjects& o) const
    {
        return services == o.services && iterators == o.iterators && connections == o.connections &&
               notificationPorts == o.notificationPorts;
    }
};
inline std::ostream& operator<<(std::ostream& out, const LiveObjects& o)
{
    return out << "{services " << o.services << ", iterators " << o.iterators << ", connections " << o.connections
               << ", notification ports " << o.notificationPorts << "}";
}
LiveObjects liveObjects();
// Calls made with a handle the task does not hold or of the wrong kind (a
// release too many, a connection call on an iterator); 0 unless misused.
long badHandleUses();

// Calls that a test can make fail: the next `count` of them answer null or
// kIOReturnNoResources.
enum class Call {
    NotificationPortCreate,
    NotificationPortGetRunLoopSource,
    AddFirstPublishNotification,
    AddTerminatedNotification,
    GetMatchingServices
};
void failNext(Call call, unsigned count = 1);

} // namespace IOKitTest
