// The device delegates of tests and benchmarks: one that ignores every
// callback, for a test to override the few it watches, and one that records
// them all.
#pragma once

#include "pal/DeviceDelegate.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class IgnoringDeviceDelegate : public Pal::DeviceDelegate {
public:
    void mount() override { }
    void unmount() override { }
    void firmwareProgress(unsigned, FirmwareOperation) override { }
    void sampleRateChanged() override { }
    void clockSourceChanged() override { }
    void clockLockChanged() override { }
    void bufferSizeChanged() override { }
    void userDcpReceived(unsigned) override { }
};

// Counts every callback and keeps the life cycle, the progress reports and
// the user bits in the order they came, from whichever thread they come.
// onUnmount and onRateChange run inside those callbacks, on the caller's
// thread; set them before the device can call.
class RecordingDeviceDelegate : public Pal::DeviceDelegate {
public:
    void mount() override
    {
        ++mounts;
        addToLifeCycle("mount");
    }
    void unmount() override
    {
        ++unmounts;
        addToLifeCycle("unmount");
        if (onUnmount)
            onUnmount();
    }
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.emplace_back(percent, operation);
    }
    void sampleRateChanged() override
    {
        ++rateChanges;
        if (onRateChange)
            onRateChange();
    }
    void clockSourceChanged() override { ++clockSourceChanges; }
    void clockLockChanged() override { ++clockLockChanges; }
    void bufferSizeChanged() override { ++bufferSizeChanges; }
    void userDcpReceived(unsigned mask) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_masks.push_back(mask);
    }

    // "mount" and "unmount", in order.
    std::vector<std::string> lifeCycle() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_lifeCycle;
    }

    // The percentages reported for one operation, in order.
    std::vector<unsigned> percents(FirmwareOperation operation) const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<unsigned> out;
        for (const auto& p : m_progress)
            if (p.second == operation)
                out.push_back(p.first);
        return out;
    }

    void clearProgress()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.clear();
    }

    // The masks of userDcpReceived, in order.
    std::vector<unsigned> masks() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_masks;
    }

    std::atomic<int> mounts{0};
    std::atomic<int> unmounts{0};
    std::atomic<int> rateChanges{0};
    std::atomic<int> clockSourceChanges{0};
    std::atomic<int> clockLockChanges{0};
    std::atomic<int> bufferSizeChanges{0};
    std::function<void()> onUnmount;
    std::function<void()> onRateChange;

private:
    void addToLifeCycle(const char* event)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_lifeCycle.emplace_back(event);
    }

    mutable std::mutex m_mutex;
    std::vector<std::string> m_lifeCycle;
    std::vector<std::pair<unsigned, FirmwareOperation>> m_progress;
    std::vector<unsigned> m_masks;
};
