/*
 * Exercises the emulated Win32 device I/O path: opening device interface paths, sending
 * DeviceIoControl requests with overlapped records, collecting results with GetOverlappedResult,
 * cancelling with CancelIoEx, and failing handles when an interface is removed. The fake driver
 * either answers a request inside the call through answerWith, or leaves it pending so the test
 * can fetch it with held() and end it later with complete(). A request is ended once; its result,
 * its byte count and the reply bytes reach the caller only through the overlapped record and its
 * event. Last-error checks come right after the call they test, because other calls may overwrite
 * the per-thread value.
 */
#include "tests/platform/win/WinTestSupport.h"

#include <winioctl.h>

#include <atomic>
#include <future>
#include <thread>

using namespace WinTesting;

namespace {

// Buffered, any-access control code on an unknown device type; function 0x802 lies in the range at
// 0x800 and above that is left for vendor-defined codes.
constexpr DWORD COMMAND = CTL_CODE(FILE_DEVICE_UNKNOWN, 0x802, METHOD_BUFFERED, FILE_ANY_ACCESS);
// Two interface paths, so the removal test can end one path's handles while the other's keep
// working.
constexpr const char* PATH = "\\\\?\\pci#dev_1#{a}";
constexpr const char* OTHER_PATH = "\\\\?\\pci#dev_2#{a}";

class DeviceIo : public WinStandin {
protected:
    void SetUp() override
    {
        WinStandin::SetUp();
        // Only these two paths are registered, which is why opening an unregistered path such as
        // "\\\\?\\pci#gone" reports ERROR_FILE_NOT_FOUND.
        driver->setInterfaces(CLASS_A, {PATH, OTHER_PATH});
    }

    // Sends COMMAND with `input`; the output goes to `output`.
    BOOL send(HANDLE device, Overlapped& overlapped, std::vector<unsigned char> input, unsigned char* output,
              DWORD outputSize, DWORD* bytes = nullptr)
    {
        // An empty input goes out as a null pointer with size 0. `input` is taken by value, so its
        // bytes stay alive for the whole call. A null `bytes` is allowed because the count can
        // also be read from the record.
        return DeviceIoControl(device, COMMAND, input.empty() ? nullptr : input.data(), DWORD(input.size()), output,
                               outputSize, bytes, &overlapped.record);
    }
};

TEST_F(DeviceIo, OpeningGivesTheDriversAnswerAsTheLastError)
{
    // The list includes 0: a refused open still returns INVALID_HANDLE_VALUE even when the
    // driver's answer is 0. The value 12345 set just before each open shows that the last error
    // comes from the open and is not left over.
    for (const DWORD error : {DWORD(ERROR_FILE_NOT_FOUND), DWORD(ERROR_BUSY), DWORD(ERROR_GEN_FAILURE), DWORD(0)}) {
        driver->failOpens({error});
        SetLastError(12345);
        EXPECT_EQ(openDevice(PATH), INVALID_HANDLE_VALUE) << error;
        EXPECT_EQ(GetLastError(), error);
    }
    EXPECT_EQ(openDevice("\\\\?\\pci#gone"), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));

    // The flags lack FILE_FLAG_OVERLAPPED, and the test expects such a handle to be refused with
    // ERROR_NOT_SUPPORTED.
    const HANDLE synchronous =
        CreateFileA(PATH, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(synchronous, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
    // Neither the refused opens nor the synchronous attempt show up in opened().
    EXPECT_TRUE(driver->opened().empty());

    SetLastError(12345);
    const HANDLE device = openDevice(PATH);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), 0u);
    EXPECT_EQ(driver->opened(), std::vector<std::string>{PATH});
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(driver->closed().size(), 1u);
    // Closing the same handle a second time fails, and closed() still counts one close.
    EXPECT_FALSE(CloseHandle(device));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

