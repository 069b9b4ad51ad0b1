/*
 * Answers the class requests of a device's control interface for the usbdevfs engine and feeds its
 * interrupt endpoint. A request (class request 2) goes to the DcpInterface at once; its reply is
 * kept in m_response until class request 3 reads it, and the acknowledgement word is queued as an
 * interrupt packet. A reset the DCP side reports during a request marks that response, so reaping
 * it asks the bus to take the interface off; a reset from elsewhere asks at once. Faults armed in
 * m_faults bend the next exchange and are cleared as they are used.
 */
#include "sim/usb/VelloranControl.h"

#include "sim/LittleEndian.h"
#include "sim/dcp/DcpInterface.h"

#include <algorithm>
#include <cerrno>

namespace sim {

namespace {

using std::chrono::milliseconds;
using usbdevfs::Clock;

// The class requests of the control interface.
enum : uint8_t {
    GLOBAL_INFO = 0,
    CHANNEL_RESET = 1,
    DCP_REQUEST = 2,
    DCP_RESPONSE = 3,
};

// Header layout: opcode at offset 0 (4 bytes), payload length at 4, sequence at 6; a reply also
// carries the status at 8, and bytes 12-15 stay zero.
constexpr size_t DCP_HEADER_SIZE = 16;
// Only offset 16 (the maximum transfer size) is filled; the rest stays zero, and
// options.globalInfoLength can cut the block shorter.
constexpr size_t GLOBAL_INFO_SIZE = 24;
// Bit 0 of the interrupt word: delivered counts any word with this bit set, while CHANNEL_RESET
// removes only words equal to exactly 1.
constexpr uint32_t ACK_WORD = 1;

// True on the thread that is inside DcpInterface::handle for a request over USB.
thread_local bool s_insideDcp = false;

// An interrupt transfer: the word in its first 4 bytes, little-endian.
usbdevfs::InterruptPacket packet(uint32_t word, Clock::time_point readyAt)
{
    // Always 8 bytes with the upper four zero; word 1 gives 01 00 00 00 00 00 00 00.
    std::vector<uint8_t> bytes(8, 0);
    le::put32(bytes.data(), word);
    return {std::move(bytes), readyAt};
}

uint32_t wordOf(const usbdevfs::InterruptPacket& p)
{
    // Packets shorter than 4 bytes, such as raw ones from sendInterruptPacket or ones shrunk by
    // the interrupt rewrite, read as word 0 and so never count as acknowledgements.
    return p.bytes.size() >= 4 ? le::get32(p.bytes.data()) : 0;
}

// Answers an IN request with these bytes, cut to the host's wLength.
void give(usbdevfs::Urb& u, std::vector<uint8_t> bytes, uint16_t wLength)
{
    // Cut only, never padded: a 24-byte block with wLength 16 gives back 16 bytes and actualLength
    // 16.
    bytes.resize(std::min<size_t>(bytes.size(), wLength));
    u.actualLength = int(bytes.size());
    u.in = std::move(bytes);
}

} // namespace

VelloranControl::VelloranControl(std::shared_ptr<usbdevfs::BusState> state, const UsbInterfaceOptions& options,
                                 std::shared_ptr<DcpInterface> dcp, LeaveAfterReset leaveAfterReset)
    : m_state(std::move(state)),
      m_leaveAfterReset(std::move(leaveAfterReset)),
      m_options(options),
      m_dcp(std::move(dcp))
{
}

void VelloranControl::installResetHook()
{
    // m_dcp is copied under the mutex, but setOnReset is called without it, since the DCP side may
    // call the hook from any thread.
    std::shared_ptr<DcpInterface> target;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        target = m_dcp;
    }
    if (!target)
        return;
    // A weak reference keeps the hook from holding this object alive; once it is gone a reset does
    // nothing.
    std::weak_ptr<VelloranControl> weak = weak_from_this();
    target->setOnReset([weak] {
        auto self = weak.lock();
        if (!self)
            return;
        // On the thread inside dcpRequest's handle call the reset is only flagged, and dcpRequest
        // picks the flag up once handle returns.
        if (s_insideDcp) {
            self->m_resetSignalled = true;
            return;
        }
        uint64_t token;
        {
            std::lock_guard<std::mutex> lock(self->m_state->mutex);
            // Each reset takes a new token, so a later takeReset for an older token returns false.
            token = self->m_resetToken = ++self->m_lastToken;
        }
        // Called after the lock is let go, asking for removal with no delay.
        self->m_leaveAfterReset(token, milliseconds(0));
    });
}

