#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/USBDeviceInterruptHandler.h is internal to the USB transport: include pal/Device.h or pal/System.h"
#endif

namespace Pal {

// Told by a USB device, on libusb's event thread, that its interrupt endpoint
// has delivered notification bits that wait in the device's pending word.
class USBDeviceInterruptHandler {
public:
    virtual ~USBDeviceInterruptHandler() = default;
    virtual void onDeviceSignallingInterrupt() = 0;
};

} // namespace Pal
