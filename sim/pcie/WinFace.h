// The simulated PCIe driver as a Windows program meets it: device interfaces
// listed under interface classes, handles opened on their paths, and three
// buffered I/O controls on each handle. Installed into the Windows layer with
// Win32Test::setDriverBackend; each handle is one sim::PcieSession.
//
// I/O controls (records little-endian, encoded and decoded here byte by byte):
// - PCIE_IOCTL_GET_VERSION: no input; the 16-byte version record.
// - PCIE_IOCTL_DCP_COMMAND: input device id (u32 low, u32 high), category
//   (u16), command (u16), 4 reserved bytes, then the payload; output status
//   (u32, the exchange's status), response size (u32, every byte the driver
//   answered, which exceeds the room under the sim's overlongReply fault),
//   then as much of the response as fits in the output buffer behind those
//   8 bytes.
// - PCIE_IOCTL_WAIT_NOTIFICATION: no input; pending until the session has a
//   notification, then the 16-byte record type (u32), value (u32), device id
//   (u32 low, u32 high). Notifications queue per handle while none is
//   pending, so none is lost between two requests.
// Short buffers are refused as the driver's framework refuses them:
// ERROR_INVALID_PARAMETER for a command, ERROR_INSUFFICIENT_BUFFER for the
// fixed records; an unknown code gets ERROR_INVALID_FUNCTION.
//
// A cancelled request ends with ERROR_OPERATION_ABORTED (unless
// ignoreCancellation), and so do a handle's pending requests when it is
// closed (unless keepRequestsOnClose). Thread-safe.
#pragma once

#include "platform/win/WinDriverBackend.h"
#include "sim/pcie/PcieDriver.h"

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

constexpr DWORD PCIE_IOCTL_GET_VERSION = 0x222000;
constexpr DWORD PCIE_IOCTL_DCP_COMMAND = 0x222008;
constexpr DWORD PCIE_IOCTL_WAIT_NOTIFICATION = 0x22200C;

// The type word of a notification record.
enum PcieWinNotification : uint32_t {
    PCIE_WIN_DEVICE_ARRIVED = 1,       // a device joined the bus (id: its GUID)
    PCIE_WIN_DEVICE_LEFT = 2,          // a device left the bus (id: its GUID)
    PCIE_WIN_BUS_CHANGED = 8,          // rate, clock source, buffer sizes or the word at 16 changed
    PCIE_WIN_DEVICE_NOTIFICATION = 32, // a device signalled (value: its DCP notification bits)
};

// One I/O control as the face ended it.
struct PcieIoRecord {
    std::uint64_t session = 0;
    DWORD code = 0;
    std::vector<uint8_t> input;
    DWORD outputCapacity = 0;
    DWORD error = 0;             // 0 for success
    std::vector<uint8_t> output; // what reached the caller
};

class PcieWinFace : public Win32Test::WinDriverBackend {
public:
    PcieWinFace();
    // Closes the sessions still open; their pending requests end aborted.
    ~PcieWinFace() override;
    PcieWinFace(const PcieWinFace&) = delete;
    PcieWinFace& operator=(const PcieWinFace&) = delete;

    // Lists a driver instance whose device interface is `path` under each of
    // the classes (after the instances listed before), then announces its
    // arrival under each. False when the path is listed already.
    bool plug(const std::string& path, std::shared_ptr<PcieDriver> driver, std::vector<GUID> classes);
    // Takes the instance off the lists and announces its removal under each
    // of its classes: the layer then fails the handles open on it. False when
    // no such instance.
    bool unplug(const std::string& path);

