#pragma once

#include "pal/Dcp.h"
#include "pal/Device.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

// The transport-neutral implementation of Pal::Device. A transport derives
// from it and supplies dcpCommand and maxTransferSize; everything else speaks
// DCP through those two.
class DeviceBase : public Pal::Device {
public:
    enum State : uint32_t {
        New = 0,
        Initialising = 1,
        Initialised = 2,
        ShutDown = 3
    };

    // Host CRC-32 table of the reflected polynomial 0xEDB88320.
    static const std::array<uint32_t, 256> crc32Lookup;
    // CRC-32 as the device computes it: start at `crc`, no final XOR.
    static uint32_t crc32(const unsigned char* data, size_t size, uint32_t crc = 0);

    // The smallest transfer size that leaves room for data behind the largest
    // request header (the 12 bytes of an NVM write).
    static constexpr unsigned MIN_TRANSFER_SIZE = 13;
    // No real interface has more flash segments than this.
    static constexpr unsigned MAX_NVM_SEGMENTS = 256;

    DeviceBase() = default;
    ~DeviceBase() override = default;

    void setDelegate(Pal::DeviceDelegate* delegate) override;
    bool supportsDcpCategory(unsigned short category) const override;
    void resetDevice() override;
    unsigned getFirmwareBuild() override;
    unsigned getProductId() const override;
    unsigned getVendorId() const override;

    bool isSampleRateSupported(unsigned rate) override;
    void setSampleRate(unsigned rate) override;
    unsigned getSampleRate() const override;
    void setClockSource(unsigned source) override;
    unsigned getClockSource() const override;
    bool isClockLocked() const override;

    bool routerIsSupported() const override;
    unsigned numRoutes(DCP_ROUTER_BUFFER buffer) const override;
    void setRouter(DCP_ROUTER_BUFFER buffer, unsigned first, const unsigned* routes, unsigned count) override;
    void getRouter(DCP_ROUTER_BUFFER buffer, unsigned first, unsigned* routes, unsigned count) override;

    bool mixerIsSupported() const override;
    unsigned numMixerOutputs() const override;
    unsigned numMixerInputs() const override;
    unsigned mixerBitResolution() const override;
    bool mixerIsSigned() const override;
    unsigned mixerUnityGainCoeff() const override;
    void setMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count) override;
    void getMixerCoeffs(unsigned input, unsigned output, float* gains, unsigned count) override;

    bool peakIsSupported() const override;
    unsigned numPeaks() const override;
    unsigned peakBitResolution() const override;
    void getPeaks(unsigned first, unsigned* peaks, unsigned count, bool reset) override;

    bool isNvmSupported() const override;
    unsigned nvmSize() const override;
    unsigned numNvmSegments() const override;
    unsigned getSegmentIndex(const std::string& name) const override;
    std::string getSegmentName(unsigned index) const override;
    unsigned getSegmentSize(unsigned index) override;
    void eraseNvmSegment(unsigned segment) override;
    void programNvmSegment(unsigned segment, const unsigned char* data, unsigned size, bool verify) override;
    unsigned downloadNvm(std::vector<unsigned char>& out, unsigned segment, unsigned maxBytes) override;
    unsigned calculateNvmCrc32(unsigned segment, unsigned length) override;

    int vendorDcpCommand(unsigned short category, unsigned short command, const void* data, size_t size, void* response,
                         size_t* responseSize) override;
    std::string getSerialNumber() const override;

    unsigned getMinBufferSize() override;
    unsigned getMaxBufferSize() override;
    unsigned getBufferSize() override;
    void setBufferSize(unsigned size) override;

    void initialise() override;
    void shutdown() override;
    // Whether initialise() has called the delegate's mount(), also when that
    // call threw. A transport taking back a device whose start failed shuts
    // it down first exactly then, so the program hears unmount() before
    // deviceRemoved whenever it heard mount().
    bool mountSent() const { return m_mountSent.load(); }
    void flushDcp() override;
    bool notifyUpdates() override;
    void onDcpNotification(unsigned mask) override;

    // Test-only seam: how long the erase poll waits between polls (100 ms on
    // a device), and the bounds of the erase poll and the CRC loop.
    struct Timing {
        std::chrono::milliseconds erasePollInterval{100};
        std::chrono::milliseconds eraseTimeout{120000};
        std::chrono::milliseconds crcTimeout{60000};
    };
    void setTiming(const Timing& timing) { m_timing = timing; }

protected:
    Pal::DeviceDelegate* delegate() const { return m_delegate.load(std::memory_order_acquire); }
    State state() const { return static_cast<State>(m_state.load()); }

private:
    void cacheDcpSupport();
    void cacheSystemInfo();
    void cacheRouterInfo();
    void cacheMixerInfo();
    void cachePeakInfo();
    void cacheNvmInfo();

    void requireNvm() const;
    void requireRouter() const;
    void requireMixer() const;
    void checkRequestSize(size_t size) const;
    void reportProgress(unsigned percent, Pal::DeviceDelegate::FirmwareOperation operation);
    const tcat::DCP_NVM_INFO_OUT& segmentEntry(unsigned index) const;
    void stepMixerAddress(unsigned& input, unsigned& output, unsigned n) const;

    std::atomic<uint32_t> m_state{New};
    std::atomic<bool> m_mountSent{false};
    std::atomic<Pal::DeviceDelegate*> m_delegate{nullptr};
    std::map<unsigned short, bool> m_support;
    DCP_SYSTEM_INFO_OUT m_systemInfo{};
    DCP_ROUTER_INFO_OUT m_routerInfo{};
    DCP_MIXER_INFO_OUT m_mixerInfo{};
    DCP_NVM_GLOBAL_INFO_OUT m_nvmInfo{};
    std::vector<tcat::DCP_NVM_INFO_OUT> m_segments;
    DCP_PEAK_INFO_OUT m_peakInfo{};
    Timing m_timing;
};
