// A simulated interface as seen across DCP: the device end of every exchange.
//
// It decodes each request from its little-endian wire bytes, answers from its
// own state and records the exchange, so transports and the library can be
// tested against a device that was written without the library's own record
// definitions. Nothing here throws from handle(): a device always answers, and
// bad requests get a non-zero status.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sim {

// Statuses the simulated interface answers. 0 is success; the others are
// negative so they never collide with the small positive codes a transport
// returns of its own accord (5 wrong opcode, 6 reply too long, 10 sequence).
enum DcpStatus : int {
    DCP_OK = 0,
    DCP_UNSUPPORTED_CATEGORY = -1, // category not in the supported set
    DCP_UNKNOWN_COMMAND = -2,      // category supported, command not known
    DCP_BAD_REQUEST_LENGTH = -3,   // payload length does not fit the command's record
    DCP_OUT_OF_RANGE = -4,         // segment, table, offset, length or address out of range
    DCP_BUSY = -5,                 // an erase is running
};

// Segment index that a read (4/5) takes as "the whole NVM" of nvmSize() bytes:
// the segments laid out back to back from address 0 in table order, the rest
// erased (0xFF). Other indices past the table are out of range.
constexpr uint32_t WHOLE_NVM = 0xFFFFFFFFu;

// Filler of the bytes an over-long reply carries beyond the real answer.
constexpr uint8_t OVERLONG_FILL = 0xEE;

struct DcpExchange { // one recorded exchange
    uint16_t category, command;
    std::vector<uint8_t> request;  // payload as received
    size_t capacity;               // response capacity offered
    int status;                    // status answered
    std::vector<uint8_t> response; // bytes answered (all of them, also past the capacity)
};

struct NvmSegment {
    std::string name; // sent as char[16]; 16 or more characters leave no NUL
    uint32_t size = 0;
    std::vector<uint8_t> bytes; // resized to `size` on setNvm, missing bytes erased (0xFF)
};

struct MixerConfig {
    uint8_t outputs = 8;
    uint8_t inputs = 8;
    uint8_t bitResolution = 16;
    uint8_t unityShift = 13;
    uint8_t flags = 0x04; // bit 2: coefficients signed
};

class DcpInterface {
public:
    // Default interface: firmware build 1000, vendor 0x2E5A, product 0x0101,
    // serial 1; categories 1-4, 6 and 0x800 supported (0 always is); a 1 MiB
    // NVM with "App_Upgrade" (256 KiB), "App_Env" (4 KiB) and "Boot" (64 KiB),
    // all erased; erases take 3 polls (0, 128, 255); CRC 4096 bytes per call;
    // router table 0 with 64 routes, tables 1 and 2 absent; an 8 x 8 signed
    // mixer with unity shift 13; 16 peak meters of 32 bits; no application
    // space bytes; max transfer size 1024.
    DcpInterface();

    // Handles one request. *responseSize is the capacity going in and the
    // number of bytes answered coming out. At most `capacity` bytes are
    // written. An answer is only ever longer than the capacity under the
    // overlongReply fault: then *responseSize comes out larger than the
    // capacity and only the first `capacity` bytes are written, which a
    // transport detects by comparing the two. Without the fault, an answer
    // is cut to the capacity, as a device filling a buffer of that size.
    // A null response or responseSize means capacity 0.
    // Returns the status (DCP_OK or a DcpStatus, or what a fault asks for).
    // Thread-safe; never blocks on anything but the internal mutex, never
    // sleeps: an erase advances per progress poll, not with time.
    int handle(uint16_t category, uint16_t command, const uint8_t* request, size_t requestSize, uint8_t* response,
               size_t* responseSize);
    // Same, for transports that frame replies themselves: `response` is
    // resized to the bytes answered, which exceed `capacity` only under the
    // overlongReply fault.
    int handle(uint16_t category, uint16_t command, const std::vector<uint8_t>& request, size_t capacity,
               std::vector<uint8_t>& response);

    // ---- system (category 0) ----
    void setFirmwareBuild(uint16_t build);
    void setVendorId(uint32_t id);
    void setProductId(uint32_t id);
    void setSerialNumber(uint32_t serial);
    uint32_t vendorId() const;
    uint32_t productId() const;
    // Categories other than 0 answered; 0/1 reports membership of this set.
    void setSupportedCategories(std::set<uint16_t> categories);
    void setCategorySupported(uint16_t category, bool supported);
    std::set<uint16_t> supportedCategories() const;
    // 0/3 counts a reset, abandons a running erase and then, after the lock
    // is released, calls the callback (so a USB emulation can unplug).
    void setOnReset(std::function<void()> onReset);
    unsigned resetCount() const;
    // Recorded only: the sim refuses nothing for its length, a USB
    // emulation reports this value as the interface's maximum payload.
    void setMaxTransferSize(uint32_t size);
    uint32_t maxTransferSize() const;

    // ---- NVM (category 4) ----
    // Replaces the segment table; ends any erase.
    void setNvm(uint32_t totalSize, std::vector<NvmSegment> segments);
    uint32_t nvmSize() const;
    std::vector<NvmSegment> segments() const;
    // Contents of the named segment; empty when there is no such segment.
    std::vector<uint8_t> segmentData(const std::string& name) const;
    // Preloads bytes into a segment; false (and no change) when the name is
    // unknown or the bytes do not fit.
    bool setSegmentData(const std::string& name, uint32_t offset, const std::vector<uint8_t>& bytes);
    // Progress polls an erase needs, the last one answering 255 (0 counts as 1).
    void setErasePolls(unsigned polls);
    bool eraseRunning() const;
    // Bytes a CRC call processes at most (0 counts as 1).
    void setCrcChunk(uint32_t bytes);

