// DCP over USB, and the binding of a USB interface to its Core Audio device.
#include "pal/mac/USBDevice.h"

#include "pal/Trace.h"

#include <libusb.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace Pal {

namespace {

// Trace points of this file.
enum : unsigned {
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

    TP_SUBSCRIBE_ENTRY = 0x100,
    TP_SUBSCRIBE_EXIT,
    TP_DEVICE_LIST_ENTRY,
    TP_DEVICE_LIST_EXIT,
    TP_FIND_ENTRY,
    TP_FIND_EXIT,
    TP_BOUND,
    TP_WAIT_ENTRY,
    TP_WAIT_EXIT,
    TP_LISTENER_ENTRY,
    TP_LISTENER_EXIT,
    TP_LISTENER_FAILED,
    TP_RATE_CHANGED,
    TP_CLOCK_SOURCE_CHANGED,
    TP_STREAM_FORMAT_WARNING,
    TP_CORE_AUDIO_FAILED,
    TP_SAMPLE_RATE_SET,
    TP_CLOCK_SOURCE_SET,
};

constexpr uint8_t REQUEST_TYPE_OUT = 0x21; // host to device, class, interface
constexpr uint8_t REQUEST_TYPE_IN = 0xA1;  // device to host, class, interface
constexpr uint8_t REQUEST_GLOBAL_INFO = 0;
constexpr uint8_t REQUEST_RESET_CHANNEL = 1;
constexpr uint8_t REQUEST_DCP_COMMAND = 2;
constexpr uint8_t REQUEST_DCP_RESPONSE = 3;

constexpr unsigned GLOBAL_INFO_TIMEOUT_MS = 50;
constexpr unsigned CONTROL_TIMEOUT_MS = 500;
constexpr std::chrono::milliseconds REQUEST_WAIT{1000};
constexpr std::chrono::milliseconds ACK_WAIT{500};
constexpr std::chrono::milliseconds RESPONSE_WAIT{1000};
// How long a cancelled transfer may take to report back; libusb completes a
// cancellation at once while its event thread runs.
constexpr std::chrono::milliseconds CANCEL_WAIT{2000};
constexpr std::chrono::milliseconds INTERRUPT_STOP_WAIT{500};

constexpr size_t SETUP_SIZE = LIBUSB_CONTROL_SETUP_SIZE;
constexpr size_t HEADER_SIZE = sizeof(UsbDcpHeader);
constexpr size_t INTERRUPT_SIZE = 8;
constexpr size_t GLOBAL_INFO_NEEDED = offsetof(UsbGlobalInfo, maxTransferSize) + sizeof(uint32_t);

constexpr AudioObjectID NO_CORE_AUDIO_DEVICE = 0xFFFFFFFF;
const char* const MATCH_NAME = "Velloran";
const char* const MATCH_MANUFACTURER = "Quellmont";

std::atomic<long long> s_deviceWaitMs{15000};
std::atomic<long long> s_propertySetWaitMs{5000};

// Guards TransferLink::device against the device's destruction: a transfer
// that libusb still holds when its device lets go of it is freed by its own
// completion callback.
std::mutex& callbackMutex()
{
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
    USBDevice* device;     // null once the device has let go of the transfer
    bool complete = false; // the completion callback has run (transfer mutex and callback mutex)
};

struct USBDevice::TransferOutcome {
    int submitError = 0;   // libusb's result of the submission when it failed
    bool timedOut = false; // no completion within the wait
    int status = LIBUSB_TRANSFER_ERROR;
    std::vector<unsigned char> data; // the data stage as far as it was transferred
};

USBDevice::USBDevice(libusb_device_handle* handle, libusb_device* device, USBDeviceInterruptHandler* handler)
    : m_interruptHandler(handler), m_handle(handle), m_device(device)
{
}

USBDevice::~USBDevice()
{
    // The owner shuts the device down first; should it not have, no listener
    // may be left pointing at us.
    const AudioObjectID bound = m_coreAudioDevice.exchange(NO_CORE_AUDIO_DEVICE);
    if (bound != NO_CORE_AUDIO_DEVICE) {
        const AudioObjectPropertyAddress all{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
        AudioObjectRemovePropertyListener(bound, &all, &USBDevice::hardwareListenerProc, this);
    }
    // Should the interrupt transfer still be with libusb, its callback frees
    // it without touching us.
    std::lock_guard<std::mutex> callbacks(callbackMutex());
    std::lock_guard<std::mutex> lock(m_transferMutex);
    if (m_interruptLink != nullptr)
        m_interruptLink->device = nullptr;
}

void USBDevice::setCoreAudioTiming(const CoreAudioTiming& timing)
{
    s_deviceWaitMs = timing.deviceWait.count();
    s_propertySetWaitMs = timing.propertySetWait.count();
}

USBDevice::CoreAudioTiming USBDevice::coreAudioTiming()
{
    CoreAudioTiming timing;
    timing.deviceWait = std::chrono::milliseconds(s_deviceWaitMs.load());
    timing.propertySetWait = std::chrono::milliseconds(s_propertySetWaitMs.load());
    return timing;
}

void USBDevice::setSequenceCountersForTest(uint16_t request, uint16_t response)
{
    std::lock_guard<std::mutex> command(m_commandMutex);
    m_requestSequence = request;
    m_responseSequence = response;
}

unsigned USBDevice::getSampleRate() const
{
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
    m_transferState = state;
}

// ---- start and stop ----

void USBDevice::initialise()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INITIALISE_ENTRY, traceArg(this));
    if (state() != New)
        throw std::runtime_error("Trying to re-initialise a device");

