/*
 * Tests the simulated Core Audio device list built from a USB sysfs tree. A FakeSysfs folder or a
 * umockdev test bed supplies USB entries, SimCoreAudio polls them, and tests look devices up by a
 * "name/manufacturer" key. Each test begins and ends with SimCoreAudio::reset. The checks cover
 * which entries become devices and that ids stay stable across scans and property changes. A
 * removal must notify device-list listeners and make the old id fail, and a separate process
 * running the list program must see the same devices.
 */
#include "tests/platform/coreaudio/CoreAudioTestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <umockdev.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

using namespace CoreAudioTesting;
using namespace std::chrono_literals;

namespace {

std::map<std::string, AudioObjectID> listByName()
{
    std::map<std::string, AudioObjectID> byName;
    for (AudioObjectID id : deviceList())
        byName[readString(id, kAudioObjectPropertyName) + "/" + readString(id, kAudioObjectPropertyManufacturer)] = id;
    return byName;
}

// A throw-away folder laid out like /sys/bus/usb/devices.
class FakeSysfs {
public:
    FakeSysfs()
    {
        std::string pattern = std::string(TEST_TMPDIR) + "/sysfs.XXXXXX";
        // mkdtemp fills in the X's in place. On failure the root stays empty, which the tests
        // assert against and the destructor skips.
        m_root = mkdtemp(pattern.data()) != nullptr ? pattern : std::string();
    }
    ~FakeSysfs()
    {
        if (!m_root.empty())
            std::filesystem::remove_all(m_root);
    }
    const std::string& root() const { return m_root; }

    void add(const std::string& entry, const std::map<std::string, std::string>& attributes)
    {
        // The mkdir result is unchecked, so adding an existing entry again just rewrites the given
        // attribute files.
        mkdir((m_root + "/" + entry).c_str(), 0755);
        // Each value is written exactly as given, keeping the trailing newline a real attribute
        // file carries.
        for (const auto& [name, value] : attributes)
            std::ofstream(m_root + "/" + entry + "/" + name) << value;
    }
    // Not through a shell: one started with a sanitizer runtime in LD_PRELOAD may fail to start.
    void remove(const std::string& entry) { std::filesystem::remove_all(m_root + "/" + entry); }

private:
    // Empty when creation failed, otherwise the absolute path of the temporary folder.
    std::string m_root;
};

class UsbListing : public ::testing::Test {
protected:
    // Reset on both sides, so nothing a test adds or sets is still present when the next test
    // starts.
    void SetUp() override { SimCoreAudio::reset(); }
    void TearDown() override { SimCoreAudio::reset(); }
};

TEST_F(UsbListing, ListsOneDevicePerUsbDeviceAndFollowsTheTree)
{
    FakeSysfs sysfs;
    ASSERT_FALSE(sysfs.root().empty());
    sysfs.add("1-1", {{"idVendor", "1234\n"}, {"product", "Velloran 8\n"}, {"manufacturer", "Quellmont\n"}});
    sysfs.add("1-1:1.0", {{"idVendor", "1234\n"}, {"product", "an interface\n"}});  // interfaces are skipped
    sysfs.add("usb1", {{"idVendor", "1d6b\n"}, {"product", "root hub\n"}});         // so are root hubs
    sysfs.add("2-3", {{"product", "no vendor id\n"}});                              // not a device
    sysfs.add("2-4", {{"idVendor", "abcd\n"}, {"product", "Bad \xFF\x01 name\n"}}); // unreadable bytes
    const AudioObjectID mine = SimCoreAudio::addDevice(SimCoreAudio::standardDevice("Test", "Maker"));

    // A 20 ms poll lets the watcher find the later plug and unplug well within the waits below.
    SimCoreAudio::setSysfsPollInterval(20ms);
    SimCoreAudio::setSysfsRootForTest(sysfs.root());
    auto listed = listByName();
    // Three in all: the USB device, the one with bad bytes, and the test's own. The interface,
    // root hub and vendor-less entries add nothing.
    EXPECT_EQ(listed.size(), 3u);
    ASSERT_EQ(listed.count("Velloran 8/Quellmont"), 1u);
    // Each unreadable byte is expected to appear as '?'. With no manufacturer file, the part after
    // the slash is empty.
    EXPECT_EQ(listed.count("Bad ?? name/"), 1u);
    EXPECT_EQ(listed.count("Test/Maker"), 1u) << "devices added by tests stay listed";
    const AudioObjectID interface = listed["Velloran 8/Quellmont"];
    // The listed USB device starts at 48000 Hz with 8 input channels.
    EXPECT_EQ(readRate(interface), 48000.0);
    EXPECT_EQ(readFormat(interface, kAudioObjectPropertyScopeInput).mChannelsPerFrame, 8u);

    // Rate and clock source are held for the listed device.
    const Float64 rate = 88200.0;
    const auto nominal = address(kAudioDevicePropertyNominalSampleRate);
    ASSERT_EQ(AudioObjectSetPropertyData(interface, &nominal, 0, nullptr, sizeof rate, &rate), 0);
    // Waits until the simulation has applied the set before reading the rate back.
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    EXPECT_EQ(readRate(interface), 88200.0);

    // A device plugged in is found by the watcher without a read, and the
    // ids of the devices already there do not change.
    Recorder recorder;
    const auto list =
        address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);
    sysfs.add("1-2", {{"idVendor", "1234\n"}, {"product", "Second\n"}, {"manufacturer", "Quellmont\n"}});
    // The strings may be read a scan after the ids, which is a change of its own.
    ASSERT_TRUE(recorder.waitFor([](const auto& events) { return events.size() >= 1; }));
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    // After the idle wait, a rescan makes sure the strings of "Second" have been read too, so the
    // count is 4 and not a nameless entry.
    SimCoreAudio::rescanSysfs();
    listed = listByName();
    EXPECT_EQ(listed.size(), 4u);
    // The device already listed keeps both its id and the 88200 Hz it was given, across the scans
    // that found "Second".
    EXPECT_EQ(listed["Velloran 8/Quellmont"], interface);
    EXPECT_EQ(listed["Test/Maker"], mine);
    EXPECT_EQ(readRate(interface), 88200.0);

