/*
 * Gives the numbers and byte layouts that DeviceBase puts into and reads from each dcpCommand
 * exchange. A request is a category plus a command, and the command numbers start again in each
 * category, so a command means something only next to its category. Each *_IN record is a request
 * payload and each *_OUT record a response; some requests are a header followed by a run of values
 * whose count the device works out from the payload length. The static_asserts pin every size and
 * the offsets that are read, so a change to a field breaks the build rather than the exchange.
 */
#pragma once

// The DCP command set: categories, commands, the records they carry and the
// notification bits. Every record is packed and little-endian.

#include <cstddef>
#include <cstdint>

// The values 0 to 8 index dcp_category_name and are the categories that DeviceBase probes one by
// one at start-up.
enum DcpCategory : unsigned short {
    DCP_CAT_SYSTEM = 0,
    DCP_CAT_PEAK = 1,
    DCP_CAT_MIXER = 2,
    DCP_CAT_ROUTER = 3,
    DCP_CAT_NVM = 4,
    DCP_CAT_DD2_NAME = 5,
    DCP_CAT_DD2_CLOCK = 6,
    DCP_CAT_DD2_AUDIO = 7,
    DCP_CAT_DD2_MIDI = 8,
    DCP_CAT_ROOT = 0x400,
    DCP_CAT_APP_SPACE = 0x800,
};

// Names of categories 0 to 8, for messages.
extern const char* const dcp_category_name[9];

// Enumerators share values across categories (four of them are 0), which an unscoped enum allows;
// only the category tells them apart.
enum DcpCommand : unsigned short {
    DCP_SYSTEM_FLUSH = 0,
    DCP_SYSTEM_SUPPORTS_CATEGORY = 1,
    DCP_SYSTEM_GET_INFO = 2,
    DCP_SYSTEM_RESET = 3,

    DCP_PEAK_GET_INFO = 0,
    DCP_PEAK_GET = 1,

    DCP_MIXER_GET_INFO = 0,
    DCP_MIXER_GET_COEFFS = 1,
    DCP_MIXER_SET_COEFFS = 2,

    DCP_ROUTER_GET_INFO = 0,
    DCP_ROUTER_GET = 1,
    DCP_ROUTER_SET = 2,

    DCP_NVM_GET_INFO = 0,
    DCP_NVM_GET_SEGMENT_INFO = 1,
    DCP_NVM_ERASE = 2,
    DCP_NVM_ERASE_PROGRESS = 3,
    DCP_NVM_WRITE = 4,
    DCP_NVM_READ = 5,
    DCP_NVM_CRC32 = 6,

    // Only these three DD2 clock commands have numbers here; 0, 1 and 3 have no enumerator.
    DCP_DD2_CLOCK_GET_VALUES = 2,
    DCP_DD2_CLOCK_GET_STATUS = 4,
    DCP_DD2_CLOCK_GET_EXTRA = 5,
};

// Erase progress value that means the erase has finished.
constexpr uint8_t DCP_NVM_ERASE_DONE = 255;
// Bit 0 of the DD2 clock status: the sample clock is locked.
constexpr uint32_t DCP_DD2_CLOCK_LOCKED = 0x1;

// Notification bits.
constexpr uint32_t DCP_NOTIFY_CLOCK_VALUES = 0x4;
// DCP_NOTIFY_CLOCK_LOCK goes with DCP_DD2_CLOCK_LOCKED, as DCP_NOTIFY_CLOCK_VALUES goes with the
// clock values command.
constexpr uint32_t DCP_NOTIFY_CLOCK_LOCK = 0x8;
// The system mask covers bits 0 to 20 and the user mask bits 21 to 31: they never overlap and
// together cover all 32 bits.
constexpr uint32_t DCP_NOTIFY_SYSTEM_MASK = 0x1FFFFF;
constexpr uint32_t DCP_NOTIFY_USER_MASK = 0xFFE00000;

#pragma pack(push, 1)