    libusb_config_descriptor* config = nullptr;
    int r = libusb_get_active_config_descriptor(m_device, &config);
    if (r != 0 || config == nullptr) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
        throw std::runtime_error("Error getting active config descriptor: " + errorName(r));
    }
    // The control interface is the vendor-specific one of subclass 1 with a
    // single (interrupt IN) endpoint; of several, the last one counts.
    for (uint8_t i = 0; i < config->bNumInterfaces; ++i) {
        const libusb_interface& itf = config->interface[i];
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
    if (m_interface == 0xFFFF || m_interruptEndpoint == 0xFF) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED);
        throw std::runtime_error("Unable to find KTP interface");
    }

    {
        std::lock_guard<std::mutex> command(m_commandMutex);
        if (m_closed)
            throw std::runtime_error("Trying to initialise a device that has been shut down");
        r = libusb_claim_interface(m_handle, m_interface);
        if (r == LIBUSB_ERROR_ACCESS) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
            throw std::runtime_error("Couldn't claim the device as it is in use by another application");
        }
        if (r != 0) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, uint64_t(int64_t(r)));
            throw std::runtime_error("Error claiming interface: " + errorName(r));
        }
        m_claimed = true;

        unsigned char reply[sizeof(UsbGlobalInfo)] = {};
        r = libusb_control_transfer(m_handle, REQUEST_TYPE_IN, REQUEST_GLOBAL_INFO, 0, m_interface, reply,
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
        std::memcpy(&info, reply, std::min(size_t(r), sizeof(info)));
        if (info.maxTransferSize < DeviceBase::MIN_TRANSFER_SIZE || info.maxTransferSize > MAX_USB_TRANSFER_SIZE) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INITIALISE_FAILED, info.maxTransferSize);
            throw std::runtime_error("Device reports a maximum transfer size of " +
                                     std::to_string(info.maxTransferSize) + " bytes; a DCP exchange over USB carries " +
                                     std::to_string(DeviceBase::MIN_TRANSFER_SIZE) + " to " +
                                     std::to_string(MAX_USB_TRANSFER_SIZE));
        }
        m_globalInfo = info;
        m_maxTransferSize = info.maxTransferSize;

        startInterruptTransfer();
    }

    flushDcp();
    subscribeToCoreAudioDevices();
    m_sampleRate = getSampleRateFromDevice();
    m_clockSource = getClockSourceIdFromDevice();

    uint32_t clockStatus = 0;
    size_t size = sizeof(clockStatus);
    dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, &clockStatus, &size);
    m_clockLocked = (clockStatus & DCP_DD2_CLOCK_LOCKED) != 0;

    DeviceBase::initialise();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INITIALISE_EXIT, traceArg(this));
}

