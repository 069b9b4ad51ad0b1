/*
 * Builds the starting state of simulated devices. pcmFormat fills one interleaved linear PCM
 * description, standardFormats lists such descriptions in a fixed order, and standardDevice puts
 * two copies of that list into a DeviceSpec along with a current format per direction.
 */
#include "sim/coreaudio/SimCoreAudioDevices.h"

namespace SimCoreAudio {

AudioStreamBasicDescription pcmFormat(Float64 sampleRate, UInt32 channels, UInt32 bits)
{
    AudioStreamBasicDescription f{};
    f.mSampleRate = sampleRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = 0;
    // Every sample takes 4 bytes whatever `bits` is. Example: 8 channels give 32 bytes per frame,
    // and with one frame per packet, 32 bytes per packet.
    f.mBytesPerPacket = 4 * channels;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = 4 * channels;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = bits;
    return f;
}

std::vector<AudioStreamBasicDescription> standardFormats()
{
    std::vector<AudioStreamBasicDescription> list;
    // 6 + 4 + 4 = 14 entries in all.
    for (Float64 rate : {44100.0, 48000.0})
        for (UInt32 channels : {8u, 4u, 2u})
            list.push_back(pcmFormat(rate, channels));
    for (Float64 rate : {88200.0, 96000.0})
        for (UInt32 channels : {4u, 2u})
            list.push_back(pcmFormat(rate, channels));
    for (Float64 rate : {44100.0, 48000.0, 88200.0, 96000.0})
        list.push_back(pcmFormat(rate, 2, 16));
    return list;
}

DeviceSpec standardDevice(const std::string& name, const std::string& manufacturer)
{
    DeviceSpec spec;
    spec.name = name;
    spec.manufacturer = manufacturer;
    spec.inputFormats = standardFormats();
    spec.outputFormats = standardFormats();
    // 48000 Hz, 8 channels, 24-bit is the list's second entry, so the starting format matches a
    // listed format exactly.
    spec.inputFormat = pcmFormat(48000.0, 8);
    spec.outputFormat = pcmFormat(48000.0, 8);
    return spec;
}

} // namespace SimCoreAudio
