// The part of the Windows API that the PCIe driver transport calls: kernel
// objects (device handles opened for overlapped I/O, events), I/O controls,
// the last error, the millisecond clock, window classes, message-only windows
// with a message queue per thread, window timers, and device-interface
// notifications.
//
// Types have the sizes and layouts of a 64-bit Windows build (DWORD is 32
// bits, pointers and the *_PTR types 64), so records keep their Windows
// sizes. Device handles lead to the driver behind the layer's backend
// (platform/win/WinDriverBackend.h); without one no device exists.
//
// Where a call has shapes the system never uses, those shapes fail with
// ERROR_NOT_SUPPORTED rather than behaving half like Windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <thread>

// Basic types ---------------------------------------------------------------

typedef int BOOL;
typedef unsigned char BYTE;
typedef unsigned short WORD;
typedef unsigned int DWORD;
typedef unsigned int UINT;
typedef int LONG;
typedef unsigned int ULONG;
typedef char CHAR;
typedef int64_t LONG_PTR;
typedef uint64_t ULONG_PTR;
typedef uint64_t UINT_PTR;
typedef void* PVOID;
typedef void* LPVOID;
typedef DWORD* LPDWORD;
typedef DWORD* PDWORD;
typedef const char* LPCSTR;
typedef const char* PCSTR;
typedef char* LPSTR;
typedef WORD ATOM;
typedef UINT_PTR WPARAM;
typedef LONG_PTR LPARAM;
typedef LONG_PTR LRESULT;

#define TRUE 1
#define FALSE 0

// Calling conventions mean nothing on this platform.
#define WINAPI
#define CALLBACK

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;

inline bool operator==(const GUID& a, const GUID& b)
{
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3)
        return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i])
            return false;
    return true;
}
inline bool operator!=(const GUID& a, const GUID& b)
{
    return !(a == b);
}

// Handles -------------------------------------------------------------------

typedef void* HANDLE;
typedef struct HWND__* HWND;
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HICON__* HICON;
typedef HICON HCURSOR;
typedef struct HBRUSH__* HBRUSH;
typedef struct HMENU__* HMENU;
typedef PVOID HDEVNOTIFY;

#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)

// Errors --------------------------------------------------------------------

#define ERROR_SUCCESS 0
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_CRC 23
#define ERROR_GEN_FAILURE 31
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUSY 170
#define ERROR_OPERATION_ABORTED 995
#define ERROR_IO_PENDING 997
#define ERROR_CANCELLED 1223

// Other codes that these functions report.
#define ERROR_INVALID_FUNCTION 1
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_BAD_COMMAND 22
#define ERROR_NOT_SUPPORTED 50
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_IO_INCOMPLETE 996
#define ERROR_NOT_FOUND 1168
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_CANNOT_FIND_WND_CLASS 1407
#define ERROR_CLASS_ALREADY_EXISTS 1410
#define ERROR_CLASS_DOES_NOT_EXIST 1411
#define ERROR_CLASS_HAS_WINDOWS 1412
#define ERROR_INVALID_USER_BUFFER 1784

// The calling thread's last error. Calls that succeed leave it as it was
// unless their description says otherwise.
DWORD WINAPI GetLastError();
void WINAPI SetLastError(DWORD error);

// Time ----------------------------------------------------------------------

// Milliseconds since start-up, wrapping at 2^32 (the same clock as
// timeGetTime). Tests can put both, Sleep and timed waits on a virtual clock.
DWORD WINAPI GetTickCount();
void WINAPI Sleep(DWORD milliseconds);

// Kernel objects --------------------------------------------------------------

typedef struct _SECURITY_ATTRIBUTES {
    DWORD nLength;
    LPVOID lpSecurityDescriptor;
    BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;

#define INFINITE 0xFFFFFFFF
#define MAXIMUM_WAIT_OBJECTS 64
#define WAIT_OBJECT_0 0x00000000
#define WAIT_TIMEOUT 0x00000102
#define WAIT_FAILED ((DWORD)0xFFFFFFFF)

// An unnamed event (a name fails with ERROR_NOT_SUPPORTED); security
// attributes are ignored.
HANDLE WINAPI CreateEventA(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL initialState, LPCSTR name);
BOOL WINAPI SetEvent(HANDLE event);
BOOL WINAPI ResetEvent(HANDLE event);
// Waits on an event. A wait on an auto-reset event takes its signal.
DWORD WINAPI WaitForSingleObject(HANDLE handle, DWORD milliseconds);
// Waits until one of `count` events is signalled: WAIT_OBJECT_0 plus the
// lowest index among the signalled ones (an auto-reset event there gives up
// its signal, the others keep theirs), or WAIT_TIMEOUT. The array holds 1 to
// MAXIMUM_WAIT_OBJECTS handles, none twice (else ERROR_INVALID_PARAMETER);
// waiting for all of them (waitAll TRUE) fails with ERROR_NOT_SUPPORTED.
DWORD WINAPI WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD milliseconds);
// Closes an event or a device handle. The driver then ends the handle's
// pending requests, or not: as on Windows, a request still pending writes its
// result into its OVERLAPPED record and signals its event whenever it ends.
BOOL WINAPI CloseHandle(HANDLE handle);

