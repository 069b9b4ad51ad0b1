/*
 * Checks the Windows layer's SetupAPI device-interface enumeration against paths each test scripts
 * into the FakeDriver with setInterfaces. A set from SetupDiGetClassDevsA is a snapshot of one
 * interface class at the time it was made. lookUp enumerates one entry and reads its path through
 * SetupDiGetDeviceInterfaceDetailA, returning the outcome, error and required size instead of
 * asserting on them. The tests probe exact buffer-size rules, the 64-bit structure sizes the layer
 * insists on, refused flags, injected failures and the case with no driver backend.
 */
#include "tests/platform/win/WinTestSupport.h"

#include <dbt.h>
#include <setupapi.h>
#include <winioctl.h>

#include <cstddef>

using namespace WinTesting;

namespace {

// The sizes and offsets of a 64-bit Windows build, which the system's records
// and size fields rely on.
static_assert(sizeof(GUID) == 16);
// dbcc_name sits at offset 28, so a broadcast carrying a name measures 28 plus the name's length
// plus its zero; the windowing tests check this.
static_assert(sizeof(DEV_BROADCAST_DEVICEINTERFACE_A) == 32);
static_assert(offsetof(DEV_BROADCAST_DEVICEINTERFACE_A, dbcc_name) == 28);
static_assert(sizeof(WNDCLASSEXA) == 80);
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == 32);
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 8);
// DevicePath starts at offset 4, so a detail record needs 4 plus the path plus its zero. The 8
// from sizeof is the value cbSize must carry.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath) == 4);
static_assert(sizeof(OVERLAPPED) == 32);
static_assert(sizeof(MSG) == 48);
// The CTL_CODE worked out: device type 0x22 shifted left 16 gives 0x220000, and function 0x800
// shifted left 2 gives 0x2000, for 0x222000. Function 0x803 gives 0x200C instead.
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x800, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x222000);
static_assert(CTL_CODE(FILE_DEVICE_UNKNOWN, 0x803, METHOD_BUFFERED, FILE_ANY_ACCESS) == 0x22200C);

// The layer accepts this flag pair; asking without DIGCF_PRESENT is refused, as a test below
// shows.
constexpr DWORD PRESENT_INTERFACES = DIGCF_DEVICEINTERFACE | DIGCF_PRESENT;

// The outcome of one lookUp: ok with the path, or the error of the call that failed. required is
// what the detail call reported, and it stays 0 when enumeration itself failed.
struct Lookup {
    BOOL ok;
    DWORD error;
    std::string path;
    DWORD required;
};

// Interface `index` of the set, read with the given detail buffer size.
Lookup lookUp(HDEVINFO set, const GUID& interfaceClass, DWORD index, DWORD bufferSize = 256)
{
    SP_DEVICE_INTERFACE_DATA data{};
    // cbSize must equal this build's structure size, or the layer refuses the record with
    // ERROR_INVALID_USER_BUFFER.
    data.cbSize = sizeof data;
    if (!SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data))
        return {FALSE, GetLastError(), "", 0};
    // These EXPECTs fail the calling test directly; they are not reported through the Lookup.
    EXPECT_EQ(data.InterfaceClassGuid, interfaceClass);
    EXPECT_EQ(data.Flags, DWORD(SPINT_ACTIVE));
    // DWORD storage keeps the record 4-byte aligned, and the extra element covers sizes that are
    // not multiples of 4. For example, 11 gives 11/4 + 1 = 3 DWORDs, which is 12 bytes, so the
    // buffer is never shorter than bufferSize.
    std::vector<DWORD> buffer(bufferSize / sizeof(DWORD) + 1);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer.data());
    // cbSize is the fixed record size (8), not the buffer size, which is passed separately below.
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
    DWORD required = 0;
    if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, bufferSize, &required, nullptr))
        return {FALSE, GetLastError(), "", required};
    // The path is copied into the string up to its zero, so the result does not depend on the
    // buffer, which goes away on return.
    return {TRUE, 0, detail->DevicePath, required};
}

class SetupApi : public WinStandin { };

TEST_F(SetupApi, ListsThePresentInterfacesOfTheAskedClassInOrder)
{
    driver->setInterfaces(CLASS_A, {"\\\\?\\pci#first", "\\\\?\\pci#second"});
    driver->setInterfaces(CLASS_B, {"\\\\?\\pci#other"});

    const HDEVINFO set = SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lookUp(set, CLASS_A, 0).path, "\\\\?\\pci#first");
    EXPECT_EQ(lookUp(set, CLASS_A, 1).path, "\\\\?\\pci#second");
    EXPECT_EQ(lookUp(set, CLASS_A, 2).error, DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_EQ(lookUp(set, CLASS_B, 0).error, DWORD(ERROR_NO_MORE_ITEMS)) << "a set holds its own class only";

    // The set is what was present when it was made.
    driver->setInterfaces(CLASS_A, {"\\\\?\\pci#second"});
    // Changing the driver's list does not touch an existing set: index 0 still reads the old first
    // path, while a new set sees only the new list.
    EXPECT_EQ(lookUp(set, CLASS_A, 0).path, "\\\\?\\pci#first");
    const HDEVINFO later = SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES);
    EXPECT_EQ(lookUp(later, CLASS_A, 0).path, "\\\\?\\pci#second");

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(later));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
    // A second destroy fails with ERROR_INVALID_HANDLE, and a destroyed set can no longer be
    // enumerated.
    EXPECT_FALSE(SetupDiDestroyDeviceInfoList(set));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &CLASS_A, 0, nullptr));
}

