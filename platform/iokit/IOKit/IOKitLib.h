// IOKit as the device library calls it: the registry's driver services and
// the notifications of their publication and termination, user-client
// connections and their method calls, and notification ports whose messages
// are delivered on the run loop that holds the port's run-loop source.
//
// Handles (io_object_t) are port names of the task: one name per object, which
// IOObjectRetain and IOObjectRelease count; the same service always comes
// back under the same name while the task holds it. A Get or Next call that
// returns a handle gives the caller one reference.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOReturn.h>
#include <mach/mach.h>

#include <stddef.h>
#include <stdint.h>

typedef mach_port_t io_object_t;
typedef io_object_t io_connect_t;
typedef io_object_t io_iterator_t;
typedef io_object_t io_registry_entry_t;
typedef io_object_t io_service_t;
typedef char io_name_t[128];

#define IO_OBJECT_NULL ((io_object_t)0)

typedef struct IONotificationPort* IONotificationPortRef;

// A matching notification: services were added to the notification's
// iterator. Called on the run loop that holds the port's source.
typedef void (*IOServiceMatchingCallback)(void* refcon, io_iterator_t iterator);
// A driver's asynchronous result: `args` holds numArgs 64-bit values.
typedef void (*IOAsyncCallback)(void* refcon, IOReturn result, void** args, UInt32 numArgs);

// Notification types of IOServiceAddMatchingNotification.
#define kIOFirstPublishNotification "IOServiceFirstPublish"
#define kIOTerminatedNotification "IOServiceTerminate"

extern "C" {

// The main port, MACH_PORT_NULL, as every call that takes one accepts.
extern const mach_port_t kIOMainPortDefault;
extern const mach_port_t kIOMasterPortDefault;

IONotificationPortRef IONotificationPortCreate(mach_port_t mainPort);
// Destroys the port: its run-loop source leaves every run loop, messages not
// yet delivered are dropped, drivers can no longer send to it.
void IONotificationPortDestroy(IONotificationPortRef notify);
// The port's run-loop source; it belongs to the port (not to be released).
CFRunLoopSourceRef IONotificationPortGetRunLoopSource(IONotificationPortRef notify);
// The port's name, as IOConnectSetNotificationPort takes it.
mach_port_t IONotificationPortGetMachPort(IONotificationPortRef notify);

// A matching dictionary for services of the class (one reference to the
// caller); the calls that take one consume that reference.
CFMutableDictionaryRef IOServiceMatching(const char* name);

// Registers for services matching `matching` that are published for the
// first time (kIOFirstPublishNotification; the iterator starts with those
// already published) or that terminate (kIOTerminatedNotification). The
// callback is called when services are added to the iterator, but only once
// the iterator has been read to its end: until then, services are added
// without a call. Releasing the iterator ends the notification.
kern_return_t IOServiceAddMatchingNotification(IONotificationPortRef notifyPort, const io_name_t notificationType,
                                               CFDictionaryRef matching, IOServiceMatchingCallback callback,
                                               void* refCon, io_iterator_t* notification);
// The services matching now, in order of publication. No matching service
// gives IO_OBJECT_NULL as iterator.
kern_return_t IOServiceGetMatchingServices(mach_port_t mainPort, CFDictionaryRef matching, io_iterator_t* existing);

// The next object (one reference to the caller), or IO_OBJECT_NULL at the end.
io_object_t IOIteratorNext(io_iterator_t iterator);

kern_return_t IOObjectRetain(io_object_t object);
kern_return_t IOObjectRelease(io_object_t object);
boolean_t IOObjectIsEqualTo(io_object_t object, io_object_t anObject);
kern_return_t IORegistryEntryGetRegistryEntryID(io_registry_entry_t entry, uint64_t* entryID);

// Opens a user-client connection of `type` to the service for the task.
kern_return_t IOServiceOpen(io_service_t service, task_port_t owningTask, uint32_t type, io_connect_t* connect);
// Closes the connection and releases its handle.
kern_return_t IOServiceClose(io_connect_t connect);

// One method of the user client: up to 16 scalars in and out, a structure in
// and out. The output counts give the room on the way in and what was
// written on the way out; on a non-zero result the outputs are not touched.
kern_return_t IOConnectCallMethod(mach_port_t connection, uint32_t selector, const uint64_t* input, uint32_t inputCnt,
                                  const void* inputStruct, size_t inputStructCnt, uint64_t* output, uint32_t* outputCnt,
                                  void* outputStruct, size_t* outputStructCnt);
kern_return_t IOConnectCallStructMethod(mach_port_t connection, uint32_t selector, const void* inputStruct,
                                        size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);
// Gives the user client a notification port (MACH_PORT_NULL takes it away)
// for its asynchronous results.
kern_return_t IOConnectSetNotificationPort(io_connect_t connect, uint32_t type, mach_port_t port, uintptr_t reference);
}
