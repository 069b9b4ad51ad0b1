// DCP over USB: the control interface, its class requests and the
// interrupt endpoint that acknowledges them. The Core Audio side of the
// class is in USBDeviceCoreAudio.cpp.
#include "pal/mac/USBDevice.h"

#include "pal/Trace.h"

#include <libusb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pal {

namespace {

// Trace points of this file.
enum : unsigned {
    // Trace points take consecutive values from 0x001 in the order listed, so a point added at the
    // end leaves the values of all earlier ones unchanged.
    TP_INITIALISE_ENTRY = 0x001,
    TP_INITIALISE_EXIT,
    TP_INTERFACE_CHOSEN,
    TP_INITIALISE_FAILED,
    TP_SHUTDOWN_ENTRY,
    TP_SHUTDOWN_EXIT,
    TP_SHUTDOWN_INTERRUPT_STUCK,
    TP_FLUSH_ENTRY,
    TP_FLUSH_EXIT,
    TP_FLUSH_FAILED,
    TP_DCP_ENTRY,
    TP_DCP_EXIT,
    TP_DCP_FAILED,
    TP_DCP_MISMATCH,
    TP_TRANSFER_COMPLETE,
    TP_TRANSFER_FAILED,
    TP_TRANSFER_ABANDONED,
    TP_INTERRUPT_COMPLETE,
    TP_INTERRUPT_WORD,
    TP_INTERRUPT_FAILED,
    TP_INTERRUPT_RESUBMIT_FAILED,
    TP_NOTIFICATIONS_ENTRY,
    TP_NOTIFICATIONS_EXIT,
};

constexpr uint8_t REQUEST_TYPE_OUT = 0x21; // host to device, class, interface
constexpr uint8_t REQUEST_TYPE_IN = 0xA1;  // device to host, class, interface
// Class request numbers of the control interface. Each goes to the interface number found by
// findControlInterface, carried in wIndex.
constexpr uint8_t REQUEST_GLOBAL_INFO = 0;
constexpr uint8_t REQUEST_RESET_CHANNEL = 1;
constexpr uint8_t REQUEST_DCP_COMMAND = 2;
constexpr uint8_t REQUEST_DCP_RESPONSE = 3;

// GLOBAL_INFO_TIMEOUT_MS and CONTROL_TIMEOUT_MS are libusb's own timeouts. REQUEST_WAIT and
// RESPONSE_WAIT are how long runControlTransfer waits on its condition before it cancels. Each of
// these waits is twice CONTROL_TIMEOUT_MS, so libusb's timeout normally ends a stuck transfer
// first and reports it as a status.
constexpr unsigned GLOBAL_INFO_TIMEOUT_MS = 50;
constexpr unsigned CONTROL_TIMEOUT_MS = 500;
constexpr std::chrono::milliseconds REQUEST_WAIT{1000};
// The deadline waitForDeviceAcknowledgement gives the interrupt endpoint to report bit 0 after the
// request's control transfer completes.
constexpr std::chrono::milliseconds ACK_WAIT{500};
constexpr std::chrono::milliseconds RESPONSE_WAIT{1000};
// How long a cancelled transfer may take to report back; libusb completes a
// cancellation at once while its event thread runs.
constexpr std::chrono::milliseconds CANCEL_WAIT{2000};
// The first wait in shutdown() for the cancelled interrupt transfer; once it runs out, shutdown()
// traces and waits CANCEL_WAIT longer.
constexpr std::chrono::milliseconds INTERRUPT_STOP_WAIT{500};

// Every control buffer is laid out as setup packet, then UsbDcpHeader, then payload; the data
// stage is everything after SETUP_SIZE.
constexpr size_t SETUP_SIZE = LIBUSB_CONTROL_SETUP_SIZE;
constexpr size_t HEADER_SIZE = sizeof(UsbDcpHeader);
constexpr size_t INTERRUPT_SIZE = 8;
// A global-info reply must reach at least the end of maxTransferSize. Fields after it may be
// absent and stay zero.
constexpr size_t GLOBAL_INFO_NEEDED = offsetof(UsbGlobalInfo, maxTransferSize) + sizeof(uint32_t);

// Guards TransferLink::device against the device's destruction: a transfer
// that libusb still holds when its device lets go of it is freed by its own
// completion callback.
std::mutex& callbackMutex()
{
    // A single mutex shared by every device. The lock order is this mutex first, then a device's
    // m_transferMutex, as in dispatchCompletion and the destructor.
    static std::mutex mutex;
    return mutex;
}

std::chrono::steady_clock::time_point deadlineIn(std::chrono::milliseconds wait)
{
    return std::chrono::steady_clock::now() + wait;
}

std::string errorName(int code)
{
    return libusb_error_name(code);
}

} // namespace