TEST_F(SetupApi, DetailNeedsRoomForThePathAndItsZero)
{
    // 4 + 251 + 1 = 256 fills the record exactly, while the 252-character path needs 257.
    const std::string longest(256 - 4 - 1, 'p'); // fills a 256-byte detail record
    const std::string tooLong(256 - 4, 'q');
    driver->setInterfaces(CLASS_A, {"\\\\?\\dev", longest, tooLong});
    const HDEVINFO set = SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);

    struct Case {
        DWORD index;
        DWORD bufferSize;
        BOOL ok;
        DWORD error;
    };
    // The first path has 7 characters, so its record needs 4 + 7 + 1 = 12 bytes, and 11 bytes are
    // refused.
    const DWORD shortNeeds = 4 + 7 + 1;
    const Case cases[] = {
        {0, shortNeeds, TRUE, 0},
        {0, shortNeeds - 1, FALSE, ERROR_INSUFFICIENT_BUFFER},
        {1, 256, TRUE, 0},
        {2, 256, FALSE, ERROR_INSUFFICIENT_BUFFER},
    };
    for (const Case& c : cases) {
        const Lookup result = lookUp(set, CLASS_A, c.index, c.bufferSize);
        EXPECT_EQ(result.ok, c.ok) << c.index << "/" << c.bufferSize;
        EXPECT_EQ(result.error, c.error) << c.index << "/" << c.bufferSize;
    }
    // The required size is reported even when the call fails: 4 + 252 + 1 = 257.
    EXPECT_EQ(lookUp(set, CLASS_A, 2, 256).required, 256u + 1);
    EXPECT_EQ(lookUp(set, CLASS_A, 1).path, longest);

    // The size query: no record at all.
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    ASSERT_TRUE(SetupDiEnumDeviceInterfaces(set, nullptr, &CLASS_A, 0, &data));
    DWORD required = 0;
    // With no record and a size of 0, the call fails but reports the 12 bytes the first path
    // needs, so a caller can size a buffer and call again.
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
    EXPECT_EQ(required, shortNeeds);

    // Size fields must be this build's structure sizes (not a 32-bit build's).
    alignas(8) char buffer[256] = {};
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_A*>(buffer);
    // A cbSize of 5 is refused even though the 256-byte buffer is large enough.
    detail->cbSize = 5;
    EXPECT_FALSE(SetupDiGetDeviceInterfaceDetailA(set, &data, detail, sizeof buffer, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));
    SP_DEVICE_INTERFACE_DATA shortData{};
    // 28 falls short of this build's 32-byte SP_DEVICE_INTERFACE_DATA, so enumeration refuses the
    // record as well.
    shortData.cbSize = 28;
    EXPECT_FALSE(SetupDiEnumDeviceInterfaces(set, nullptr, &CLASS_A, 0, &shortData));
    EXPECT_EQ(GetLastError(), DWORD(ERROR_INVALID_USER_BUFFER));

    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));
}

TEST_F(SetupApi, OtherShapesAndInjectedFailuresGiveNoSet)
{
    driver->setInterfaces(CLASS_A, {"\\\\?\\dev"});
    // Without DIGCF_PRESENT no set is made, and the error reports the request as unsupported
    // rather than invalid.
    EXPECT_EQ(SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, DIGCF_DEVICEINTERFACE), INVALID_HANDLE_VALUE)
        << "interfaces that are not present are not listed here";
    EXPECT_EQ(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));

    // The next two SetupDiGetClassDevsA calls fail with ERROR_GEN_FAILURE. The third succeeds and
    // still lists the driver's path, so the injected count is used up and the driver was not
    // touched.
    Win32Test::failNextCalls(Win32Test::Call::SetupDiGetClassDevsA, ERROR_GEN_FAILURE, 2);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), DWORD(ERROR_GEN_FAILURE));
    }
    const HDEVINFO set = SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(set, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lookUp(set, CLASS_A, 0).path, "\\\\?\\dev");
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(set));

    // Without a driver no interface exists, but the set is made.
    Win32Test::setDriverBackend(nullptr);
    const HDEVINFO empty = SetupDiGetClassDevsA(&CLASS_A, nullptr, nullptr, PRESENT_INTERFACES);
    ASSERT_NE(empty, INVALID_HANDLE_VALUE);
    EXPECT_EQ(lookUp(empty, CLASS_A, 0).error, DWORD(ERROR_NO_MORE_ITEMS));
    EXPECT_TRUE(SetupDiDestroyDeviceInfoList(empty));
}

} // namespace
