// An emulated USB bus with Velloran interfaces on it, seen by the real
// libusb of this machine through umockdev.
//
// The process that owns the bus holds umockdev's test bed: /sys and /dev are
// redirected into it and every usbdevfs ioctl on an emulated device node is
// answered here. Code under test (in this process or in a child started with
// LD_PRELOAD=libumockdev-preload.so.0, which inherits UMOCKDEV_DIR) uses
// libusb unmodified: enumeration, descriptors, open/claim, control transfers,
// the interrupt IN endpoint held open, cancellation, hot-plug.
//
// A Velloran interface carries DCP over USB class requests on its vendor
// control interface (class 0xFF, subclass 1, one interrupt IN endpoint):
//   0 (IN)  global information, 24 bytes, max payload per exchange at 16-19
//   1 (IN)  reset of the DCP channel, no data
//   2 (OUT) request: 16-byte header (opcode, payload length, sequence,
//           status, reserved) then the payload; acknowledged on the
//           interrupt endpoint by a word with bit 0 set
//   3 (IN)  response: header (request's opcode and sequence, status, payload
//           length) then the payload, answered by the sim::DcpInterface
// The interrupt endpoint carries 8-byte transfers whose first 4 bytes are a
// little-endian word: bit 0 = acknowledgement, bits 1-31 = notifications.
//
// Threads: umockdev answers ioctls on a worker thread of its own; the answers
// never block (a held transfer is answered "try again" until it is due). A
// thread of the bus runs what has to happen later (leaving and coming back
// after a reset). Every public operation is thread-safe.
//
// Order of use (libusb's udev monitor starts with its first context): create
// the bus, plug, then libusb_init; libusb_exit before the bus is destroyed.
// One bus per process, and that process runs with the preload too (umockdev
// sends hot-plug events through it).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace sim {

class DcpInterface;
class EmulatedUsbBus;

// What the host sees of a device before it talks to it: the device
// descriptor's ids and strings, also published as the sysfs attributes
// idVendor, idProduct, manufacturer, product and serial.
struct UsbIdentity {
    uint16_t vendorId = 0x2E5A;
    uint16_t productId = 0x0101;
    std::string product = "Velloran Arvo";
    std::string manufacturer = "Quellmont";
    std::string serial = "000001";
    uint16_t bcdDevice = 0x0100;
};

struct UsbInterfaceOptions {
    // Two audio-class interfaces (control, streaming) come before the vendor
    // control interface, which is then interface 2.
    bool audioInterfaces = true;
    // After the control interface: a vendor interface of subclass 1 with two
    // endpoints, which must not be taken for the control interface.
    bool decoyInterface = false;
    // No control interface at all.
    bool omitControlInterface = false;
    // The control interface keeps its place in the configuration descriptor
    // but carries interface number 0, the interfaces before it 1 and 2: a
    // device may list its interfaces in any order, so the number is not the
    // position.
    bool controlInterfaceNumberedFirst = false;
    // Address of the interrupt IN endpoint.
    uint8_t interruptEndpoint = 0x83;
    // Length of the global-information reply (cut to the host's wLength).
    size_t globalInfoLength = 24;
    // Max transfer size reported at bytes 16-19; 0 = the DcpInterface's value.
    uint32_t maxTransferSize = 0;
    // A DCP reset (0/3): the interface leaves the bus once the host has read
    // the reset's response (or after resetLeaveTimeout without it) and comes
    // back resetReturnDelay later, unless returnAfterReset is false.
    bool returnAfterReset = true;
    std::chrono::milliseconds resetReturnDelay{300};
    std::chrono::milliseconds resetLeaveTimeout{500};
};

// What a response fault does to the next DCP response (class request 3).
enum class UsbResponseFault {
    None,
    WrongOpcode,      // opcode + 1
    WrongSequence,    // sequence + 1
    ShortHeader,      // only the first 10 header bytes are sent
    OverstatedLength, // payload-length field 16 more than the bytes that follow
};

// Rewrites the data stage of an answer to class request 0 (global
// information) or 3 (DCP response) in place: any length, cut to the host's
// wLength afterwards.
using UsbReplyRewrite = std::function<void(uint8_t bRequest, std::vector<uint8_t>& bytes)>;
// Rewrites an interrupt packet in place (8 bytes, the word in the first 4):
// any length, cut to the host's buffer when it is delivered.
using UsbInterruptRewrite = std::function<void(std::vector<uint8_t>& packet)>;

// The setup packet of a control transfer.
struct UsbSetup {
    uint8_t bmRequestType = 0;
    uint8_t bRequest = 0;
    uint16_t wValue = 0;
    uint16_t wIndex = 0;
    uint16_t wLength = 0;

    bool in() const { return bmRequestType & 0x80; }
    uint8_t kind() const { return (bmRequestType >> 5) & 3; }  // 0 standard, 1 class, 2 vendor
    uint8_t recipient() const { return bmRequestType & 0x1F; } // 0 device, 1 interface, 2 endpoint
};

// One control transfer on endpoint 0 as the device saw it.
struct UsbControlRecord : UsbSetup {
    std::vector<uint8_t> data; // OUT: the data stage received; IN: the bytes answered
    int status = 0;            // URB status given back: 0, -EPIPE (stall), ...
};

