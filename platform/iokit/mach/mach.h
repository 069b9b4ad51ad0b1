// The Mach types and names that IOKit's calls take: port names, the task's
// own port and kernel return codes.
#pragma once

#include <stdint.h>

typedef unsigned int natural_t;
typedef natural_t mach_port_t;
typedef mach_port_t task_port_t;
typedef int kern_return_t;
typedef int boolean_t;

#define MACH_PORT_NULL ((mach_port_t)0)

#define KERN_SUCCESS 0
// A port name that the task does not hold (a handle released too often).
#define KERN_INVALID_NAME 15
// A message sent to a port name the task does not hold.
#define MACH_SEND_INVALID_DEST 0x10000003

extern "C" {
// The calling task's port; IOServiceOpen takes it as the connection's owner.
extern mach_port_t mach_task_self_;
}
#define mach_task_self() mach_task_self_
