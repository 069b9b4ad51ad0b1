/*
 * Implements the IOKit user-space calls over an in-process registry. A driver plugin publishes
 * services with backends. Callers find those services by lookup or through matching notifications,
 * open connections whose user clients the backends make, and call their methods. Each object a
 * caller holds is a name in registry().handles with a reference count, and its last release ends
 * the name, removes the notification or closes the connection. Matching notifications and drivers'
 * asynchronous results become Messages queued on a PortCore, whose run-loop source delivers one
 * per perform. Backends, user clients and callbacks are called after the registry's lock is let
 * go.
 */
#include "platform/DriverPlugin.h"
#include "platform/corefoundation/CoreFoundationStandIn.h"
#include "platform/iokit/IOKitDriverPlugin.h"
#include "platform/iokit/IOKitStandIn.h"
#include "platform/iokit/IOKitTest.h"
#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

using IOKitTest::AsyncResultSender;
using IOKitTest::Call;
using IOKitTest::MAX_SCALARS;
using IOKitTest::MethodArguments;
using IOKitTest::ServiceBackend;
using IOKitTest::TERMINATED_SERVICE_RESULT;
using IOKitTest::UserClient;

namespace {

// The key of a matching dictionary that names the service class.
constexpr char PROVIDER_CLASS_KEY[] = "IOProviderClass";
// Where the registry's entry ids and the task's port names start.
constexpr uint64_t FIRST_REGISTRY_ID = 0x100000400;
constexpr mach_port_t FIRST_PORT_NAME = 0x1003;

struct Connection;

// A published service. It leaves published when terminated, but lives on while a name, iterator,
// notification queue or connection shares it.
struct Service {
    uint64_t id = 0;
    std::string className;
    std::shared_ptr<ServiceBackend> backend;
    // Set by terminateService; IOServiceOpen then refuses the service, and openClient reports its
    // terminated connections.
    bool terminated = false;
    // Weak, so a connection whose last name is released can be freed; IOServiceOpen prunes expired
    // entries before adding its own.
    std::vector<std::weak_ptr<Connection>> connections;
};

struct PortCore;

struct Notification {
    // True for a first-publish notification, false for a terminated notification.
    bool firstPublish = false;
    std::string className;
    // May be null, in which case performPort drops the message.
    IOServiceMatchingCallback callback = nullptr;
    void* refCon = nullptr;
    std::shared_ptr<PortCore> port;
    // The name of its iterator handle, passed to the callback.
    io_iterator_t iterator = IO_OBJECT_NULL;
    // Services added and not yet taken from the iterator.
    std::deque<std::shared_ptr<Service>> added;
    // A message goes to the port for the next service added; set once the
    // iterator has been read to its end, cleared by that message.
    bool armed = false;
};

struct Iterator {
    // The notification whose services it hands out; null for a lookup, which
    // hands out `services`.
    std::shared_ptr<Notification> notification;
    // A lookup's matches, handed out front first.
    std::deque<std::shared_ptr<Service>> services;
};

// Opening until newUserClient succeeds; Closed by IOServiceClose or by the connection's last
// release; Terminated when its service is terminated while the connection is open.
enum class ConnectionState {
    Opening,
    Open,
    Closed,
    Terminated
};

struct Connection {
    std::shared_ptr<Service> service;
    std::shared_ptr<UserClient> client; // while open
    ConnectionState state = ConnectionState::Opening;
};

struct Message {
    // A matching notification's call, or else a driver's asynchronous result.
    bool matching = false;
    std::weak_ptr<Notification> notification;
    // The driver's callback address carried as a 64-bit value; performPort turns it back into an
    // IOAsyncCallback.
    uint64_t callback = 0;
    uint64_t refcon = 0;
    IOReturn result = kIOReturnSuccess;
    // At most MAX_SCALARS values, as sendAsyncResult checks.
    std::vector<uint64_t> args;
};

// A notification port's queue, shared with its run-loop source, which
// delivers one message each time it is performed.
struct PortCore {
    // The key in registry().ports and the value IONotificationPortGetMachPort answers.
    mach_port_t name = MACH_PORT_NULL;
    std::deque<Message> queue;
    // Set by IONotificationPortDestroy; post then drops messages, and performPort delivers none.
    bool destroyed = false;
    CFRunLoopSourceRef source = nullptr; // made when first asked for
};

enum class HandleKind {
    Service,
    Iterator,
    Connection
};

// Only the pointer that matches kind is set.
struct Handle {
    explicit Handle(HandleKind k) : kind(k) { }
    HandleKind kind;
    // Changed by IOObjectRetain and IOObjectRelease. A service name also gains one reference each
    // time nameFor hands it out again.
    unsigned references = 1;
    std::shared_ptr<Service> service;
    std::shared_ptr<Iterator> iterator;
    std::shared_ptr<Connection> connection;
};

struct Registry {
    // Guards everything here and every field of the objects above. Backends
    // and callbacks are called without it.
    std::mutex mutex;
    // One counter for port, service, iterator and connection names.
    mach_port_t nextName = FIRST_PORT_NAME;
    uint64_t nextRegistryId = FIRST_REGISTRY_ID;
    std::vector<std::shared_ptr<Service>> published; // in order of publication
    std::vector<std::shared_ptr<Notification>> notifications;
    std::map<io_object_t, Handle> handles;
    // Lets a service handed out twice keep one name, with a reference for each time it was handed
    // out.
    std::map<const Service*, io_object_t> serviceNames;
    std::map<mach_port_t, std::shared_ptr<PortCore>> ports; // not destroyed
    long badHandleUses = 0;
    // Injected failures still to come, per call; set by failNext.
    std::map<Call, unsigned> failures;
};

// Never destroyed: threads and backends may still call in while the
// process exits.
Registry& registry()
{
    // Made on first call, and thread-safely, as a function-local static.
    static Registry* s_registry = new Registry;
    return *s_registry;
}

// What a call does once it has let the registry's lock go: ends user clients
// and drops objects whose destruction may reach a backend. Declared before
// the lock.
struct AfterUnlock {
    AfterUnlock() = default;
    AfterUnlock(const AfterUnlock&) = delete;
    AfterUnlock& operator=(const AfterUnlock&) = delete;
    // User clients are closed in the body. The dropped objects go afterwards, when the members are
    // destroyed, toClose before toDrop.
    ~AfterUnlock()
    {
        for (const auto& client : toClose)
            client->clientClose();
    }
    // Holds the last references to services, iterators or connections until after the unlock.
    std::vector<std::shared_ptr<void>> toDrop;
    std::vector<std::shared_ptr<UserClient>> toClose;
};

// Lock held.
bool injectedFailure(Registry& r, Call call)
{
    // Counts one failure down. True means the caller answers its failure result without acting.
    const auto it = r.failures.find(call);
    if (it == r.failures.end() || it->second == 0)
        return false;
    --it->second;
    return true;
}

// Lock held. The handle when `name` is one of that kind; else null with the
// call's result in *error (a name of 0 is not counted as a misuse).
Handle* lookup(Registry& r, io_object_t name, HandleKind kind, kern_return_t* error)
{
    // An unknown name gives MACH_SEND_INVALID_DEST, and a known name of another kind gives
    // kIOReturnBadArgument. Both are counted in badHandleUses, except a name of 0.
    const auto it = r.handles.find(name);
    if (it == r.handles.end()) {
        if (name != IO_OBJECT_NULL)
            ++r.badHandleUses;
        *error = MACH_SEND_INVALID_DEST;
        return nullptr;
    }
    if (it->second.kind != kind) {
        ++r.badHandleUses;
        *error = kIOReturnBadArgument;
        return nullptr;
    }
    return &it->second;
}

// Lock held. The handle of any kind under `name`; else the end, with the
// call's result in *error.
std::map<io_object_t, Handle>::iterator held(Registry& r, io_object_t name, kern_return_t* error)
{
    // Unlike lookup, this accepts any kind and answers KERN_INVALID_NAME for an unknown name.
    const auto it = r.handles.find(name);
    if (it == r.handles.end()) {
        if (name != IO_OBJECT_NULL)
            ++r.badHandleUses;
        *error = KERN_INVALID_NAME;
    }
    return it;
}

// Lock held. The task's name for the service, with one more reference.
io_object_t nameFor(Registry& r, const std::shared_ptr<Service>& service)
{
    // Example: a service handed out by a lookup and again by a notification gets the same name
    // with references 2, so the caller releases it twice.
    const auto known = r.serviceNames.find(service.get());
    if (known != r.serviceNames.end()) {
        ++r.handles.at(known->second).references;
        return known->second;
    }
    // A new name starts with the Handle's single reference.
    const io_object_t name = r.nextName++;
    Handle handle{HandleKind::Service};
    handle.service = service;
    r.handles.emplace(name, std::move(handle));
    r.serviceNames.emplace(service.get(), name);
    return name;
}

// Lock held.
void post(PortCore& port, Message message)
{
    if (port.destroyed)
        return;
    port.queue.push_back(std::move(message));
    // Until the source is asked for, messages wait in the queue;
    // IONotificationPortGetRunLoopSource signals the source when it makes it.
    if (port.source != nullptr)
        CoreFoundationStandIn::signalAndWake(port.source);
}

// Lock held. Adds a service that was published (firstPublish) or terminated
// to the iterators of the notifications that match it.
void addToNotifications(Registry& r, const std::shared_ptr<Service>& service, bool firstPublish)
{
    // Matches by class name only, against live notifications of the same type.
    for (const auto& n : r.notifications) {
        if (n->firstPublish != firstPublish || n->className != service->className)
            continue;
        n->added.push_back(service);
        // Only an armed notification posts. Services added before the client reads give one
        // message between them, and the callback must read the iterator to its end to arm it
        // again.
        if (n->armed) {
            n->armed = false;
            Message message;
            message.matching = true;
            message.notification = n;
            post(*n->port, std::move(message));
        }
    }
}

// Lock held.
void closeConnection(Connection& connection, AfterUnlock& after)
{
    // Only an open connection closes; an Opening, Closed or Terminated one is left as it is.
    if (connection.state != ConnectionState::Open)
        return;
    connection.state = ConnectionState::Closed;
    // The client is moved out so that the connection no longer holds it; clientClose comes after
    // the unlock.
    after.toClose.push_back(std::move(connection.client));
}

// Lock held. Gives back one reference to the name; the last one ends the
// handle: a service's name goes, a notification ends, a connection closes.
void releaseName(Registry& r, std::map<io_object_t, Handle>::iterator it, AfterUnlock& after)
{
    if (--it->second.references > 0)
        return;
    // Moved out before the erase so that its shared objects reach after and are destroyed after
    // the unlock.
    Handle handle = std::move(it->second);
    r.handles.erase(it);
    switch (handle.kind) {
    case HandleKind::Service:
        r.serviceNames.erase(handle.service.get());
        after.toDrop.push_back(std::move(handle.service));
        break;
    case HandleKind::Iterator: {
        auto& list = r.notifications;
        // Once removed, the notification gets no new services. A message already queued for it
        // finds it gone when its weak pointer expires, and is dropped.
        list.erase(std::remove(list.begin(), list.end(), handle.iterator->notification), list.end());
        after.toDrop.push_back(std::move(handle.iterator));
        break;
    }
    case HandleKind::Connection:
        // Closes the connection if it is still open.
        closeConnection(*handle.connection, after);
        after.toDrop.push_back(std::move(handle.connection));
        break;
    }
}

// Reads the class a matching dictionary names and consumes the caller's
// reference to it.
bool consumeMatching(CFDictionaryRef matching, std::string* className)
{
    // A null dictionary is rejected without a release.
    if (matching == nullptr)
        return false;
    const bool ok = CoreFoundationStandIn::dictionaryValue(matching, PROVIDER_CLASS_KEY, className);
    // Released whether or not the class could be read.
    CFRelease(matching);
    return ok;
}

// The run-loop source's perform: delivers the port's oldest message.
void performPort(void* info)
{
    // Copies the shared pointer, so the queue lives through this call even if the port is
    // destroyed meanwhile.
    const std::shared_ptr<PortCore> port = *static_cast<const std::shared_ptr<PortCore>*>(info);
    Registry& r = registry();
    Message message;
    std::shared_ptr<Notification> notification;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        if (port->destroyed || port->queue.empty())
            return;
        message = std::move(port->queue.front());
        port->queue.pop_front();
        // One message per perform. If more remain, the source is signalled again, so a later pass
        // of the run loop performs it again.
        if (!port->queue.empty())
            CoreFoundationStandIn::signalAndWake(port->source);
        notification = message.notification.lock();
    }
    // A matching message calls the notification's callback with its refCon and iterator name,
    // without the lock.
    if (message.matching) {
        // Dropped when its iterator was released meanwhile.
        if (notification != nullptr && notification->callback != nullptr)
            notification->callback(notification->refCon, notification->iterator);
        return;
    }
    // message.args holds at most MAX_SCALARS values, as sendAsyncResult checks, so they fit here;
    // unused slots stay null.
    void* args[MAX_SCALARS] = {};
    for (size_t i = 0; i < message.args.size(); ++i)
        args[i] = reinterpret_cast<void*>(static_cast<uintptr_t>(message.args[i]));
    const auto callback = reinterpret_cast<IOAsyncCallback>(static_cast<uintptr_t>(message.callback));
    callback(reinterpret_cast<void*>(static_cast<uintptr_t>(message.refcon)), message.result, args,
             static_cast<UInt32>(message.args.size()));
}

