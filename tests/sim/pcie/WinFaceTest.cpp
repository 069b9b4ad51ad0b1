// The simulated PCIe driver's Windows face, through the Windows calls a
// program makes: interfaces by class, opens, the three I/O controls byte by
// byte, and how pending notification requests end.
#include "sim/pcie/WinFace.h"
#include "sim/dcp/DcpInterface.h"

#include "platform/win/Win32Test.h"
#include "tests/platform/win/NothingLeft.h"
#include "tests/support/Eventually.h"

#include <setupapi.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

// Two interface classes: PATH_1 is listed under both, PATH_2 only under CLASS_1.
constexpr GUID CLASS_1 = {0x7a0c2f10, 0x0001, 0x4d2e, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x01}};
constexpr GUID CLASS_2 = {0x7a0c2f10, 0x0002, 0x4d2e, {0x90, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x02}};
constexpr const char* PATH_1 = "\\\\?\\pci#dev_a#1";
constexpr const char* PATH_2 = "\\\\?\\pci#dev_b#2";

using Bytes = std::vector<uint8_t>;

// Fixture that routes the Win32 calls made here (CreateFile, DeviceIoControl, SetupDi) to face,
// with driver plugged at PATH_1 at the start of each test.
class WinFaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Routes the Windows calls below to face; driver is then plugged at PATH_1 under both
        // classes.
        Win32Test::setDriverBackend(face);
        face->plug(PATH_1, driver, {CLASS_1, CLASS_2});
    }

    void TearDown() override
    {
        // Handles still open are closed before the backend is removed, so
        // expectNothingLeftInTheWindowsLayer sees every session and request ended.
        for (HANDLE handle : m_opened)
            CloseHandle(handle);
        Win32Test::setDriverBackend(nullptr);
        expectNothingLeftInTheWindowsLayer();
    }

    HANDLE open(const char* path)
    {
        // FILE_FLAG_OVERLAPPED lets DeviceIoControl return ERROR_IO_PENDING, which Pending relies
        // on; share mode 0 asks for exclusive access.
        const HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                                          FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
        // Only valid handles are tracked; on failure the caller reads GetLastError, as the tests
        // do right after.
        if (handle != INVALID_HANDLE_VALUE)
            m_opened.push_back(handle);
        return handle;
    }

    // The handle must come from open and still be tracked: it is erased from m_opened so TearDown
    // does not close it a second time.
    void close(HANDLE handle)
    {
        CloseHandle(handle);
        m_opened.erase(std::find(m_opened.begin(), m_opened.end(), handle));
    }

    // One I/O control, awaited: the error (0 for success) and the output.
    struct Result {
        DWORD error;
        Bytes output;
    };
    // Issues the control and waits through finish, so a request the driver leaves pending blocks
    // here until it ends.
    Result exchange(HANDLE handle, DWORD code, const Bytes& input, DWORD outputSize)
    {
        Pending pending(handle, code, input, outputSize);
        return pending.finish();
    }

    // A request that may stay pending.
    class Pending {
    public:
        // Sends the control at once and keeps the outcome in m_immediate: 0 when DeviceIoControl
        // succeeded, ERROR_IO_PENDING when the driver queued it, any other code when it was
        // refused.
        Pending(HANDLE handle, DWORD code, const Bytes& input, DWORD outputSize)
            : m_handle(handle), m_output(outputSize)
        {
            // A manual-reset event, which GetOverlappedResult waits on when asked to wait.
            m_record.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
            // DeviceIoControl takes a non-const input buffer, so the input is copied; empty
            // buffers go as null with size 0.
            Bytes in = input;
            DWORD bytes = 0;
            if (DeviceIoControl(handle, code, in.empty() ? nullptr : in.data(), DWORD(in.size()),
                                m_output.empty() ? nullptr : m_output.data(), outputSize, &bytes, &m_record))
                m_immediate = 0;
            else
                m_immediate = GetLastError();
        }
        ~Pending() { CloseHandle(m_record.hEvent); }
        bool pending() const { return m_immediate == ERROR_IO_PENDING; }
        OVERLAPPED* record() { return &m_record; }
        // An immediate refusal returns its error with no output; otherwise GetOverlappedResult
        // waits (bWait TRUE) and the output is cut to the bytes written, so a 16-byte buffer
        // holding a 3-byte record comes back as 3 bytes.
        Result finish()
        {
            if (m_immediate != 0 && m_immediate != ERROR_IO_PENDING)
                return {m_immediate, {}};
            DWORD bytes = 0;
            if (!GetOverlappedResult(m_handle, &m_record, &bytes, TRUE))
                return {GetLastError(), {}};
            m_output.resize(bytes);
            return {0, m_output};
        }

    private:
        HANDLE m_handle;
        OVERLAPPED m_record{};
        Bytes m_output;
        DWORD m_immediate = 0;
    };

    // Collects the device paths of present interfaces of one class in enumeration order, indexing
    // SetupDiEnumDeviceInterfaces until it fails.
    std::vector<std::string> listed(const GUID& interfaceClass)
    {
        std::vector<std::string> paths;
        const HDEVINFO set =
            SetupDiGetClassDevsA(&interfaceClass, nullptr, nullptr, DIGCF_DEVICEINTERFACE | DIGCF_PRESENT);
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof(data);
        for (DWORD i = 0; SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, i, &data); ++i) {
            // The detail struct has a variable-length path, so it is read into a 256-byte aligned
            // buffer; cbSize must be the struct's fixed size, not the buffer's. A path that does
            // not fit makes the detail call fail and is skipped.
            alignas(SP_DEVICE_INTERFACE_DETAIL_DATA_A) char buffer[256] = {};
            auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(buffer);
            detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
            if (SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof(buffer), nullptr, nullptr))
                paths.emplace_back(detail->DevicePath);
        }
        // The info set is destroyed after the loop, also when no interface matched.
        SetupDiDestroyDeviceInfoList(set);
        return paths;
    }

    std::shared_ptr<sim::PcieDriver> driver = std::make_shared<sim::PcieDriver>();
    std::shared_ptr<sim::PcieWinFace> face = std::make_shared<sim::PcieWinFace>();

