#pragma once

#ifndef PAL_TRANSPORT_INTERNALS
#error "pal/mac/USBDevice.h is internal to the USB transport: include pal/Device.h or pal/System.h"
#endif

#include "pal/DeviceBase.h"
#include "pal/mac/CoreAudioHelpers.h"
#include "pal/mac/USBDeviceInterruptHandler.h"

#include <CoreAudio/CoreAudio.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

struct libusb_device;
struct libusb_device_handle;
struct libusb_transfer;

namespace Pal {

#pragma pack(push, 1)

// Leads the data stage of a DCP request (class request 2) and of its
// response (class request 3); the payload follows at offset 16.
struct UsbDcpHeader {
    uint32_t opcode;        // command in bits 0-11, category in bits 12-23
    uint16_t payloadLength; // bytes of payload that follow
    uint16_t sequence;      // pairs a response with its request
    uint32_t status;        // the interface's DCP status (responses only)
    uint32_t reserved;
};

// What the control interface answers to the global-information request.
struct UsbGlobalInfo {
    uint8_t reserved0[16];
    uint32_t maxTransferSize; // largest DCP payload of one exchange
    uint8_t reserved20[4];
};

#pragma pack(pop)

static_assert(sizeof(UsbDcpHeader) == 16, "UsbDcpHeader");
static_assert(sizeof(UsbGlobalInfo) == 24, "UsbGlobalInfo");
static_assert(offsetof(UsbGlobalInfo, maxTransferSize) == 16, "max transfer size");

// Progress of the DCP exchange in flight.
enum DcpTransferState : uint32_t {
    TransferIdle = 0,
    RequestSubmitted = 1,
    RequestSent = 2,
    Acknowledged = 3,
    ResponseRequested = 4,
    ResponseReceived = 5,
};

// One of the maker's USB interfaces. DCP travels in class control requests to
// the vendor control interface; the interface acknowledges each request and
// signals notifications on that interface's interrupt endpoint. Sample rate
// and clock source are read and set through the matching Core Audio device.
//
// The manager opens the libusb handle, runs libusb's event thread (every
// completion arrives there), calls initialise() and shutdown(), and closes
// the handle after shutdown(). Lock order: the manager's mutex, the command
// mutex, the transfer mutex.
class USBDevice : public DeviceBase {
public:
    // The largest payload a DCP exchange over USB can describe: wLength is
    // 16 bits and holds the 16-byte header too. A device that reports more
    // is refused at initialise().
    static constexpr unsigned MAX_DCP_TRANSFER_SIZE = 0xFFFF - sizeof(UsbDcpHeader);
    // The largest payload one exchange carries here: libusb refuses a
    // control transfer whose data stage is longer than 4096 bytes. A device
    // that reports more (up to MAX_DCP_TRANSFER_SIZE) is sent smaller
    // exchanges, which it takes as well.
    static constexpr unsigned MAX_USB_TRANSFER_SIZE = 4096 - sizeof(UsbDcpHeader);

    // Local results of dcpCommand (the interface's own statuses pass through).
    static constexpr int RESULT_WRONG_OPCODE = 5;
    static constexpr int RESULT_RESPONSE_TOO_LONG = 6;
    static constexpr int RESULT_WRONG_SEQUENCE = 10;

    // The Core Audio device id of no device: none bound.
    static constexpr AudioObjectID NO_CORE_AUDIO_DEVICE = 0xFFFFFFFF;

    USBDevice(libusb_device_handle* handle, libusb_device* device, USBDeviceInterruptHandler* handler);
    ~USBDevice() override;

    USBDevice(const USBDevice&) = delete;
    USBDevice& operator=(const USBDevice&) = delete;

    void setSampleRate(unsigned rate) override;
    unsigned getSampleRate() const override;
    void setClockSource(unsigned source) override;
    unsigned getClockSource() const override;
    bool isClockLocked() const override;

    void initialise() override;
    void shutdown() override;
    void flushDcp() override;

    // One DCP exchange. Returns the interface's status or a local result
    // (RESULT_*), after which *responseSize is 0. A request larger than
    // maxTransferSize() throws std::invalid_argument; transfer failures and
    // time-outs, and any exchange after shutdown(), throw std::runtime_error.
    // After a failed exchange the channel is reset before the next request.
    int dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size, void* response,
                   size_t* responseSize) override;
    unsigned maxTransferSize() const override;

    // What the manager uses.
    libusb_device_handle* handle() const { return m_handle; }
    libusb_device* usbDevice() const { return m_device; }
    uint32_t pendingNotifications() const { return m_pendingNotifications.load(); }
    // Delivers the collected notification bits to the delegate (work thread).
    void sendDeviceNotifications();