    // ---- faults; `count` 0 means every one until clearFaults ----
    // The next opens of the path fail with `error` (ERROR_BUSY while a driver
    // starts; any value, 0 included).
    void failOpens(const std::string& path, DWORD error, unsigned count);
    // The next I/O controls with `code` on the path fail at once with `error`.
    void failIoctls(const std::string& path, DWORD code, DWORD error, unsigned count);
    // The next answers of `code` on the path carry at most `bytes` bytes.
    void cutOutputs(const std::string& path, DWORD code, DWORD bytes, unsigned count);
    // The next I/O controls with `code` on the path are kept pending and never
    // answered (a command is not carried out, a notification request takes no
    // notification): they end only when cancelled or when their handle closes.
    void stallIoctls(const std::string& path, DWORD code, unsigned count);
    // The next notifications for the handles open on the path are lost, as
    // by a driver whose queue overflowed: no request ever takes them.
    void loseNotifications(const std::string& path, unsigned count);
    unsigned notificationsLost() const;
    // Cancelling a request changes nothing: it ends as the driver would have
    // ended it anyway, at the latest when its handle is closed. Turning it off
    // ends the requests whose cancellation was ignored, aborted.
    void ignoreCancellation(bool ignore);
    // Closing a handle leaves its pending requests pending (they end only
    // when cancelled), as a driver that does not purge its queue on clean-up.
    // Turning it off (or clearFaults) ends those of closed handles, aborted.
    void keepRequestsOnClose(bool keep);
    // Ends every fault; the requests held by one end, aborted.
    void clearFaults();

    // Hands `record` (at most 16 bytes, of any type and value) to the handles
    // open on the path as their next notification, after those queued.
    void sendRecord(const std::string& path, const std::vector<uint8_t>& record);

    // ---- record: the newest I/O controls ended ----
    std::vector<PcieIoRecord> ioLog() const;
    void clearIoLog();
    // Handles open now, on any instance.
    unsigned openHandles() const;

    // ---- the layer's side ----
    std::vector<std::string> interfacePaths(const GUID& interfaceClass) override;
    bool open(const std::string& path, std::uint64_t& session, DWORD& error) override;
    void ioctl(std::uint64_t session, const std::shared_ptr<Win32Test::IoRequest>& request) override;
    void cancel(std::uint64_t session, const std::shared_ptr<Win32Test::IoRequest>& request) override;
    void close(std::uint64_t session) override;

private:
    struct Session;
    struct Instance {
        std::string path;
        std::shared_ptr<PcieDriver> driver;
        std::vector<GUID> classes;
    };
    struct Fault {
        std::string path;
        DWORD code; // 0 for opens
        DWORD value;
        unsigned remaining; // 0: for ever
    };

    // The fault's value when one of the list applies now (used up by this call).
    static bool takeFaultLocked(std::vector<Fault>& faults, const std::string& path, DWORD code, DWORD& value);
    // Ends the request with `output` (cut if a fault says so) and logs it;
    // false when it had already ended.
    bool answerLocked(Session& session, const std::shared_ptr<Win32Test::IoRequest>& request,
                      std::vector<uint8_t> output);
    bool failLocked(std::uint64_t session, const std::shared_ptr<Win32Test::IoRequest>& request, DWORD error);
    void logLocked(std::uint64_t session, const Win32Test::IoRequest& request, DWORD error,
                   const std::vector<uint8_t>& output);
    void endKeptRequestsLocked();
    // Ends, aborted, the requests whose cancellation was ignored, and with
    // stalledToo every stalled one.
    void endHeldRequestsLocked(bool stalledToo);
    void command(const std::shared_ptr<Session>& session, const std::shared_ptr<Win32Test::IoRequest>& request);
    void pump(const std::shared_ptr<Session>& session);
    void deliverLocked(Session& session, const std::vector<uint8_t>& record);

    mutable std::mutex m_mutex;
    std::vector<Instance> m_instances;
    std::map<std::uint64_t, std::shared_ptr<Session>> m_sessions;
    std::uint64_t m_lastSession = 0;
    std::vector<Fault> m_openFaults;
    std::vector<Fault> m_ioctlFaults;
    std::vector<Fault> m_cutFaults;
    std::vector<Fault> m_stallFaults;
    std::vector<Fault> m_lossFaults;
    unsigned m_notificationsLost = 0;
    bool m_keepRequestsOnClose = false;
    bool m_ignoreCancellation = false;
    std::vector<PcieIoRecord> m_log; // a ring: m_logged records ending before m_logNext
    size_t m_logNext = 0;
    size_t m_logged = 0;
};

} // namespace sim