void USBDevice::startInterruptTransfer()
{
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    auto* buffer = static_cast<unsigned char*>(std::calloc(INTERRUPT_SIZE, 1));
    if (transfer == nullptr || buffer == nullptr) {
        libusb_free_transfer(transfer);
        std::free(buffer);
        throw std::runtime_error(std::string("Unable to issue initial interrupt transfer: ") +
                                 libusb_strerror(LIBUSB_ERROR_NO_MEM));
    }
    auto* link = new TransferLink{this};
    libusb_fill_interrupt_transfer(transfer, m_handle, m_interruptEndpoint, buffer, INTERRUPT_SIZE,
                                   &USBDevice::interruptComplete, link, 0);
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;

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
    if (state() == ShutDown)
        return;

    AudioObjectID bound = NO_CORE_AUDIO_DEVICE;
    {
        // An exchange in flight ends first (the interface may be leaving, so
        // it fails quickly); none starts afterwards, as the owner closes the
        // handle once shutdown() has returned.
        std::lock_guard<std::mutex> command(m_commandMutex);
        m_closed = true;

        std::unique_lock<std::mutex> lock(m_transferMutex);
        m_stopping = true;
        if (m_interruptTransfer != nullptr)
            libusb_cancel_transfer(m_interruptTransfer);
        if (!m_condition.wait_until(lock, deadlineIn(INTERRUPT_STOP_WAIT),
                                    [this] { return m_interruptTransfer == nullptr; })) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_SHUTDOWN_INTERRUPT_STUCK, traceArg(this));
            m_condition.wait_until(lock, deadlineIn(CANCEL_WAIT), [this] { return m_interruptTransfer == nullptr; });
        }
        if (m_claimed) {
            libusb_release_interface(m_handle, m_interface);
            m_claimed = false;
        }
        bound = m_coreAudioDevice.exchange(NO_CORE_AUDIO_DEVICE);
    }

    // Outside our locks: the removal waits for a listener call in flight.
    if (bound != NO_CORE_AUDIO_DEVICE) {
        const AudioObjectPropertyAddress all{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
        AudioObjectRemovePropertyListener(bound, &all, &USBDevice::hardwareListenerProc, this);
    }

    DeviceBase::shutdown();
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SHUTDOWN_EXIT, traceArg(this));
}

// ---- the DCP channel ----

void USBDevice::resetChannel()
{
    m_requestSequence = 0;
    m_responseSequence = 0;
    const int r = libusb_control_transfer(m_handle, REQUEST_TYPE_IN, REQUEST_RESET_CHANNEL, 0, m_interface, nullptr, 0,
                                          CONTROL_TIMEOUT_MS);
    if (r != 0) {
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
    const unsigned limit = maxTransferSize();
    if (size > limit)
        throw std::invalid_argument("DCP request of " + std::to_string(size) + " bytes exceeds the device's limit of " +
                                    std::to_string(limit) + " bytes");
    if (size != 0 && data == nullptr)
        throw std::invalid_argument("DCP request of " + std::to_string(size) + " bytes without data");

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
        setTransferState(TransferIdle);
        m_resyncNeeded = true;
        if (responseSize != nullptr)
            *responseSize = 0;
        throw;
    }
    setTransferState(TransferIdle);
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DCP_EXIT, category, command, uint64_t(int64_t(result)));
    return result;
}

