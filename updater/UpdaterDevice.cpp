/*
 * Adapts a library device to the updater and serves as its application space. Mount names the
 * model from its product id, reads its firmware version through the model's helper and publishes
 * DeviceMounted; unmount wakes any worker waiting for the device to leave. Firmware images and
 * power-mode settings are written on worker threads that erase, program and reset a flash segment,
 * publishing progress events or UploadFailed. Fields read by the getters are guarded by
 * m_deviceMutex; each worker gets a context with its own references, and the destructor joins the
 * workers before detaching the delegate.
 */
#include "updater/UpdaterDevice.h"

#include "updater/DeviceHelper.h"
#include "updater/FirmwareVersions.h"
#include "updater/ModelTable.h"

#include "pal/Dcp.h"

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <iostream>
#include <stdexcept>

namespace {

const std::string lowPowerMode = "PhantomPower=0";
const std::string highPowerMode = "PhantomPower=1";
const std::string appEnvSegment = "App_Env";
const std::string APP_UPGRADE_SEGMENT = "App_Upgrade";
// What the model table names an interface it does not know. A reference:
// a copy made during static start-up could be taken before ModelTable.cpp
// has set the name.
const std::string& unsupported = UNSUPPORTED_MODEL;

// Compared against getSegmentIndex's answer to tell that the device lacks a segment.
constexpr unsigned NO_SEGMENT = 0xFFFFFFFFu;

// Sends the reset and accepts its outcome: a clean status, or the device
// leaving the bus (a reset often cuts its own exchange short). Anything else
// is a failed run.
void resetAndExpectDeparture(Pal::Device& device, Device::Departure& departure, std::chrono::milliseconds wait)
{
    std::string problem;
    try {
        // Only a zero status returns at once; a nonzero status or an exception falls through to
        // the departure wait.
        const int status = device.vendorDcpCommand(DCP_CAT_SYSTEM, DCP_SYSTEM_RESET, nullptr, 0, nullptr, nullptr);
        if (status == 0)
            return;
        problem = "status " + std::to_string(status);
    } catch (const std::exception& e) {
        problem = e.what();
    }
    // Example: the reset throws because the device dropped off mid-exchange, and unmount signals
    // departure within `wait`: the run counts as a success. Without departure in time, the
    // recorded status or message is thrown.
    if (!departure.waitFor(wait))
        throw std::runtime_error("Device reset failed: " + problem);
}

// How a worker tells of the failure that ended its run.
using FailureReport = void (*)(const std::exception&);

void reportFirmwareFailure(const std::exception& e)
{
    // Blank lines around the message keep it apart from the progress line, which firmwareProgress
    // rewrites in place with '\r'.
    std::cout << "\n\n" << e.what() << "\n\n" << std::flush;
}

void reportPowerModeFailure(const std::exception& e)
{
    std::cerr << "Error setting current switching mode: " << e.what() << "\n" << std::flush;
}

// The run of both workers: erase the segment, program `bytes` into it and
// reset the device, publishing EraseComplete and WriteComplete on the way.
// A failure is handed to `reportFailure` and ends the run with UploadFailed.
void eraseProgramReset(const Device::WorkerContext& context, const std::string& segmentName,
                       const std::vector<unsigned char>& bytes, FailureReport reportFailure)
{
    Pal::Device& device = *context.device;
    try {
        // Each event is published only after its step returns, so a throw at any step skips the
        // later events and publishes UploadFailed instead.
        const unsigned segment = device.getSegmentIndex(segmentName);
        if (segment == NO_SEGMENT)
            throw std::runtime_error("Device has no " + segmentName + " segment");
        device.eraseNvmSegment(segment);
        context.publisher->publish(Events::EraseComplete);
        // Verified: the device's CRC of what it stored must match the bytes'
        // or the run fails here, before the interface is reset into them.
        device.programNvmSegment(segment, bytes.data(), static_cast<uint32_t>(bytes.size()), true);
        context.publisher->publish(Events::WriteComplete);
        resetAndExpectDeparture(device, *context.departure, context.departureWait);
    } catch (const std::exception& e) {
        reportFailure(e);
        context.publisher->publish(Events::UploadFailed);
    }
}

// The firmware worker: the whole image into "App_Upgrade".
void updateFirmwareInThread(const Device::WorkerContext& context, const std::vector<unsigned char>& image)
{
    eraseProgramReset(context, APP_UPGRADE_SEGMENT, image, reportFirmwareFailure);
}

// The power-mode worker: the setting's text, with its terminating NUL, into
// "App_Env".
void updatePowerModeInThread(const Device::WorkerContext& context, PowerMode mode)
{
    const std::string& text = mode == Optimised ? lowPowerMode : highPowerMode;
    // Example: Optimised gives the 14 characters of "PhantomPower=0" plus the NUL, 15 bytes.
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.push_back(0);
    eraseProgramReset(context, appEnvSegment, bytes, reportPowerModeFailure);
}

} // namespace

