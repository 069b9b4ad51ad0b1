// The seam between the Windows layer and the driver behind it: what a driver
// (the simulated PCIe driver, or a test's fake) implements so that SetupAPI
// enumeration, CreateFileA and DeviceIoControl reach it. Not part of the
// Windows interface; installed with Win32Test::setDriverBackend.
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Win32Test {

// One I/O-control request as the driver receives it. The driver ends it once
// with complete(), inside WinDriverBackend::ioctl (the caller's
// DeviceIoControl then returns the result at once) or later from any thread
// (the caller sees ERROR_IO_PENDING and the result through its OVERLAPPED
// record).
class IoRequest {
public:
    virtual ~IoRequest() = default;

    virtual DWORD controlCode() const = 0;
    // A copy of the caller's input bytes.
    virtual const std::vector<unsigned char>& input() const = 0;
    // The size of the caller's output buffer.
    virtual DWORD outputCapacity() const = 0;

    // Ends the request: error 0 with `size` output bytes (at most
    // outputCapacity(), else std::logic_error), or any other Win32 error, in
    // which case no output reaches the caller. Returns false, changing
    // nothing, when the request has already ended (the driver ended it before,
    // or its device interface was removed).
    virtual bool complete(DWORD error, const void* output = nullptr, DWORD size = 0) = 0;

    // Whether the request is still waiting for complete().
    virtual bool pending() const = 0;
    // Whether CancelIoEx has asked for it to end.
    virtual bool cancelRequested() const = 0;
};

// The driver. Its functions are called on the threads of the callers, never
// while the layer holds a lock of its own, so they may call complete() and
// the Win32Test notifications. A session is the driver's name for one open
// handle.
class WinDriverBackend {
public:
    virtual ~WinDriverBackend() = default;

    // Paths of the present interfaces of the class, in index order (what
    // SetupDiGetClassDevsA lists).
    virtual std::vector<std::string> interfacePaths(const GUID& interfaceClass) = 0;

    // CreateFileA of `path`: true with a session, or false with the Win32
    // error the caller gets as its last error (any value, 0 included).
    virtual bool open(const std::string& path, std::uint64_t& session, DWORD& error) = 0;

    // DeviceIoControl on a session's handle. The driver keeps the request for
    // as long as it is pending.
    virtual void ioctl(std::uint64_t session, const std::shared_ptr<IoRequest>& request) = 0;

    // CancelIoEx reached a pending request (called once per request, after
    // ioctl has returned). A driver normally completes it with
    // ERROR_OPERATION_ABORTED; it may also ignore the cancellation.
    virtual void cancel(std::uint64_t session, const std::shared_ptr<IoRequest>& request) = 0;

    // CloseHandle of the session's handle: the driver should end the session's
    // pending requests (normally with ERROR_OPERATION_ABORTED). A request that
    // another thread was handing over at that moment may still reach ioctl.
    virtual void close(std::uint64_t session) = 0;
};

} // namespace Win32Test
