// Descriptor bytes of the emulated devices (internal to sim_usb).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {
namespace usbdesc {

struct Layout {
    std::vector<uint8_t> device;   // 18-byte device descriptor
    std::vector<uint8_t> config;   // whole configuration descriptor
    int controlInterface = -1;     // number of the vendor control interface, -1 = none
    uint8_t interruptEndpoint = 0; // address of the interrupt IN endpoint, 0 = none
    uint8_t numInterfaces = 0;
    // Bulk endpoints that take URBs and never answer them (held until
    // cancelled); other bulk endpoints of the configuration refuse URBs.
    std::vector<uint8_t> heldBulkEndpoints;
};

// A Velloran interface: optional audio interfaces, the vendor control
// interface (class 0xFF, subclass 1, one interrupt IN endpoint), optional decoy.
Layout velloran(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, bool audioInterfaces, bool decoyInterface,
                bool omitControlInterface, bool controlNumberedFirst, uint8_t interruptEndpoint);
// A device of another kind: one vendor interface with a bulk IN/OUT pair.
Layout other(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice);

// String descriptor `index` (0 = language list, 1 manufacturer, 2 product,
// 3 serial); empty when there is none.
std::vector<uint8_t> stringDescriptor(uint8_t index, const std::string& manufacturer, const std::string& product,
                                      const std::string& serial);

std::string hex(const std::vector<uint8_t>& bytes);

} // namespace usbdesc
} // namespace sim