private:
    std::vector<HANDLE> m_opened;
};

TEST_F(WinFaceTest, InstancesAreListedUnderTheirClassesAndOpenedByPath)
{
    auto other = std::make_shared<sim::PcieDriver>();
    // A new path plugs; plugging the same path again is refused, so PATH_2 stays listed under
    // CLASS_1 only.
    EXPECT_TRUE(face->plug(PATH_2, other, {CLASS_1}));
    EXPECT_FALSE(face->plug(PATH_2, other, {CLASS_2}));
    EXPECT_EQ(listed(CLASS_1), (std::vector<std::string>{PATH_1, PATH_2}));
    EXPECT_EQ(listed(CLASS_2), std::vector<std::string>{PATH_1});

    // The next two opens of PATH_2 fail with ERROR_BUSY; the third goes through and opens a
    // session on other, not on driver.
    face->failOpens(PATH_2, ERROR_BUSY, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(open(PATH_2), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_BUSY));
    }
    const HANDLE handle = open(PATH_2);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    EXPECT_EQ(other->openSessions(), 1u);
    EXPECT_EQ(driver->openSessions(), 0u);

    // Gone: no longer listed, not found, and the open handle is cut off.
    EXPECT_TRUE(face->unplug(PATH_2));
    EXPECT_EQ(listed(CLASS_1), std::vector<std::string>{PATH_1});
    EXPECT_EQ(open(PATH_2), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    // A handle opened before the unplug still exists, but its controls are refused with
    // ERROR_BAD_COMMAND.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_GET_VERSION, {}, 16).error, DWORD(ERROR_BAD_COMMAND));
    // Closing the cut-off handle still ends its session: the count returns to 0.
    close(handle);
    EXPECT_EQ(other->openSessions(), 0u);
}