    // ---- router (category 3) ----
    // table 0, 1 or 2; table 0 is always present, `present` sets the flag
    // bit of tables 1 and 2. Anything else is ignored.
    void setRouterTable(uint8_t table, std::vector<uint32_t> routes, bool present = true);
    std::vector<uint32_t> routerTable(uint8_t table) const;

    // ---- mixer (category 2) ----
    // Replaces the configuration; all coefficients become 0.
    void setMixer(const MixerConfig& config);
    // Row-major by output: coefficient (output, input) at output * inputs + input.
    std::vector<int16_t> mixerCoefficients() const;
    void setMixerCoefficients(std::vector<int16_t> coefficients); // resized to outputs x inputs

    // ---- peak meters (category 1) ----
    void setPeaks(uint16_t count, uint8_t bitResolution); // values become 0
    void setPeakValues(std::vector<uint32_t> values);     // resized to the count
    std::vector<uint32_t> peakValues() const;

    // ---- DD2 clock (category 6) ----
    void setClockStatus(uint32_t status);                           // 6/4, bit 0 = locked
    void setClockCommand2Reply(uint32_t a, uint16_t b, uint16_t c); // 6/2
    void setClockCommand5Reply(uint32_t value);                     // 6/5

    // ---- application space (category 0x800) ----
    void setAppSpace(std::vector<uint8_t> bytes);

    // ---- faults ----
    // Answer `status` with no bytes and no effect, on every request of this
    // category/command or, when nth is not 0, only on the nth one counted from now.
    void failStatus(uint16_t category, uint16_t command, int status, unsigned nth = 0);
    // Cut the answer to at most `bytes` (the command still takes effect).
    void shortReply(uint16_t category, uint16_t command, size_t bytes);
    // Append `extraBytes` of OVERLONG_FILL to the answer, past the capacity if need be.
    void overlongReply(uint16_t category, uint16_t command, size_t extraBytes);
    // Report this segment count in 4/0 whatever the table holds (4/1 still
    // answers only the real entries).
    void reportSegmentCount(std::optional<uint32_t> count);
    // Progress stops below 255 and the segment is never erased.
    void eraseNeverFinishes(bool never);
    // 4/6 answers the CRC it was given and 0 bytes processed.
    void crcProcessesNothing(bool nothing);
    // A write (4/4) that covers byte `offset` of its segment stores that byte
    // with its bits inverted, answering success as a flash cell that took the
    // wrong value would; clearFaults() ends it.
    void storeByteWrongly(std::optional<uint32_t> offset);
    void clearFaults();

    // ---- record ----
    std::vector<DcpExchange> exchanges() const;
    void clearExchanges();

    // Host-side reference of the device's CRC-32: reflected polynomial
    // 0xEDB88320, chained from `crc`, no final XOR.
    static uint32_t crc32(const uint8_t* data, size_t size, uint32_t crc = 0);

private:
    struct Reply {
        int status = DCP_OK;
        std::vector<uint8_t> bytes;
    };
    struct RouterTable {
        bool present = false;
        std::vector<uint32_t> routes;
    };
    struct FailFault {
        int status;
        unsigned nth;
        unsigned seen;
    };
    using Key = std::pair<uint16_t, uint16_t>;

    Reply dispatch(uint16_t category, uint16_t command, const uint8_t* req, size_t size, size_t capacity, bool& reset);
    Reply system(uint16_t command, const uint8_t* req, size_t size, bool& reset);
    Reply peak(uint16_t command, const uint8_t* req, size_t size);
    Reply mixer(uint16_t command, const uint8_t* req, size_t size);
    Reply router(uint16_t command, const uint8_t* req, size_t size);
    Reply nvm(uint16_t command, const uint8_t* req, size_t size, size_t capacity);
    Reply clock(uint16_t command, size_t size);
    Reply appSpace(uint16_t command, const uint8_t* req, size_t size, size_t capacity);
    std::vector<uint8_t> wholeNvm(uint32_t offset, uint32_t length) const;
    NvmSegment* findSegment(const std::string& name);
    const NvmSegment* findSegment(const std::string& name) const;

    mutable std::mutex m_mutex;

    uint16_t m_firmwareBuild = 1000;
    uint32_t m_vendorId = 0x2E5A;
    uint32_t m_productId = 0x0101;
    uint32_t m_serial = 1;
    std::set<uint16_t> m_categories;
    std::function<void()> m_onReset;
    unsigned m_resetCount = 0;
    uint32_t m_maxTransferSize = 1024;

    uint32_t m_nvmSize = 0;
    std::vector<NvmSegment> m_segments;
    unsigned m_erasePolls = 3;
    std::optional<uint32_t> m_erasing; // segment index of the running erase
    unsigned m_erasePollsDone = 0;
    uint32_t m_crcChunk = 4096;

    RouterTable m_router[3];
    MixerConfig m_mixer;
    std::vector<int16_t> m_coefficients;
    uint16_t m_peakCount = 16;
    uint8_t m_peakBits = 32;
    std::vector<uint32_t> m_peaks;

    uint32_t m_clockStatus = 1;
    uint32_t m_clock2A = 0;
    uint16_t m_clock2B = 0, m_clock2C = 0;
    uint32_t m_clock5 = 0;
    std::vector<uint8_t> m_appSpace;

    std::map<Key, FailFault> m_failFaults;
    std::map<Key, size_t> m_shortFaults;
    std::map<Key, size_t> m_overlongFaults;
    std::optional<uint32_t> m_reportedSegments;
    bool m_eraseNeverFinishes = false;
    bool m_crcNothing = false;
    std::optional<uint32_t> m_wrongByte;

    std::vector<DcpExchange> m_exchanges;
};

} // namespace sim