    // Test-only: the Core Audio waits (15 s for the Core Audio device to
    // appear, 5 s for a property set to be reported) for every device.
    struct CoreAudioTiming {
        std::chrono::milliseconds deviceWait{15000};
        std::chrono::milliseconds propertySetWait{5000};
    };
    static void setCoreAudioTiming(const CoreAudioTiming& timing);
    // Test-only: sets both sequence counters, to reach their wrap-around
    // without 65536 exchanges.
    void setSequenceCountersForTest(uint16_t request, uint16_t response);

private:
    struct TransferLink;
    struct TransferOutcome;

    // The steps of initialise() before the Core Audio binding; the last three
    // under the command mutex.
    void findControlInterface();
    void claimInterface();
    void readGlobalInfo();
    // Asks the interface for its clock-lock status and caches it.
    void readClockLock();

    // The three steps of an exchange, run under the command mutex.
    uint32_t transferRequest(unsigned short category, unsigned short command, const void* data, size_t size);
    void waitForDeviceAcknowledgement();
    int transferResponse(void* response, size_t* responseSize, uint32_t opcode);

    // Zeroes both sequence counters and sends the channel reset (class
    // request 1); command mutex held.
    void resetChannel();
    // Submits one control transfer of `length` bytes (setup packet first) and
    // waits for its completion; command mutex held.
    TransferOutcome runControlTransfer(const unsigned char* setupAndData, size_t length,
                                       std::chrono::milliseconds wait);
    void startInterruptTransfer();
    void controlTransferDone(libusb_transfer* transfer, TransferLink* link);
    void interruptTransferDone(libusb_transfer* transfer, TransferLink* link);
    void setTransferState(DcpTransferState state);

    static void dispatchCompletion(libusb_transfer* transfer, void (USBDevice::*done)(libusb_transfer*, TransferLink*));
    static void transferComplete(libusb_transfer* transfer);
    static void interruptComplete(libusb_transfer* transfer);

    // Core Audio binding (USBDeviceCoreAudio.cpp).
    void subscribeToCoreAudioDevices();
    void findCoreAudioObject();
    void waitForCoreAudioDevice();
    bool audioDeviceMatches(unsigned int id);
    static OSStatus hardwareListenerProc(AudioObjectID id, UInt32 count, const AudioObjectPropertyAddress* addresses,
                                         void* client);
    void audioPropertiesChanged();
    uint32_t getSampleRateFromDevice() const;
    uint32_t getClockSourceIdFromDevice() const;
    AudioObjectID boundCoreAudioDevice() const { return m_coreAudioDevice.load(); }
    // Removes the property listener from a device this one was bound to (none:
    // nothing to do).
    void stopListeningTo(AudioObjectID bound);

    USBDeviceInterruptHandler* m_interruptHandler;
    std::mutex m_commandMutex;
    std::mutex m_transferMutex;
    std::condition_variable m_condition;
    libusb_device_handle* m_handle;
    libusb_device* m_device;
    libusb_transfer* m_interruptTransfer = nullptr; // transfer mutex
    UsbGlobalInfo m_globalInfo{};
    std::atomic<uint32_t> m_pendingNotifications{0};
    std::atomic<bool> m_clockLocked{false};
    uint16_t m_interface = 0xFFFF;
    uint8_t m_interruptEndpoint = 0xFF;
    uint16_t m_responseSequence = 0; // command mutex
    uint16_t m_requestSequence = 0;  // command mutex
    std::atomic<uint32_t> m_sampleRate{0};
    std::atomic<uint32_t> m_clockSource{0};
    std::atomic<uint32_t> m_transferState{TransferIdle};
    std::atomic<AudioObjectID> m_coreAudioDevice{NO_CORE_AUDIO_DEVICE}; // written under the transfer mutex
    // The client data of both Core Audio listeners. shutdown() cuts it, with
    // none of our locks held: it waits for a listener call in progress, and
    // the device-list listener takes the transfer mutex.
    ListenerLink m_coreAudioLink{this};

    std::atomic<unsigned> m_maxTransferSize{0};
    std::atomic<bool> m_initialiseBegun{false};
    bool m_claimed = false;                  // command mutex
    bool m_closed = false;                   // command mutex: shutdown() has begun; the handle may be closed
    bool m_resyncNeeded = false;             // command mutex: the last exchange failed
    bool m_stopping = false;                 // transfer mutex: the interrupt transfer is not to be resubmitted
    bool m_earlyAck = false;                 // transfer mutex: acknowledged before the request's completion
    TransferLink* m_interruptLink = nullptr; // transfer mutex, with m_interruptTransfer
    // Transfer mutex. An exchange that ended after its request had reached
    // the interface but before the acknowledgement leaves that
    // acknowledgement owed: it may still come, also after the channel reset.
    // The next acknowledgement is taken for it and set aside; the exchange in
    // flight then waits for one of its own, and uses the one set aside only
    // if no other comes (the interface had dropped the late one).
    bool m_lateAckOwed = false;
    bool m_ackSetAside = false;
};

} // namespace Pal
