#pragma once

#include "updater/AppSpace.h"
#include "updater/EventPublisher.h"
#include "updater/PowerMode.h"

#include "pal/Device.h"
#include "pal/DeviceDelegate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// The updater's view of one library device: its delegate, its application
// space, and the workers that write its flash.
class Device : public Pal::DeviceDelegate, public AppSpace {
public:
    using ProgressCallback = std::function<void(unsigned)>;

    // What a worker and the device share: whether the device has left
    // (unmount), which is what a reset is expected to end in.
    struct Departure {
        void signal();
        bool waitFor(std::chrono::milliseconds timeout);

    private:
        std::mutex m_mutex;
        std::condition_variable m_changed;
        bool m_departed = false;
    };

    // What a worker thread gets: its own references to the library device
    // and the departure signal, and the bus. A worker never touches the
    // Device itself.
    struct WorkerContext {
        std::shared_ptr<Pal::Device> device;
        EventPublisher* publisher;
        std::shared_ptr<Departure> departure;
        std::chrono::milliseconds departureWait;
    };

    struct Timing {
        // How long a worker whose reset exchange failed waits for the device
        // to leave before it calls the run failed.
        std::chrono::milliseconds resetDepartureWait{5000};
    };

    Device(std::shared_ptr<Pal::Device> palDevice, EventPublisher* publisher, ProgressCallback progressCallback);
    ~Device() override;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    std::string getModelName() const;
    std::string getVersion() const;
    bool isSupported() const { return m_supported.load(); }

    // Start a worker (message thread). The firmware image must be the size
    // the model table gives the model; otherwise nothing is started and
    // UploadFailed is published.
    void updateFirmware(const std::vector<char>& image);
    void setPowerMode(PowerMode mode);

    // True while a worker started here has not finished.
    bool workerRunning() const { return m_runningWorkers.load() != 0; }
    // Joins the workers (not from a worker or a library callback).
    void joinWorkers();

    bool getCurrentSwitching() const;
    PowerMode getPowerMode() const;
    const std::shared_ptr<Pal::Device>& getPalDevice() const { return m_palDevice; }

    void setTiming(const Timing& timing) { m_timing = timing; }

    // Pal::DeviceDelegate
    void mount() override;
    void unmount() override;
    void firmwareProgress(unsigned percent, FirmwareOperation operation) override;
    void sampleRateChanged() override { }
    void clockSourceChanged() override { }
    void clockLockChanged() override { }
    void bufferSizeChanged() override { }
    void userDcpReceived(unsigned /*mask*/) override { }

    // AppSpace
    std::vector<unsigned char> getAppSpaceData(unsigned long offset, unsigned long size) const override;
    void setAppSpaceValue(unsigned long /*offset*/, std::vector<unsigned char> /*bytes*/, uint32_t /*value*/) override
    {
    }
    void sendNotification(uint32_t /*value*/) override { }

    // Largest application-space read of one exchange.
    static constexpr unsigned long APP_SPACE_CHUNK = 1016;

private:
    // Runs `work` on a thread kept in `slot`, joining the thread an earlier
    // start left there.
    void startWorker(std::unique_ptr<std::thread>& slot, std::function<void(const WorkerContext&)> work);

    std::shared_ptr<Pal::Device> m_palDevice;
    EventPublisher* m_publisher;
    ProgressCallback m_progressCallback;
    std::atomic<bool> m_supported{false};
    mutable std::mutex m_deviceMutex;
    std::string m_modelName;
    std::string m_firmwareVersion;
    std::unique_ptr<std::thread> m_firmwareThread;
    bool m_currentSwitching = false;
    PowerMode m_powerMode = Standard;
    std::unique_ptr<std::thread> m_powerModeThread;

    std::shared_ptr<Departure> m_departure = std::make_shared<Departure>();
    std::atomic<int> m_runningWorkers{0};
    Timing m_timing;
};