USBDevice::TransferOutcome USBDevice::runControlTransfer(const unsigned char* setupAndData, size_t length,
                                                         std::chrono::milliseconds wait)
{
    TransferOutcome outcome;
    libusb_transfer* transfer = libusb_alloc_transfer(0);
    auto* buffer = static_cast<unsigned char*>(std::malloc(length));
    if (transfer == nullptr || buffer == nullptr) {
        libusb_free_transfer(transfer);
        std::free(buffer);
        outcome.submitError = LIBUSB_ERROR_NO_MEM;
        return outcome;
    }
    std::memcpy(buffer, setupAndData, length);
    auto* link = new TransferLink{this};
    libusb_fill_control_transfer(transfer, m_handle, buffer, &USBDevice::transferComplete, link, CONTROL_TIMEOUT_MS);
    transfer->flags = LIBUSB_TRANSFER_FREE_BUFFER;

    const int r = libusb_submit_transfer(transfer);
    if (r != 0) {
        libusb_free_transfer(transfer);
        delete link;
        outcome.submitError = r;
        return outcome;
    }

    std::unique_lock<std::mutex> lock(m_transferMutex);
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
        if (!link->complete) {
            link->device = nullptr;
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_TRANSFER_ABANDONED, traceArg(transfer));
            return outcome;
        }
        lock.lock();
    }
    outcome.status = transfer->status;
    const int actual = transfer->actual_length;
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
        if (m_transferState.exchange(RequestSubmitted) != TransferIdle)
            throw std::runtime_error("A DCP command is already in progress");
        m_earlyAck = false;
    }
    const uint32_t opcode = (uint32_t(command) & 0xFFFu) | ((uint32_t(category) << 12) & 0xFFF000u);
    const uint16_t wLength = uint16_t(size + HEADER_SIZE);

    std::vector<unsigned char> buffer(SETUP_SIZE + HEADER_SIZE + size, 0);
    libusb_fill_control_setup(buffer.data(), REQUEST_TYPE_OUT, REQUEST_DCP_COMMAND, 0, m_interface, wLength);
    UsbDcpHeader header{};
    header.opcode = opcode;
    header.payloadLength = uint16_t(size);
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
    m_condition.wait_until(lock, deadlineIn(ACK_WAIT),
                           [this] { return m_transferState == Acknowledged || m_interruptTransfer == nullptr; });
    if (m_transferState == Acknowledged)
        return;
    trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_FAILED, m_transferState.load());
    if (m_interruptTransfer == nullptr)
        throw std::runtime_error("No DCP acknowledgement: the interrupt endpoint is no longer listening");
    throw std::runtime_error("Timeout waiting for DCP acknowledgement");
}

int USBDevice::transferResponse(void* response, size_t* responseSize, uint32_t opcode)
{
    const size_t capacity = (response != nullptr && responseSize != nullptr) ? *responseSize : 0;
    const unsigned limit = maxTransferSize();
    const uint16_t wLength = uint16_t(limit + HEADER_SIZE);

    std::vector<unsigned char> buffer(SETUP_SIZE + HEADER_SIZE + limit, 0);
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
    const size_t carried = received - HEADER_SIZE;
    if (header.payloadLength > carried) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_DCP_MISMATCH, 0, header.payloadLength, carried);
        throw std::runtime_error("DCP response announces " + std::to_string(header.payloadLength) +
                                 " payload bytes but carried " + std::to_string(carried));
    }
    if (header.payloadLength > capacity)
        return reject(RESULT_RESPONSE_TOO_LONG, capacity, header.payloadLength);

    ++m_responseSequence;
    if (header.payloadLength != 0)
        std::memcpy(response, outcome.data.data() + HEADER_SIZE, header.payloadLength);
    if (responseSize != nullptr)
        *responseSize = header.payloadLength;
    return int(header.status);
}

// ---- completions (libusb's event thread) ----

// A transfer whose device has let go of it (a cancelled transfer that came
// back late) is freed here; any other goes to its device.
void USBDevice::dispatchCompletion(libusb_transfer* transfer, void (USBDevice::*done)(libusb_transfer*, TransferLink*))
{
    auto* link = static_cast<TransferLink*>(transfer->user_data);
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
            if ((word & 1u) != 0) {
                if (m_transferState == RequestSent)
                    m_transferState = Acknowledged;
                else if (m_transferState == RequestSubmitted)
                    m_earlyAck = true; // the request's own completion is still on its way
            }
            const uint32_t bits = word & ~1u;
            if (bits != 0) {
                const uint32_t pending = m_pendingNotifications.fetch_or(bits) | bits;
                trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_WORD, word, pending);
                signal = true;
            }
        } else if (transfer->status != LIBUSB_TRANSFER_CANCELLED) {
            trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_FAILED, traceArg(transfer), transfer->status);
        }

        bool release = transfer->status == LIBUSB_TRANSFER_CANCELLED || m_stopping;
        if (!release) {
            std::memset(transfer->buffer, 0, INTERRUPT_SIZE);
            const int r = libusb_submit_transfer(transfer);
            if (r != 0) {
                trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_INTERRUPT_RESUBMIT_FAILED, uint64_t(int64_t(r)));
                release = true;
            }
        }
        if (release) {
            m_interruptTransfer = nullptr;
            m_interruptLink = nullptr;
            libusb_free_transfer(transfer);
            delete link;
        }
        m_condition.notify_all();
    }
    if (signal && m_interruptHandler != nullptr)
        m_interruptHandler->onDeviceSignallingInterrupt();
}

