// VelloranUpdater end to end: the real program in a private X server, next to
// an emulated interface, driven with xdotool and judged from screenshots.
// Every screen a test waits for is drawn by the updater's own view in this
// process and compared with the window pixel by pixel, so a wrong text, a
// missing or misplaced widget or a wrong colour fails. Screenshots are kept
// under artefacts/<test>/ in the build tree.
#include "tests/updater/app/E2eHarness.h"

#include "updater/FirmwareVersions.h"
#include "updater/tools/PlaceholderImage.h"
#include "updater/view/VelloranLookAndFeel.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace e2e;
using namespace SubComponents;
using std::chrono::seconds;

namespace {

const char* const windowTitle = "Velloran (Brevic) Firmware Updater";
// What xdotool searches for: the title as a regular expression.
const char* const windowTitlePattern = "^Velloran \\(Brevic\\) Firmware Updater$";
const char* const appVersion = "1.0.1.165";
const char* const arvoName = "Velloran Arvo S";
const char* const arvoResource = "Velloran_Arvo_S_bin";
// A build older than the one the program carries.
const char* const oldBuild = "1040";
const size_t upgradeSegmentSize = 256 * 1024;

std::string latestBuild()
{
    return FirmwareVersions().getLatestVersion(arvoName);
}

// ---- the screens ------------------------------------------------------------------

Shown version()
{
    return {VersionLabel, appVersion, 0};
}

ExpectedScreen noDevice()
{
    return {"no-device", {{ConnectedLabel, "No Velloran connected"}, {ExitButton, "Exit", 0}, version()}, {}};
}

ExpectedScreen updateAvailable(const std::string& current)
{
    return {"update-available-" + current,
            {{ConnectedLabel, "Velloran Arvo connected"},
             {CurrentFirmwareLabel, "Current firmware version: " + current},
             {LatestFirmwareLabel, "Latest available firmware: " + latestBuild()},
             {UpdateButton, "Update firmware", 0},
             {ExitButton, "Exit", 1},
             version()},
            {}};
}

ExpectedScreen result(const std::string& name, const std::string& current, const std::string& line)
{
    return {name,
            {{ConnectedLabel, "Velloran Arvo connected"},
             {CurrentFirmwareLabel, "Current firmware version: " + current},
             {LatestFirmwareLabel, line},
             {ExitButton, "Exit", 0},
             version()},
            {}};
}

ExpectedScreen upToDate(const std::string& current)
{
    return result("up-to-date", current, "Firmware is up to date");
}

ExpectedScreen updateSucceeded(const std::string& current)
{
    return result("update-succeeded", current, "The update was successful!");
}

ExpectedScreen progress(const std::string& name, const std::string& step)
{
    return {name,
            {{ConnectedLabel, "Velloran Arvo connected"},
             {MainProgressLabel, "Firmware update progress"},
             {SubProgressLabel, step},
             version()},
            {MainProgressBar, SubProgressBar}};
}

ExpectedScreen prematureExit(const std::string& name, const std::string& line1, const std::string& line2)
{
    return {name, {{ConnectedLabel, line1}, {CurrentFirmwareLabel, line2}, {ExitButton, "Exit", 0}, version()}, {}};
}

ExpectedScreen runFailed()
{
    return prematureExit("run-failed", "Velloran Arvo connected", "The update was unsuccessful");
}

// The lock JUCE takes for a single-instance program; machine-wide.
// A display no X server runs on.
const char* const noDisplay = ":65000";

const char* const instanceLockPath = "/var/tmp/juceAppLock_VelloranUpdater";

// ---- the fixture ------------------------------------------------------------------

class UpdaterEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (auto& c : name)
            if (c == '/')
                c = '_';
        dir = std::string(ARTEFACT_DIR) + "/" + name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        fs::create_directories(TEMP_DIR);
        quorvaneLog = dir + "/quorvane.log";

