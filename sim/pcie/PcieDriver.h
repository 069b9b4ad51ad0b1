// A simulated instance of the PCIe audio driver: the bus it owns, the
// devices on that bus and the sessions programs open on it.
//
// A session carries DCP exchanges as bytes in and bytes out, addressed by
// device id: id 0 is the driver itself (the root commands of category
// 0x400, answered from the bus configuration, which this file encodes byte
// by byte), any other id is the GUID of a device on the bus, whose requests
// go to that device's sim::DcpInterface. Every change of the bus (made by a
// session's root command or from elsewhere: another program, the audio
// host) is queued as a notification for every open session, which a session
// can take or wait for.
//
// The platform faces (the Windows I/O controls, the Mac user client) sit on
// top of this and translate; nothing here is platform-shaped. Every public
// operation is thread-safe; only an exchange held by holdNext() blocks.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace sim {

class DcpInterface;

// Statuses the driver answers of its own accord (a device's own statuses
// pass through unchanged). Negative, below the DCP interface's.
enum PcieStatus : int {
    PCIE_OK = 0,
    PCIE_NO_SUCH_DEVICE = -16,  // no device with that id on the bus
    PCIE_UNKNOWN_COMMAND = -17, // a root command, or a category at id 0, that the driver does not know
    PCIE_BAD_LENGTH = -18,      // request length does not fit the root command
    PCIE_BAD_VALUE = -19,       // a rate or buffer size the driver refuses
    PCIE_SESSION_CLOSED = -20,  // the session was closed
};

// Root commands (category 0x400 at device id 0), as the driver numbers them.
enum PcieRootCommand : uint16_t {
    PCIE_ROOT_OPEN = 1,
    PCIE_ROOT_CLOSE = 2,
    PCIE_ROOT_SET_NOTIFICATION = 3,
    PCIE_ROOT_GET_BUS_CONFIG = 4,
    PCIE_ROOT_SET_SAMPLE_RATE = 5,
    PCIE_ROOT_SET_CLOCK_SOURCE = 6,
    PCIE_ROOT_SET_BUFFER_SIZE = 9,
    PCIE_ROOT_IS_SAMPLE_RATE_SUPPORTED = 11,
};
constexpr uint16_t PCIE_ROOT_CATEGORY = 0x400;

// Size of the bus configuration answer. The bytes the driver does not define
// (0-7, 32-39, 84-87) carry PCIE_BUS_FILLER, so a reader at a wrong offset shows.
constexpr size_t PCIE_BUS_CONFIG_SIZE = 88;
constexpr uint8_t PCIE_BUS_FILLER = 0x5A;
constexpr size_t PCIE_MAX_DEVICES = 5;
// Filler of the bytes an over-long reply carries beyond the real answer.
constexpr uint8_t PCIE_OVERLONG_FILL = 0xEE;

enum class PcieEvent {
    DevicesChanged,     // a device arrived or left (the configuration changed with it)
    ConfigChanged,      // rate, clock source, buffer size, its limits or the word at 16 changed
    DeviceNotification, // a device signalled `bits`
};

struct PcieNotification {
    PcieEvent event = PcieEvent::ConfigChanged;
    uint64_t deviceId = 0; // DeviceNotification: the device's GUID; DevicesChanged: the GUID that came or went
    uint32_t bits = 0;     // DeviceNotification: its DCP notification bits
    bool arrived = false;  // DevicesChanged: the device arrived (else it left)
};

struct PcieReply {
    int status = PCIE_OK;
    // At most the capacity, except under the overlongReply fault.
    std::vector<uint8_t> bytes;
};

// Which exchanges a fault applies to; an empty field matches anything.
struct PcieMatch {
    std::optional<uint64_t> deviceId;
    std::optional<uint16_t> category;
    std::optional<uint16_t> command;

    static PcieMatch any() { return {}; }
    static PcieMatch root(uint16_t command) { return {uint64_t(0), PCIE_ROOT_CATEGORY, command}; }
    static PcieMatch device(uint64_t guid) { return {guid, std::nullopt, std::nullopt}; }
    bool matches(uint64_t id, uint16_t cat, uint16_t cmd) const;
};

// One exchange as the driver saw it.
struct PcieCommandRecord {
    unsigned session = 0;
    uint64_t deviceId = 0;
    uint16_t category = 0;
    uint16_t command = 0;
    std::vector<uint8_t> request;
    size_t capacity = 0;
    int status = PCIE_OK;
    std::vector<uint8_t> response; // all bytes answered
};

// The target a session registered with PCIE_ROOT_SET_NOTIFICATION.
struct PcieNotificationTarget {
    uint64_t callback = 0;
    uint64_t refCon = 0;
    uint64_t word16 = 0;
};