// Each reserved field is named after its byte offset: 8 + 2 puts reserved10 at 10, 10 + 38 puts
// vendorId at 48, and serialNumber at 72 plus 12 reserved bytes gives 88.
struct DCP_SYSTEM_INFO_OUT {
    uint8_t reserved0[8];
    uint16_t firmwareBuild;
    uint8_t reserved10[38];
    uint32_t vendorId;
    uint32_t productId;
    uint8_t reserved56[16];
    uint32_t serialNumber;
    uint8_t reserved76[12];
};

struct DCP_PEAK_INFO_OUT {
    // numPeaks is 16 bits wide, so meter indices run from 0 to 65535, the bound getPeaks checks.
    uint16_t numPeaks;
    uint8_t bitResolution;
    uint8_t reserved3;
};

// first and count are 16 bits wide; reset is a full 32-bit word that getPeaks fills with 0 or 1.
struct DCP_PEAK_GET_IN {
    uint16_t first;
    uint16_t count;
    uint32_t reset;
};

struct DCP_MIXER_INFO_OUT {
    uint8_t numOutputs;
    uint8_t numInputs;
    uint8_t bitResolution;
    // The unity gain coefficient is 1 shifted left by this value, masked to 0–31 by
    // mixerUnityGainCoeff.
    uint8_t unityShift;
    uint8_t flags;
    uint8_t reserved5[3];
};
// Bit 2 of DCP_MIXER_INFO_OUT::flags; mixerIsSigned tests it.
constexpr uint8_t DCP_MIXER_FLAG_SIGNED = 0x04;

// output and input are single bytes, so a mixer address above 255 cannot be sent; count is 16 bits
// wide, which caps a read at 65535 coefficients.
struct DCP_MIXER_GET_IN {
    uint8_t output;
    uint8_t input;
    uint16_t count;
};

// Followed by the int16 coefficients; the count follows from the length.
struct DCP_MIXER_SET_IN {
    // Each coefficient after this header takes 2 bytes: a 64-byte payload carries (64 - 2) / 2 =
    // 31 of them.
    uint8_t output;
    uint8_t input;
};

struct DCP_ROUTER_INFO_OUT {
    // One count per table; numRoutes uses entries 1 and 2 only when the matching flag bit is set,
    // and otherwise uses entry 0.
    uint16_t numRoutes[3];
    uint16_t reserved6;
    uint8_t flags;
    uint8_t reserved9[3];
};
constexpr uint8_t DCP_ROUTER_FLAG_TABLE_1 = 0x02;
constexpr uint8_t DCP_ROUTER_FLAG_TABLE_2 = 0x04;

// count is one byte, so one read returns at most 255 routes; getRouter caps its chunks there.
struct DCP_ROUTER_GET_IN {
    uint16_t first;
    uint8_t count;
    uint8_t table;
};

// Followed by the uint32 routes; the count follows from the length.
struct DCP_ROUTER_SET_IN {
    // Each route after this header takes 4 bytes, and first is 16 bits wide, so a write can start
    // at route 65535 at most.
    uint16_t first;
    uint8_t table;
    uint8_t reserved3;
};

struct DCP_NVM_GLOBAL_INFO_OUT {
    // DeviceBase checks both numSegments and each segment's size against size before keeping the
    // table.
    uint32_t size;
    uint32_t numSegments;
    uint8_t reserved8[8];
};

namespace tcat {
struct DCP_NVM_INFO_OUT {
    uint32_t size;
    uint32_t reserved4;
    // Not always nul-terminated on the wire: cacheNvmInfo overwrites byte 15 with 0, and
    // getSegmentName also bounds its length with strnlen.
    char name[16];
};
} // namespace tcat

// Sent for both the erase and each erase-progress poll, with the same segment.
struct DCP_NVM_SEGMENT_IN {
    uint32_t segment;
    uint32_t reserved4;
};

// Followed by the data bytes.
struct DCP_NVM_WRITE_IN {
    uint32_t segment;
    // offset is a byte offset within the segment; the data run that follows is whatever remains of
    // the payload after these 12 bytes.
    uint32_t offset;
    uint32_t reserved8;
};

struct DCP_NVM_READ_IN {
    uint32_t segment;
    uint32_t offset;
    // length also sets how many bytes downloadNvm expects back, no more than one transfer.
    uint32_t length;
};