struct UsbCounters {
    unsigned plugs = 0;                          // times it arrived on the bus
    unsigned unplugs = 0;                        // times it left
    unsigned opens = 0;                          // device-node opens
    unsigned closes = 0;                         // device-node closes
    unsigned claims = 0;                         // successful claims of any interface
    unsigned claimRefusals = 0;                  // claims answered with an error
    unsigned releases = 0;                       // successful releases
    bool controlClaimed = false;                 // the control interface is claimed now
    unsigned controlTransfers = 0;               // control URBs submitted on endpoint 0
    unsigned classRequests[4] = {};              // per class request 0..3 to the control interface
    unsigned stalls = 0;                         // control transfers answered with a stall
    unsigned protocolErrors = 0;                 // malformed class requests (also stalled)
    unsigned acksSent = 0;                       // interrupt words with bit 0 delivered
    unsigned interruptSubmitted = 0;             // interrupt URBs submitted
    unsigned interruptCompleted = 0;             // interrupt URBs given back with data
    unsigned interruptOutstanding = 0;           // interrupt URBs held by the device now
    unsigned discards = 0;                       // URBs cancelled by the host
    unsigned dcpResets = 0;                      // DCP 0/3 received
    std::vector<unsigned long> unexpectedIoctls; // ioctl requests it does not know
};

// One emulated interface. Made by EmulatedUsbBus::plug / plugOther; stays
// valid (for counters and faults) after it has left the bus.
class EmulatedInterface {
public:
    ~EmulatedInterface();
    EmulatedInterface(const EmulatedInterface&) = delete;
    EmulatedInterface& operator=(const EmulatedInterface&) = delete;

    bool present() const; // on the bus now
    UsbIdentity identity() const;
    // Takes effect at the next arrival (replug or return after reset).
    void setIdentity(const UsbIdentity& identity);
    std::shared_ptr<DcpInterface> dcp() const;
    // Replaces the DCP side (e.g. other firmware after a reset).
    void setDcp(std::shared_ptr<DcpInterface> dcp);
    std::string devnode() const; // "/dev/bus/usb/001/NNN" of the current or last arrival
    std::string syspath() const;

    // Queues an interrupt word, sent as is (bit 0 set = a spurious ack).
    void notify(uint32_t word);

    // ---- faults: one-shot ones act on the next DCP exchange only ----
    void dropNextAck();
    // The ack of the next request is on the interrupt endpoint before the
    // request transfer completes (which is held back `hold`).
    void ackBeforeRequestCompletes(std::chrono::milliseconds hold = std::chrono::milliseconds(30));
    void delayNextAck(std::chrono::milliseconds delay);
    void faultNextResponse(UsbResponseFault fault);
    // Stalls the next class request with this number (-1: whichever comes).
    void stallNextClassRequest(int bRequest = -1);
    // Holds back the completion of the next class request (the host's own
    // time-out then cancels it).
    void delayNextClassRequest(std::chrono::milliseconds delay);
    // Claims of the control interface fail with this errno (e.g. EBUSY) until
    // set back to 0.
    void setClaimError(int err);
    void setGlobalInfo(size_t length, uint32_t maxTransferSize); // maxTransferSize 0: the DCP's value
    void setReturnAfterReset(bool comeBack, std::chrono::milliseconds delay = std::chrono::milliseconds(300));
    // Runs on the bus's thread after a reset, while the interface is off the
    // bus and before it comes back (may call setDcp/setIdentity).
    void setOnReturnAfterReset(std::function<void(EmulatedInterface&)> hook);
    // Every later answer to class requests 0 and 3, and every interrupt
    // packet the interface queues (acknowledgements and notify words), goes
    // through the rewrite until clearFaults. A rewrite runs on umockdev's
    // worker thread with the bus locked and must not call the interface.
    void rewriteReplies(UsbReplyRewrite rewrite);
    void rewriteInterrupts(UsbInterruptRewrite rewrite);
    // Queues an interrupt packet of these bytes as they are, any length.
    void sendInterruptPacket(std::vector<uint8_t> bytes);
    void clearFaults();

    // ---- what happened ----
    UsbCounters counters() const;
    std::vector<UsbControlRecord> controlLog() const; // the last 1000 control transfers
    void clearLog();
    // Waits until pred(counters()) holds; false at the time-out.
    bool waitFor(const std::function<bool(const UsbCounters&)>& pred, std::chrono::milliseconds timeout) const;

    struct Impl;

private:
    friend class EmulatedUsbBus;
    explicit EmulatedInterface(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> m_impl;
};

class EmulatedUsbBus {
public:
    // Creates the test bed (sets UMOCKDEV_DIR). Throws std::runtime_error
    // when a bus exists already in this process or the preload is missing.
    EmulatedUsbBus();
    // Takes every interface off the bus, stops the bus's thread, destroys the
    // test bed. Call libusb_exit before.
    ~EmulatedUsbBus();
    EmulatedUsbBus(const EmulatedUsbBus&) = delete;
    EmulatedUsbBus& operator=(const EmulatedUsbBus&) = delete;

    // True when LD_PRELOAD names libumockdev-preload (without it libusb sees
    // the real host and nothing fails loudly).
    static bool preloadActive();
    // The LD_PRELOAD value a child process needs: the preload put in front of
    // what LD_PRELOAD holds already (sanitizer runtimes, if any, stay first).
    static std::string childPreload();

    // Plugs in a Velloran interface answering DCP from `dcp`; it takes over
    // the DcpInterface's reset callback.
    std::shared_ptr<EmulatedInterface> plug(const UsbIdentity& identity, std::shared_ptr<DcpInterface> dcp,
                                            const UsbInterfaceOptions& options = {});
    // Plugs in a device of another kind: one vendor interface with a bulk
    // pair and no DCP; answers only standard requests.
    std::shared_ptr<EmulatedInterface> plugOther(const UsbIdentity& identity);
    // Leaves the bus: held URBs complete with -ESHUTDOWN, every later call on
    // an open handle gets ENODEV. Nothing when absent.
    void unplug(EmulatedInterface& device);
    // Arrives again (as a new device number). Nothing when present.
    void replug(EmulatedInterface& device);

    std::string rootDir() const; // the test bed's root (UMOCKDEV_DIR)

    class Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

} // namespace sim