        // Only one VelloranUpdater can run on this machine at a time.
        ASSERT_TRUE(waitUntil([] { return lockHolder(instanceLockPath) == 0; }, seconds(10)))
            << "another VelloranUpdater (pid " << lockHolder(instanceLockPath) << ") holds " << instanceLockPath;
        ASSERT_TRUE(x.start(XVFB_PATH)) << "cannot start Xvfb";
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
    }

    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel(nullptr); }

    std::map<std::string, std::string> toolEnv() const
    {
        return {{"DISPLAY", x.display()}, {"PATH", pathVariable()}, {"HOME", dir}};
    }

    std::map<std::string, std::string> programEnv() const
    {
        auto env = toolEnv();
        env["QUORVANE_LOG"] = quorvaneLog;
        // umockdev's sockets live under TMPDIR, and a socket's path must stay short.
        env["TMPDIR"] = TEMP_DIR;
        return env;
    }

    static std::string pathVariable()
    {
        const char* path = std::getenv("PATH");
        return path != nullptr ? path : "/usr/bin:/bin";
    }

    // velloran-emulator [args] --control - -- VelloranUpdater
    void startWithEmulator(Child& child, std::vector<std::string> args)
    {
        std::vector<std::string> argv{EMULATOR_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.insert(argv.end(), {"--control", "-", "--", PROGRAM_PATH});
        child.start(argv, programEnv(), dir + "/emulator");
    }

    // The same, keeping what reaches the flash: "App_Upgrade" is written to
    // flashDump() at the end, and the first USB open goes into Quorvane's
    // log, in order with its calls.
    void startRecordingTheFlash(Child& child, std::vector<std::string> args)
    {
        args.insert(args.end(), {"--dump", flashDump(), "--events", quorvaneLog});
        startWithEmulator(child, args);
    }

    // The options that make the emulated interface boot the latest build
    // after its reset only if the update wrote the embedded image.
    std::vector<std::string> bootsTheLatestBuildIfFlashed() const
    {
        const std::string file = dir + "/embedded-image.bin";
        const auto image = embeddedImage();
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
        return {"--build-after-reset", latestBuild(), "--if-flashed", file};
    }

    static std::vector<unsigned char> embeddedImage()
    {
        return placeholderImage(arvoResource, FirmwareVersions::getImageSize(arvoName));
    }

    std::string flashDump() const { return dir + "/App_Upgrade.bin"; }

    std::vector<std::string> windows() const { return findWindows(windowTitlePattern, toolEnv()); }

    std::string waitForWindow(milliseconds timeout = milliseconds(15000)) const
    {
        return e2e::waitForWindow(windowTitlePattern, toolEnv(), timeout);
    }

    juce::Image shoot(const std::string& window, const std::string& file) const
    {
        return screenshot(window, file, toolEnv());
    }

    // Waits until the window shows `screen`; keeps the last screenshot as
    // NN-<screen>.png, and on failure the expected drawing beside it.
    ::testing::AssertionResult showsScreen(const std::string& window, const ExpectedScreen& screen,
                                           milliseconds timeout = milliseconds(10000))
    {
        const juce::Image expected = render(screen);
        const auto ignored = ignoredRegions(screen);
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++shots);
        const std::string file = dir + "/" + prefix + screen.name + ".png";
        Difference last;
        const bool matched = waitUntil(
            [&] {
                last = compare(shoot(window, file), expected, ignored);
                return !last.sizeMismatch && last.pixels == 0;
            },
            timeout, milliseconds(100));
        if (matched)
            return ::testing::AssertionSuccess();
        const std::string expectedFile = dir + "/" + prefix + screen.name + "-expected.png";
        juce::File(expectedFile).deleteFile();
        juce::FileOutputStream out{juce::File(expectedFile)};
        juce::PNGImageFormat().writeImageToStream(expected, out);
        auto failure = ::testing::AssertionFailure() << "the window did not show the screen " << screen.name << " (see "
                                                     << file << " and " << expectedFile << "): ";
        if (last.sizeMismatch)
            return failure << "no screenshot of the expected size";
        return failure << last.pixels << " pixels differ within " << last.where.toString();
    }

    void click(const std::string& window, SubComponent widget, uint32_t boundsIndex)
    {
        const auto& alternatives = GuiDefs::FirmwareUpdate::firmwareUpdaterBounds.at(widget);
        const auto centre = alternatives.at(boundsIndex).toRectangle().getCentre();
        runTool({"xdotool", "mousemove", "--window", window, std::to_string(centre.x), std::to_string(centre.y),
                 "click", "1"},
                toolEnv());
    }

    // Quorvane's log, with the program's folder (where it runs) taken out.
    std::vector<std::string> quorvaneCalls() const
    {
        const std::string folder = fs::path(PROGRAM_PATH).parent_path().string();
        std::vector<std::string> calls;
        for (auto line : readLines(quorvaneLog)) {
            const auto at = line.find(" " + folder);
            if (at != std::string::npos && at + 1 + folder.size() == line.size())
                line.erase(at);
            calls.push_back(line);
        }
        return calls;
    }

    bool emulatorSaid(const Child& emulator, const std::string& what) const
    {
        return emulator.standardError().find(what) != std::string::npos;
    }

    void expectFlashHoldsTheImage() const
    {
        const auto image = embeddedImage();
        const std::string flash = readFile(flashDump());
        ASSERT_EQ(flash.size(), upgradeSegmentSize);
        ASSERT_FALSE(image.empty());
        for (size_t i = 0; i < flash.size(); ++i) {
            const unsigned char expected = i < image.size() ? image[i] : 0xFF;
            ASSERT_EQ(static_cast<unsigned char>(flash[i]), expected)
                << "App_Upgrade byte " << i << (i < image.size() ? " (image)" : " (after the image: erased)");
        }
    }

    std::string dir;
    std::string quorvaneLog;
    XServer x;
    VelloranLookAndFeel look;
    int shots = 0;
};