void Device::Departure::signal()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag is set under the lock before notifying, so a waiter checking its predicate
        // cannot miss the change.
        m_departed = true;
    }
    m_changed.notify_all();
}

bool Device::Departure::waitFor(std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    // True as soon as departure has been signalled, even before this call; false only when the
    // timeout passes first.
    return m_changed.wait_for(lock, timeout, [this] { return m_departed; });
}

Device::Device(std::shared_ptr<Pal::Device> palDevice, EventPublisher* publisher, ProgressCallback progressCallback)
    : m_palDevice(std::move(palDevice)), m_publisher(publisher), m_progressCallback(std::move(progressCallback))
{
    // Library callbacks such as firmwareProgress reach this object through the delegate.
    m_palDevice->setDelegate(this);
}

Device::~Device()
{
    // Workers capture this and decrement m_runningWorkers at their end, so they are joined before
    // the object and its delegate registration go away.
    joinWorkers();
    m_palDevice->setDelegate(nullptr);
}

void Device::joinWorkers()
{
    if (m_firmwareThread && m_firmwareThread->joinable())
        m_firmwareThread->join();
    if (m_powerModeThread && m_powerModeThread->joinable())
        m_powerModeThread->join();
}

std::string Device::getModelName() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_modelName;
}

std::string Device::getVersion() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_firmwareVersion;
}

bool Device::getCurrentSwitching() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_currentSwitching;
}

PowerMode Device::getPowerMode() const
{
    std::lock_guard<std::mutex> lock(m_deviceMutex);
    return m_powerMode;
}

void Device::mount()
{
    std::string name;
    try {
        name = modelNameForProductId(m_palDevice->getProductId());
    } catch (const std::exception& e) {
        throw std::runtime_error(std::string("Error detecting device model name: ") + e.what());
    }
    // Remembered so unmount publishes DeviceUnmounted only for devices that published
    // DeviceMounted; an unsupported device keeps its old fields and publishes nothing.
    m_supported = name != unsupported;
    if (!m_supported)
        return;

    std::string version;
    try {
        const DeviceHelper* helper = DeviceHelper::getHelper(name);
        // Helpers that answer false skip the application-space read and take the firmware build
        // below.
        if (helper->usesAppSpaceVersion())
            version = helper->getFirmwareVersion(*this);
    } catch (const std::runtime_error&) {
        version.clear(); // the firmware build stands in
    }
    if (version.empty())
        version = std::to_string(m_palDevice->getFirmwareBuild());

    {
        // All four fields change under one lock so a getter never sees a mix of two mounts; the
        // event is published after the lock is released.
        std::lock_guard<std::mutex> lock(m_deviceMutex);
        m_modelName = name;
        m_firmwareVersion = version;
        m_currentSwitching = false;
        m_powerMode = Standard;
    }
    m_publisher->publish(Events::DeviceMounted);
}

void Device::unmount()
{
    // Signalled for every device, supported or not, so a worker waiting after its reset wakes at
    // once.
    m_departure->signal();
    if (m_supported)
        m_publisher->publish(Events::DeviceUnmounted);
}

void Device::firmwareProgress(unsigned percent, FirmwareOperation operation)
{
    const char* label = nullptr;
    switch (operation) {
    case Erase:
        label = "Deleting: ";
        break;
    case Program:
        label = "Programming: ";
        break;
    case Download:
        label = "Reading: ";
        break;
    case CrcCheck:
        label = "Calculating CRC: ";
        break;
    default:
        throw std::runtime_error("Unknown firmware operation");
    }
    // Only erase and program percentages reach the callback; download and CRC progress is printed
    // only. An unknown operation throws before anything is printed.
    if ((operation == Erase || operation == Program) && m_progressCallback)
        m_progressCallback(percent);
    std::cout << std::setw(20) << label << std::setw(3) << percent << "%\r" << std::flush;
}

