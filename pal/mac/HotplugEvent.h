#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/HotplugEvent.h is internal to the USB transport: include pal/Device.h or pal/System.h"
#endif

#include <cstdint>

struct libusb_device;

namespace Pal {

// One hot-plug notice carried from libusb's event thread to the USB work thread.
struct HotplugEvent {
    enum Type : uint32_t {
        Arrived = 0,
        Left = 1
    };
    uint32_t type = Arrived;
    libusb_device* device = nullptr; // not owned by the queue
};

} // namespace Pal