const auto startUp = milliseconds(15000);
const auto quitting = milliseconds(20000);

// ---- tests --------------------------------------------------------------------

TEST_F(UpdaterEndToEnd, OpensCentredWithoutAnInterfaceThenShowsOneThatIsPluggedIn)
{
    Child emulator;
    startWithEmulator(emulator, {"--absent", "--firmware-build", oldBuild});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();

    const std::string title = runTool({"xprop", "-id", window, "WM_NAME"}, toolEnv());
    EXPECT_NE(title.find(std::string("= \"") + windowTitle + "\""), std::string::npos) << title;
    // Centred on the 1024 x 768 screen at the window's own size.
    const std::string geometry = runTool({"xdotool", "getwindowgeometry", "--shell", window}, toolEnv());
    EXPECT_NE(geometry.find("X=312\nY=254\nWIDTH=400\nHEIGHT=260\n"), std::string::npos) << geometry;
    ASSERT_TRUE(showsScreen(window, noDevice()));

    emulator.sendLine("plug");
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, ExitButton, 1);
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(quorvaneCalls(), (std::vector<std::string>{"unload", "load"}));
}

TEST_F(UpdaterEndToEnd, UpdateWritesTheEmbeddedImageAndReportsSuccess)
{
    Child emulator;
    auto args = bootsTheLatestBuildIfFlashed();
    args.insert(args.end(), {"--firmware-build", oldBuild, "--erase-polls", "20"});
    startRecordingTheFlash(emulator, args);
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    ASSERT_TRUE(showsScreen(window, progress("erasing", "Erasing old firmware")));
    ASSERT_TRUE(showsScreen(window, updateSucceeded(latestBuild()), milliseconds(20000)));

    click(window, ExitButton, 0);
    ASSERT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
    expectFlashHoldsTheImage();
    // Quorvane is unloaded before the library first opens the interface and
    // loaded again when the program ends.
    EXPECT_EQ(quorvaneCalls(), (std::vector<std::string>{"unload", "usb-open", "load"}));
}