// ---- notifications (the manager's work thread) ----

void USBDevice::sendDeviceNotifications()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_NOTIFICATIONS_ENTRY, traceArg(this));
    const uint32_t word = m_pendingNotifications.exchange(0);
    if ((word & DCP_NOTIFY_CLOCK_LOCK) != 0) {
        uint32_t clockStatus = 0;
        size_t size = sizeof(clockStatus);
        dcpCommand(DCP_CAT_DD2_CLOCK, DCP_DD2_CLOCK_GET_STATUS, nullptr, 0, &clockStatus, &size);
        m_clockLocked = (clockStatus & DCP_DD2_CLOCK_LOCKED) != 0;
        if (DeviceDelegate* d = delegate())
            d->clockLockChanged();
    }
    if ((word & DCP_NOTIFY_USER_MASK) != 0) {
        if (DeviceDelegate* d = delegate())
            d->userDcpReceived(word);
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_NOTIFICATIONS_EXIT, traceArg(this), word);
}

// ---- Core Audio ----

namespace {

// An OSStatus as its four bytes, most significant first, up to the first zero.
std::string statusText(OSStatus status)
{
    const uint32_t value = uint32_t(status);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = char((value >> shift) & 0xFF);
        if (c == 0)
            break;
        text += c;
    }
    return text;
}

// Answered by AudioObjectSetPropertyDataSync when the property did not take
// the value before the deadline.
constexpr OSStatus SET_NOT_TAKEN = OSStatus(CoreAudioCodes::fourCharCode("tmo?"));

std::string failureText(OSStatus status)
{
    if (status == SET_NOT_TAKEN)
        return "the device did not take the value within " + std::to_string(s_propertySetWaitMs.load()) + " ms";
    return statusText(status);
}

std::string CFStringGetStdString(CFStringRef string)
{
    if (string == nullptr)
        return std::string();
    const CFIndex size = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
    if (size == kCFNotFound || size < 0)
        return std::string();
    std::vector<char> buffer(size_t(size) + 1, 0);
    if (!CFStringGetCString(string, buffer.data(), CFIndex(buffer.size()), kCFStringEncodingUTF8))
        return std::string();
    return std::string(buffer.data());
}

std::string readStringProperty(AudioObjectID id, AudioObjectPropertySelector selector)
{
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    CFStringRef string = nullptr;
    UInt32 size = sizeof(string);
    if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, &string) != 0 || size != sizeof(string) ||
        string == nullptr)
        return std::string();
    std::string text = CFStringGetStdString(string);
    CFRelease(string);
    return text;
}

struct SetWaiter {
    bool changed = false;
    std::condition_variable condition;
};

std::mutex& setWaiterMutex()
{
    static std::mutex mutex;
    return mutex;
}