std::vector<unsigned char> Device::getAppSpaceData(unsigned long offset, unsigned long size) const
{
    std::vector<unsigned char> result(size, 0);
    unsigned long position = 0;
    while (position < size) {
        const unsigned long chunk = std::min(APP_SPACE_CHUNK, size - position);
        // Eight bytes: the start offset, then the length, each 32-bit little-endian. Example:
        // offset 12, length 4 gives 0C 00 00 00 04 00 00 00.
        uint8_t request[8];
        const uint32_t first = static_cast<uint32_t>(offset + position);
        const uint32_t length = static_cast<uint32_t>(chunk);
        for (int i = 0; i < 4; ++i) {
            request[i] = static_cast<uint8_t>(first >> (8 * i));
            request[4 + i] = static_cast<uint8_t>(length >> (8 * i));
        }
        // Starts at the chunk size; the count it holds after the call decides how far position
        // moves, so a short reply makes the next request resume at the first unread byte.
        size_t received = chunk;
        int status = 0;
        try {
            status = m_palDevice->vendorDcpCommand(DCP_CAT_APP_SPACE, 0, request, sizeof request,
                                                   result.data() + position, &received);
        } catch (const std::exception& e) {
            throw std::runtime_error(std::string("Error getting APP_SPACE data: ") + e.what());
        }
        if (status != 0)
            throw std::runtime_error("Error getting APP_SPACE data: status " + std::to_string(status) + " at offset " +
                                     std::to_string(first));
        // An empty reply would leave position unchanged and the loop asking forever.
        if (received == 0)
            throw std::runtime_error("Error getting APP_SPACE data: empty reply at offset " + std::to_string(first));
        if (received > chunk)
            throw std::runtime_error("Error getting APP_SPACE data: reply of " + std::to_string(received) +
                                     " bytes to a request of " + std::to_string(chunk));
        position += received;
    }
    return result;
}

void Device::startWorker(std::unique_ptr<std::thread>& slot, std::function<void(const WorkerContext&)> work)
{
    // A running worker in this slot is waited for; assigning over a joinable std::thread would
    // call std::terminate.
    if (slot && slot->joinable())
        slot->join();
    // The thread holds its own references to the library device and the
    // departure signal.
    WorkerContext context{m_palDevice, m_publisher, m_departure, m_timing.resetDepartureWait};
    // Counted before the thread exists so the count never lags a running worker; undone if
    // creation throws.
    ++m_runningWorkers;
    try {
        slot = std::make_unique<std::thread>([this, context = std::move(context), work = std::move(work)] {
            work(context);
            // The last thing the thread does with this object.
            --m_runningWorkers;
        });
    } catch (...) {
        --m_runningWorkers; // no worker runs
        throw;
    }
}

void Device::updateFirmware(const std::vector<char>& image)
{
    const std::string name = getModelName();
    const unsigned expected = FirmwareVersions::getImageSize(name);
    // Example: a model with image size 0, or an image one byte off, is refused with UploadFailed
    // and no worker starts, the same event a failed run ends with.
    if (image.empty() || expected == 0 || image.size() != expected) {
        std::cerr << "Firmware update refused: the image for \"" << name << "\" has " << image.size()
                  << " bytes, expected " << expected << std::endl;
        m_publisher->publish(Events::UploadFailed);
        return;
    }
    // The image is copied into bytes the lambda owns, so the caller's vector may go away while the
    // worker runs.
    startWorker(m_firmwareThread, [bytes = std::vector<unsigned char>(image.begin(), image.end())](
                                      const WorkerContext& context) { updateFirmwareInThread(context, bytes); });
}

void Device::setPowerMode(PowerMode mode)
{
    // The mode is captured by value; nothing checks it, so any value other than Optimised writes
    // the Standard text.
    startWorker(m_powerModeThread, [mode](const WorkerContext& context) { updatePowerModeInThread(context, mode); });
}