TEST_F(UpdaterEndToEnd, InterfaceThatDoesNotReturnAfterTheResetIsReported)
{
    Child emulator;
    startWithEmulator(emulator, {"--firmware-build", oldBuild, "--no-return-after-reset"});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    ASSERT_TRUE(showsScreen(window, progress("verifying", "Verifying update")));
    // The program waits ten seconds for the interface to come back.
    ASSERT_TRUE(showsScreen(window,
                            prematureExit("not-detected", "Velloran not detected after reset",
                                          "Please disconnect and reconnect the Velloran"),
                            milliseconds(20000)));

    // Plugged in again, it is examined afresh; its firmware is still the old one.
    emulator.sendLine("plug");
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));
    click(window, ExitButton, 1);
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
}

TEST_F(UpdaterEndToEnd, UnpluggedWhileErasingAsksForTheInterfaceAgain)
{
    Child emulator;
    // An erase that takes ten seconds, so the unplug surely comes during it.
    startRecordingTheFlash(emulator, {"--firmware-build", oldBuild, "--erase-polls", "100"});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    ASSERT_TRUE(showsScreen(window, progress("erasing", "Erasing old firmware")));
    emulator.sendLine("unplug");
    ASSERT_TRUE(
        showsScreen(window, prematureExit("disconnected", "Velloran disconnected", "Please reconnect the Velloran")));

    emulator.sendLine("plug");
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));
    click(window, ExitButton, 1);
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
}

TEST_F(UpdaterEndToEnd, CurrentFirmwareOffersNoUpdateAndSigtermQuitsInOrder)
{
    Child emulator;
    startWithEmulator(emulator, {"--firmware-build", latestBuild()});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, upToDate(latestBuild())));

    // The emulator's "quit" ends the program with SIGTERM.
    emulator.sendLine("quit");
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
    EXPECT_EQ(quorvaneCalls(), (std::vector<std::string>{"unload", "load"}));
}

TEST_F(UpdaterEndToEnd, SecondStartEndsAndLeavesTheFirstRunning)
{
    Child first;
    startWithEmulator(first, {"--absent"});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << first.standardError();
    ASSERT_TRUE(showsScreen(window, noDevice()));

    Child second;
    second.start({PROGRAM_PATH}, programEnv(), dir + "/second");
    EXPECT_EQ(second.waitForExit(startUp), 0) << second.standardError();

    EXPECT_TRUE(first.running());
    EXPECT_EQ(windows(), std::vector<std::string>{window});
    EXPECT_TRUE(showsScreen(window, noDevice()));
    // The second start ran nothing of its own.
    EXPECT_EQ(quorvaneCalls(), std::vector<std::string>{"unload"});

    click(window, ExitButton, 0);
    EXPECT_EQ(first.waitForExit(quitting), 0) << first.standardError();
}

TEST_F(UpdaterEndToEnd, QuitDuringTheEraseWaitsUntilTheFlashIsWritten)
{
    Child emulator;
    auto args = bootsTheLatestBuildIfFlashed();
    args.insert(args.end(), {"--firmware-build", oldBuild, "--erase-polls", "40"});
    startRecordingTheFlash(emulator, args);
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    ASSERT_TRUE(showsScreen(window, progress("erasing", "Erasing old firmware")));
    // Passed on to the program, as Ctrl-C in its terminal would be.
    emulator.signal(SIGINT);
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(emulator.running());
    EXPECT_EQ(windows(), std::vector<std::string>{window});

    ASSERT_EQ(emulator.waitForExit(milliseconds(30000)), 0) << emulator.standardError();
    expectFlashHoldsTheImage();
    EXPECT_EQ(quorvaneCalls(), (std::vector<std::string>{"unload", "usb-open", "load"}));
}

TEST_F(UpdaterEndToEnd, AByteStoredWronglyEndsTheRunUnsuccessfulWithoutAReset)
{
    Child emulator;
    auto args = bootsTheLatestBuildIfFlashed();
    args.insert(args.end(), {"--firmware-build", oldBuild, "--store-byte-wrongly", "40000"});
    startWithEmulator(emulator, args);
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    ASSERT_TRUE(showsScreen(window, runFailed(), milliseconds(20000)));
    click(window, ExitButton, 0);
    ASSERT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
    // Never reset into the bad image: opened once, not again after a return.
    EXPECT_TRUE(emulatorSaid(emulator, "device opened 1 times")) << emulator.standardError();
}