OSStatus devicePropertyChanged(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
{
    auto* waiter = static_cast<SetWaiter*>(client);
    std::lock_guard<std::mutex> lock(setWaiterMutex());
    waiter->changed = true;
    waiter->condition.notify_one();
    return 0;
}

// The bytes of a property that say whether a set took effect: all of them,
// but for a stream format every field except mReserved.
size_t comparedSize(const AudioObjectPropertyAddress* address, UInt32 size)
{
    if (address->mSelector == kAudioDevicePropertyStreamFormat && size == sizeof(AudioStreamBasicDescription))
        return offsetof(AudioStreamBasicDescription, mReserved);
    return size;
}

// Sets a property and waits until Core Audio reports it changed. The result
// is 0 only when the property holds the new value by the deadline (also
// when it held it already).
OSStatus AudioObjectSetPropertyDataSync(AudioObjectID device, const AudioObjectPropertyAddress* address,
                                        UInt32 qualifierSize, const void* qualifier, UInt32 size, const void* data)
{
    SetWaiter waiter;
    OSStatus status = AudioObjectAddPropertyListener(device, address, &devicePropertyChanged, &waiter);
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);
        return status;
    }
    status = AudioObjectSetPropertyData(device, address, qualifierSize, qualifier, size, data);
    if (status != 0) {
        AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);
        return status;
    }
    {
        std::unique_lock<std::mutex> lock(setWaiterMutex());
        waiter.condition.wait_until(lock, deadlineIn(std::chrono::milliseconds(s_propertySetWaitMs.load())),
                                    [&waiter] { return waiter.changed; });
    }
    // Returns once no call of the listener is in flight, so the waiter may go.
    AudioObjectRemovePropertyListener(device, address, &devicePropertyChanged, &waiter);

    std::vector<unsigned char> now(size, 0);
    UInt32 nowSize = size;
    status = AudioObjectGetPropertyData(device, address, qualifierSize, qualifier, &nowSize, now.data());
    if (status != 0)
        return status;
    const size_t compared = comparedSize(address, size);
    if (nowSize != size || std::memcmp(now.data(), data, compared) != 0)
        return SET_NOT_TAKEN;
    return 0;
}

void setCoreAudioSampleRate(unsigned int device, unsigned int rate)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const Float64 value = Float64(rate);
    const OSStatus status = AudioObjectSetPropertyDataSync(device, &address, 0, nullptr, sizeof(value), &value);
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)), rate);
        throw std::runtime_error("Unable to change sample rate: " + failureText(status));
    }
}

bool sameFormat(const AudioStreamBasicDescription& a, const AudioStreamBasicDescription& b)
{
    return std::memcmp(&a, &b, offsetof(AudioStreamBasicDescription, mReserved)) == 0;
}

// Moves each direction to the widest channel layout `rate` offers, in the
// bit depth and at the rate in force now. Failures are traced, never thrown.
void setStreamFormatForSampleRate(unsigned int device, unsigned int rate)
{
    struct Format {
        AudioObjectPropertyScope scope;
        AudioStreamBasicDescription current;
        AudioStreamBasicDescription chosen;
    };
    Format formats[2] = {{kAudioObjectPropertyScopeInput, {}, {}}, {kAudioObjectPropertyScopeOutput, {}, {}}};
    for (Format& f : formats) {
        const AudioObjectPropertyAddress current{kAudioDevicePropertyStreamFormat, f.scope,
                                                 kAudioObjectPropertyElementMain};
        UInt32 size = sizeof(f.current);
        OSStatus status = AudioObjectGetPropertyData(device, &current, 0, nullptr, &size, &f.current);
        if (status != 0 || size != sizeof(f.current)) {
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
            continue;
        }
        f.chosen = f.current;

        const AudioObjectPropertyAddress available{kAudioDevicePropertyStreamFormats, f.scope,
                                                   kAudioObjectPropertyElementMain};
        UInt32 listSize = 0;
        if (AudioObjectGetPropertyDataSize(device, &available, 0, nullptr, &listSize) != 0)
            continue;
        std::vector<AudioStreamBasicDescription> list(listSize / sizeof(AudioStreamBasicDescription));
        listSize = UInt32(list.size() * sizeof(AudioStreamBasicDescription));
        status = AudioObjectGetPropertyData(device, &available, 0, nullptr, &listSize, list.data());
        if (status != 0) {
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
            continue;
        }
        list.resize(std::min<size_t>(list.size(), listSize / sizeof(AudioStreamBasicDescription)));

        UInt32 widest = 0;
        for (const auto& format : list)
            if (format.mSampleRate == Float64(rate) && format.mChannelsPerFrame > widest)
                widest = format.mChannelsPerFrame;
        for (const auto& format : list) {
            if (format.mBitsPerChannel == f.current.mBitsPerChannel && format.mSampleRate == f.current.mSampleRate &&
                format.mChannelsPerFrame == widest) {
                f.chosen = format;
                break;
            }
        }
        if (widest == 0 || sameFormat(f.chosen, f.current))
            continue;
        status = AudioObjectSetPropertyDataSync(device, &current, 0, nullptr, sizeof(f.chosen), &f.chosen);
        if (status != 0)
            trace(TRACE_WARNING, TRACE_FILE_USB_DEVICE, TP_STREAM_FORMAT_WARNING, f.scope, rate,
                  uint64_t(uint32_t(status)));
    }
}

} // namespace