// The user data of every transfer this device submits.
struct USBDevice::TransferLink {
    // The link belongs to its transfer and is deleted wherever the transfer is freed: in
    // runControlTransfer, interruptTransferDone, dispatchCompletion or a failed submission.
    USBDevice* device;     // null once the device has let go of the transfer
    bool complete = false; // the completion callback has run (transfer mutex and callback mutex)
};

// What runControlTransfer reports. timedOut may be true while status still holds a late
// completion's status, so callers test submitError, then timedOut, before status.
struct USBDevice::TransferOutcome {
    int submitError = 0;   // libusb's result of the submission when it failed
    bool timedOut = false; // no completion within the wait
    int status = LIBUSB_TRANSFER_ERROR;
    std::vector<unsigned char> data; // the data stage as far as it was transferred
};

// Only stores its arguments; no USB traffic happens until initialise().
USBDevice::USBDevice(libusb_device_handle* handle, libusb_device* device, USBDeviceInterruptHandler* handler)
    : m_interruptHandler(handler), m_handle(handle), m_device(device)
{
}

USBDevice::~USBDevice()
{
    // The owner shuts the device down first; should it not have, no listener
    // may be left pointing at us.
    stopListeningTo(m_coreAudioDevice.exchange(NO_CORE_AUDIO_DEVICE));
    m_coreAudioLink.detach();
    // Should the interrupt transfer still be with libusb, its callback frees
    // it without touching us.
    std::lock_guard<std::mutex> callbacks(callbackMutex());
    // Taken after callbackMutex, in the same order as dispatchCompletion. A completion running now
    // finishes first, and any later one finds a null device and frees the transfer itself.
    std::lock_guard<std::mutex> lock(m_transferMutex);
    if (m_interruptLink != nullptr)
        m_interruptLink->device = nullptr;
}

void USBDevice::setSequenceCountersForTest(uint16_t request, uint16_t response)
{
    // Held so the counters never change in the middle of an exchange, which holds the same mutex
    // throughout.
    std::lock_guard<std::mutex> command(m_commandMutex);
    m_requestSequence = request;
    m_responseSequence = response;
}

unsigned USBDevice::getSampleRate() const
{
    // Read without locks. initialise() fills these, and readClockLock refreshes the lock flag when
    // a clock-lock notification arrives.
    return m_sampleRate.load();
}

unsigned USBDevice::getClockSource() const
{
    return m_clockSource.load();
}

bool USBDevice::isClockLocked() const
{
    return m_clockLocked.load();
}

unsigned USBDevice::maxTransferSize() const
{
    return m_maxTransferSize.load();
}

void USBDevice::setTransferState(DcpTransferState state)
{
    std::lock_guard<std::mutex> lock(m_transferMutex);
    // Under m_transferMutex because the completion callbacks read and advance m_transferState
    // under it.
    m_transferState = state;
}

// ---- start and stop ----

void USBDevice::initialise()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INITIALISE_ENTRY, traceArg(this));
    // One attempt only: a failed start leaves the interface claimed and the
    // interrupt transfer running until shutdown() takes them back.
    if (state() != New || m_initialiseBegun.exchange(true))
        throw std::runtime_error("Trying to re-initialise a device");

    // Reads descriptors only, so it runs before m_commandMutex is taken.
    findControlInterface();
    {
        std::lock_guard<std::mutex> command(m_commandMutex);
        if (m_closed)
            throw std::runtime_error("Trying to initialise a device that has been shut down");
        // Claim, global info and the interrupt transfer happen under m_commandMutex, so a
        // concurrent shutdown() either sees m_closed already set or waits until all three are in
        // place and then undoes them.
        claimInterface();
        readGlobalInfo();
        startInterruptTransfer();
    }
    // flushDcp, and dcpCommand called from the reads below, take m_commandMutex themselves.
    // Because std::mutex is not recursive, they run only after the block above has released it.
    flushDcp();
    subscribeToCoreAudioDevices();
    // These reads are DCP exchanges. They need the claimed interface and the running interrupt
    // transfer, which delivers their acknowledgements.
    m_sampleRate = getSampleRateFromDevice();
    m_clockSource = getClockSourceIdFromDevice();
    readClockLock();

    DeviceBase::initialise();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INITIALISE_EXIT, traceArg(this));
}