void VelloranControl::notify(usbdevfs::Device& d, uint32_t word)
{
    // Nothing is queued while off the bus; otherwise the word is due now and waiters on
    // BusState::changed are woken.
    if (!d.present)
        return;
    queueInterrupt(d, word, Clock::now());
    m_state->changed.notify_all();
}

void VelloranControl::sendInterruptPacket(usbdevfs::Device& d, std::vector<uint8_t> bytes)
{
    if (!d.present)
        return;
    // Unlike notify, these bytes skip the interrupt rewrite.
    d.interrupts.push_back({std::move(bytes), Clock::now()});
    m_state->changed.notify_all();
}

void VelloranControl::queueInterrupt(usbdevfs::Device& d, uint32_t word, Clock::time_point readyAt)
{
    usbdevfs::InterruptPacket p = packet(word, readyAt);
    if (m_faults.interruptRewrite)
        m_faults.interruptRewrite(p.bytes);
    d.interrupts.push_back(std::move(p));
}

void VelloranControl::arrived()
{
    // Clearing the token makes a pending LeaveAfterReset for an earlier arrival find nothing to
    // end.
    m_responsePending = false;
    m_responseIsReset = false;
    m_resetToken = 0;
}

void VelloranControl::left()
{
    m_responsePending = false;
    m_resetToken = 0;
}

bool VelloranControl::takeReset(uint64_t token, bool* comeBack, milliseconds* delay)
{
    // Token 0 never matches, and a match clears the token, so a second call with the same token
    // returns false.
    if (!token || m_resetToken != token)
        return false;
    m_resetToken = 0;
    *comeBack = m_options.returnAfterReset;
    *delay = m_options.resetReturnDelay;
    return true;
}

void VelloranControl::ackBeforeRequestCompletes(milliseconds hold)
{
    // One-shot: dcpRequest consumes it on the next request.
    m_faults.ackEarly = true;
    m_faults.ackEarlyHold = hold;
}

void VelloranControl::stallNextClassRequest(int bRequest)
{
    // A stallRequest of -1 stalls whichever class request comes next.
    m_faults.stall = true;
    m_faults.stallRequest = bRequest;
}

void VelloranControl::setGlobalInfo(size_t length, uint32_t maxTransferSize)
{
    m_options.globalInfoLength = length;
    m_options.maxTransferSize = maxTransferSize;
}

void VelloranControl::setReturnAfterReset(bool comeBack, milliseconds delay)
{
    m_options.returnAfterReset = comeBack;
    m_options.resetReturnDelay = delay;
}

uint32_t VelloranControl::maxTransfer() const
{
    // A nonzero option wins over the DCP side's value; without a DCP side the result is 0.
    if (m_options.maxTransferSize)
        return m_options.maxTransferSize;
    return m_dcp ? m_dcp->maxTransferSize() : 0;
}

// ---------------------------------------------------------------- usbdevfs::Function

// Class requests to the control interface.
bool VelloranControl::takes(const usbdevfs::Device& d, const UsbSetup& setup) const
{
    // The low byte of wIndex must name the control interface; a layout with a negative
    // controlInterface takes nothing.
    return setup.kind() == 1 && setup.recipient() == 1 && d.layout.controlInterface >= 0 &&
           (setup.wIndex & 0xFF) == unsigned(d.layout.controlInterface);
}