// Given to a backend when a connection opens. It refers to the connection weakly, so it does not
// keep the connection alive.
class Sender : public AsyncResultSender {
public:
    explicit Sender(std::weak_ptr<Connection> connection) : m_connection(std::move(connection)) { }

    // Queues a driver's result on the notification port named port. Answers false for too many
    // arguments, for null arguments with a non-zero count, for a connection that is gone or not
    // open, or for a port that is not live.
    bool sendAsyncResult(mach_port_t port, uint64_t callback, uint64_t refcon, IOReturn result, const uint64_t* args,
                         uint32_t count) override
    {
        if (count > MAX_SCALARS || (count > 0 && args == nullptr))
            return false;
        Registry& r = registry();
        std::shared_ptr<Connection> connection;
        std::lock_guard<std::mutex> lock(r.mutex);
        connection = m_connection.lock();
        if (connection == nullptr || connection->state != ConnectionState::Open)
            return false;
        const auto target = r.ports.find(port);
        if (target == r.ports.end())
            return false;
        Message message;
        message.callback = callback;
        message.refcon = refcon;
        message.result = result;
        message.args.assign(args, args + count);
        post(*target->second, std::move(message));
        return true;
    }

private:
    const std::weak_ptr<Connection> m_connection;
};

} // namespace