void USBDevice::findControlInterface()
{
    libusb_config_descriptor* config = nullptr;
    const int r = libusb_get_active_config_descriptor(m_device, &config);
    if (r != 0 || config == nullptr) {
        // The libusb error is traced sign-extended, so a negative code keeps its value in the
        // 64-bit argument.
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error("Error getting active config descriptor: " + errorName(r));
    }
    // The control interface is the vendor-specific one of subclass 1 with a
    // single (interrupt IN) endpoint; of several, the last one counts.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
        // Interfaces without an alternate setting are skipped; only setting 0 is examined.
        if (itf.num_altsetting < 1 || itf.altsetting == nullptr)
            continue;
        const libusb_interface_descriptor& alt = itf.altsetting[0];
        if (alt.bInterfaceClass != LIBUSB_CLASS_VENDOR_SPEC || alt.bInterfaceSubClass != 1 || alt.bNumEndpoints != 1 ||
            alt.endpoint == nullptr)
            continue;
        const libusb_endpoint_descriptor& ep = alt.endpoint[0];
        if ((ep.bEndpointAddress & LIBUSB_ENDPOINT_DIR_MASK) != LIBUSB_ENDPOINT_IN ||
            (ep.bmAttributes & LIBUSB_TRANSFER_TYPE_MASK) != LIBUSB_TRANSFER_TYPE_INTERRUPT)
            continue;
        m_interface = alt.bInterfaceNumber;
        m_interruptEndpoint = ep.bEndpointAddress;
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_INTERFACE_CHOSEN, m_interface, m_interruptEndpoint);
    }
    libusb_free_config_descriptor(config);
    // Fails when the loop matched no interface and both fields still hold the values treated here
    // as unset.
    if (m_interface == 0xFFFF || m_interruptEndpoint == 0xFF) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED);
        throw std::runtime_error("Unable to find KTP interface");
    }
}

void USBDevice::claimInterface()
{
    const int r = libusb_claim_interface(m_handle, m_interface);
    // Refused for want of rights, or because another program holds it
    // (libusb says "busy" on Linux): either way someone else has it.
    if (r == LIBUSB_ERROR_ACCESS || r == LIBUSB_ERROR_BUSY) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error("Couldn't claim the device as it is in use by another application");
    }
    if (r != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error("Error claiming interface: " + errorName(r));
    }
    // m_claimed tells dcpCommand and flushDcp that DCP may run, and tells shutdown() to release
    // the interface.
    m_claimed = true;
}

void USBDevice::readGlobalInfo()
{
    // Sized for the whole structure, though the device may answer with fewer bytes; r is the count
    // actually received.
    unsigned char reply[sizeof(UsbGlobalInfo)] = {};
    const int r = libusb_control_transfer(m_handle, REQUEST_TYPE_IN, REQUEST_GLOBAL_INFO, 0, m_interface, reply,
                                          sizeof(reply), GLOBAL_INFO_TIMEOUT_MS);
    if (r < 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error("Error requesting global info: " + errorName(r));
    }
    if (size_t(r) < GLOBAL_INFO_NEEDED) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(r));
        throw std::runtime_error("Global info too short: " + std::to_string(r) + " bytes received, " +
                                 std::to_string(GLOBAL_INFO_NEEDED) + " needed for the maximum transfer size");
    }
    UsbGlobalInfo info{};
    // Only the received bytes are copied; anything past them stays zero from info{}.
    std::memcpy(&info, reply, std::min(size_t(r), sizeof(info)));
    // Checked before m_globalInfo is stored, so a rejected reply leaves both stored values as they
    // were.
    if (info.maxTransferSize < DeviceBase::MIN_TRANSFER_SIZE || info.maxTransferSize > MAX_DCP_TRANSFER_SIZE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, info.maxTransferSize);
        throw std::runtime_error("Device reports a maximum transfer size of " + std::to_string(info.maxTransferSize) +
                                 " bytes; a DCP exchange over USB carries " +
                                 std::to_string(DeviceBase::MIN_TRANSFER_SIZE) + " to " +
                                 std::to_string(MAX_DCP_TRANSFER_SIZE));
    }
    m_globalInfo = info;
    // The lower of the device's limit and MAX_USB_TRANSFER_SIZE. It caps every request size in
    // dcpCommand and sizes the response buffer in transferResponse.
    m_maxTransferSize = std::min<unsigned>(info.maxTransferSize, MAX_USB_TRANSFER_SIZE);
}

