// The devices of the simulated Core Audio device list: what each one reports
// and the formats a simulated USB audio device offers.
#pragma once

#include <CoreAudio/CoreAudio.h>

#include <string>
#include <vector>

namespace SimCoreAudio {

struct DeviceSpec {
    std::string name;
    std::string manufacturer;
    std::string serialNumber;
    Float64 nominalSampleRate = 48000.0;
    UInt32 clockSource = 1;
    // Clock-source item ids a set may choose; empty = any id.
    std::vector<UInt32> clockSources{1, 2, 3};
    AudioStreamBasicDescription inputFormat{};
    AudioStreamBasicDescription outputFormat{};
    std::vector<AudioStreamBasicDescription> inputFormats;
    std::vector<AudioStreamBasicDescription> outputFormats;
};

// Interleaved linear PCM, `bits` valid bits in 4-byte samples.
AudioStreamBasicDescription pcmFormat(Float64 sampleRate, UInt32 channels, UInt32 bits = 24);

// The formats every simulated USB device lists in each direction, in this
// order: for 44100 and 48000 Hz, 24-bit with 8, 4 and 2 channels; for 88200
// and 96000 Hz, 24-bit with 4 and 2 channels; then 16-bit stereo at each rate.
std::vector<AudioStreamBasicDescription> standardFormats();

// A device with the standard formats, at 48000 Hz, 24-bit, 8 channels in
// each direction, clock source 1 of {1, 2, 3}.
DeviceSpec standardDevice(const std::string& name, const std::string& manufacturer);

} // namespace SimCoreAudio