// A run that no worker carries out (its start found the interface gone, or
// nothing ever reports): every way of quitting still ends the program.
struct RunWithoutWorker {
    const char* name;
    const char* scenario; // of scripted-updater
    const char* quit;     // exit, close, SIGINT or SIGTERM
};

void PrintTo(const RunWithoutWorker& param, std::ostream* out)
{
    *out << param.name;
}

class QuitAfterARunWithoutAWorker : public UpdaterEndToEnd, public ::testing::WithParamInterface<RunWithoutWorker> { };

TEST_P(QuitAfterARunWithoutAWorker, EndsTheProgram)
{
    const auto& param = GetParam();
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    program.start({SCRIPTED_PROGRAM_PATH, param.scenario}, programEnv(), dir + "/program");
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << program.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));

    click(window, UpdateButton, 0);
    const bool interfaceLeft = std::string(param.scenario) == "interface-leaves";
    ASSERT_TRUE(showsScreen(window, interfaceLeft ? noDevice() : progress("erasing", "Erasing old firmware")));

    const std::string quit = param.quit;
    if (quit == "exit")
        click(window, ExitButton, 0);
    else if (quit == "close")
        ASSERT_TRUE(closeWindow(x.display(), window));
    else
        program.signal(quit == "SIGINT" ? SIGINT : SIGTERM);
    EXPECT_EQ(program.waitForExit(quitting), 0) << program.standardError();
}