void USBDevice::readClockLock()
{
    uint32_t clockStatus = 0;
    size_t size = sizeof(clockStatus);
    // Goes through dcpCommand, so it must run without m_commandMutex held. If the command throws,
    // m_clockLocked keeps its previous value. A shorter reply leaves the remaining bytes of
    // clockStatus zero.
    dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, &clockStatus, &size);
    m_clockLocked = (clockStatus & DCP_DD2_CLOCK_LOCKED) != 0;
}

void USBDevice::startInterruptTransfer()
{
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    // calloc, so the first word read from the buffer starts at zero.
    auto* buffer = static_cast<unsigned char*>(std::calloc(INTERRUPT_SIZE, 1));
    if (transfer == nullptr || buffer == nullptr) {
        libusb_free_transfer(transfer);
        std::free(buffer);
        throw std::runtime_error(std::string("Unable to issue initial interrupt transfer: ") +
                                 libusb_strerror(LIBUSB_ERROR_NO_MEM));
    }
    auto* link = new TransferLink{this};
    // A timeout of 0 means libusb never times this transfer out; it ends only by completion, error
    // or cancellation.
    libusb_fill_interrupt_transfer(transfer, m_handle, m_interruptEndpoint, buffer, INTERRUPT_SIZE,
                                   &USBDevice::interruptComplete, link, 0);
    // With this flag, libusb_free_transfer also frees the buffer, so every path below frees only
    // the transfer.
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;

    // Submitting under m_transferMutex makes an early completion wait in interruptTransferDone
    // until m_interruptTransfer and m_interruptLink are set.
    std::lock_guard<std::mutex> lock(m_transferMutex);
    const int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        libusb_free_transfer(transfer);
        delete link;
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error(std::string("Unable to issue initial interrupt transfer: ") + libusb_strerror(r));
    }
    m_interruptTransfer = transfer;
    m_interruptLink = link;
}

void USBDevice::shutdown()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SHUTDOWN_ENTRY, traceArg(this));
    // A second shutdown() returns at once and does nothing more.
    if (state() == ShutDown)
        return;

    AudioObjectID bound = NO_CORE_AUDIO_DEVICE;
    {
        // An exchange in flight ends first (the interface may be leaving, so
        // it fails quickly); none starts afterwards, as the owner closes the
        // handle once shutdown() has returned.
        std::lock_guard<std::mutex> command(m_commandMutex);
        // From here on, dcpCommand and flushDcp throw instead of touching the handle.
        m_closed = true;

        std::unique_lock<std::mutex> lock(m_transferMutex);
        // Keeps interruptTransferDone from resubmitting even when the completion it sees is not a
        // cancellation.
        m_stopping = true;
        if (m_interruptTransfer != nullptr)
            libusb_cancel_transfer(m_interruptTransfer);
        // interruptTransferDone clears m_interruptTransfer when it frees the transfer and notifies
        // m_condition; that is the signal awaited here.
        if (!m_condition.wait_until(lock, deadlineIn(INTERRUPT_STOP_WAIT),
                                    [this] { return m_interruptTransfer == nullptr; })) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_SHUTDOWN_INTERRUPT_STUCK, traceArg(this));
            m_condition.wait_until(lock, deadlineIn(CANCEL_WAIT), [this] { return m_interruptTransfer == nullptr; });
        }
        // Released whether or not the interrupt transfer came back within both waits.
        if (m_claimed) {
            libusb_release_interface(m_handle, m_interface);
            m_claimed = false;
        }
        bound = m_coreAudioDevice.exchange(NO_CORE_AUDIO_DEVICE);
    }

    // Outside our locks: the detach waits for a listener call in progress,
    // which Core Audio's removal does not promise to do.
    stopListeningTo(bound);
    m_coreAudioLink.detach();

    DeviceBase::shutdown();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SHUTDOWN_EXIT, traceArg(this));
}

// ---- the DCP channel ----

void USBDevice::resetChannel()
{
    // The counters are zeroed before the request, so even a failed reset leaves both at zero.
    m_requestSequence = 0;
    m_responseSequence = 0;
    const int r = libusb_control_transfer(m_handle, REQUEST_TYPE_IN, REQUEST_RESET_CHANNEL, 0, m_interface, nullptr, 0,
                                          CONTROL_TIMEOUT_MS);
    // A control transfer with no data stage returns 0 on success and a negative libusb code on
    // failure.
    if (r != 0) {
        // The next dcpCommand sees this flag and tries the reset again before sending its request.
        m_resyncNeeded = true;
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_FLUSH_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error(std::string("Unable to flush DCP: ") + libusb_strerror(r));
    }
    m_resyncNeeded = false;
}