// What IONotificationPortRef points at.
struct IONotificationPort {
    std::shared_ptr<PortCore> core;
};

namespace IOKitStandIn {

// The service keeps the backend; matching first-publish notifications get the service queued, and
// a message posted if they are armed.
uint64_t publishService(const std::string& className, std::shared_ptr<ServiceBackend> backend)
{
    auto service = std::make_shared<Service>();
    service->className = className;
    service->backend = std::move(backend);
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Registry ids come in publication order from their own counter, apart from names.
    service->id = r.nextRegistryId++;
    r.published.push_back(service);
    addToNotifications(r, service, true);
    return service->id;
}

// False when no published service has that id, including one already terminated.
bool terminateService(uint64_t registryId)
{
    Registry& r = registry();
    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.mutex);
    const auto it = std::find_if(r.published.begin(), r.published.end(),
                                 [registryId](const std::shared_ptr<Service>& s) { return s->id == registryId; });
    if (it == r.published.end())
        return false;
    const std::shared_ptr<Service> service = *it;
    // Keeps the service alive until after the unlock, so the destruction of its last reference,
    // and of its backend with it, does not happen under the lock.
    after.toDrop.push_back(service);
    r.published.erase(it);
    service->terminated = true;
    // Queues the service for the matching terminated notifications.
    addToNotifications(r, service, false);
    for (const auto& weak : service->connections) {
        const std::shared_ptr<Connection> connection = weak.lock();
        if (connection == nullptr || connection->state != ConnectionState::Open)
            continue;
        // Open connections become Terminated. Their clients are closed after the unlock, and later
        // calls on them answer TERMINATED_SERVICE_RESULT.
        connection->state = ConnectionState::Terminated;
        after.toClose.push_back(std::move(connection->client));
        after.toDrop.push_back(connection);
    }
    service->connections.clear();
    return true;
}