INSTANTIATE_TEST_SUITE_P(Ways, QuitAfterARunWithoutAWorker,
                         ::testing::Values(RunWithoutWorker{"InterfaceLeftExitButton", "interface-leaves", "exit"},
                                           RunWithoutWorker{"InterfaceLeftWindowClose", "interface-leaves", "close"},
                                           RunWithoutWorker{"InterfaceLeftSigint", "interface-leaves", "SIGINT"},
                                           RunWithoutWorker{"InterfaceLeftSigterm", "interface-leaves", "SIGTERM"},
                                           RunWithoutWorker{"NeverReportedWindowClose", "no-worker", "close"},
                                           RunWithoutWorker{"NeverReportedSigterm", "no-worker", "SIGTERM"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Interfaces the updater does not offer to update: it goes on saying that no
// Velloran is connected.
struct Unsupported {
    const char* name;
    const char* productId;
};

void PrintTo(const Unsupported& param, std::ostream* out)
{
    *out << param.name << " (product id " << param.productId << ")";
}

class UnsupportedInterface : public UpdaterEndToEnd, public ::testing::WithParamInterface<Unsupported> { };

TEST_P(UnsupportedInterface, LeavesTheNoDeviceScreen)
{
    Child emulator;
    startWithEmulator(emulator, {"--product-id", GetParam().productId});
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, noDevice()));
    // Interfaces present at start are reported right after the window opens.
    std::this_thread::sleep_for(milliseconds(1500));
    ASSERT_TRUE(showsScreen(window, noDevice(), milliseconds(0)));

    click(window, ExitButton, 0);
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
}

INSTANTIATE_TEST_SUITE_P(Products, UnsupportedInterface,
                         ::testing::Values(Unsupported{"UnknownModel", "0x0104"},
                                           Unsupported{"NotAVelloranProduct", "0x0200"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Starts that cannot succeed end with a reason on standard error and a
// failure status, having opened no window and left Quorvane loaded.
struct FailedStart {
    const char* name;
    bool display;
    bool brokenUsb; // a test bed that does not exist: the USB layer cannot start
    const char* reason;
    std::vector<std::string> quorvane;
};

void PrintTo(const FailedStart& param, std::ostream* out)
{
    *out << param.name;
}

class StartFailure : public UpdaterEndToEnd, public ::testing::WithParamInterface<FailedStart> { };

TEST_P(StartFailure, IsReportedAndEndsTheProgram)
{
    const auto& param = GetParam();
    auto env = programEnv();
    if (!param.display)
        env["DISPLAY"] = noDisplay;
    if (param.brokenUsb) {
        env["LD_PRELOAD"] = "libumockdev-preload.so.0";
        env["UMOCKDEV_DIR"] = std::string(TEMP_DIR) + "/no-test-bed";
    }
    Child program;
    program.start({PROGRAM_PATH}, env, dir + "/program");
    EXPECT_EQ(program.waitForExit(startUp), 1);
    EXPECT_NE(program.standardError().find(param.reason), std::string::npos) << program.standardError();
    EXPECT_TRUE(windows().empty());
    EXPECT_EQ(quorvaneCalls(), param.quorvane);
}

INSTANTIATE_TEST_SUITE_P(Causes, StartFailure,
                         ::testing::Values(FailedStart{"NoDisplay", false, false, "cannot open a display", {}},
                                           FailedStart{"UsbCannotStart",
                                                       true,
                                                       true,
                                                       "VelloranUpdater: Error creating transport manager: ",
                                                       {"unload", "load"}}),
                         [](const auto& info) { return std::string(info.param.name); });

// A PCIe driver extension loaded and unloaded while the program shows a USB
// interface (a simulated one, which the IOKit layer loads into the program
// as a plugin, driven through a FIFO): the program's PCIe transport opens
// it and lets it go again, and the screen stays as it was.
TEST_F(UpdaterEndToEnd, APcieDriverComingAndGoingLeavesTheUsbInterfaceShown)
{
    const std::string control = dir + "/pcie-control";
    ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
    auto env = programEnv();
    env["IOKIT_DRIVER_PLUGIN"] = PCIE_DRIVER_PLUGIN_PATH;
    env["SIM_PCIE_CONTROL"] = control;
    Child emulator;
    emulator.start({EMULATOR_PATH, "--firmware-build", oldBuild, "--control", "-", "--", PROGRAM_PATH}, env,
                   dir + "/emulator");
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << emulator.standardError();
    ASSERT_TRUE(showsScreen(window, updateAvailable(oldBuild)));
    // The plugin holds the FIFO open from its start, so opening it here does not wait.
    ASSERT_TRUE(waitUntil([&] { return emulatorSaid(emulator, "sim-pcie: started"); }, startUp))
        << emulator.standardError();
    const int fd = open(control.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto command = [&](const std::string& line) {
        const std::string text = line + "\n";
        return write(fd, text.data(), text.size()) == ssize_t(text.size()) &&
               waitUntil([&] { return emulatorSaid(emulator, "sim-pcie: ok " + line); }, seconds(15));
    };

    EXPECT_TRUE(command("publish")) << emulator.standardError();
    EXPECT_TRUE(command("wait-opened")) << emulator.standardError();
    EXPECT_TRUE(showsScreen(window, updateAvailable(oldBuild), milliseconds(0)));
    EXPECT_TRUE(command("unplug")) << emulator.standardError();
    EXPECT_TRUE(command("wait-released")) << emulator.standardError();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_TRUE(showsScreen(window, updateAvailable(oldBuild), milliseconds(0)));
    close(fd);

    click(window, ExitButton, 1);
    EXPECT_EQ(emulator.waitForExit(quitting), 0) << emulator.standardError();
    EXPECT_EQ(quorvaneCalls(), (std::vector<std::string>{"unload", "load"}));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == e2e::HOLD_A_GROUP_OPTION)
        return e2e::holdAGroupUntilKilled(argv[2]);
    ::testing::InitGoogleTest(&argc, argv);
    // This process draws the expected screens off screen; it needs no
    // display of its own and must not touch the user's.
    // (JUCE takes ":0.0" when DISPLAY is unset, which may be one of the
    // tests' own servers.)
    setenv("DISPLAY", noDisplay, 1);
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
