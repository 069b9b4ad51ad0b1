#pragma once

#include "control-panel/DeviceListener.h"
#include "control-panel/Listenable.h"

#include "pal/Device.h"
#include "pal/DeviceDelegate.h"

#include <atomic>
#include <optional>
#include <string>
#include <vector>

// The control panel's wrapper of one library device: its delegate, which
// turns the library's callbacks into deviceChanged reports (with a line on
// standard output each), and the translation between the device's numbers
// and the texts the window shows.
//
// The wrapper does not own the library device. Its owner detaches it when
// the library reports the device removed; from then on it makes no library
// call and its requests find no device.
class Device : public Pal::DeviceDelegate, public Listenable<DeviceListener> {
public:
    // Makes itself `device`'s delegate.
    explicit Device(Pal::Device* device);
    // Clears the delegate of a device still attached.
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    void mount() override;
    void unmount() override;
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override;
    void sampleRateChanged() override;
    void clockSourceChanged() override;
    void clockLockChanged() override;
    void bufferSizeChanged() override;
    void userDcpReceived(unsigned mask) override;

    // Throws std::runtime_error "Incompatible sample rate: <label>" for a
    // label outside the rate table; library errors pass to the caller.
    void setSampleRate(const std::string& label);
    // The label of the device's rate; "" (and a line on standard error) for
    // a rate outside the table.
    std::string getSampleRate();
    // The labels of the table's rates that the device accepts, in table order.
    std::vector<std::string> getSampleRates();
    // Sets the size the text names (see parseBufferSize). A library
    // std::runtime_error is reported on standard error and gives false: the
    // device kept its size.
    bool setBufferSize(const std::string& text);
    std::string getBufferSize();
    // The device's minimum buffer size and its doublings up to its maximum.
    std::vector<std::string> getBufferSizes();

    // The library device, or null once detached.
    Pal::Device* libraryDevice() const { return m_device.load(); }
    // Clears the library device's delegate and lets go of it.
    void detach();
    // Lets go of the library device without calling it: for a library that
    // has already shut down and may have destroyed it.
    void forget() { m_device = nullptr; }
    // True between mount and unmount.
    bool mounted() const { return m_mounted.load(); }

    // The rate table, both ways.
    static std::optional<unsigned> rateOfLabel(const std::string& label);
    static std::optional<std::string> labelOfRate(unsigned rate);
    // `minimum` and its doublings up to `maximum`, as decimal texts. The list
    // ends when a doubling would leave the 32-bit range, and a minimum of 0
    // (which cannot double) is listed alone.
    static std::vector<std::string> bufferSizeTexts(unsigned minimum, unsigned maximum);
    // Leading blanks, an optional sign and decimal digits, as atoi reads
    // them (no number gives 0), but into the range of a buffer size: a
    // negative number gives 0 and one beyond 32 bits the largest size.
    static unsigned parseBufferSize(const std::string& text);

private:
    void tell(DeviceChange what);
    // Reads the library device's new value, prints it after `line` and tells
    // the listeners `what`.
    template<typename Getter> void tellNewValue(Getter getter, const char* line, DeviceChange what);
    // The attached library device; throws std::runtime_error once detached.
    Pal::Device& attached() const;

    std::atomic<Pal::Device*> m_device;
    std::atomic<bool> m_mounted{false};
};