void USBDevice::flushDcp()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FLUSH_ENTRY, traceArg(this));
    {
        std::lock_guard<std::mutex> command(m_commandMutex);
        if (m_closed)
            throw std::runtime_error("DCP command on a USB device that has been shut down");
        if (!m_claimed)
            throw std::runtime_error("DCP command on a USB device that has not been initialised");
        resetChannel();
    }
    DeviceBase::flushDcp();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FLUSH_EXIT, traceArg(this));
}

int USBDevice::dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size,
                          void* response, size_t* responseSize)
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DCP_ENTRY, category, command, size,
          responseSize != nullptr ? *responseSize : 0);
    // Both argument checks run before the lock, so an invalid request never marks the channel for
    // resync.
    const unsigned limit = maxTransferSize();
    if (size > limit)
        throw std::invalid_argument("DCP request of " + std::to_string(size) + " bytes exceeds the device's limit of " +
                                    std::to_string(limit) + " bytes");
    if (size != 0 && data == nullptr)
        throw std::invalid_argument("DCP request of " + std::to_string(size) + " bytes without data");

    // Held for the whole exchange of request, acknowledgement and response, so only one DCP
    // command runs on a device at a time.
    std::lock_guard<std::mutex> lock(m_commandMutex);
    if (m_closed)
        throw std::runtime_error("DCP command on a USB device that has been shut down");
    if (!m_claimed)
        throw std::runtime_error("DCP command on a USB device that has not been initialised");

    int result = 0;
    try {
        if (m_resyncNeeded)
            resetChannel();
        const uint32_t opcode = transferRequest(category, command, data, size);
        waitForDeviceAcknowledgement();
        result = transferResponse(response, responseSize, opcode);
    } catch (const std::exception&) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_FAILED, category, command);
        {
            std::lock_guard<std::mutex> transfer(m_transferMutex);
            // RequestSent means the device took the request but its acknowledgement never came.
            // That acknowledgement may still arrive and must not be counted for the next command.
            // A request whose own transfer failed owes nothing.
            if (m_transferState == RequestSent)
                m_lateAckOwed = true;
            m_transferState = TransferIdle;
        }
        // Any failure leaves the sequence counters uncertain, so the next command first resets the
        // channel and both counters to zero.
        m_resyncNeeded = true;
        if (responseSize != nullptr)
            *responseSize = 0;
        throw;
    }
    // Also reached when transferResponse rejects a reply by returning a result code instead of
    // throwing.
    setTransferState(TransferIdle);
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DCP_EXIT, category, command, uint64_t(int64_t(result)));
    return result;
}

USBDevice::TransferOutcome USBDevice::runControlTransfer(const unsigned char* setupAndData, size_t length,
                                                         std::chrono::milliseconds wait)
{
    TransferOutcome outcome;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    // The caller's buffer is copied because libusb owns this one until the completion callback.
    // The transfer may also outlive this call if it is abandoned.
    auto* buffer = static_cast<unsigned char*>(std::malloc(length));
    if (transfer == nullptr || buffer == nullptr) {
        libusb_free_transfer(transfer);
        std::free(buffer);
        outcome.submitError = LIBUSB_ERROR_NO_MEM;
        return outcome;
    }
    std::memcpy(buffer, setupAndData, length);
    auto* link = new TransferLink{this};
    // libusb takes the transfer length from wLength in the setup packet already written into the
    // buffer.
    libusb_fill_control_transfer(transfer, m_handle, buffer, &USBDevice::transferComplete, link, CONTROL_TIMEOUT_MS);
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;

    // Submitted without m_transferMutex. A completion that arrives before the wait sets
    // link->complete, and the predicate returns at once.
    const int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        libusb_free_transfer(transfer);
        delete link;
        outcome.submitError = r;
        return outcome;
    }

    std::unique_lock<std::mutex> lock(m_transferMutex);
    // Example: with REQUEST_WAIT, no completion after 1000 ms cancels the transfer and waits up to
    // 2000 ms more for the cancelled completion.
    if (!m_condition.wait_until(lock, deadlineIn(wait), [link] { return link->complete; })) {
        outcome.timedOut = true;
        libusb_cancel_transfer(transfer);
        m_condition.wait_until(lock, deadlineIn(CANCEL_WAIT), [link] { return link->complete; });
    }
    if (!link->complete) {
        // libusb still holds the transfer and its buffer: leave both to the
        // completion callback.
        lock.unlock();
        std::lock_guard<std::mutex> callbacks(callbackMutex());
        // Checked again under callbackMutex: the completion may have run between the unlock and
        // the lock.
        if (!link->complete) {
            link->device = nullptr;
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_ABANDONED, traceArg(transfer));
            return outcome;
        }
        lock.lock();
    }
    outcome.status = transfer->status;
    const int actual = transfer->actual_length;
    // actual_length counts data-stage bytes only. It is capped at the stage's length before
    // copying out.
    const size_t stage = length - SETUP_SIZE;
    if (actual > 0)
        outcome.data.assign(buffer + SETUP_SIZE, buffer + SETUP_SIZE + std::min<size_t>(size_t(actual), stage));
    lock.unlock();
    libusb_free_transfer(transfer);
    delete link;
    return outcome;
}

