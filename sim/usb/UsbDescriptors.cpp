#include "sim/usb/UsbDescriptors.h"

namespace sim {
namespace usbdesc {
namespace {

void put16(std::vector<uint8_t>& v, uint16_t x)
{
    v.push_back(uint8_t(x & 0xFF));
    v.push_back(uint8_t(x >> 8));
}

std::vector<uint8_t> deviceDescriptor(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, uint8_t cls)
{
    std::vector<uint8_t> d{18, 1};
    put16(d, 0x0200); // bcdUSB
    d.push_back(cls); // class at device level: 0xEF (misc, interface associations) or 0 (per interface)
    d.push_back(cls == 0xEF ? 2 : 0);
    d.push_back(cls == 0xEF ? 1 : 0);
    d.push_back(64); // bMaxPacketSize0
    put16(d, vendorId);
    put16(d, productId);
    put16(d, bcdDevice);
    d.push_back(1); // iManufacturer
    d.push_back(2); // iProduct
    d.push_back(3); // iSerialNumber
    d.push_back(1); // bNumConfigurations
    return d;
}

void interface(std::vector<uint8_t>& c, uint8_t number, uint8_t endpoints, uint8_t cls, uint8_t subclass)
{
    c.insert(c.end(), {9, 4, number, 0, endpoints, cls, subclass, 0, 0});
}

void endpoint(std::vector<uint8_t>& c, uint8_t address, uint8_t attributes, uint16_t maxPacket, uint8_t interval)
{
    c.insert(c.end(), {7, 5, address, attributes});
    put16(c, maxPacket);
    c.push_back(interval);
}

// Header (total length and interface count filled in last).
void finish(std::vector<uint8_t>& c, uint8_t numInterfaces)
{
    c[2] = uint8_t(c.size() & 0xFF);
    c[3] = uint8_t(c.size() >> 8);
    c[4] = numInterfaces;
}

std::vector<uint8_t> configHeader()
{
    return {9, 2, 0, 0, 0, 1 /* bConfigurationValue */, 0, 0x80 /* bus powered */, 250 /* 500 mA */};
}

} // namespace

Layout velloran(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice, bool audioInterfaces, bool decoyInterface,
                bool omitControlInterface, bool controlNumberedFirst, uint8_t interruptEndpoint)
{
    Layout l;
    l.device = deviceDescriptor(vendorId, productId, bcdDevice, 0xEF);
    l.config = configHeader();
    // Interface numbers in the order the interfaces are listed, unless the
    // control interface is to carry number 0 from its later place.
    const bool renumber = controlNumberedFirst && !omitControlInterface;
    uint8_t n = renumber ? 1 : 0;
    uint8_t count = 0;
    if (audioInterfaces) {
        // Interface association over the two audio interfaces, then audio
        // control and audio streaming (alternate 0 without endpoints: the
        // stream's own alternates do not matter to the control channel).
        l.config.insert(l.config.end(), {8, 11, n, 2, 1, 0, 0x20, 0});
        interface(l.config, n++, 0, 1, 1);
        interface(l.config, n++, 0, 1, 2);
        count += 2;
    }
    if (!omitControlInterface) {
        const uint8_t number = renumber ? 0 : n++;
        l.controlInterface = number;
        l.interruptEndpoint = interruptEndpoint;
        interface(l.config, number, 1, 0xFF, 1);
        endpoint(l.config, interruptEndpoint, 3 /* interrupt */, 8, 4);
        ++count;
    }
    if (decoyInterface) {
        interface(l.config, n++, 2, 0xFF, 1);
        endpoint(l.config, 0x06, 2 /* bulk */, 512, 0);
        endpoint(l.config, 0x86, 2, 512, 0);
        ++count;
    }
    l.numInterfaces = count;
    finish(l.config, count);
    return l;
}

Layout other(uint16_t vendorId, uint16_t productId, uint16_t bcdDevice)
{
    Layout l;
    l.device = deviceDescriptor(vendorId, productId, bcdDevice, 0);
    l.config = configHeader();
    interface(l.config, 0, 2, 0xFF, 0);
    endpoint(l.config, 0x01, 2, 512, 0);
    endpoint(l.config, 0x81, 2, 512, 0);
    l.heldBulkEndpoints = {0x01, 0x81};
    l.numInterfaces = 1;
    finish(l.config, 1);
    return l;
}

std::vector<uint8_t> stringDescriptor(uint8_t index, const std::string& manufacturer, const std::string& product,
                                      const std::string& serial)
{
    if (index == 0)
        return {4, 3, 0x09, 0x04}; // English (US)
    const std::string* s = index == 1 ? &manufacturer : index == 2 ? &product : index == 3 ? &serial : nullptr;
    if (!s)
        return {};
    std::vector<uint8_t> d{0, 3};
    for (char ch : *s) { // the strings are ASCII
        if (d.size() + 2 > 254)
            break;
        d.push_back(uint8_t(ch));
        d.push_back(0);
    }
    d[0] = uint8_t(d.size());
    return d;
}

std::string hex(const std::vector<uint8_t>& bytes)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        s.push_back(DIGITS[b >> 4]);
        s.push_back(DIGITS[b & 15]);
    }
    return s;
}

} // namespace usbdesc
} // namespace sim