    // Unplugged: gone from the list, and calls on its id fail.
    ASSERT_TRUE(SimCoreAudio::waitUntilIdle());
    // Device-list events seen so far. The wait below needs one more than this, not just any event.
    const size_t seen = recorder.countOf(kAudioHardwarePropertyDevices);
    sysfs.remove("1-1");
    ASSERT_TRUE(recorder.waitFor([&](const auto& events) { return events.size() > seen; }));
    listed = listByName();
    EXPECT_EQ(listed.count("Velloran 8/Quellmont"), 0u);
    // readRate gives -1 here because the call on the removed id fails.
    EXPECT_EQ(readRate(interface), -1);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);

    // Plugged in again: a new id.
    sysfs.add("1-1", {{"idVendor", "1234\n"}, {"product", "Velloran 8\n"}, {"manufacturer", "Quellmont\n"}});
    // Rescanned directly instead of waiting, since no listener is registered any more.
    SimCoreAudio::rescanSysfs();
    listed = listByName();
    ASSERT_EQ(listed.count("Velloran 8/Quellmont"), 1u);
    // A returning device gets a fresh id, never the one it had before removal.
    EXPECT_NE(listed["Velloran 8/Quellmont"], interface);
}

// Runs the listing program directly (no shell, which a sanitizer runtime in
// LD_PRELOAD may not load into) with this process's environment.
std::string runListProgram()
{
    int fds[2];
    if (pipe(fds) != 0)
        return "<no pipe>";
    // In the child, stdout goes into the pipe and both pipe ends are closed, so the parent sees
    // end-of-file once the child exits. Exit code 127 reports a failed exec.
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        execl(LIST_DEVICES_PROGRAM, LIST_DEVICES_PROGRAM, static_cast<char*>(nullptr));
        _exit(127);
    }
    // The parent must close its write end, otherwise read would never return 0 and the loop would
    // block.
    close(fds[1]);
    std::string output;
    char buffer[256];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        output.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    // A non-zero or abnormal exit appends the raw wait status, so the string checks fail and show
    // why.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        output += "<exit status " + std::to_string(status) + ">";
    return output;
}

TEST_F(UsbListing, EmulatedInterfaceIsListedHereAndInAnotherProcess)
{
    const char* preload = std::getenv("LD_PRELOAD");
    // The umockdev emulation of sysfs exists only with its preload library, so the test refuses to
    // run without it.
    ASSERT_TRUE(preload != nullptr && std::strstr(preload, "umockdev") != nullptr)
        << "run with LD_PRELOAD=libumockdev-preload.so.0";
    setenv("TMPDIR", TEST_TMPDIR, 1);

    UMockdevTestbed* bed = umockdev_testbed_new();
    GError* error = nullptr;
    // Adds one USB device record with the product and manufacturer strings the listing looks up.
    const bool added = umockdev_testbed_add_from_string(bed,
                                                        "P: /devices/usb1/1-1\n"
                                                        "E: SUBSYSTEM=usb\n"
                                                        "E: DEVTYPE=usb_device\n"
                                                        "E: BUSNUM=001\n"
                                                        "E: DEVNUM=002\n"
                                                        "A: idVendor=1234\n"
                                                        "A: idProduct=5678\n"
                                                        "A: busnum=1\n"
                                                        "A: devnum=2\n"
                                                        "A: product=Velloran 8\n"
                                                        "A: manufacturer=Quellmont\n",
                                                        &error);
    ASSERT_TRUE(added) << (error != nullptr ? error->message : "");

    SimCoreAudio::setSysfsPollInterval(20ms);
    // No sysfs root is set here, so the listing reads the default path, which the umockdev preload
    // serves from the test bed.
    EXPECT_EQ(listByName().count("Velloran 8/Quellmont"), 1u);
    // The tabs on both sides match the child's output format, so the match covers whole columns.
    EXPECT_NE(runListProgram().find("\tVelloran 8\tQuellmont\n"), std::string::npos);

    Recorder recorder;
    const auto list =
        address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeWildcard, kAudioObjectPropertyElementWildcard);
    ASSERT_EQ(AudioObjectAddPropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);
    // The test bed path is the record's path under /sys.
    umockdev_testbed_remove_device(bed, "/sys/devices/usb1/1-1");
    EXPECT_TRUE(recorder.waitFor([](const auto& events) { return !events.empty(); }));
    EXPECT_EQ(listByName().count("Velloran 8/Quellmont"), 0u);
    // The child process starts after the removal, so its own first scan must not find the device.
    EXPECT_EQ(runListProgram().find("Velloran 8"), std::string::npos);
    EXPECT_EQ(AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &list, Recorder::listener, &recorder), 0);

    // The test bed's going unsets the emulation's environment, which a scan
    // on the simulation's own thread would be reading.
    SimCoreAudio::holdSysfsPolling();
    g_object_unref(bed);
    SimCoreAudio::rescanSysfs();
}

} // namespace