uint32_t USBDevice::transferRequest(unsigned short category, unsigned short command, const void* data, size_t size)
{
    {
        std::lock_guard<std::mutex> lock(m_transferMutex);
        // exchange() claims the channel and refuses a second request in one step. m_lateAckOwed is
        // deliberately left set, so a late acknowledgement is still discarded.
        if (m_transferState.exchange(RequestSubmitted) != TransferIdle)
            throw std::runtime_error("A DCP command is already in progress");
        m_earlyAck = false;
        m_ackSetAside = false;
    }
    // The command fills the low 12 bits and the category the next 12. Example: category 2, command
    // 5 gives 0x2005. Bits of the category above 12 are dropped.
    const uint32_t opcode = (uint32_t(command) & 0xFFFu) | ((uint32_t(category) << 12) & 0xFFF000u);
    const uint16_t wLength = uint16_t(size + HEADER_SIZE);

    std::vector<unsigned char> buffer(SETUP_SIZE + HEADER_SIZE + size, 0);
    libusb_fill_control_setup(buffer.data(), REQUEST_TYPE_OUT, REQUEST_DCP_COMMAND, 0, m_interface, wLength);
    UsbDcpHeader header{};
    header.opcode = opcode;
    header.payloadLength = uint16_t(size);
    // The request carries m_requestSequence. It advances only after the transfer has completed.
    header.sequence = m_requestSequence;
    std::memcpy(buffer.data() + SETUP_SIZE, &header, HEADER_SIZE);
    if (size != 0)
        std::memcpy(buffer.data() + SETUP_SIZE + HEADER_SIZE, data, size);

    const TransferOutcome outcome = runControlTransfer(buffer.data(), buffer.size(), REQUEST_WAIT);
    if (outcome.submitError != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, uint64_t(int64_t(outcome.submitError)));
        throw std::runtime_error("Error transmitting request to device: " + errorName(outcome.submitError));
    }
    if (outcome.timedOut || outcome.status != LIBUSB_TRANSFER_COMPLETED) {
        const int status = outcome.timedOut ? int(LIBUSB_TRANSFER_TIMED_OUT) : outcome.status;
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, uint64_t(status));
        throw std::runtime_error("Request transfer not submitted: " + errorName(status));
    }
    ++m_requestSequence;
    // The whole header and payload must have gone out. A short send throws after the sequence has
    // advanced, and the resync that follows zeroes it anyway.
    if (outcome.data.size() != size + HEADER_SIZE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, size + HEADER_SIZE, outcome.data.size());
        throw std::runtime_error("Incorrect transmit size. Expected: " + std::to_string(size + HEADER_SIZE) +
                                 ", actual: " + std::to_string(outcome.data.size()));
    }
    return opcode;
}

void USBDevice::waitForDeviceAcknowledgement()
{
    std::unique_lock<std::mutex> lock(m_transferMutex);
    // Also wakes when the interrupt transfer has been released, since no acknowledgement can come
    // after that.
    m_condition.wait_until(lock, deadlineIn(ACK_WAIT),
                           [this] { return m_transferState == Acknowledged || m_interruptTransfer == nullptr; });
    if (m_transferState == Acknowledged)
        return;
    // m_ackSetAside is set when an acknowledgement owed to a failed command arrived while this
    // request was awaited. Either acknowledgement could have been it, so it is taken as ours only
    // once ACK_WAIT has passed.
    if (m_ackSetAside && m_transferState == RequestSent) {
        // No second one came: the acknowledgement set aside was this request's.
        m_transferState = Acknowledged;
        return;
    }
    trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_FAILED, m_transferState.load());
    if (m_interruptTransfer == nullptr)
        throw std::runtime_error("No DCP acknowledgement: the interrupt endpoint is no longer listening");
    throw std::runtime_error("Timeout waiting for DCP acknowledgement");
}

