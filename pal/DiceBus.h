#pragma once

// The bus of a PCIe driver instance: the driver's version record, the bus
// configuration it reports and the root commands (category 0x400, always
// sent to device id 0). Every record is packed and little-endian.

#include "pal/Dcp.h"

#include <cstddef>
#include <cstdint>

namespace Pal {

// The library's interface version; a driver whose minimum is above it is refused.
constexpr uint32_t PAL_API_VERSION = 0x7000;

// The most devices one bus configuration lists.
constexpr unsigned DICE_MAX_BUS_DEVICES = 5;

} // namespace Pal

// Root commands of category DCP_CAT_ROOT.
enum DcpRootCommand : unsigned short {
    DCP_ROOT_OPEN = 1,
    DCP_ROOT_CLOSE = 2,
    DCP_ROOT_SET_NOTIFICATION = 3,
    DCP_ROOT_GET_BUS_CONFIG = 4,
    DCP_ROOT_SET_SAMPLE_RATE = 5,
    DCP_ROOT_SET_CLOCK_SOURCE = 6,
    DCP_ROOT_SET_BUFFER_SIZE = 9,
    DCP_ROOT_IS_SAMPLE_RATE_SUPPORTED = 11,
};

#pragma pack(push, 1)

// The answer of DCP_ROOT_GET_BUS_CONFIG.
struct BusConfig {
    uint8_t reserved0[8];
    uint32_t clockSource;
    uint32_t sampleRate;
    uint32_t word16; // compared for changes, not otherwise used
    uint32_t bufferSize;
    uint32_t minBufferSize;
    uint32_t maxBufferSize;
    uint8_t reserved32[8];
    uint64_t guids[Pal::DICE_MAX_BUS_DEVICES];
    uint32_t numGuids;
    uint8_t reserved84[4];
};

// The request of DCP_ROOT_SET_NOTIFICATION; all zero unregisters.
struct DCP_ROOT_NOTIFICATION_IN {
    uint64_t callback;
    uint64_t refCon;
    uint64_t word16;
};

// The answer of a driver's version request.
struct DiceDriverVersion {
    uint32_t reserved0;
    uint32_t minimumApiVersion; // the lowest library interface version the driver accepts
    uint64_t word8;             // kept, not read
};

#pragma pack(pop)

static_assert(sizeof(BusConfig) == 88, "BusConfig");
static_assert(offsetof(BusConfig, clockSource) == 8, "clock source");
static_assert(offsetof(BusConfig, sampleRate) == 12, "sample rate");
static_assert(offsetof(BusConfig, word16) == 16, "word at 16");
static_assert(offsetof(BusConfig, bufferSize) == 20, "buffer size");
static_assert(offsetof(BusConfig, minBufferSize) == 24, "minimum buffer size");
static_assert(offsetof(BusConfig, maxBufferSize) == 28, "maximum buffer size");
static_assert(offsetof(BusConfig, guids) == 40, "guids");
static_assert(offsetof(BusConfig, numGuids) == 80, "guid count");
static_assert(sizeof(DCP_ROOT_NOTIFICATION_IN) == 24, "DCP_ROOT_NOTIFICATION_IN");
static_assert(sizeof(DiceDriverVersion) == 16, "DiceDriverVersion");
static_assert(offsetof(DiceDriverVersion, minimumApiVersion) == 4, "minimum version");