void USBDevice::subscribeToCoreAudioDevices()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SUBSCRIBE_ENTRY, traceArg(this));
    // A Core Audio device that arrives from now on triggers a search.
    AudioObjectPropertyListenerProc deviceListChanged = [](AudioObjectID, UInt32, const AudioObjectPropertyAddress*,
                                                           void* client) -> OSStatus {
        auto* device = static_cast<USBDevice*>(client);
        trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DEVICE_LIST_ENTRY, traceArg(device));
        std::lock_guard<std::mutex> lock(device->m_transferMutex);
        device->findCoreAudioObject();
        if (device->boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE)
            device->m_condition.notify_all();
        trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_DEVICE_LIST_EXIT, traceArg(device));
        return 0;
    };
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
    AudioObjectAddPropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, this);
    try {
        {
            std::lock_guard<std::mutex> lock(m_transferMutex);
            findCoreAudioObject();
        }
        waitForCoreAudioDevice();
    } catch (...) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, this);
        throw;
    }
    // Not under the transfer mutex: the removal waits for a listener call in
    // flight, which takes it.
    AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &devices, deviceListChanged, this);
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_SUBSCRIBE_EXIT, traceArg(this));
}

void USBDevice::findCoreAudioObject()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FIND_ENTRY, traceArg(this));
    if (boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE || m_stopping)
        return;
    const AudioObjectPropertyAddress devices{kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &devices, 0, nullptr, &size) != 0)
        return;
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &devices, 0, nullptr, &size, ids.data()) != 0)
        return;
    ids.resize(std::min<size_t>(ids.size(), size / sizeof(AudioObjectID)));
    for (AudioObjectID id : ids) {
        if (!audioDeviceMatches(id))
            continue;
        m_coreAudioDevice = id;
        const AudioObjectPropertyAddress all{kAudioObjectPropertySelectorWildcard, kAudioObjectPropertyScopeWildcard,
                                             kAudioObjectPropertyElementWildcard};
        AudioObjectAddPropertyListener(id, &all, &USBDevice::hardwareListenerProc, this);
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_BOUND, id);
        break;
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_FIND_EXIT, traceArg(this));
}

void USBDevice::waitForCoreAudioDevice()
{
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_WAIT_ENTRY, traceArg(this));
    std::unique_lock<std::mutex> lock(m_transferMutex);
    const bool bound = m_condition.wait_until(lock, deadlineIn(std::chrono::milliseconds(s_deviceWaitMs.load())),
                                              [this] { return boundCoreAudioDevice() != NO_CORE_AUDIO_DEVICE; });
    if (!bound) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, traceArg(this));
        throw std::runtime_error("Timeout waiting for Core Audio object to arrive");
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_WAIT_EXIT, traceArg(this));
}

bool USBDevice::audioDeviceMatches(unsigned int id)
{
    const std::string name = readStringProperty(id, kAudioObjectPropertyName);
    const std::string manufacturer = readStringProperty(id, kAudioObjectPropertyManufacturer);
    return name.find(MATCH_NAME) != std::string::npos && manufacturer.find(MATCH_MANUFACTURER) != std::string::npos;
}

OSStatus USBDevice::hardwareListenerProc(AudioObjectID, UInt32, const AudioObjectPropertyAddress*, void* client)
{
    auto* device = static_cast<USBDevice*>(client);
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_LISTENER_ENTRY, traceArg(device));
    try {
        device->audioPropertiesChanged();
    } catch (const std::exception&) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_LISTENER_FAILED, traceArg(device));
    } catch (...) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_LISTENER_FAILED, traceArg(device));
    }
    trace(TRACE_FUNCTION, TRACE_FILE_USB_DEVICE, TP_LISTENER_EXIT, traceArg(device));
    return 0;
}

