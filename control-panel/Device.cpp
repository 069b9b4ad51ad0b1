/*
 * Wraps one library device as its delegate. It turns mount, unmount, sample-rate and buffer-size
 * callbacks into deviceChanged reports to its listeners, printing a line for each, and translates
 * between the device's numbers and the window's texts. The library pointer is held atomically: it
 * is set at construction, and detach or forget clears it. After that, every request through
 * attached() throws std::runtime_error and late value reports are dropped.
 */
#include "control-panel/Device.h"

#include <cctype>
#include <cstdint>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace {

struct RateRow {
    const char* label;
    unsigned rate;
};

// Table order is the order getSampleRates lists; a label must match exactly, so "48 kHz" maps to
// 48000 but "48kHz" maps to nothing.
const RateRow SAMPLE_RATE_TABLE[] = {
    {"44.1 kHz", 44100}, {"48 kHz", 48000},     {"88.2 kHz", 88200},
    {"96 kHz", 96000},   {"176.4 kHz", 176400}, {"192 kHz", 192000},
};

} // namespace

Device::Device(Pal::Device* device) : m_device(device)
{
    // A null device is accepted: no delegate is set and every request throws from attached().
    if (device != nullptr)
        device->setDelegate(this);
}

Device::~Device()
{
    detach();
}

void Device::detach()
{
    // exchange hands the pointer to only one caller, so a second detach, or one after forget,
    // finds null and makes no library call.
    if (Pal::Device* device = m_device.exchange(nullptr))
        device->setDelegate(nullptr);
}

Pal::Device& Device::attached() const
{
    Pal::Device* device = m_device.load();
    if (device == nullptr)
        throw std::runtime_error("The device has been removed");
    return *device;
}

void Device::tell(DeviceChange what)
{
    for (DeviceListener* listener : listeners())
        listener->deviceChanged(this, what);
}

template<typename Getter> void Device::tellNewValue(Getter getter, const char* line, DeviceChange what)
{
    // A report that comes after the device was detached has no device to read.
    Pal::Device* device = m_device.load();
    if (device == nullptr)
        return;
    // The getter is a Pal::Device member pointer, e.g. &Pal::Device::getBufferSize, which might
    // read 256 and print "... new buffer size = 256".
    const unsigned value = (device->*getter)();
    std::cout << static_cast<const void*>(this) << ": Device " << line << value << std::endl;
    tell(what);
}

void Device::mount()
{
    std::cout << static_cast<const void*>(this) << ": Device mount() notification" << std::endl;
    // Set before the listeners are told, so one that asks mounted() from its callback sees the new
    // state.
    m_mounted = true;
    tell(Mount);
}

void Device::unmount()
{
    std::cout << static_cast<const void*>(this) << ": Device unmount() notification" << std::endl;
    m_mounted = false;
    tell(Unmount);
}

void Device::firmwareProgress(unsigned, FirmwareOperation)
{
}

void Device::sampleRateChanged()
{
    tellNewValue(&Pal::Device::getSampleRate, "sampleRateChanged() notification, new sample rate = ", SampleRate);
}

void Device::clockSourceChanged()
{
}

void Device::clockLockChanged()
{
}

void Device::bufferSizeChanged()
{
    tellNewValue(&Pal::Device::getBufferSize, "bufferSizeChanged() notification, new buffer size = ", BufferSize);
}

void Device::userDcpReceived(unsigned)
{
}

std::optional<unsigned> Device::rateOfLabel(const std::string& label)
{
    // Linear search over the six rows; the first exact match wins.
    for (const auto& row : SAMPLE_RATE_TABLE)
        if (label == row.label)
            return row.rate;
    return std::nullopt;
}

std::optional<std::string> Device::labelOfRate(unsigned rate)
{
    for (const auto& row : SAMPLE_RATE_TABLE)
        if (rate == row.rate)
            return std::string(row.label);
    return std::nullopt;
}

void Device::setSampleRate(const std::string& label)
{
    const auto rate = rateOfLabel(label);
    // The label is checked before attached(), so an unknown label gives this message even on a
    // detached device.
    if (!rate)
        throw std::runtime_error("Incompatible sample rate: " + label);
    attached().setSampleRate(*rate);
}

std::string Device::getSampleRate()
{
    const unsigned rate = attached().getSampleRate();
    if (auto label = labelOfRate(rate))
        return *label;
    std::cerr << "Device is at unsupported sample rate " << rate << std::endl;
    return "";
}

std::vector<std::string> Device::getSampleRates()
{
    // Looked up once, so every row is asked of the same device.
    Pal::Device& device = attached();
    std::vector<std::string> labels;
    for (const auto& row : SAMPLE_RATE_TABLE)
        if (device.isSampleRateSupported(row.rate))
            labels.emplace_back(row.label);
    return labels;
}

// Examples: "  +256x" gives 256, "-12" gives 0, "abc" gives 0, "99999999999" gives 4294967295.
unsigned Device::parseBufferSize(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    constexpr uint64_t LARGEST = std::numeric_limits<unsigned>::max();
    uint64_t value = 0;
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i)
        value = std::min<uint64_t>(value * 10 + static_cast<uint64_t>(text[i] - '0'), LARGEST + 1);
    // Digits were consumed first, so "-0" and "-5" both give 0.
    if (negative)
        return 0;
    return static_cast<unsigned>(std::min(value, LARGEST));
}

bool Device::setBufferSize(const std::string& text)
{
    try {
        // Parsing never throws; the runtime_error caught here comes from the library or from
        // attached() on a detached device, and both give false.
        attached().setBufferSize(parseBufferSize(text));
        return true;
    } catch (const std::runtime_error& e) {
        std::cerr << "Error setting buffer size to " << text << ": " << e.what() << std::endl;
        return false;
    }
}

std::string Device::getBufferSize()
{
    return std::to_string(attached().getBufferSize());
}

std::vector<std::string> Device::bufferSizeTexts(unsigned minimum, unsigned maximum)
{
    std::vector<std::string> texts;
    // Counted in 64 bits so doubling past the 32-bit maximum ends the loop instead of wrapping;
    // minimum 32 and maximum 256 give "32", "64", "128", "256".
    for (uint64_t size = minimum; size <= maximum; size *= 2) {
        texts.push_back(std::to_string(size));
        // Zero doubles to zero, which would loop forever, so it is listed once.
        if (size == 0)
            break;
    }
    return texts;
}

std::vector<std::string> Device::getBufferSizes()
{
    Pal::Device& device = attached();
    const unsigned minimum = device.getMinBufferSize();
    const unsigned maximum = device.getMaxBufferSize();
    return bufferSizeTexts(minimum, maximum);
}