// Counts the names held, by kind; ports count while not destroyed.
IOKitTest::LiveObjects liveObjects()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    IOKitTest::LiveObjects live;
    for (const auto& h : r.handles) {
        switch (h.second.kind) {
        case HandleKind::Service:
            ++live.services;
            break;
        case HandleKind::Iterator:
            ++live.iterators;
            break;
        case HandleKind::Connection:
            ++live.connections;
            break;
        }
    }
    live.notificationPorts = static_cast<long>(r.ports.size());
    return live;
}

long badHandleUses()
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.badHandleUses;
}

void failNext(Call call, unsigned count)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Replaces any count already set for that call.
    r.failures[call] = count;
}

} // namespace IOKitStandIn

namespace {

// Loads the driver plugin the environment names, once, before the first
// call that could see its services. Called without the registry's lock: the
// plugin may publish at once.
void loadDriverPlugin()
{
    static std::once_flag s_loaded;
    std::call_once(s_loaded, [] {
        using namespace IOKitDriverPlugin;
        // Never unloaded: its backends live in the registry.
        static const Host s_host{IOKitStandIn::publishService, IOKitStandIn::terminateService,
                                 IOKitStandIn::liveObjects, IOKitStandIn::badHandleUses, IOKitStandIn::failNext};
        // The host hands the plugin the IOKitStandIn functions above, through which it publishes
        // and terminates services.
        DriverPlugin::start("IOKit", DRIVER_PLUGIN_VARIABLE, DRIVER_PLUGIN_ENTRY_POINT, s_host);
    });
}

} // namespace

