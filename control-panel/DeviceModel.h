#pragma once

#include "control-panel/DeviceModelListener.h"
#include "control-panel/Listenable.h"

#include <memory>
#include <string>
#include <vector>

// The codes in the model's event queue.
enum DeviceModelEvent : int {
    NoEvent = 0, // the queue is empty
    DeviceArrived = 1,
    DeviceDeparted = 2,
    SampleRateUpdated = 3,
    BufferSizeUpdated = 5,
};

// The control panel's view of the device-access library: the first
// interface's sample rate and buffer size as the window shows them (rate
// labels such as "48 kHz", buffer sizes as decimal texts), the user's
// choices carried out, and the library's reports as a queue of event codes
// for the message thread. Everything but the listeners' modelChanged runs on
// the message thread.
class DeviceModel : public Listenable<DeviceModelListener> {
public:
    ~DeviceModel() override = default;

    virtual bool hasDevice() = 0;
    virtual void setSampleRate(const std::string& label) = 0;
    // "" without a device, or when the device is at a rate without a label.
    virtual std::string getSampleRate() = 0;
    // The labels of the rates the device accepts.
    virtual std::vector<std::string> getSampleRates() = 0;
    // False when the device refused the size: the refusal is already on
    // standard error, and the device keeps the size the model reads.
    virtual bool setBufferSize(const std::string& text) = 0;
    virtual std::string getBufferSize() = 0;
    virtual std::vector<std::string> getBufferSizes() = 0;
    // The oldest queued code, removed from the queue; NoEvent when empty.
    virtual int nextEvent() = 0;
    virtual void clearEvents() = 0;

    // A new model over the device-access library, which it starts: the
    // interfaces present are listed (and their mounts queued) on return.
    static std::shared_ptr<DeviceModel> create();
};
