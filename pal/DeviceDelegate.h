#pragma once

namespace Pal {

// Implemented by the application, one per device. Callbacks arrive on library
// threads, possibly while the transport holds its own locks: hand them to the
// user-interface thread before touching the interface.
class DeviceDelegate {
public:
    // The flash operation a progress report belongs to.
    enum FirmwareOperation : unsigned {
        Erase = 0,
        Program = 1,
        Download = 2,
        CrcCheck = 3,
    };

    virtual ~DeviceDelegate() = default;

    // The device's capabilities are known; sent at the end of its initialise().
    virtual void mount() = 0;
    // The device is going; sent once by its shutdown().
    virtual void unmount() = 0;
    // 0 to 100 for the running flash operation, on the thread that called it.
    virtual void firmwareProgress(unsigned percent, FirmwareOperation operation) = 0;
    virtual void sampleRateChanged() = 0;
    virtual void clockSourceChanged() = 0;
    virtual void clockLockChanged() = 0;
    // Only the Windows PCIe transport sends it.
    virtual void bufferSizeChanged() = 0;
    // Vendor notification bits 21 to 31.
    virtual void userDcpReceived(unsigned mask) = 0;
};

} // namespace Pal