extern "C" {

mach_port_t mach_task_self_ = 0x103;
// Both default main ports are MACH_PORT_NULL, the only main port that IONotificationPortCreate and
// IOServiceGetMatchingServices accept.
const mach_port_t kIOMainPortDefault = MACH_PORT_NULL;
const mach_port_t kIOMasterPortDefault = MACH_PORT_NULL;

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort)
{
    // Loaded before the lock is taken, since the plugin may publish at once.
    loadDriverPlugin();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (mainPort != MACH_PORT_NULL || injectedFailure(r, Call::NotificationPortCreate))
        return nullptr;
    auto core = std::make_shared<PortCore>();
    core->name = r.nextName++;
    r.ports.emplace(core->name, core);
    // Owned by the caller until IONotificationPortDestroy deletes it.
    return new IONotificationPort{core};
}

void IONotificationPortDestroy(IONotificationPortRef notify)
{
    if (notify == nullptr)
        return;
    Registry& r = registry();
    CFRunLoopSourceRef source;
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        PortCore& port = *notify->core;
        // A perform already under way, or still to come, finds the port destroyed and delivers
        // nothing.
        port.destroyed = true;
        port.queue.clear();
        r.ports.erase(port.name);
        // Taken out under the lock, but invalidated and released after it, since those calls take
        // the run loop's lock and may free the source.
        source = port.source;
        port.source = nullptr;
    }
    if (source != nullptr) {
        // Invalidation removes the source from every run loop. CFRelease gives up the reference
        // from CFRunLoopSourceCreate, and the source's context release deletes its copy of the
        // shared pointer when the source is freed.
        CFRunLoopSourceInvalidate(source);
        CFRelease(source);
    }
    // The PortCore may outlive this, through the source's info or a notification's port.
    delete notify;
}

