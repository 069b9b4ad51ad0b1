// A library device and a library of the tests' own, so the control panel's
// model can be driven the way the device-access library drives it: devices
// announced (deviceAdded), mounted, changed, unmounted and removed by the
// test, on whichever thread the test chooses.
#pragma once

#include "pal/DeviceBase.h"
#include "pal/System.h"
#include "pal/SystemDelegate.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

class FakeLibraryDevice : public DeviceBase {
public:
    // What the device answers; the test may change it at any time.
    std::set<unsigned> supportedRates{44100, 48000, 88200, 96000, 176400, 192000};
    std::atomic<unsigned> rate{48000};
    std::atomic<unsigned> minBufferSize{32};
    std::atomic<unsigned> maxBufferSize{2048};
    std::atomic<unsigned> bufferSize{256};
    // Thrown by the rate query, the rate setter or the buffer-size setter
    // when set (a std::runtime_error unless throwInvalidArgument).
    std::atomic<bool> rateQueryFails{false};
    std::atomic<bool> rateSetFails{false};
    std::atomic<bool> bufferSetFails{false};
    std::atomic<bool> throwInvalidArgument{false};
    // Called inside getSampleRate, on the calling thread.
    std::function<void()> onGetSampleRate;

    // What the model asked for.
    std::vector<unsigned> ratesSet;
    std::vector<unsigned> bufferSizesSet;
    std::atomic<int> delegateClears{0};

    Pal::DeviceDelegate* currentDelegate() const { return delegate(); }

    void setDelegate(Pal::DeviceDelegate* d) override
    {
        if (d == nullptr)
            ++delegateClears;
        DeviceBase::setDelegate(d);
    }
    bool isSampleRateSupported(unsigned r) override
    {
        fail(rateQueryFails);
        return supportedRates.count(r) != 0;
    }
    void setSampleRate(unsigned r) override
    {
        fail(rateSetFails);
        ratesSet.push_back(r);
    }
    unsigned getSampleRate() const override
    {
        if (onGetSampleRate)
            onGetSampleRate();
        return rate;
    }
    unsigned getMinBufferSize() override { return minBufferSize; }
    unsigned getMaxBufferSize() override { return maxBufferSize; }
    unsigned getBufferSize() override { return bufferSize; }
    void setBufferSize(unsigned size) override
    {
        fail(bufferSetFails);
        bufferSizesSet.push_back(size);
    }
    int dcpCommand(unsigned short, unsigned short, const void*, size_t, void*, size_t*) override { return 0; }
    unsigned maxTransferSize() const override { return 1024; }

    // The library's side of the calling order.
    void mountNow() { currentDelegate()->mount(); }
    void unmountNow() { currentDelegate()->unmount(); }

private:
    void fail(const std::atomic<bool>& flag) const
    {
        if (!flag)
            return;
        if (throwInvalidArgument)
            throw std::invalid_argument("bad argument");
        throw std::runtime_error("ioctl error: the device did not answer");
    }
};

// The library as the model sees it: started by the model's system factory,
// which announces and mounts `present` (as the library does with the
// interfaces present at start-up), and shut down by the model.
class FakeSystem : public Pal::System {
public:
    std::function<void()> onShutdown;
    std::atomic<int> shutdowns{0};

    void shutdown() override
    {
        ++shutdowns;
        if (onShutdown)
            onShutdown();
    }
};

struct FakeLibrary {
    std::shared_ptr<FakeSystem> system = std::make_shared<FakeSystem>();
    std::vector<std::shared_ptr<FakeLibraryDevice>> present;
    Pal::SystemDelegate* delegate = nullptr;

    // The model's system factory: records the delegate and starts `present`.
    std::function<std::shared_ptr<Pal::System>(Pal::SystemDelegate*)> factory()
    {
        return [this](Pal::SystemDelegate* d) -> std::shared_ptr<Pal::System> {
            delegate = d;
            for (const auto& device : present) {
                d->deviceAdded(device);
                device->mountNow();
            }
            return system;
        };
    }

    // A device plugged in later, announced and mounted.
    std::shared_ptr<FakeLibraryDevice> plug()
    {
        auto device = std::make_shared<FakeLibraryDevice>();
        delegate->deviceAdded(device);
        device->mountNow();
        return device;
    }
    // The library's order for a device that goes: unmount, then deviceRemoved.
    void unplug(const std::shared_ptr<FakeLibraryDevice>& device)
    {
        device->unmountNow();
        delegate->deviceRemoved(device);
    }
};