// An exchange stopped in the driver until released (see holdNext).
class PcieHold {
public:
    // True once a matching exchange has arrived and is being held.
    bool waitUntilHeld(std::chrono::milliseconds timeout) const;
    bool held() const;
    // Lets the exchange go on (also before it has arrived: it then passes).
    void release();

    struct State;
    explicit PcieHold(std::shared_ptr<State> state);

private:
    std::shared_ptr<State> m_state;
};

class PcieSession;

class PcieDriver {
public:
    // Version record: word 0 = 1, minimum library interface version 0x7000,
    // word 8 = 0. Bus: clock source 1, 48000 Hz, word at 16 = 0, buffer size
    // 256 within 32 to 2048, no devices. Rates 32000 to 192000 of the 44.1
    // and 48 kHz families supported.
    PcieDriver();
    // Releases any held exchange. Sessions stay usable (their commands are
    // still answered).
    ~PcieDriver();
    PcieDriver(const PcieDriver&) = delete;
    PcieDriver& operator=(const PcieDriver&) = delete;

    // ---- the driver instance ----
    void setVersion(uint32_t word0, uint32_t minimumApiVersion, uint64_t word8);
    // The 16-byte version record a session's version request answers.
    std::vector<uint8_t> versionRecord() const;
    std::shared_ptr<PcieSession> openSession();
    unsigned openSessions() const;
    unsigned sessionsOpened() const; // ever

    // ---- the bus, changed from elsewhere; each change is notified ----
    void setSampleRate(uint32_t rate);
    void setClockSource(uint32_t source);
    void setBufferSize(uint32_t size);
    void setBufferSizeLimits(uint32_t minimum, uint32_t maximum);
    void setWordAt16(uint32_t value);
    // Appends a device to the bus; false when the bus is full or the GUID
    // (never 0) is there already.
    bool plugDevice(uint64_t guid, std::shared_ptr<DcpInterface> dcp);
    // False when no such device; the others keep their order.
    bool unplugDevice(uint64_t guid);
    void notifyDevice(uint64_t guid, uint32_t bits);
    void setSupportedRates(std::set<uint32_t> rates);

    uint32_t sampleRate() const;
    uint32_t clockSource() const;
    uint32_t bufferSize() const;
    std::vector<uint64_t> deviceGuids() const;
    std::shared_ptr<DcpInterface> device(uint64_t guid) const;
    // The bus configuration as a session's root command 4 answers it.
    std::vector<uint8_t> busConfigRecord() const;

    // ---- faults ----
    // The nth matching exchange from now (every one when nth is 0) is
    // answered `status` with no bytes and no effect.
    void failCommand(const PcieMatch& match, int status, unsigned nth = 1);
    // Matching answers are cut to at most `bytes` (the command still takes effect).
    void shortReply(const PcieMatch& match, size_t bytes);
    // Matching answers get `extraBytes` of PCIE_OVERLONG_FILL appended,
    // past the capacity if need be.
    void overlongReply(const PcieMatch& match, size_t extraBytes);
    // The bus configuration reports this GUID count whatever the bus holds.
    void reportGuidCount(std::optional<uint32_t> count);
    // The next matching exchange stops before it takes effect until the
    // hold is released.
    std::shared_ptr<PcieHold> holdNext(const PcieMatch& match);
    // Ends every fault and releases every hold.
    void clearFaults();

    // ---- record ----
    std::vector<PcieCommandRecord> commands() const;
    void clearCommands();

    struct Impl;

private:
    std::shared_ptr<Impl> m_impl;
};

// One program's connection to the driver. Closed by close() or when the
// last reference goes.
class PcieSession {
public:
    enum class Wait {
        Notification,
        TimedOut,
        Closed,
    };

    ~PcieSession();
    PcieSession(const PcieSession&) = delete;
    PcieSession& operator=(const PcieSession&) = delete;

    unsigned id() const { return m_id; }
    std::vector<uint8_t> version() const;
    // One exchange. `capacity` is the room the caller has for the answer.
    PcieReply command(uint64_t deviceId, uint16_t category, uint16_t command, const std::vector<uint8_t>& request,
                      size_t capacity);

    // The oldest queued notification, waiting up to `timeout` for one.
    Wait waitNotification(PcieNotification& out, std::chrono::milliseconds timeout);
    bool takeNotification(PcieNotification& out);
    size_t pendingNotifications() const;

    // Ends waits (Closed); later commands answer PCIE_SESSION_CLOSED.
    void close();
    bool isOpen() const;
    // PCIE_ROOT_OPEN received and no PCIE_ROOT_CLOSE after it.
    bool rootOpened() const;
    // The last registration; none before one or after an all-zero one.
    std::optional<PcieNotificationTarget> notificationTarget() const;

    PcieSession(std::shared_ptr<PcieDriver::Impl> driver, unsigned id);

private:
    std::shared_ptr<PcieDriver::Impl> m_driver;
    const unsigned m_id;
};

} // namespace sim