int USBDevice::transferResponse(void* response, size_t* responseSize, uint32_t opcode)
{
    // With either pointer null, the capacity is zero, so any reply with a payload is rejected as
    // too long.
    const size_t capacity = (response != nullptr && responseSize != nullptr) ? *responseSize : 0;
    const unsigned limit = maxTransferSize();
    // Asks for the maximum; the device sends what it has, and the header says how much is payload.
    const uint16_t wLength = uint16_t(limit + HEADER_SIZE);

    std::vector<unsigned char> buffer(SETUP_SIZE + HEADER_SIZE + limit, 0);
    // Set before submission, so controlTransferDone advances it to ResponseReceived.
    setTransferState(ResponseRequested);
    libusb_fill_control_setup(buffer.data(), REQUEST_TYPE_IN, REQUEST_DCP_RESPONSE, 0, m_interface, wLength);

    const TransferOutcome outcome = runControlTransfer(buffer.data(), buffer.size(), RESPONSE_WAIT);
    if (outcome.submitError != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, uint64_t(int64_t(outcome.submitError)));
        throw std::runtime_error("Error submitting dev->host response transfer: " + errorName(outcome.submitError));
    }
    if (outcome.timedOut || outcome.status != LIBUSB_TRANSFER_COMPLETED) {
        const int status = outcome.timedOut ? int(LIBUSB_TRANSFER_TIMED_OUT) : outcome.status;
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, uint64_t(status));
        throw std::runtime_error("Response transfer not completed: " + errorName(status));
    }
    const size_t received = outcome.data.size();
    if (received < HEADER_SIZE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, received);
        throw std::runtime_error("DCP command did not return a full header, transferred: " + std::to_string(received));
    }
    UsbDcpHeader header;
    std::memcpy(&header, outcome.data.data(), HEADER_SIZE);

    // Mismatches return a result code rather than throwing, so dcpCommand's catch does not run.
    // The flag set here still makes the next command reset the channel.
    auto reject = [&](int result, uint64_t expected, uint64_t actual) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_MISMATCH, uint64_t(result), expected, actual);
        m_resyncNeeded = true;
        if (responseSize != nullptr)
            *responseSize = 0;
        return result;
    };
    if (header.opcode != opcode)
        return reject(RESULT_WRONG_OPCODE, opcode, header.opcode);
    if (header.sequence != m_responseSequence)
        return reject(RESULT_WRONG_SEQUENCE, m_responseSequence, header.sequence);
    // Example: 12 bytes received with an 8-byte header carry 4 payload bytes, so a header
    // announcing 6 throws.
    const size_t carried = received - HEADER_SIZE;
    if (header.payloadLength > carried) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_MISMATCH, 0, header.payloadLength, carried);
        throw std::runtime_error("DCP response announces " + std::to_string(header.payloadLength) +
                                 " payload bytes but carried " + std::to_string(carried));
    }
    // Example: capacity 4 and payloadLength 8 give RESULT_RESPONSE_TOO_LONG and *responseSize 0,
    // and m_responseSequence does not advance.
    if (header.payloadLength > capacity)
        return reject(RESULT_RESPONSE_TOO_LONG, capacity, header.payloadLength);

    // Advanced only for an accepted reply, so it counts the responses delivered to callers.
    ++m_responseSequence;
    if (header.payloadLength != 0)
        std::memcpy(response, outcome.data.data() + HEADER_SIZE, header.payloadLength);
    if (responseSize != nullptr)
        *responseSize = header.payloadLength;
    // The device's own status word becomes dcpCommand's return value.
    return int(header.status);
}

// ---- completions (libusb's event thread) ----

// A transfer whose device has let go of it (a cancelled transfer that came
// back late) is freed here; any other goes to its device.
void USBDevice::dispatchCompletion(libusb_transfer* transfer, void (USBDevice::*done)(libusb_transfer*, TransferLink*))
{
    auto* link = static_cast<TransferLink*>(transfer->user_data);
    // Held across the whole callback, so no device can let go of a transfer while its completion
    // is running.
    std::lock_guard<std::mutex> callbacks(callbackMutex());
    if (link->device == nullptr) {
        libusb_free_transfer(transfer);
        delete link;
        return;
    }
    (link->device->*done)(transfer, link);
}

void USBDevice::transferComplete(libusb_transfer* transfer)
{
    dispatchCompletion(transfer, &USBDevice::controlTransferDone);
}