void VelloranControl::answer(usbdevfs::Device& d, usbdevfs::Urb& u, const UsbSetup& setup, const uint8_t* out,
                             size_t outLength)
{
    // Requests 0-3 are counted before the stall check, so a stalled request still counts.
    if (setup.bRequest < 4)
        d.counters.classRequests[setup.bRequest]++;
    // The stall clears only when it hits; one armed for a given bRequest waits for that request.
    if (m_faults.stall && (m_faults.stallRequest < 0 || m_faults.stallRequest == setup.bRequest)) {
        m_faults.stall = false;
        u.status = -EPIPE;
        u.in.clear();
        u.actualLength = 0;
    } else {
        classRequest(d, u, setup, out, outLength);
    }
    // Applied after classRequest, so dcpRequest has already added this delay to the
    // acknowledgement's due time before it is cleared here.
    if (m_faults.classDelay.count()) {
        u.readyAt += m_faults.classDelay;
        m_faults.classDelay = milliseconds(0);
    }
}

int VelloranControl::claimError(const usbdevfs::Device& d, unsigned interface) const
{
    // Only a claim of the control interface gets the armed errno.
    return int(interface) == d.layout.controlInterface ? m_faults.claimErrno : 0;
}

void VelloranControl::delivered(usbdevfs::Device& d, const usbdevfs::InterruptPacket& p)
{
    if (wordOf(p) & ACK_WORD)
        d.counters.acksSent++;
}

// The response of a reset exchange has been read: the interface leaves now.
std::function<void()> VelloranControl::reaped(usbdevfs::Device&)
{
    // The engine calls this only for URBs with reportReap, which dcpResponse sets only on a reset
    // response; a token cleared meanwhile by arrived, left or takeReset leaves nothing to do.
    const uint64_t token = m_resetToken;
    if (!token)
        return {};
    // Copies the callback and token so the closure can run after the mutex is let go.
    return [leave = m_leaveAfterReset, token] { leave(token, milliseconds(0)); };
}

// ---------------------------------------------------------------- the protocol

void VelloranControl::classRequest(usbdevfs::Device& d, usbdevfs::Urb& u, const UsbSetup& setup, const uint8_t* out,
                                   size_t outLength)
{
    const bool in = setup.in();
    auto protocolError = [&] {
        d.counters.protocolErrors++;
        u.status = -EPIPE;
        u.in.clear();
        u.actualLength = 0;
    };
    switch (setup.bRequest) {
    case GLOBAL_INFO: {
        if (!in)
            return protocolError();
        std::vector<uint8_t> info(GLOBAL_INFO_SIZE, 0);
        le::put32(&info[16], maxTransfer());
        // A short length drops the tail: with globalInfoLength 12 the maximum transfer size at
        // offset 16 is not sent.
        info.resize(std::min(m_options.globalInfoLength, info.size()));
        if (m_faults.replyRewrite)
            m_faults.replyRewrite(GLOBAL_INFO, info);
        give(u, std::move(info), setup.wLength);
        return;
    }
    case CHANNEL_RESET: // nothing outstanding survives it
        // Must be IN with wLength 0; the pending response and any queued acknowledgements not yet
        // delivered are dropped, other interrupt words stay.
        if (!in || setup.wLength != 0)
            return protocolError();
        m_responsePending = false;
        m_response.clear();
        d.interrupts.erase(std::remove_if(d.interrupts.begin(), d.interrupts.end(),
                                          [](const usbdevfs::InterruptPacket& p) { return wordOf(p) == ACK_WORD; }),
                           d.interrupts.end());
        return;
    case DCP_REQUEST:
        if (in || !dcpRequest(d, u, out, outLength))
            return protocolError();
        return;
    case DCP_RESPONSE:
        // A response is read once; a second read without a new request stalls.
        if (!in || !m_responsePending)
            return protocolError();
        dcpResponse(u, setup);
        return;
    default:
        return protocolError();
    }
}