// Makes the source on first call and answers the same one afterwards; the caller gets no reference
// of its own.
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify)
{
    if (notify == nullptr)
        return nullptr;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (injectedFailure(r, Call::NotificationPortGetRunLoopSource))
        return nullptr;
    PortCore& port = *notify->core;
    if (port.source == nullptr) {
        CFRunLoopSourceContext context{};
        // A heap copy of the shared pointer, so the queue lives as long as the source; the
        // context's release deletes it.
        context.info = new std::shared_ptr<PortCore>(notify->core);
        context.release = [](const void* info) { delete static_cast<const std::shared_ptr<PortCore>*>(info); };
        context.perform = performPort;
        port.source = CFRunLoopSourceCreate(kCFAllocatorDefault, 0, &context);
        // Messages queued before the source existed are delivered once it is added to a run loop.
        if (!port.queue.empty())
            CoreFoundationStandIn::signalAndWake(port.source);
    }
    return port.source;
}

mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify)
{
    return notify != nullptr ? notify->core->name : MACH_PORT_NULL;
}

// A one-entry dictionary naming the class, with one reference for the caller, which
// IOServiceAddMatchingNotification and IOServiceGetMatchingServices consume.
CFMutableDictionaryRef IOServiceMatching(const char* name)
{
    if (name == nullptr)
        return nullptr;
    return CoreFoundationStandIn::createDictionary({{PROVIDER_CLASS_KEY, name}});
}

kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const io_name_t notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification)
{
    std::string className;
    // The dictionary is consumed first, so it is released even when a later argument is rejected.
    if (!consumeMatching(matching, &className) || notifyPort == nullptr || notificationType == nullptr ||
        notification == nullptr)
        return kIOReturnBadArgument;
    const bool firstPublish = std::strcmp(notificationType, kIOFirstPublishNotification) == 0;
    if (!firstPublish && std::strcmp(notificationType, kIOTerminatedNotification) != 0)
        return kIOReturnUnsupported;
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (injectedFailure(r, firstPublish ? Call::AddFirstPublishNotification : Call::AddTerminatedNotification))
        return kIOReturnNoResources;
    if (notifyPort->core->destroyed)
        return kIOReturnBadArgument;
    auto n = std::make_shared<Notification>();
    n->firstPublish = firstPublish;
    n->className = className;
    n->callback = callback;
    n->refCon = refCon;
    n->port = notifyPort->core;
    // A first-publish notification starts with the matching services already published, while a
    // terminated notification starts empty. It is not armed, so no message comes until the caller
    // has read its iterator to the end.
    if (firstPublish) {
        for (const auto& s : r.published) {
            if (s->className == className)
                n->added.push_back(s);
        }
    }
    n->iterator = r.nextName++;
    Handle handle{HandleKind::Iterator};
    handle.iterator = std::make_shared<Iterator>();
    handle.iterator->notification = n;
    r.handles.emplace(n->iterator, std::move(handle));
    r.notifications.push_back(n);
    *notification = n->iterator;
    return kIOReturnSuccess;
}

kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* existing)
{
    std::string className;
    // The dictionary is consumed before the arguments are checked, as in
    // IOServiceAddMatchingNotification.
    if (!consumeMatching(matching, &className) || mainPort != MACH_PORT_NULL || existing == nullptr)
        return kIOReturnBadArgument;
    loadDriverPlugin();
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (injectedFailure(r, Call::GetMatchingServices))
        return kIOReturnNoResources;
    auto iterator = std::make_shared<Iterator>();
    for (const auto& s : r.published) {
        if (s->className == className)
            iterator->services.push_back(s);
    }
    // No match answers success with IO_OBJECT_NULL and makes no handle.
    if (iterator->services.empty()) {
        *existing = IO_OBJECT_NULL;
        return kIOReturnSuccess;
    }
    *existing = r.nextName++;
    Handle handle{HandleKind::Iterator};
    handle.iterator = std::move(iterator);
    r.handles.emplace(*existing, std::move(handle));
    return kIOReturnSuccess;
}

