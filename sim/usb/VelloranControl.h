// The Velloran vendor control interface of an emulated USB device (internal
// to sim_usb): DCP over USB class requests 0-3 answered by a DcpInterface,
// the acknowledgement and notification words on the interrupt endpoint, the
// DCP reset after which the interface leaves the bus, and the faults a test
// arms through EmulatedInterface. The protocol is described in EmulatedUsb.h.
#pragma once

#include "sim/usb/UsbdevfsEngine.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace sim {

class DcpInterface;

class VelloranControl final : public usbdevfs::Function, public std::enable_shared_from_this<VelloranControl> {
public:
    // Asks the bus to take the interface off `delay` from now, on the bus's
    // own thread, if the DCP reset `token` is still in progress then
    // (takeReset says so).
    using LeaveAfterReset = std::function<void(uint64_t token, std::chrono::milliseconds delay)>;

    VelloranControl(std::shared_ptr<usbdevfs::BusState> state, const UsbInterfaceOptions& options,
                    std::shared_ptr<DcpInterface> dcp, LeaveAfterReset leaveAfterReset);

    // Points the DCP side's reset callback at this interface: inside a
    // request over USB the request takes the reset up (the interface leaves
    // once the response has been read); a reset from elsewhere makes it
    // leave at once. Call without the mutex.
    void installResetHook();

    // ---- the rest with BusState::mutex held ----
    const UsbInterfaceOptions& options() const { return m_options; }
    std::shared_ptr<DcpInterface> dcp() const { return m_dcp; }
    // Then installResetHook, without the mutex.
    void setDcp(std::shared_ptr<DcpInterface> dcp) { m_dcp = std::move(dcp); }
    // Queues an interrupt word, sent as is (nothing while off the bus).
    void notify(usbdevfs::Device& device, uint32_t word);
    // The interface arrived on the bus or left it: no exchange survives.
    void arrived();
    void left();
    // Ends the reset `token` if it is still the one in progress; says whether
    // and how soon the interface comes back.
    bool takeReset(uint64_t token, bool* comeBack, std::chrono::milliseconds* delay);

    // Faults: the one-shot ones act on the next DCP exchange only.
    void dropNextAck() { m_faults.dropAck = true; }
    void ackBeforeRequestCompletes(std::chrono::milliseconds hold);
    void delayNextAck(std::chrono::milliseconds delay) { m_faults.ackDelay = delay; }
    void faultNextResponse(UsbResponseFault fault) { m_faults.response = fault; }
    void stallNextClassRequest(int bRequest);
    void delayNextClassRequest(std::chrono::milliseconds delay) { m_faults.classDelay = delay; }
    void setClaimError(int err) { m_faults.claimErrno = err; }
    void setGlobalInfo(size_t length, uint32_t maxTransferSize);
    void setReturnAfterReset(bool comeBack, std::chrono::milliseconds delay);
    void rewriteReplies(UsbReplyRewrite rewrite) { m_faults.replyRewrite = std::move(rewrite); }
    void rewriteInterrupts(UsbInterruptRewrite rewrite) { m_faults.interruptRewrite = std::move(rewrite); }
    // Queues an interrupt packet of these bytes as they are (nothing while
    // off the bus).
    void sendInterruptPacket(usbdevfs::Device& device, std::vector<uint8_t> bytes);
    void clearFaults() { m_faults = Faults{}; }

    // usbdevfs::Function
    bool takes(const usbdevfs::Device& device, const UsbSetup& setup) const override;
    void answer(usbdevfs::Device& device, usbdevfs::Urb& urb, const UsbSetup& setup, const uint8_t* out,
                size_t outLength) override;
    int claimError(const usbdevfs::Device& device, unsigned interface) const override;
    void delivered(usbdevfs::Device& device, const usbdevfs::InterruptPacket& packet) override;
    std::function<void()> reaped(usbdevfs::Device& device) override;

private:
    struct Faults {
        bool dropAck = false;
        std::chrono::milliseconds ackEarlyHold{0};
        bool ackEarly = false;
        std::chrono::milliseconds ackDelay{0};
        UsbResponseFault response = UsbResponseFault::None;
        bool stall = false;
        int stallRequest = -1;
        std::chrono::milliseconds classDelay{0};
        int claimErrno = 0;
        UsbReplyRewrite replyRewrite;
        UsbInterruptRewrite interruptRewrite;
    };

    // Queues the interrupt packet of `word`, due at `readyAt`, through the
    // interrupt rewrite.
    void queueInterrupt(usbdevfs::Device& d, uint32_t word, usbdevfs::Clock::time_point readyAt);

    uint32_t maxTransfer() const;
    void classRequest(usbdevfs::Device& d, usbdevfs::Urb& u, const UsbSetup& setup, const uint8_t* out,
                      size_t outLength);
    bool dcpRequest(usbdevfs::Device& d, usbdevfs::Urb& u, const uint8_t* out, size_t outLength);
    void dcpResponse(usbdevfs::Urb& u, const UsbSetup& setup);

    const std::shared_ptr<usbdevfs::BusState> m_state;
    const LeaveAfterReset m_leaveAfterReset;
    UsbInterfaceOptions m_options;
    std::shared_ptr<DcpInterface> m_dcp;
    bool m_responsePending = false;
    std::vector<uint8_t> m_response;
    bool m_responseIsReset = false;
    uint64_t m_resetToken = 0; // the reset in progress, 0 = none
    uint64_t m_lastToken = 0;
    std::atomic<bool> m_resetSignalled{false}; // the DCP side reported a reset inside the current request
    Faults m_faults;
};

} // namespace sim
