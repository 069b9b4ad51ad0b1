#pragma once

namespace Pal {

// Which transport a manager serves.
enum TransportType : unsigned {
    Dice = 0, // the PCIe driver transport
    Usb = 1,
};

} // namespace Pal