// Devices and I/O controls ----------------------------------------------------

#define GENERIC_READ 0x80000000
#define GENERIC_WRITE 0x40000000
#define OPEN_EXISTING 3
#define OPEN_ALWAYS 4
#define FILE_ATTRIBUTE_NORMAL 0x00000080
#define FILE_FLAG_OVERLAPPED 0x40000000

typedef struct _OVERLAPPED {
    ULONG_PTR Internal;
    ULONG_PTR InternalHigh;
    union {
        struct {
            DWORD Offset;
            DWORD OffsetHigh;
        };
        PVOID Pointer;
    };
    HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;

// Opens a device-interface path for overlapped I/O. The disposition is
// OPEN_EXISTING or OPEN_ALWAYS (alike for a device) and FILE_FLAG_OVERLAPPED
// must be given; other shapes fail with ERROR_NOT_SUPPORTED. A failure returns
// INVALID_HANDLE_VALUE with the driver's error as the last error (a path
// without a driver: ERROR_FILE_NOT_FOUND); success sets the last error to 0.
HANDLE WINAPI CreateFileA(LPCSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES attributes,
                          DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE templateFile);

// Sends an I/O control; every code is buffered (the input is copied when the
// call is made, the output reaches outBuffer when the request ends). An
// OVERLAPPED record is required (the handle is open for overlapped I/O):
// - the driver ends the request at once with success: TRUE, *bytesReturned
//   set, the record completed and its event signalled;
// - the driver fails it at once: FALSE with the driver's error; the record
//   and its event are left untouched (nothing will signal them);
// - the driver keeps it: FALSE with ERROR_IO_PENDING; the record and its event
//   are completed when the driver ends it (GetOverlappedResult).
// On a handle whose device interface has been removed, pending requests end
// with ERROR_OPERATION_ABORTED and new ones fail with ERROR_BAD_COMMAND, as a
// framework driver's purged queue answers them.
BOOL WINAPI DeviceIoControl(HANDLE device, DWORD ioControlCode, LPVOID inBuffer, DWORD inBufferSize, LPVOID outBuffer,
                            DWORD outBufferSize, LPDWORD bytesReturned, LPOVERLAPPED overlapped);

// The result of an overlapped request: TRUE with the byte count, or FALSE with
// the request's error; ERROR_IO_INCOMPLETE while it is pending and wait is
// FALSE. With wait TRUE it waits on the record's event (on the request itself
// when the record has no event). Waiting on a record whose request failed at
// once, or that no request uses, would wait for ever: the process is ended
// with a message instead.
BOOL WINAPI GetOverlappedResult(HANDLE file, LPOVERLAPPED overlapped, LPDWORD bytesTransferred, BOOL wait);

// Asks the driver to end the handle's pending requests (those of `overlapped`
// only, when given), whichever thread sent them; ERROR_NOT_FOUND when none is
// pending. The driver decides whether and when they end (normally at once with
// ERROR_OPERATION_ABORTED).
BOOL WINAPI CancelIoEx(HANDLE file, LPOVERLAPPED overlapped);

// Cancels the synchronous I/O that a thread is blocked in. The thread is named
// by its native handle as std::thread::native_handle() gives it (the thread's
// HANDLE on Windows). Every device handle here is opened for overlapped I/O,
// so no thread is ever inside a synchronous request: as on Windows for a
// thread that waits in GetOverlappedResult, the call finds nothing to cancel
// and fails with ERROR_NOT_FOUND.
BOOL WINAPI CancelSynchronousIo(std::thread::native_handle_type thread);

// Modules -------------------------------------------------------------------

// The program's own module for a null name; a module name fails with
// ERROR_NOT_SUPPORTED.
HMODULE WINAPI GetModuleHandleA(LPCSTR moduleName);

// Windows and messages --------------------------------------------------------

#define WM_QUIT 0x0012
#define WM_TIMER 0x0113
#define WM_DEVICECHANGE 0x0219

#define CW_USEDEFAULT ((int)0x80000000)
#define HWND_MESSAGE ((HWND)(LONG_PTR)-3)
#define GWLP_USERDATA (-21)

typedef LRESULT(CALLBACK* WNDPROC)(HWND, UINT, WPARAM, LPARAM);

typedef struct tagWNDCLASSEXA {
    UINT cbSize;
    UINT style;
    WNDPROC lpfnWndProc;
    int cbClsExtra;
    int cbWndExtra;
    HINSTANCE hInstance;
    HICON hIcon;
    HCURSOR hCursor;
    HBRUSH hbrBackground;
    LPCSTR lpszMenuName;
    LPCSTR lpszClassName;
    HICON hIconSm;
} WNDCLASSEXA;

typedef struct tagPOINT {
    LONG x;
    LONG y;
} POINT;

typedef struct tagMSG {
    HWND hwnd;
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    DWORD time;
    POINT pt;
} MSG, *LPMSG;

// Window classes belong to the process and are named without regard to case.
// cbSize must be sizeof(WNDCLASSEXA) and a window procedure and a class name
// given, else ERROR_INVALID_PARAMETER.
ATOM WINAPI RegisterClassExA(const WNDCLASSEXA* windowClass);
// Fails with ERROR_CLASS_HAS_WINDOWS while a window of the class exists.
BOOL WINAPI UnregisterClassA(LPCSTR className, HINSTANCE instance);

// Only message-only windows exist here: the parent must be HWND_MESSAGE (else
// ERROR_NOT_SUPPORTED). The window belongs to the calling thread: its messages
// go to that thread's queue, only that thread may destroy it, and it is
// destroyed when the thread ends. The window procedure gets no creation or
// destruction messages.
HWND WINAPI CreateWindowExA(DWORD exStyle, LPCSTR className, LPCSTR windowName, DWORD style, int x, int y, int width,
                            int height, HWND parent, HMENU menu, HINSTANCE instance, LPVOID param);
// Fails with ERROR_ACCESS_DENIED on any thread but the window's own.
BOOL WINAPI DestroyWindow(HWND window);

// The window's pointer-wide user data (GWLP_USERDATA; other indexes fail with
// ERROR_NOT_SUPPORTED). SetWindowLongPtrA returns the previous value.
LONG_PTR WINAPI SetWindowLongPtrA(HWND window, int index, LONG_PTR newValue);
LONG_PTR WINAPI GetWindowLongPtrA(HWND window, int index);

// Posts to the queue of the window's thread (a null window: the calling
// thread's queue). Fails with ERROR_INVALID_WINDOW_HANDLE for a window that is
// gone.
BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Takes the next posted message of the calling thread's queue, waiting for
// one: 0 for WM_QUIT, else nonzero. Messages sent to the thread's windows from
// other threads (the device notifications) are handled inside the call first,
// by calling the window procedure, and are not returned, as Windows handles
// sent messages. With no posted message, a timer of the thread's windows that
// is due gives a WM_TIMER (see SetTimer). Only the unfiltered form (no window, range 0 to 0) is
// supported; any other fails with -1 and ERROR_NOT_SUPPORTED.
BOOL WINAPI GetMessageA(LPMSG message, HWND window, UINT filterMin, UINT filterMax);
// No keyboard messages exist here: nothing is translated (FALSE).
BOOL WINAPI TranslateMessage(const MSG* message);
// Calls the procedure of the message's window when that window belongs to the
// calling thread, and returns its result; 0 otherwise.
LRESULT WINAPI DispatchMessageA(const MSG* message);
// TRUE for WM_DEVICECHANGE, 0 for everything else.
LRESULT WINAPI DefWindowProcA(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Timers ----------------------------------------------------------------------

#define USER_TIMER_MINIMUM 0x0000000A
#define USER_TIMER_MAXIMUM 0x7FFFFFFF

typedef void(CALLBACK* TIMERPROC)(HWND, UINT, UINT_PTR, DWORD);

// Starts (or, for an id the window has already, restarts) a timer of a window
// of the calling thread (another thread's window fails with
// ERROR_ACCESS_DENIED); the interval is held within USER_TIMER_MINIMUM and
// USER_TIMER_MAXIMUM milliseconds of the layer's clock. Each time the interval
// has passed since the timer was set or last reported, and no sent or posted
// message waits, GetMessageA returns one WM_TIMER for it (wParam the id,
// lParam 0), which DispatchMessageA hands to the window procedure; timers
// that fall due while one waits do not pile up. Returns the id. Only window
// timers with a nonzero id and no timer procedure exist here (else
// ERROR_NOT_SUPPORTED).
UINT_PTR WINAPI SetTimer(HWND window, UINT_PTR id, UINT elapse, TIMERPROC timerProc);
// Ends the timer: no WM_TIMER of it comes after. FALSE when the window has no
// such timer (the code, which Windows does not document, is
// ERROR_INVALID_PARAMETER here) or belongs to another thread
// (ERROR_ACCESS_DENIED). Destroying the window ends its timers.
BOOL WINAPI KillTimer(HWND window, UINT_PTR id);

// Device-interface notifications ----------------------------------------------

#define DEVICE_NOTIFY_WINDOW_HANDLE 0x00000000

// Registers a window for WM_DEVICECHANGE notifications about the interfaces of
// one class: the filter is a DEV_BROADCAST_DEVICEINTERFACE_A (<dbt.h>) of type
// DBT_DEVTYP_DEVICEINTERFACE whose size is at least the structure's; flags
// DEVICE_NOTIFY_WINDOW_HANDLE. The notifications are sent: the window
// procedure runs on the window's thread inside GetMessageA, with lParam
// pointing at a DEV_BROADCAST_DEVICEINTERFACE_A that names the interface
// (valid during the call only); the sender does not wait.
HDEVNOTIFY WINAPI RegisterDeviceNotificationA(HANDLE recipient, LPVOID notificationFilter, DWORD flags);
BOOL WINAPI UnregisterDeviceNotification(HDEVNOTIFY handle);