TEST_F(WinFaceTest, RecordsAreDecodedAndEncodedByteByByte)
{
    auto dcp = std::make_shared<sim::DcpInterface>();
    ASSERT_TRUE(driver->plugDevice(0x0102030405060708ull, dcp));
    // The version record is 16 little-endian bytes: 3 in bytes 0..3, 0x6FFF as FF 6F 00 00, then
    // the 64-bit value low byte first.
    driver->setVersion(3, 0x6FFF, 0x1122334455667788ull);
    const HANDLE handle = open(PATH_1);

    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_GET_VERSION, {}, 16).output,
              (Bytes{3, 0, 0, 0, 0xFF, 0x6F, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

    // 0/1 "is category 6 supported" to the device: one byte answers.
    const Bytes ask{0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01, 0, 0, 1, 0, 0xEE, 0xEE, 0xEE, 0xEE, 6, 0};
    // The first eight bytes of ask are the device id low byte first, as seen.deviceId confirms,
    // and its last two bytes reach the driver as the request; 8 + 4 bytes of output leave capacity
    // 4, and the reply is eight bytes then the one-byte answer.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_DCP_COMMAND, ask, 8 + 4).output, (Bytes{0, 0, 0, 0, 1, 0, 0, 0, 1}));
    const auto seen = driver->commands().back();
    EXPECT_EQ(seen.deviceId, 0x0102030405060708ull);
    EXPECT_EQ(seen.request, (Bytes{6, 0}));
    EXPECT_EQ(seen.capacity, 4u);

    // A status of the driver's own, and an answer longer than the room.
    const Bytes toNobody{9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0};
    // Device id 9 is not plugged, so the driver answers in the first word with a status of its own
    // and no payload.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_DCP_COMMAND, toNobody, 8).output,
              (Bytes{0xF0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0}));
    // With overlongReply(any, 2) armed and 1 byte of room, the second word reads 3 instead of 1
    // while only the byte that fits is returned.
    driver->overlongReply(sim::PcieMatch::any(), 2);
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_DCP_COMMAND, ask, 8 + 1).output, (Bytes{0, 0, 0, 0, 3, 0, 0, 0, 1}));

    // What the framework refuses before the driver sees it.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_DCP_COMMAND, Bytes(15, 0), 8).error, DWORD(ERROR_INVALID_PARAMETER));
    // 16 bytes is the smallest input and 8 the smallest output a DCP command takes: 15 and 7 are
    // refused with ERROR_INVALID_PARAMETER.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_DCP_COMMAND, Bytes(16, 0), 7).error, DWORD(ERROR_INVALID_PARAMETER));
    // Version and notification records need 16 bytes of output; 15 and 12 fail with
    // ERROR_INSUFFICIENT_BUFFER.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_GET_VERSION, {}, 15).error, DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 12).error, DWORD(ERROR_INSUFFICIENT_BUFFER));
    // A control code the face does not know fails with ERROR_INVALID_FUNCTION.
    EXPECT_EQ(exchange(handle, 0x222004, {}, 16).error, DWORD(ERROR_INVALID_FUNCTION));
}