io_object_t IOIteratorNext(io_iterator_t iterator)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    kern_return_t error;
    Handle* handle = lookup(r, iterator, HandleKind::Iterator, &error);
    if (handle == nullptr)
        return IO_OBJECT_NULL;
    Iterator& it = *handle->iterator;
    // A notification's iterator hands out the services added to it; a lookup's iterator hands out
    // its own list.
    auto& services = it.notification != nullptr ? it.notification->added : it.services;
    if (services.empty()) {
        // Reading a notification's iterator to the end arms it, so the next matching service posts
        // a message.
        if (it.notification != nullptr)
            it.notification->armed = true;
        return IO_OBJECT_NULL;
    }
    const std::shared_ptr<Service> service = std::move(services.front());
    services.pop_front();
    // The caller owns one more reference to the service's name.
    return nameFor(r, service);
}

kern_return_t IOObjectRetain(io_object_t object)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    kern_return_t error;
    // Any kind of name can be retained.
    const auto it = held(r, object, &error);
    if (it == r.handles.end())
        return error;
    ++it->second.references;
    return KERN_SUCCESS;
}

kern_return_t IOObjectRelease(io_object_t object)
{
    // A null name is accepted and not counted as a misuse.
    if (object == IO_OBJECT_NULL)
        return KERN_SUCCESS;
    Registry& r = registry();
    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.mutex);
    kern_return_t error;
    const auto it = held(r, object, &error);
    if (it == r.handles.end())
        return error;
    releaseName(r, it, after);
    return KERN_SUCCESS;
}

boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    // A service handed out twice has one name, so equal names mean one object; a name that is not
    // held is equal to nothing.
    return object == anObject && r.handles.count(object) != 0;
}

kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    kern_return_t error;
    Handle* handle = lookup(r, entry, HandleKind::Service, &error);
    if (handle == nullptr)
        return error;
    if (entryID == nullptr)
        return kIOReturnBadArgument;
    *entryID = handle->service->id;
    return kIOReturnSuccess;
}

kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect)
{
    Registry& r = registry();
    // Made before the lock, so that the backend can be called between the two locked steps.
    auto connection = std::make_shared<Connection>();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        kern_return_t error;
        Handle* handle = lookup(r, service, HandleKind::Service, &error);
        if (handle == nullptr)
            return error;
        if (owningTask != mach_task_self() || connect == nullptr)
            return kIOReturnBadArgument;
        if (handle->service->terminated)
            return TERMINATED_SERVICE_RESULT;
        connection->service = handle->service;
    }
    // The sender refuses results while the connection is still Opening.
    const std::shared_ptr<AsyncResultSender> sender = std::make_shared<Sender>(connection);
    std::shared_ptr<UserClient> client;
    // Called without the lock, so the backend may call back into the registry.
    const IOReturn result = connection->service->backend->newUserClient(type, sender, client);
    if (result != kIOReturnSuccess)
        return result;
    if (client == nullptr)
        return kIOReturnError;

    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.mutex);
    Service& s = *connection->service;
    // The service was terminated during newUserClient: the new client is closed after the unlock
    // and the connection is never registered.
    if (s.terminated) {
        after.toClose.push_back(std::move(client));
        return TERMINATED_SERVICE_RESULT;
    }
    connection->client = std::move(client);
    connection->state = ConnectionState::Open;
    // Drops connections already freed before adding this one.
    s.connections.erase(std::remove_if(s.connections.begin(), s.connections.end(),
                                       [](const std::weak_ptr<Connection>& c) { return c.expired(); }),
                        s.connections.end());
    s.connections.push_back(connection);
    *connect = r.nextName++;
    Handle handle{HandleKind::Connection};
    handle.connection = connection;
    r.handles.emplace(*connect, std::move(handle));
    return kIOReturnSuccess;
}