    // With no driver backend installed, even a registered path reports ERROR_FILE_NOT_FOUND.
    Win32Test::setDriverBackend(nullptr);
    EXPECT_EQ(openDevice(PATH), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
}

TEST_F(DeviceIo, ARequestEndedAtOnceCompletesTheCallAndItsRecord)
{
    std::vector<unsigned char> seen;
    // The callback completes the request during the call, so DeviceIoControl returns TRUE instead
    // of reporting ERROR_IO_PENDING.
    driver->answerWith([&](const FakeDriver::Request& request) {
        EXPECT_EQ(request->controlCode(), COMMAND);
        EXPECT_EQ(request->outputCapacity(), 8u);
        seen = request->input();
        const unsigned char reply[3] = {7, 8, 9};
        return request->complete(0, reply, sizeof reply);
    });
    const HANDLE device = openDevice(PATH);
    Overlapped overlapped;
    unsigned char output[8] = {};
    DWORD bytes = 0;
    ASSERT_TRUE(send(device, overlapped, {1, 2, 3, 4}, output, sizeof output, &bytes));
    EXPECT_EQ(seen, (std::vector<unsigned char>{1, 2, 3, 4}));
    // Three reply bytes into an 8-byte buffer: the count is 3, output[2] holds 9 and output[3]
    // keeps its zero.
    EXPECT_EQ(bytes, 3u);
    EXPECT_EQ(output[2], 9);
    EXPECT_EQ(output[3], 0);
    EXPECT_EQ(WaitForSingleObject(overlapped.record.hEvent, 0), DWORD(WAIT_OBJECT_0));
    DWORD transferred = 0;
    EXPECT_TRUE(GetOverlappedResult(device, &overlapped.record, &transferred, TRUE));
    EXPECT_EQ(transferred, 3u);
    CloseHandle(device);
}

TEST_F(DeviceIo, ARequestFailedAtOnceLeavesTheRecordAndItsEventAlone)
{
    // A request failed inside the call: DeviceIoControl returns FALSE with the driver's error, and
    // the record is never completed.
    driver->answerWith([](const FakeDriver::Request& request) { return request->complete(ERROR_CRC); });
    const HANDLE device = openDevice(PATH);
    Overlapped overlapped;
    // The event is set beforehand so the test can show that the call reset it, even though the
    // request failed.
    SetEvent(overlapped.record.hEvent);
    unsigned char output[4] = {};
    EXPECT_FALSE(send(device, overlapped, {}, output, sizeof output));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_CRC));
    EXPECT_EQ(WaitForSingleObject(overlapped.record.hEvent, 0), DWORD(WAIT_TIMEOUT)) << "reset by the call";
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped.record, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));
    CloseHandle(device);
}

TEST_F(DeviceIo, WaitingOnARecordThatNoRequestWillEndEndsTheProcess)
{
    // The threadsafe style re-runs the test in a fresh child process instead of forking the
    // current one, which may hold other threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    driver->answerWith([](const FakeDriver::Request& request) { return request->complete(ERROR_GEN_FAILURE); });
    const HANDLE device = openDevice(PATH);
    Overlapped overlapped;
    EXPECT_FALSE(send(device, overlapped, {}, nullptr, 0));
    DWORD bytes = 0;
    // The record can never be completed, so a waiting GetOverlappedResult is expected to end the
    // process with a message containing "would never end".
    EXPECT_DEATH(GetOverlappedResult(device, &overlapped.record, &bytes, TRUE), "would never end");
    CloseHandle(device);
}

TEST_F(DeviceIo, APendingRequestEndsThroughItsRecord)
{
    struct Case {
        DWORD error;
        std::vector<unsigned char> reply;
    };
    // Success with five bytes, success with none, and a failure with no data; each case uses its
    // own record on the same handle.
    const Case cases[] = {{0, {5, 6, 7, 8, 9}}, {0, {}}, {ERROR_GEN_FAILURE, {}}};
    const HANDLE device = openDevice(PATH);
    for (const Case& c : cases) {
        Overlapped overlapped;
        unsigned char output[16] = {};
        ASSERT_FALSE(send(device, overlapped, {1}, output, sizeof output));
        ASSERT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
        // 99 is a marker value; only the ERROR_IO_INCOMPLETE error is checked while the request is
        // pending.
        DWORD bytes = 99;
        EXPECT_FALSE(GetOverlappedResult(device, &overlapped.record, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE));

        // The waiter blocks in another thread until held[0] is completed below. It reads
        // GetLastError there because the last error belongs to each thread.
        auto waiter = std::async(std::launch::async, [&] {
            DWORD transferred = 99;
            const BOOL ok = GetOverlappedResult(device, &overlapped.record, &transferred, TRUE);
            return std::make_tuple(ok, ok ? 0 : GetLastError(), transferred);
        });
        const auto held = driver->held();
        ASSERT_EQ(held.size(), 1u);
        EXPECT_TRUE(held[0]->complete(c.error, c.reply.data(), DWORD(c.reply.size())));
        const auto [ok, error, transferred] = waiter.get();
        EXPECT_EQ(ok, c.error == 0 ? TRUE : FALSE);
        EXPECT_EQ(error, c.error);
        // The count equals the reply size in every case, so a failed request reports 0 bytes.
        EXPECT_EQ(transferred, c.reply.size());
        EXPECT_EQ(std::vector<unsigned char>(output, output + c.reply.size()), c.reply);
        EXPECT_FALSE(held[0]->complete(0)) << "a request ends once";
    }
    CloseHandle(device);
}

