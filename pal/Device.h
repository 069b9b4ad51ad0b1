#pragma once

#include "pal/DeviceDelegate.h"

#include <cstddef>
#include <string>
#include <vector>

namespace Pal {

// One connected interface, whatever its transport.
class Device {
public:
    // One of a device's three router tables.
    enum DCP_ROUTER_BUFFER : unsigned {
        ROUTER_TABLE_0 = 0,
        ROUTER_TABLE_1 = 1,
        ROUTER_TABLE_2 = 2,
    };

    virtual ~Device() = default;

    virtual void setDelegate(DeviceDelegate* delegate) = 0;
    virtual bool supportsDcpCategory(unsigned short category) const = 0;
    virtual void resetDevice() = 0;
    virtual unsigned getFirmwareBuild() = 0;
    virtual unsigned getProductId() const = 0;
    virtual unsigned getVendorId() const = 0;

    virtual bool isSampleRateSupported(unsigned rate) = 0;
    virtual void setSampleRate(unsigned rate) = 0;
    virtual unsigned getSampleRate() const = 0;
    virtual void setClockSource(unsigned source) = 0;
    virtual unsigned getClockSource() const = 0;
    virtual bool isClockLocked() const = 0;

    virtual bool routerIsSupported() const = 0;
    virtual unsigned numRoutes(DCP_ROUTER_BUFFER buffer) const = 0;
    virtual void setRouter(DCP_ROUTER_BUFFER buffer, unsigned first, const unsigned* routes, unsigned count) = 0;
    virtual void getRouter(DCP_ROUTER_BUFFER buffer, unsigned first, unsigned* routes, unsigned count) = 0;

    virtual bool mixerIsSupported() const = 0;
    virtual unsigned numMixerOutputs() const = 0;
    virtual unsigned numMixerInputs() const = 0;
    virtual unsigned mixerBitResolution() const = 0;
    virtual bool mixerIsSigned() const = 0;
    virtual unsigned mixerUnityGainCoeff() const = 0;
    virtual void setMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count) = 0;
    virtual void getMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count) = 0;

    virtual bool peakIsSupported() const = 0;
    virtual unsigned numPeaks() const = 0;
    virtual unsigned peakBitResolution() const = 0;
    virtual void getPeaks(unsigned first, unsigned* peaks, unsigned count, bool reset) = 0;

    virtual bool isNvmSupported() const = 0;
    virtual unsigned nvmSize() const = 0;
    virtual unsigned numNvmSegments() const = 0;
    // 0xFFFFFFFF when no segment has the name.
    virtual unsigned getSegmentIndex(const std::string& name) const = 0;
    virtual std::string getSegmentName(unsigned index) const = 0;
    virtual unsigned getSegmentSize(unsigned index) = 0;
    virtual void eraseNvmSegment(unsigned segment) = 0;
    virtual void programNvmSegment(unsigned segment, const unsigned char* data, unsigned size, bool verify) = 0;
    virtual unsigned downloadNvm(std::vector<unsigned char>& out, unsigned segment, unsigned maxBytes) = 0;
    virtual unsigned calculateNvmCrc32(unsigned segment, unsigned length) = 0;

    // Passes one request straight to the transport and returns its status.
    virtual int vendorDcpCommand(unsigned short category, unsigned short command, const void* data, size_t size,
                                 void* response, size_t* responseSize) = 0;
    virtual std::string getSerialNumber() const = 0;

    virtual unsigned getMinBufferSize() = 0;
    virtual unsigned getMaxBufferSize() = 0;
    virtual unsigned getBufferSize() = 0;
    virtual void setBufferSize(unsigned size) = 0;

    // Called by the library and its transports only.
    virtual void initialise() = 0;
    virtual void shutdown() = 0;
    virtual void flushDcp() = 0;
    virtual bool notifyUpdates() = 0;
    virtual void onDcpNotification(unsigned mask) = 0;

    // The transport contract every operation above rests on.
    //
    // Sends one DCP request (category, command and `size` bytes of `data`;
    // `data` may be null when `size` is 0) and collects the response into
    // `response`. `responseSize` may be null when no response is wanted (then
    // `response` is null too). On entry *responseSize is the capacity of
    // `response` in bytes; on return it holds the number of bytes received.
    // Returns the request's status: 0 is success, anything else is the
    // device's or the transport's error code. A transport may also report a
    // failure by throwing std::runtime_error or std::invalid_argument.
    virtual int dcpCommand(unsigned short category, unsigned short command, const void* data, size_t size,
                           void* response, size_t* responseSize) = 0;
    // The largest request or response payload, in bytes, of one exchange.
    virtual unsigned maxTransferSize() const = 0;
};

} // namespace Pal
