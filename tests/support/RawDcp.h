// The host end of DCP over USB, written with raw libusb (none of the library):
// synchronous transfers only. The emulation's tests drive the interface with
// it, and the benchmarks set the transport beside it.
#pragma once

#include "sim/LittleEndian.h"

#include <libusb.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace rawdcp {

// First device with these ids in the context's list (referenced), or null.
inline libusb_device* find(libusb_context* ctx, uint16_t vid, uint16_t pid)
{
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && !found; ++i) {
        libusb_device_descriptor dd;
        if (libusb_get_device_descriptor(list[i], &dd) == 0 && dd.idVendor == vid && dd.idProduct == pid)
            found = libusb_ref_device(list[i]);
    }
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

// The device at the address of a device node ("/dev/bus/usb/001/NNN") in
// the context's list (referenced), or null.
inline libusb_device* findByAddress(libusb_context* ctx, const std::string& node)
{
    const int address = std::atoi(node.substr(node.rfind('/') + 1).c_str());
    libusb_device** list = nullptr;
    const ssize_t n = libusb_get_device_list(ctx, &list);
    libusb_device* found = nullptr;
    for (ssize_t i = 0; i < n && found == nullptr; ++i)
        if (libusb_get_device_address(list[i]) == address)
            found = libusb_ref_device(list[i]);
    if (n >= 0)
        libusb_free_device_list(list, 1);
    return found;
}

struct ControlInterface {
    int number = -1;
    uint8_t endpoint = 0xFF;
};

// The vendor control interface: class 0xFF, subclass 1, exactly one endpoint.
inline ControlInterface controlInterface(libusb_device* dev)
{
    ControlInterface ci;
    libusb_config_descriptor* cfg = nullptr;
    if (libusb_get_active_config_descriptor(dev, &cfg) != 0)
        return ci;
    for (int i = 0; i < cfg->bNumInterfaces; ++i) {
        if (cfg->interface[i].num_altsetting < 1)
            continue;
        const libusb_interface_descriptor& alt = cfg->interface[i].altsetting[0];
        if (alt.bInterfaceClass == 0xFF && alt.bInterfaceSubClass == 1 && alt.bNumEndpoints == 1) {
            ci.number = alt.bInterfaceNumber;
            ci.endpoint = alt.endpoint[0].bEndpointAddress;
        }
    }
    libusb_free_config_descriptor(cfg);
    return ci;
}

struct Response {
    int error = 0;    // libusb error of a step, 0 when all three went through
    std::string step; // which step failed
    uint32_t ackWord = 0;
    uint32_t opcode = 0;
    uint16_t length = 0;
    uint16_t sequence = 0;
    uint32_t status = 0;
    std::vector<uint8_t> payload;
    int received = 0; // bytes of the response transfer
};

inline uint32_t opcode(uint16_t category, uint16_t command)
{
    return (command & 0xFFFu) | ((uint32_t(category) << 12) & 0xFFF000u);
}

// One exchange: request (2), acknowledgement on the interrupt endpoint,
// response (3) of up to maxPayload bytes.
inline Response exchange(libusb_device_handle* h, const ControlInterface& ci, uint16_t category, uint16_t command,
                         const std::vector<uint8_t>& payload, uint16_t sequence, uint32_t maxPayload,
                         unsigned ackTimeoutMs = 500)
{
    Response r;
    std::vector<uint8_t> req(16 + payload.size(), 0);
    sim::le::put32(&req[0], opcode(category, command));
    sim::le::put16(&req[4], uint16_t(payload.size()));
    sim::le::put16(&req[6], sequence);
    if (!payload.empty())
        std::memcpy(&req[16], payload.data(), payload.size());
    int n = libusb_control_transfer(h, 0x21, 2, 0, uint16_t(ci.number), req.data(), uint16_t(req.size()), 500);
    if (n != int(req.size())) {
        r.error = n < 0 ? n : LIBUSB_ERROR_IO, r.step = "request";
        return r;
    }
    uint8_t word[8] = {};
    int got = 0;
    n = libusb_interrupt_transfer(h, ci.endpoint, word, sizeof word, &got, ackTimeoutMs);
    if (n != 0) {
        r.error = n, r.step = "ack";
        return r;
    }
    r.ackWord = sim::le::get32(word);
    std::vector<uint8_t> resp(16 + maxPayload, 0);
    n = libusb_control_transfer(h, 0xA1, 3, 0, uint16_t(ci.number), resp.data(), uint16_t(resp.size()), 500);
    if (n < 0) {
        r.error = n, r.step = "response";
        return r;
    }
    r.received = n;
    if (n >= 16) {
        r.opcode = sim::le::get32(&resp[0]);
        r.length = sim::le::get16(&resp[4]);
        r.sequence = sim::le::get16(&resp[6]);
        r.status = sim::le::get32(&resp[8]);
        r.payload.assign(resp.begin() + 16, resp.begin() + n);
    }
    return r;
}

// Global information (request 0): the max transfer size at bytes 16-19, 0
// when the reply is too short to hold it; negative = libusb error.
inline long maxTransferSize(libusb_device_handle* h, const ControlInterface& ci, int* replyLength = nullptr)
{
    uint8_t info[24] = {};
    const int n = libusb_control_transfer(h, 0xA1, 0, 0, uint16_t(ci.number), info, sizeof info, 50);
    if (replyLength)
        *replyLength = n;
    if (n < 0)
        return n;
    return n >= 20 ? long(sim::le::get32(&info[16])) : 0;
}

} // namespace rawdcp