struct DCP_NVM_CRC32_IN {
    uint32_t segment;
    uint32_t offset;
    // crc carries the running value from the last response into the next request, and remaining
    // counts the bytes still to process; offset advances by the same amount.
    uint32_t crc;
    uint32_t remaining;
};

struct DCP_NVM_CRC32_OUT {
    uint32_t crc;
    // processed is how many bytes this one exchange covered; it must not exceed the request's
    // remaining.
    uint32_t processed;
};

#pragma pack(pop)

// A size or offset mismatch here would make a dcpCommand send or fill the wrong bytes, so the
// build stops instead.
static_assert(sizeof(DCP_SYSTEM_INFO_OUT) == 88, "DCP_SYSTEM_INFO_OUT");
static_assert(offsetof(DCP_SYSTEM_INFO_OUT, firmwareBuild) == 8, "firmware build");
static_assert(offsetof(DCP_SYSTEM_INFO_OUT, vendorId) == 48, "vendor id");
static_assert(offsetof(DCP_SYSTEM_INFO_OUT, productId) == 52, "product id");
static_assert(offsetof(DCP_SYSTEM_INFO_OUT, serialNumber) == 72, "serial number");
static_assert(sizeof(DCP_PEAK_INFO_OUT) == 4, "DCP_PEAK_INFO_OUT");
static_assert(offsetof(DCP_PEAK_INFO_OUT, bitResolution) == 2, "peak resolution");
static_assert(sizeof(DCP_PEAK_GET_IN) == 8, "DCP_PEAK_GET_IN");
static_assert(offsetof(DCP_PEAK_GET_IN, reset) == 4, "peak reset");
static_assert(sizeof(DCP_MIXER_INFO_OUT) == 8, "DCP_MIXER_INFO_OUT");
static_assert(offsetof(DCP_MIXER_INFO_OUT, flags) == 4, "mixer flags");
static_assert(sizeof(DCP_MIXER_GET_IN) == 4, "DCP_MIXER_GET_IN");
static_assert(offsetof(DCP_MIXER_GET_IN, count) == 2, "mixer count");
static_assert(sizeof(DCP_MIXER_SET_IN) == 2, "DCP_MIXER_SET_IN");
static_assert(sizeof(DCP_ROUTER_INFO_OUT) == 12, "DCP_ROUTER_INFO_OUT");
static_assert(offsetof(DCP_ROUTER_INFO_OUT, flags) == 8, "router flags");
static_assert(sizeof(DCP_ROUTER_GET_IN) == 4, "DCP_ROUTER_GET_IN");
static_assert(offsetof(DCP_ROUTER_GET_IN, table) == 3, "router get table");
static_assert(sizeof(DCP_ROUTER_SET_IN) == 4, "DCP_ROUTER_SET_IN");
static_assert(offsetof(DCP_ROUTER_SET_IN, table) == 2, "router set table");
static_assert(sizeof(DCP_NVM_GLOBAL_INFO_OUT) == 16, "DCP_NVM_GLOBAL_INFO_OUT");
static_assert(offsetof(DCP_NVM_GLOBAL_INFO_OUT, numSegments) == 4, "segment count");
// The name must start at byte 8, after size and the reserved word.
static_assert(sizeof(tcat::DCP_NVM_INFO_OUT) == 24, "DCP_NVM_INFO_OUT");
static_assert(offsetof(tcat::DCP_NVM_INFO_OUT, name) == 8, "segment name");
static_assert(sizeof(DCP_NVM_SEGMENT_IN) == 8, "DCP_NVM_SEGMENT_IN");
static_assert(sizeof(DCP_NVM_WRITE_IN) == 12, "DCP_NVM_WRITE_IN");
static_assert(sizeof(DCP_NVM_READ_IN) == 12, "DCP_NVM_READ_IN");
static_assert(offsetof(DCP_NVM_READ_IN, length) == 8, "read length");
static_assert(sizeof(DCP_NVM_CRC32_IN) == 16, "DCP_NVM_CRC32_IN");
static_assert(offsetof(DCP_NVM_CRC32_IN, remaining) == 12, "crc remaining");
static_assert(sizeof(DCP_NVM_CRC32_OUT) == 8, "DCP_NVM_CRC32_OUT");

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "The DCP records are laid out for a little-endian host"
#endif