// A request (16-byte header, then the payload), answered by the DCP side at
// once; the response waits for class request 3, the acknowledgement goes
// out on the interrupt endpoint. False when the request is malformed.
bool VelloranControl::dcpRequest(usbdevfs::Device& d, usbdevfs::Urb& u, const uint8_t* out, size_t outLength)
{
    if (outLength < DCP_HEADER_SIZE)
        return false;
    const uint32_t opcode = le::get32(out);
    const uint16_t length = le::get16(out + 4);
    const uint16_t sequence = le::get16(out + 6);
    const size_t payload = outLength - DCP_HEADER_SIZE;
    // Rejected: a nonzero top opcode byte, a length field not equal to the payload modulo 65536, a
    // payload over maxTransfer, or no DCP side.
    if ((opcode & 0xFF000000u) || length != (payload & 0xFFFF) || payload > maxTransfer() || !m_dcp)
        return false;
    // Bits 12-23 and 0-11: opcode 0x00003005 gives category 3, command 5.
    const uint16_t category = uint16_t((opcode >> 12) & 0xFFF);
    const uint16_t command = uint16_t(opcode & 0xFFF);
    const size_t capacity = maxTransfer();
    std::vector<uint8_t> reply(DCP_HEADER_SIZE + capacity, 0);
    size_t size = capacity;
    // The flag is cleared first so only a reset reported during this handle call marks the
    // response.
    m_resetSignalled = false;
    s_insideDcp = true;
    const int status =
        m_dcp->handle(category, command, out + DCP_HEADER_SIZE, payload, reply.data() + DCP_HEADER_SIZE, &size);
    s_insideDcp = false;
    // The handler may report more than fits: with capacity 512 and size 600, 512 bytes are carried
    // but the length field says 600 (capped at 0xFFFF).
    const size_t carried = std::min(size, capacity);
    reply.resize(DCP_HEADER_SIZE + carried);
    le::put32(&reply[0], opcode);
    le::put16(&reply[4], uint16_t(std::min<size_t>(size, 0xFFFF)));
    le::put16(&reply[6], sequence);
    le::put32(&reply[8], uint32_t(status));
    m_response = std::move(reply);
    m_responsePending = true;
    // exchange reads and clears the flag in one step.
    m_responseIsReset = m_resetSignalled.exchange(false);
    if (m_responseIsReset) {
        // Leave once the host has read this response, or after the time-out
        // if it never does.
        d.counters.dcpResets++;
        m_resetToken = ++m_lastToken;
        // The time-out request makes the bus remove the interface if the host never reads the
        // response; reading it makes reaped ask again with no delay.
        m_leaveAfterReset(m_resetToken, m_options.resetLeaveTimeout);
    }
    Faults& f = m_faults;
    // An early ack is due now while the request's completion is held back by the hold; an early
    // ack wins over dropAck, which then stays armed.
    if (f.ackEarly) {
        f.ackEarly = false;
        u.readyAt += f.ackEarlyHold;
        queueInterrupt(d, ACK_WORD, Clock::now());
    } else if (f.dropAck) {
        f.dropAck = false;
    } else {
        // Otherwise the acknowledgement is due when the request completes, plus the armed ack and
        // class delays.
        queueInterrupt(d, ACK_WORD, u.readyAt + f.ackDelay + f.classDelay);
    }
    // The ack delay is one-shot even when the ack was dropped or sent early.
    f.ackDelay = milliseconds(0);
    return true;
}

// The response: header (the request's opcode and sequence, status, payload
// length), then the payload; a response fault bends it once.
void VelloranControl::dcpResponse(usbdevfs::Urb& u, const UsbSetup& setup)
{
    // The fault bends only this copy; clearing the pending flag makes a second read stall.
    std::vector<uint8_t> bytes = m_response;
    m_responsePending = false;
    switch (m_faults.response) {
    case UsbResponseFault::WrongOpcode:
        le::put32(&bytes[0], le::get32(&bytes[0]) + 1);
        break;
    case UsbResponseFault::WrongSequence:
        le::put16(&bytes[6], uint16_t(le::get16(&bytes[6]) + 1));
        break;
    case UsbResponseFault::ShortHeader:
        // Ten bytes keep opcode, length, sequence and the first half of the status.
        bytes.resize(10);
        break;
    case UsbResponseFault::OverstatedLength:
        le::put16(&bytes[4], uint16_t(le::get16(&bytes[4]) + 16));
        break;
    case UsbResponseFault::None:
        break;
    }
    m_faults.response = UsbResponseFault::None;
    if (m_faults.replyRewrite)
        m_faults.replyRewrite(DCP_RESPONSE, bytes);
    give(u, std::move(bytes), setup.wLength);
    // Only a reset response asks to be told of its reap; the flag is then cleared for the next
    // exchange.
    u.reportReap = m_responseIsReset;
    m_responseIsReset = false;
}

} // namespace sim