void USBDevice::audioPropertiesChanged()
{
    const uint32_t rate = getSampleRateFromDevice();
    uint32_t cachedRate = m_sampleRate.load();
    if (rate != cachedRate && m_sampleRate.compare_exchange_strong(cachedRate, rate)) {
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_RATE_CHANGED, cachedRate, rate);
        if (DeviceDelegate* d = delegate())
            d->sampleRateChanged();
    }
    const uint32_t source = getClockSourceIdFromDevice();
    uint32_t cachedSource = m_clockSource.load();
    if (source != cachedSource && m_clockSource.compare_exchange_strong(cachedSource, source)) {
        trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_CLOCK_SOURCE_CHANGED, cachedSource, source);
        if (DeviceDelegate* d = delegate())
            d->clockSourceChanged();
    }
}

namespace {

// Reads one global property of the bound Core Audio device, which must
// answer with exactly sizeof(T) bytes.
template<typename T> T readGlobalProperty(AudioObjectID device, AudioObjectPropertySelector selector, const char* what)
{
    if (device == NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    const AudioObjectPropertyAddress address{selector, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    T value{};
    UInt32 size = sizeof(value);
    const OSStatus status = AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &value);
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)));
        throw std::runtime_error(std::string("Error getting device ") + what + ": " + statusText(status));
    }
    if (size != sizeof(value)) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, size);
        throw std::runtime_error(std::string("Error getting device ") + what + ": " + std::to_string(size) + " of " +
                                 std::to_string(sizeof(value)) + " bytes answered");
    }
    return value;
}

} // namespace

uint32_t USBDevice::getSampleRateFromDevice() const
{
    const Float64 rate =
        readGlobalProperty<Float64>(boundCoreAudioDevice(), kAudioDevicePropertyNominalSampleRate, "sample rate");
    if (!std::isfinite(rate) || rate < 0.0 || rate >= 4294967296.0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device reports an invalid sample rate: " + std::to_string(rate));
    }
    return uint32_t(rate);
}

uint32_t USBDevice::getClockSourceIdFromDevice() const
{
    return readGlobalProperty<UInt32>(boundCoreAudioDevice(), kAudioDevicePropertyClockSource, "clock source");
}

void USBDevice::setSampleRate(unsigned rate)
{
    const AudioObjectID device = boundCoreAudioDevice();
    if (device == NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_SAMPLE_RATE_SET, rate);
    // Rising: fit the channel layout to the new rate first, so the rate
    // change is never refused for the layout; falling: the other way round.
    const unsigned cached = m_sampleRate.load();
    if (cached < rate) {
        setStreamFormatForSampleRate(device, rate);
        setCoreAudioSampleRate(device, rate);
    } else if (cached > rate) {
        setCoreAudioSampleRate(device, rate);
        setStreamFormatForSampleRate(device, rate);
    }
}

void USBDevice::setClockSource(unsigned source)
{
    const AudioObjectID device = boundCoreAudioDevice();
    if (device == NO_CORE_AUDIO_DEVICE) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED);
        throw std::runtime_error("Device not found in Core Audio");
    }
    if (source == m_clockSource.load())
        return;
    trace(TRACE_INFO, TRACE_FILE_USB_DEVICE, TP_CLOCK_SOURCE_SET, source);
    const AudioObjectPropertyAddress address{kAudioDevicePropertyClockSource, kAudioObjectPropertyScopeGlobal,
                                             kAudioObjectPropertyElementMain};
    const UInt32 value = source;
    const OSStatus status = AudioObjectSetPropertyDataSync(device, &address, 0, nullptr, sizeof(value), &value);
    if (status != 0) {
        trace(TRACE_ERROR, TRACE_FILE_USB_DEVICE, TP_CORE_AUDIO_FAILED, uint64_t(uint32_t(status)), source);
        throw std::runtime_error("Unable to change clock source: " + failureText(status));
    }
}

} // namespace Pal