void USBDevice::controlTransferDone(libusb_transfer* transfer, TransferLink* link)
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_TRANSFER_COMPLETE, traceArg(transfer), transfer->status);
    std::lock_guard<std::mutex> lock(m_transferMutex);
    // Set whatever the status, since the waiter in runControlTransfer waits only for the callback
    // itself.
    link->complete = true;
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        const uint32_t state = m_transferState.load();
        if (state == RequestSubmitted)
            m_transferState = m_earlyAck ? Acknowledged : RequestSent;
        else if (state == ResponseRequested)
            m_transferState = ResponseReceived;
    } else {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_FAILED, traceArg(transfer), transfer->status);
    }
    // runControlTransfer and waitForDeviceAcknowledgement both wait on this one condition, so
    // every waiter is woken and rechecks its own predicate.
    m_condition.notify_all();
}

void USBDevice::interruptComplete(libusb_transfer* transfer)
{
    dispatchCompletion(transfer, &USBDevice::interruptTransferDone);
}

void USBDevice::interruptTransferDone(libusb_transfer* transfer, TransferLink* link)
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_COMPLETE, traceArg(transfer), transfer->status);
    bool signal = false;
    {
        std::lock_guard<std::mutex> lock(m_transferMutex);
        if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
            uint32_t word = 0;
            const int actual = transfer->actual_length;
            if (actual > 0)
                std::memcpy(&word, transfer->buffer, std::min<size_t>(size_t(actual), sizeof(word)));
            trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_WORD, word);
            // Bit 0 acknowledges a DCP request. The other bits are notifications.
            if ((word & 1u) != 0) {
                const uint32_t state = m_transferState.load();
                const bool awaited = state == RequestSubmitted || state == RequestSent;
                // The first acknowledgement after a failed command is spent on that command. If a
                // new request is already waiting, it is set aside for waitForDeviceAcknowledgement
                // to decide.
                if (m_lateAckOwed) {
                    m_lateAckOwed = false;
                    m_ackSetAside = awaited;
                } else if (state == RequestSent) {
                    m_transferState = Acknowledged;
                } else if (state == RequestSubmitted) {
                    m_earlyAck = true; // the request's own completion is still on its way
                }
            }
            const uint32_t bits = word & ~1u;
            if (bits != 0) {
                // fetch_or returns the earlier bits, so pending is everything not yet handled by
                // sendDeviceNotifications.
                const uint32_t pending = m_pendingNotifications.fetch_or(bits) | bits;
                trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_WORD, word, pending);
                signal = true;
            }
        } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_FAILED, traceArg(transfer), transfer->status);
        }

        // A cancellation, or m_stopping set by shutdown(), ends the listening. Any other status,
        // errors included, resubmits.
        bool release = transfer->status == LIBUSB_TRANSFER_CANCELLED || m_stopping;
        if (!release) {
            // The previous word is cleared before the buffer is reused.
            std::memset(transfer->buffer, 0, INTERRUPT_SIZE);
            const int r = libusb_submit_transfer(transfer);
            if (r != 0) {
                trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_RESUBMIT_FAILED, uint64_t(int64_t(r)));
                release = true;
            }
        }
        // Clearing the pointers under m_transferMutex, then notifying, is what shutdown() and
        // waitForDeviceAcknowledgement wait for.
        if (release) {
            m_interruptTransfer = nullptr;
            m_interruptLink = nullptr;
            libusb_free_transfer(transfer);
            delete link;
        }
        m_condition.notify_all();
    }
    // Called after m_transferMutex has been released.
    if (signal && m_interruptHandler != nullptr)
        m_interruptHandler->onDeviceSignallingInterrupt();
}

// ---- notifications (the manager's work thread) ----

void USBDevice::sendDeviceNotifications()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_NOTIFICATIONS_ENTRY, traceArg(this));
    // exchange(0) takes and clears the pending bits in one step. Bits set after it stay for the
    // next call.
    const uint32_t word = m_pendingNotifications.exchange(0);
    if ((word & DCP_NOTIFY_CLOCK_LOCK) != 0) {
        // The lock state is read afresh over DCP before the delegate hears of the change. If that
        // read throws, the delegate is not told.
        readClockLock();
        if (DeviceDelegate* d = delegate())
            d->clockLockChanged();
    }
    // Every bit inside DCP_NOTIFY_USER_MASK goes to the delegate in one call, together with the
    // whole word.
    if ((word & DCP_NOTIFY_USER_MASK) != 0) {
        if (DeviceDelegate* d = delegate())
            d->userDcpReceived(word);
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_NOTIFICATIONS_EXIT, traceArg(this), word);
}

} // namespace Pal