// Closes the connection and gives back one reference. A name retained elsewhere stays held but
// answers kIOReturnNotOpen to method calls.
kern_return_t IOServiceClose(io_connect_t connect)
{
    Registry& r = registry();
    AfterUnlock after;
    std::lock_guard<std::mutex> lock(r.mutex);
    kern_return_t error;
    Handle* handle = lookup(r, connect, HandleKind::Connection, &error);
    if (handle == nullptr)
        return error;
    closeConnection(*handle->connection, after);
    releaseName(r, r.handles.find(connect), after);
    return kIOReturnSuccess;
}

} // extern "C"

namespace {

// The user client of an open connection; else null with the call's result
// in *error.
std::shared_ptr<UserClient> openClient(io_connect_t connect, kern_return_t* error)
{
    // Answers a shared pointer, so the client stays alive through a method call made after the
    // lock is let go, even if the connection closes meanwhile.
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    Handle* handle = lookup(r, connect, HandleKind::Connection, error);
    if (handle == nullptr)
        return nullptr;
    switch (handle->connection->state) {
    case ConnectionState::Terminated:
        *error = TERMINATED_SERVICE_RESULT;
        return nullptr;
    case ConnectionState::Open:
        return handle->connection->client;
    default:
        *error = kIOReturnNotOpen;
        return nullptr;
    }
}

} // namespace

extern "C" {

kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt)
{
    kern_return_t error;
    const std::shared_ptr<UserClient> client = openClient(connection, &error);
    if (client == nullptr)
        return error;
    // The room the caller offers comes from its in-out counts; a null count means no room.
    const uint32_t scalarRoom = outputCnt != nullptr ? *outputCnt : 0;
    const size_t structRoom = outputStructCnt != nullptr ? *outputStructCnt : 0;
    // Rejects counts above MAX_SCALARS and null buffers for non-zero sizes before the driver is
    // called.
    if (inputCnt > MAX_SCALARS || scalarRoom > MAX_SCALARS || (inputCnt > 0 && input == nullptr) ||
        (inputStructCnt > 0 && inputStruct == nullptr) || (scalarRoom > 0 && output == nullptr) ||
        (structRoom > 0 && outputStruct == nullptr))
        return kIOReturnBadArgument;

    // The driver writes into buffers of its own, which reach the caller only
    // on success.
    uint64_t scalars[MAX_SCALARS] = {};
    std::vector<unsigned char> structure(structRoom);
    MethodArguments arguments{input,   inputCnt,   inputStruct,      inputStructCnt,
                              scalars, scalarRoom, structure.data(), structRoom};
    // Called without the lock; the driver sets the output counts in arguments.
    const IOReturn result = client->externalMethod(selector, arguments);
    if (result != kIOReturnSuccess)
        return result;
    // A driver that reports more output than the room offered gives kIOReturnOverrun, and nothing
    // is copied to the caller.
    if (arguments.scalarOutputCount > scalarRoom || arguments.structOutputSize > structRoom)
        return kIOReturnOverrun;
    if (outputCnt != nullptr) {
        std::copy(scalars, scalars + arguments.scalarOutputCount, output);
        *outputCnt = arguments.scalarOutputCount;
    }
    if (outputStructCnt != nullptr) {
        if (arguments.structOutputSize > 0)
            std::memcpy(outputStruct, structure.data(), arguments.structOutputSize);
        *outputStructCnt = arguments.structOutputSize;
    }
    return kIOReturnSuccess;
}

kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt)
{
    // The same call with no scalar input or output.
    return IOConnectCallMethod(connection, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                               outputStruct, outputStructCnt);
}

kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference)
{
    kern_return_t error;
    const std::shared_ptr<UserClient> client = openClient(connect, &error);
    if (client == nullptr)
        return error;
    // MACH_PORT_NULL is passed through to the client; any other port must be a live notification
    // port.
    if (port != MACH_PORT_NULL) {
        Registry& r = registry();
        std::lock_guard<std::mutex> lock(r.mutex);
        if (r.ports.count(port) == 0)
            return kIOReturnBadArgument;
    }
    // Called without the lock.
    return client->registerNotificationPort(port, type, reference);
}

} // extern "C"