TEST_F(WinFaceTest, NotificationsWaitForARequestAndRequestsForANotification)
{
    const HANDLE handle = open(PATH_1);
    auto dcp = std::make_shared<sim::DcpInterface>();
    // Two changes before any request: both kept, in order.
    driver->setSampleRate(44100);
    ASSERT_TRUE(driver->plugDevice(0x11AABBCCDDull, dcp));
    // The rate change comes first: a record whose first byte is 8 and whose device id bytes are
    // zero.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16).output,
              (Bytes{8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // Then the plug: type 1 with device id 0x11AABBCCDD low byte first in bytes 8..15.
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16).output,
              (Bytes{1, 0, 0, 0, 0, 0, 0, 0, 0xDD, 0xCC, 0xBB, 0xAA, 0x11, 0, 0, 0}));

    // A request with nothing to tell stays pending until there is.
    Pending wait(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    // Nothing is queued, so DeviceIoControl returned ERROR_IO_PENDING.
    EXPECT_TRUE(wait.pending());
    driver->notifyDevice(0x11AABBCCDDull, 0x00200008);
    // The notified word 0x00200008 lands in bytes 4..7 low byte first (08 00 20 00), after record
    // type 32 and before the device id.
    EXPECT_EQ(wait.finish().output, (Bytes{32, 0, 0, 0, 0x08, 0, 0x20, 0, 0xDD, 0xCC, 0xBB, 0xAA, 0x11, 0, 0, 0}));

    Pending left(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    driver->unplugDevice(0x11AABBCCDDull);
    // Unplugging the device ends the waiting request with a PCIE_WIN_DEVICE_LEFT record.
    EXPECT_EQ(left.finish().output[0], sim::PCIE_WIN_DEVICE_LEFT);
}

TEST_F(WinFaceTest, APendingRequestEndsWhenCancelledOrWhenItsHandleCloses)
{
    const HANDLE handle = open(PATH_1);
    Pending cancelled(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    ASSERT_TRUE(cancelled.pending());
    // Cancelling only this request's OVERLAPPED ends it with ERROR_OPERATION_ABORTED.
    EXPECT_TRUE(CancelIoEx(handle, cancelled.record()));
    EXPECT_EQ(cancelled.finish().error, DWORD(ERROR_OPERATION_ABORTED));

    Pending closed(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    // Closing the handle aborts its pending request and ends its session.
    close(handle);
    EXPECT_EQ(closed.finish().error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(driver->openSessions(), 0u);

    // A driver that keeps its queue on close ends the request only when
    // it is cancelled.
    face->keepRequestsOnClose(true);
    const HANDLE kept = open(PATH_1);
    Pending stays(kept, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    close(kept);
    driver->setSampleRate(96000); // its session is gone: nothing reaches the request
    // The request outlives the close: the live-object count still shows it pending.
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 1u);
    face->keepRequestsOnClose(false);
    // Once keepRequestsOnClose is off again, the kept request is ended with
    // ERROR_OPERATION_ABORTED.
    EXPECT_EQ(stays.finish().error, DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(WinFaceTest, ADriverThatIgnoresCancellationStillEndsItsRequestsWhenTheirHandleCloses)
{
    face->ignoreCancellation(true);
    // The next DCP command on PATH_1 stalls: it stays pending and is not carried out.
    face->stallIoctls(PATH_1, sim::PCIE_IOCTL_DCP_COMMAND, 1);
    const HANDLE handle = open(PATH_1);
    const Bytes rootOpen{0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x04, 1, 0, 0, 0, 0, 0};
    Pending wait(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    Pending stalled(handle, sim::PCIE_IOCTL_DCP_COMMAND, rootOpen, 8);
    ASSERT_TRUE(wait.pending());
    ASSERT_TRUE(stalled.pending());
    // With cancellation ignored, cancelling every request on the handle succeeds as a call, but
    // both requests stay pending.
    EXPECT_TRUE(CancelIoEx(handle, nullptr));
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 2u);
    EXPECT_TRUE(driver->commands().empty()) << "a stalled command is not carried out";
    // Closing the handle still ends both, aborted.
    close(handle);
    EXPECT_EQ(wait.finish().error, DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_EQ(stalled.finish().error, DWORD(ERROR_OPERATION_ABORTED));
    // Only the next one stalls.
    const HANDLE again = open(PATH_1);
    // The one stall is used up, so this command completes with an eight-byte reply of zeros.
    EXPECT_EQ(exchange(again, sim::PCIE_IOCTL_DCP_COMMAND, rootOpen, 8).output, (Bytes{0, 0, 0, 0, 0, 0, 0, 0}));

    // Turning the switch off ends what was cancelled in vain.
    Pending kept(again, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16);
    EXPECT_TRUE(CancelIoEx(again, kept.record()));
    // The cancel was accepted, yet the request stays pending until ignoreCancellation is turned
    // off.
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 1u);
    face->ignoreCancellation(false);
    EXPECT_EQ(kept.finish().error, DWORD(ERROR_OPERATION_ABORTED));
}

TEST_F(WinFaceTest, NotificationsCanBeLostAndRecordsOfAnyTypeSent)
{
    const HANDLE handle = open(PATH_1);
    // The next notification on PATH_1 is dropped, so the 44100 change never reaches the queue.
    face->loseNotifications(PATH_1, 1);
    driver->setSampleRate(44100);
    // eventually polls the lost counter, since the drop need not have happened by the time
    // setSampleRate returns.
    ASSERT_TRUE(eventually([&] { return face->notificationsLost() == 1; }));
    const Bytes unknown{4, 0, 0, 0, 9, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // sendRecord queues the bytes as they stand; they come back ahead of the 48000 change because
    // they were queued first.
    face->sendRecord(PATH_1, unknown);
    driver->setSampleRate(48000);
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16).output, unknown);
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16).output[0], sim::PCIE_WIN_BUS_CHANGED)
        << "only one was lost";

    // A record shorter than 16 bytes comes back at its own length, here 3 bytes.
    face->sendRecord(PATH_1, Bytes{32, 0, 0});
    EXPECT_EQ(exchange(handle, sim::PCIE_IOCTL_WAIT_NOTIFICATION, {}, 16).output, (Bytes{32, 0, 0}));
    // 17 bytes exceed a 16-byte record and are refused with invalid_argument; the lost count stays
    // 1.
    EXPECT_THROW(face->sendRecord(PATH_1, Bytes(17, 0)), std::invalid_argument);
    EXPECT_EQ(face->notificationsLost(), 1u);
}

} // namespace