TEST_F(DeviceIo, TheDriverCannotReturnMoreThanTheCallerHasRoomFor)
{
    const HANDLE device = openDevice(PATH);
    Overlapped overlapped;
    unsigned char output[2] = {};
    ASSERT_FALSE(send(device, overlapped, {}, output, sizeof output));
    const auto held = driver->held();
    ASSERT_EQ(held.size(), 1u);
    const unsigned char reply[3] = {1, 2, 3};
    // A 3-byte reply for a 2-byte buffer throws, leaves the request pending and writes nothing; a
    // 2-byte reply afterwards succeeds.
    EXPECT_THROW(held[0]->complete(0, reply, sizeof reply), std::logic_error);
    EXPECT_TRUE(held[0]->pending());
    EXPECT_EQ(output[0], 0);
    EXPECT_TRUE(held[0]->complete(0, reply, 2));
    CloseHandle(device);
}

TEST_F(DeviceIo, CancellationReachesTheDriverForTheChosenRequests)
{
    const HANDLE device = openDevice(PATH);
    Overlapped first, second;
    // With no answer set, both requests stay pending in the driver.
    ASSERT_FALSE(send(device, first, {}, nullptr, 0));
    ASSERT_FALSE(send(device, second, {}, nullptr, 0));

    EXPECT_TRUE(CancelIoEx(device, &first.record));
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &first.record, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(GetOverlappedResult(device, &second.record, &bytes, FALSE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_INCOMPLETE)) << "only the chosen request is cancelled";

    // A null record cancels every pending request on the handle. The next null-record call finds
    // none and fails with ERROR_NOT_FOUND.
    EXPECT_TRUE(CancelIoEx(device, nullptr));
    EXPECT_FALSE(GetOverlappedResult(device, &second.record, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(CancelIoEx(device, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    // Two of the three CancelIoEx calls had a request to cancel; the empty one never reached the
    // driver.
    EXPECT_EQ(driver->cancelCalls(), 2);
    CloseHandle(device);
    EXPECT_FALSE(CancelIoEx(device, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
}

TEST_F(DeviceIo, ACancellationDuringTheHandOverReachesTheDriverAfterIt)
{
    const HANDLE device = openDevice(PATH);
    int cancelCallsDuringHandOver = -1;
    // The hook runs while the request is being handed to the driver. A cancel issued then marks
    // the request but reaches the driver only after the hand-over, so the count is 0 inside the
    // hook and 1 afterwards.
    driver->onIoctl([&](const FakeDriver::Request& request) {
        EXPECT_TRUE(CancelIoEx(device, nullptr));
        EXPECT_TRUE(request->cancelRequested());
        cancelCallsDuringHandOver = driver->cancelCalls();
    });
    Overlapped overlapped;
    EXPECT_FALSE(send(device, overlapped, {}, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_IO_PENDING));
    EXPECT_EQ(cancelCallsDuringHandOver, 0);
    EXPECT_EQ(driver->cancelCalls(), 1);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(device, &overlapped.record, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    CloseHandle(device);
}

TEST_F(DeviceIo, ARequestTheDriverKeepsOutlivesCancellationAndTheHandle)
{
    // The driver ignores cancellation, so CancelIoEx succeeds but the request stays pending,
    // through the close, until the test completes it.
    driver->ignoreCancellation();
    const HANDLE device = openDevice(PATH);
    Overlapped overlapped;
    unsigned char output[4] = {};
    ASSERT_FALSE(send(device, overlapped, {}, output, sizeof output));

    auto waiter = std::async(std::launch::async, [&] {
        DWORD bytes = 0;
        const BOOL ok = GetOverlappedResult(device, &overlapped.record, &bytes, TRUE);
        return std::make_pair(ok, bytes);
    });
    EXPECT_TRUE(CancelIoEx(device, nullptr));
    // A thread waiting on an overlapped request is not in synchronous I/O.
    std::thread other([] {});
    // `other` runs an empty function, so it has no synchronous I/O for CancelSynchronousIo to
    // cancel.
    EXPECT_FALSE(CancelSynchronousIo(other.native_handle()));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_FOUND));
    other.join();
    EXPECT_TRUE(CloseHandle(device));
    EXPECT_EQ(driver->closed().size(), 1u);
    // The handle is closed, yet one pending request is still counted as live.
    EXPECT_EQ(Win32Test::liveObjects().pendingRequests, 1u);

    // Ended at last, after its handle has gone: the record still gets it.
    const auto held = driver->held();
    ASSERT_EQ(held.size(), 1u);
    const unsigned char reply[2] = {3, 4};
    EXPECT_TRUE(held[0]->complete(0, reply, sizeof reply));
    EXPECT_EQ(waiter.get(), std::make_pair(BOOL(TRUE), DWORD(2)));
    // The reply is written into `output` even though its handle was closed before the request
    // ended.
    EXPECT_EQ(output[1], 4);
}

TEST_F(DeviceIo, RemovingAnInterfaceFailsTheHandlesOnItsPath)
{
    const HANDLE removed = openDevice(PATH);
    const HANDLE kept = openDevice(OTHER_PATH);
    Overlapped onRemoved, onKept;
    ASSERT_FALSE(send(removed, onRemoved, {}, nullptr, 0));
    ASSERT_FALSE(send(kept, onKept, {}, nullptr, 0));
    const auto held = driver->held();
    ASSERT_EQ(held.size(), 2u);

    // Removal aborts the pending request on PATH only; the request on OTHER_PATH stays pending.
    Win32Test::deviceInterfaceRemoved(CLASS_A, PATH);
    DWORD bytes = 0;
    EXPECT_FALSE(GetOverlappedResult(removed, &onRemoved.record, &bytes, TRUE));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_OPERATION_ABORTED));
    EXPECT_FALSE(held[0]->complete(0)) << "the request has already ended";
    EXPECT_TRUE(held[1]->pending());

    // The same record is reused for a send on the removed handle, which fails with
    // ERROR_BAD_COMMAND before reaching the driver. held() then lists only the request still
    // pending on the kept path.
    EXPECT_FALSE(send(removed, onRemoved, {}, nullptr, 0));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_BAD_COMMAND));
    EXPECT_EQ(driver->held().size(), 1u) << "the driver does not see requests on a removed handle";
    EXPECT_TRUE(held[1]->complete(0));
    EXPECT_TRUE(GetOverlappedResult(kept, &onKept.record, &bytes, TRUE));
    CloseHandle(removed);
    CloseHandle(kept);
}

TEST_F(DeviceIo, RequestsNeedAnOpenDeviceAndAnOverlappedRecord)
{
    const HANDLE device = openDevice(PATH);
    const HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    unsigned char output[4];
    DWORD bytes = 0;
    OVERLAPPED withClosedEvent{};
    // An arbitrary handle value that this test never opened as an event; the case below expects it
    // to be rejected as an invalid handle.
    withClosedEvent.hEvent = reinterpret_cast<HANDLE>(std::uintptr_t(12));
    OVERLAPPED record{};
    struct Case {
        const char* what;
        HANDLE device;
        LPOVERLAPPED overlapped;
        DWORD error;
    };
    // Each case fails with its own error, and none of them reaches the driver, which the empty
    // held() check confirms.
    const Case cases[] = {
        {"no record", device, nullptr, ERROR_INVALID_PARAMETER},
        {"record with a bad event", device, &withClosedEvent, ERROR_INVALID_HANDLE},
        {"an event as the device", event, &record, ERROR_INVALID_HANDLE},
        {"invalid handle", INVALID_HANDLE_VALUE, &record, ERROR_INVALID_HANDLE},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(DeviceIoControl(c.device, COMMAND, nullptr, 0, output, sizeof output, &bytes, c.overlapped))
            << c.what;
        EXPECT_EQ(GetLastError(), c.error) << c.what;
    }
    EXPECT_TRUE(driver->held().empty());
    CloseHandle(event);
    CloseHandle(device);
}

} // namespace
