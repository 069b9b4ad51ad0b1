// Tollimer end to end: the real program in a private X server, with the
// simulated PCIe driver loaded into it by the Windows layer (a plugin driven
// through a FIFO: cards plugged and unplugged, rates and buffer sizes changed
// elsewhere, the driver's exchanges reported). Every screen a test waits for
// is drawn by the control panel's own views and look-and-feel in this
// process and compared with the window pixel by pixel, so a wrong text, a
// missing or misplaced box or a wrong colour fails. Screenshots are kept
// under artefacts/<test>/ in the build tree.
#include "tests/support/EndToEnd.h"
#include "tests/support/XErrors.h"
#include "tests/support/XServer.h"

#include "control-panel/view/DeviceView.h"
#include "control-panel/view/NoHardwareConnected.h"
#include "control-panel/view/PelmoraLookAndFeel.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace e2e;
using std::chrono::seconds;

namespace {

const char* const windowTitlePattern = "^ASIO Control Panel$";
const char* const alertTitlePattern = "^Error$";
const char* const instanceLockPath = "/var/tmp/juceAppLock_Tollimer";
const int windowWidth = 280;
const int windowHeight = 105;

const std::vector<std::string> allRates{"44.1 kHz", "48 kHz", "88.2 kHz", "96 kHz", "176.4 kHz", "192 kHz"};
const std::vector<std::string> defaultSizes{"32", "64", "128", "256", "512", "1024", "2048"};

// ---- the screens ------------------------------------------------------------------

struct Screen {
    std::string name;
    bool device = false;
    std::string rate;
    std::string bufferSize;
};

Screen noHardware()
{
    return {"no-hardware", false, "", ""};
}

Screen deviceAt(const std::string& rate, const std::string& bufferSize)
{
    std::string name = "device-" + rate + "-" + bufferSize;
    for (auto& c : name)
        if (c == ' ' || c == '.')
            c = '_';
    return {name, true, rate, bufferSize};
}

// The window's content as the program draws it: black behind the view.
juce::Image render(const Screen& screen)
{
    std::unique_ptr<juce::Component> view;
    if (screen.device) {
        auto device = std::make_unique<DeviceView>(DeviceViewConfig{true, true});
        device->setSampleRates(allRates);
        device->setBufferSizes(defaultSizes);
        device->getSampleRateBox().setText(screen.rate, juce::dontSendNotification);
        device->getBufferSizeBox().setText(screen.bufferSize, juce::dontSendNotification);
        view = std::move(device);
    } else {
        view = std::make_unique<NoHardwareConnected>();
    }
    view->setBounds(0, 0, windowWidth, windowHeight);
    juce::Image image(juce::Image::RGB, windowWidth, windowHeight, true);
    juce::Graphics g(image);
    g.fillAll(juce::Colours::black);
    view->paintEntireComponent(g, true);
    return image;
}

// A box's open list as the program draws it: JUCE's pop-up of a box that
// holds `items` (the test's own texts) and shows `shown`, which is ticked and
// highlighted. Both boxes are 120 x 30, and the pop-up takes only its box's
// size and items, so one box serves for either list.
juce::Image renderList(const std::vector<std::string>& items, const std::string& shown)
{
    DeviceView view(DeviceViewConfig{true, true});
    view.setBounds(0, 0, windowWidth, windowHeight);
    view.setSampleRates(items);
    juce::ComboBox& box = view.getSampleRateBox();
    box.setText(shown, juce::dontSendNotification);
    box.showPopup();
    juce::Image image;
    if (auto* menu = juce::Component::getCurrentlyModalComponent()) {
        image = juce::Image(juce::Image::RGB, menu->getWidth(), menu->getHeight(), true);
        juce::Graphics g(image);
        menu->paintEntireComponent(g, true);
    }
    juce::PopupMenu::dismissAllActiveMenus();
    // The pop-up goes on the message loop, before its box does.
    juce::MessageManager::getInstance()->runDispatchLoopUntil(50);
    return image;
}

// ---- the fixture ------------------------------------------------------------------

class ControlPanelEndToEnd : public ::testing::Test {
protected:
    void SetUp() override
    {
        const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = std::string(ARTEFACT_DIR) + "/" + info->test_suite_name() + "." + info->name();
        fs::remove_all(dir);
        fs::create_directories(dir);
        control = dir + "/control";
        ASSERT_EQ(mkfifo(control.c_str(), 0600), 0);
        // Held open for reading and writing: writing never waits, and what
        // is written before the program starts stays in the FIFO for it.
        controlFd = open(control.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(controlFd, 0);

        // Only one Tollimer can run on this machine at a time.
        ASSERT_TRUE(waitUntil([] { return lockHolder(instanceLockPath) == 0; }, seconds(10)))
            << "another Tollimer (pid " << lockHolder(instanceLockPath) << ") holds " << instanceLockPath;
        ASSERT_TRUE(x.start(XVFB_PATH)) << "cannot start Xvfb";
        juce::LookAndFeel::setDefaultLookAndFeel(&look);
    }

    void TearDown() override
    {
        juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
        if (controlFd >= 0)
            close(controlFd);
    }

    std::map<std::string, std::string> toolEnv() const
    {
        const char* path = std::getenv("PATH");
        return {{"DISPLAY", x.display()}, {"PATH", path != nullptr ? path : "/usr/bin:/bin"}, {"HOME", dir}};
    }

    std::map<std::string, std::string> programEnv() const
    {
        auto env = toolEnv();
        env["WIN32_DRIVER_PLUGIN"] = DRIVER_PLUGIN_PATH;
        env["SIM_PCIE_CONTROL"] = control;
        return env;
    }

    void start(Child& program, const std::string& logName = "program")
    {
        program.start({PROGRAM_PATH}, programEnv(), dir + "/" + logName);
    }

    // Writes a command for the simulated driver; before the program has
    // started it is carried out as the program starts.
    void write(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(controlFd, text.data(), text.size()), ssize_t(text.size()));
    }

    // Writes a command and waits until the driver has carried it out.
    ::testing::AssertionResult command(Child& program, const std::string& line)
    {
        const size_t answered = answers(program, "ok " + line);
        write(line);
        if (waitUntil([&] { return answers(program, "ok " + line) > answered; }, seconds(15)))
            return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "the driver did not carry out \"" << line << "\":\n"
                                             << program.standardError();
    }

    static size_t answers(const Child& program, const std::string& what)
    {
        const std::string text = program.standardError();
        size_t count = 0;
        for (size_t at = text.find("sim-pcie: " + what + "\n"); at != std::string::npos;
             at = text.find("sim-pcie: " + what + "\n", at + 1))
            ++count;
        return count;
    }

    // The root commands the driver answered since the last report, as
    // "command N request HEX status S".
    std::vector<std::string> rootCommands(Child& program)
    {
        const size_t before = program.standardError().size();
        if (!command(program, "commands"))
            return {"(no report)"};
        std::istringstream lines(program.standardError().substr(before));
        std::vector<std::string> found;
        const std::string prefix = "sim-pcie: command device 0 category 400 ";
        for (std::string line; std::getline(lines, line);)
            if (line.rfind(prefix, 0) == 0)
                found.push_back(line.substr(prefix.size()));
        return found;
    }

    static size_t countOf(const std::vector<std::string>& commands, const std::string& start)
    {
        size_t n = 0;
        for (const auto& c : commands)
            n += c.rfind(start, 0) == 0 ? 1 : 0;
        return n;
    }

    std::vector<std::string> windows(const std::string& pattern) const { return findWindows(pattern, toolEnv()); }

    std::string waitForWindow(const std::string& pattern = windowTitlePattern,
                              milliseconds timeout = milliseconds(15000)) const
    {
        return e2e::waitForWindow(pattern, toolEnv(), timeout);
    }

    juce::Image shoot(const std::string& window, const std::string& file) const
    {
        return screenshot(window, file, toolEnv());
    }

    std::string nextShot(const std::string& name)
    {
        char prefix[16];
        std::snprintf(prefix, sizeof prefix, "%02d-", ++shots);
        return dir + "/" + prefix + name;
    }

    // Waits until `window` shows `expected`; keeps the last screenshot as
    // NN-<name>.png, and on failure the expected drawing beside it.
    ::testing::AssertionResult shows(const std::string& window, const juce::Image& expected, const std::string& name,
                                     milliseconds timeout, const std::vector<juce::Rectangle<int>>& ignored = {})
    {
        const std::string stem = nextShot(name);
        Difference last;
        const bool matched = waitUntil(
            [&] {
                last = compare(shoot(window, stem + ".png"), expected, ignored);
                return !last.sizeMismatch && last.pixels == 0;
            },
            timeout, milliseconds(100));
        if (matched)
            return ::testing::AssertionSuccess();
        const std::string expectedFile = stem + "-expected.png";
        juce::File(expectedFile).deleteFile();
        juce::FileOutputStream out{juce::File(expectedFile)};
        juce::PNGImageFormat().writeImageToStream(expected, out);
        auto failure = ::testing::AssertionFailure() << "the window did not show " << name << " (see " << stem
                                                     << ".png and " << expectedFile << "): ";
        if (last.sizeMismatch)
            return failure << "no screenshot of the expected size";
        return failure << last.pixels << " pixels differ within " << last.where.toString();
    }

    ::testing::AssertionResult showsScreen(const std::string& window, const Screen& screen,
                                           milliseconds timeout = milliseconds(10000))
    {
        return shows(window, render(screen), screen.name, timeout);
    }

    void clickAt(const std::string& window, juce::Point<int> where)
    {
        runTool({"xdotool", "mousemove", "--window", window, std::to_string(where.x), std::to_string(where.y), "click",
                 "1"},
                toolEnv());
    }

    void keys(const std::vector<std::string>& names)
    {
        std::vector<std::string> argv{"xdotool", "key", "--delay", "100"};
        argv.insert(argv.end(), names.begin(), names.end());
        runTool(argv, toolEnv());
    }

    // Where the boxes are in the window.
    static juce::Rectangle<int> rateBox() { return {140, 20, 120, 30}; }
    static juce::Rectangle<int> bufferBox() { return {140, 55, 120, 30}; }

    // Opens a box's list and waits for it: the pop-up's window id, or "".
    std::string openList(const std::string& window, juce::Rectangle<int> box)
    {
        const auto before = windows(".*");
        clickAt(window, box.getCentre());
        std::string popup;
        waitUntil(
            [&] {
                for (const auto& id : windows(".*"))
                    if (std::find(before.begin(), before.end(), id) == before.end())
                        popup = id;
                return !popup.empty();
            },
            milliseconds(5000), milliseconds(100));
        return popup;
    }

    // The mapped top-level windows (decimal ids, as xdotool gives them), the
    // topmost first.
    std::vector<std::string> stacking() const
    {
        std::istringstream lines(runTool({"xwininfo", "-root", "-children"}, toolEnv()));
        std::vector<std::string> ids;
        for (std::string line; std::getline(lines, line);) {
            // The children are the lines that start with their id.
            const auto at = line.find_first_not_of(' ');
            if (at == std::string::npos || at == 0 || line.compare(at, 2, "0x") != 0)
                continue;
            const std::string id = std::to_string(std::stoul(line.substr(at), nullptr, 16));
            if (isMapped(id))
                ids.push_back(id);
        }
        return ids;
    }

    bool isMapped(const std::string& window) const
    {
        return runTool({"xwininfo", "-id", window}, toolEnv()).find("IsViewable") != std::string::npos;
    }

    // The topmost of the mapped top-level windows.
    std::string topmost() const
    {
        const auto ids = stacking();
        return ids.empty() ? "" : ids.front();
    }

    // A window's height in pixels (0 when unknown).
    int heightOf(const std::string& window) const
    {
        const std::string geometry = runTool({"xdotool", "getwindowgeometry", "--shell", window}, toolEnv());
        const auto at = geometry.find("HEIGHT=");
        return at == std::string::npos ? 0 : std::atoi(geometry.c_str() + at + 7);
    }

    // The program, started with a card at 48 kHz and 256 frames, showing it.
    std::string startWithACard(Child& program)
    {
        write("plug");
        start(program);
        const std::string window = waitForWindow();
        EXPECT_FALSE(window.empty()) << program.standardError();
        if (!window.empty()) {
            EXPECT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));
        }
        return window;
    }

    void closeAndExpectAnOrderlyEnd(Child& program, const std::string& window)
    {
        ASSERT_TRUE(closeWindow(x.display(), window));
        EXPECT_EQ(program.waitForExit(milliseconds(20000)), 0) << program.standardError();
    }

    // ---- the set-up's run command, over this build tree

    // Its runtime folder and its temporary one are the test's own.
    std::map<std::string, std::string> commandEnv() const
    {
        auto env = toolEnv();
        env["XDG_RUNTIME_DIR"] = dir + "/runtime";
        env["TMPDIR"] = dir + "/tmp";
        return env;
    }

    void startCommand(Child& command, const std::string& logName)
    {
        fs::create_directories(dir + "/tmp");
        fs::create_directories(dir + "/runtime");
        fs::permissions(dir + "/runtime", fs::perms::owner_all);
        command.start({"/bin/bash", RUN_COMMAND_PATH, "--build-dir", BUILD_DIR}, commandEnv(), dir + "/" + logName);
    }

    // The card FIFOs the commands have made.
    std::vector<std::string> cardFifos() const
    {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(dir + "/tmp"))
            if (entry.path().filename().string().rfind("tollimer-card.", 0) == 0)
                found.push_back(entry.path().string());
        return found;
    }

    // The FIFO a command names in its example, "" until it has.
    static std::string namedFifo(const Child& command)
    {
        const std::string out = command.standardOutput();
        const std::string example = "echo 'rate 96000' > ";
        const auto at = out.find(example);
        if (at == std::string::npos)
            return "";
        const auto start = at + example.size();
        const auto end = out.find('\n', start);
        return end == std::string::npos ? "" : out.substr(start, end - start);
    }

    // The command started with a card, its window showing it; "" when not.
    std::string startCommandWithACard(Child& command, std::string& fifo)
    {
        startCommand(command, "command");
        // It first makes sure the program is built.
        const std::string window = waitForWindow(windowTitlePattern, milliseconds(60000));
        EXPECT_FALSE(window.empty()) << command.standardOutput() << command.standardError();
        if (window.empty() || !showsScreen(window, deviceAt("48 kHz", "256")))
            return "";
        EXPECT_TRUE(waitUntil([&] { return !(fifo = namedFifo(command)).empty(); }, milliseconds(5000)))
            << command.standardOutput();
        return window;
    }

    // After the command has ended: the panel it started (`panel`) has ended
    // too, and its FIFO and record are gone.
    void expectThePanelGone(pid_t panel)
    {
        EXPECT_TRUE(waitUntil([&] { return lockHolder(instanceLockPath) == 0; }, milliseconds(5000)))
            << "the lock is held by " << lockHolder(instanceLockPath);
        EXPECT_TRUE(waitUntil([&] { return kill(panel, 0) != 0; }, milliseconds(5000))) << "process " << panel;
        EXPECT_TRUE(windows(windowTitlePattern).empty());
        EXPECT_TRUE(cardFifos().empty()) << ::testing::PrintToString(cardFifos());
        EXPECT_FALSE(fs::exists(dir + "/runtime/tollimer-control-panel"));
    }

    std::string dir;
    std::string control;
    int controlFd = -1;
    XServer x;
    PelmoraLookAndFeel look;
    int shots = 0;
};

// ---- tests --------------------------------------------------------------------

TEST_F(ControlPanelEndToEnd, WithoutAnInterfaceTheCentredWindowShowsNoHardwareConnected)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    start(program);
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << program.standardError();
    const std::string geometry = runTool({"xdotool", "getwindowgeometry", "--shell", window}, toolEnv());
    // Centred on the 1024 x 768 screen at the window's own size.
    EXPECT_NE(geometry.find("X=372\nY=332\nWIDTH=280\nHEIGHT=105\n"), std::string::npos) << geometry;
    ASSERT_TRUE(showsScreen(window, noHardware()));
    // The driver is there, with no card: nothing appears later either.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_TRUE(showsScreen(window, noHardware(), milliseconds(0)));

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, AnInterfaceAt48kHzAnd256ShowsBothListsWithThoseValues)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    const std::string window = startWithACard(program);
    ASSERT_FALSE(window.empty());

    // Each list holds one item a row, as high as its box: the six rates and
    // the seven sizes from 32 to 2048, within the pop-up's border, the value
    // shown ticked.
    struct List {
        juce::Rectangle<int> box;
        std::vector<std::string> items;
        const char* shown;
        const char* name;
    };
    for (const List& list : {List{rateBox(), allRates, "48 kHz", "rate-list"},
                             List{bufferBox(), defaultSizes, "256", "buffer-size-list"}}) {
        const std::string popup = openList(window, list.box);
        ASSERT_FALSE(popup.empty()) << list.name << " did not open";
        EXPECT_EQ(heightOf(popup), int(list.items.size()) * list.box.getHeight() + 4) << list.name;
        EXPECT_TRUE(shows(popup, renderList(list.items, list.shown), list.name, milliseconds(5000)));
        keys({"Escape"});
        ASSERT_TRUE(waitUntil([&] { return windows(".*").size() < 2 || heightOf(popup) == 0; }, milliseconds(5000)));
        ASSERT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));
    }
    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, Picking96kHzSendsRootCommandFiveAndTheBoxShowsIt)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    const std::string window = startWithACard(program);
    ASSERT_FALSE(window.empty());
    rootCommands(program); // what the start sent

    // The list opens on the rate shown; two down from 48 kHz is 96 kHz.
    ASSERT_FALSE(openList(window, rateBox()).empty());
    keys({"Down", "Down", "Return"});
    ASSERT_TRUE(showsScreen(window, deviceAt("96 kHz", "256")));
    const auto commands = rootCommands(program);
    EXPECT_EQ(countOf(commands, "command 5 "), 1u) << ::testing::PrintToString(commands);
    EXPECT_EQ(countOf(commands, "command 5 request 00 77 01 00 status 0"), 1u) << ::testing::PrintToString(commands);

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, ABufferSizeChangedElsewhereRefreshesOnlyTheBufferSizeBox)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    const std::string window = startWithACard(program);
    ASSERT_FALSE(window.empty());
    rootCommands(program);

    // Refreshing the rate box asks the driver about each rate (root command
    // 11); a buffer-size change must not.
    ASSERT_TRUE(command(program, "buffer 512"));
    ASSERT_TRUE(showsScreen(window, deviceAt("48 kHz", "512")));
    std::this_thread::sleep_for(milliseconds(300));
    auto commands = rootCommands(program);
    EXPECT_EQ(countOf(commands, "command 11 "), 0u) << ::testing::PrintToString(commands);

    // A rate changed elsewhere refreshes both.
    ASSERT_TRUE(command(program, "rate 44100"));
    ASSERT_TRUE(showsScreen(window, deviceAt("44.1 kHz", "512")));
    std::this_thread::sleep_for(milliseconds(300));
    commands = rootCommands(program);
    EXPECT_EQ(countOf(commands, "command 11 "), allRates.size()) << ::testing::PrintToString(commands);

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, BufferSizeLimitsChangedElsewhereGiveTheListItsNewSizes)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    const std::string window = startWithACard(program);
    ASSERT_FALSE(window.empty());

    // The card's size stays 256; the library reports the new limits as a
    // buffer-size change, which the program prints before it refreshes.
    const std::string report = "bufferSizeChanged() notification, new buffer size = 256\n";
    const size_t before = program.standardOutput().size();
    ASSERT_TRUE(command(program, "limits 64 1024"));
    EXPECT_TRUE(waitUntil([&] { return program.standardOutput().find(report, before) != std::string::npos; },
                          milliseconds(5000)))
        << program.standardOutput();
    ASSERT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));

    const std::string popup = openList(window, bufferBox());
    ASSERT_FALSE(popup.empty());
    EXPECT_TRUE(
        shows(popup, renderList({"64", "128", "256", "512", "1024"}, "256"), "buffer-size-list", milliseconds(5000)));
    keys({"Escape"});
    ASSERT_TRUE(waitUntil([&] { return windows(".*").size() < 2 || heightOf(popup) == 0; }, milliseconds(5000)));

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, ASizeTheCardRefusesGivesWayToTheSizeItKept)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    const std::string window = startWithACard(program);
    ASSERT_FALSE(window.empty());
    rootCommands(program);

    // The driver refuses the next size it is asked for (a value it does not
    // take); one down from 256 in the list is 512.
    ASSERT_TRUE(command(program, "fail-root 9 -19"));
    ASSERT_FALSE(openList(window, bufferBox()).empty());
    keys({"Down", "Return"});
    const std::string error = "Error setting buffer size to 512: ";
    ASSERT_TRUE(waitUntil([&] { return program.standardError().find(error) != std::string::npos; }, milliseconds(5000)))
        << program.standardError();
    EXPECT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));
    const std::string log = program.standardError();
    EXPECT_EQ(log.find(error), log.rfind(error)) << "reported once:\n" << log;
    const auto commands = rootCommands(program);
    EXPECT_EQ(countOf(commands, "command 9 request 00 02 00 00 status -19"), 1u) << ::testing::PrintToString(commands);

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, UnpluggingShowsNoHardwareConnectedAndPluggingAgainShowsTheLists)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child program;
    start(program);
    const std::string window = waitForWindow();
    ASSERT_FALSE(window.empty()) << program.standardError();
    ASSERT_TRUE(showsScreen(window, noHardware()));

    ASSERT_TRUE(command(program, "plug"));
    ASSERT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));
    ASSERT_TRUE(command(program, "unplug"));
    ASSERT_TRUE(showsScreen(window, noHardware()));
    ASSERT_TRUE(command(program, "start-values 96000 128 64 1024"));
    ASSERT_TRUE(command(program, "plug"));
    ASSERT_TRUE(showsScreen(window, deviceAt("96 kHz", "128")));

    closeAndExpectAnOrderlyEnd(program, window);
}

TEST_F(ControlPanelEndToEnd, ASecondStartBringsTheFirstWindowToTheFrontAndEnds)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child first;
    const std::string window = startWithACard(first);
    ASSERT_FALSE(window.empty());

    // Another window over it, then the second start.
    Child cover;
    cover.start({"/usr/bin/xmessage", "-geometry", "600x400+200+150", "covering"}, toolEnv(), dir + "/cover");
    const std::string coverWindow = waitForWindow("^xmessage$");
    ASSERT_FALSE(coverWindow.empty()) << cover.standardError();
    ASSERT_TRUE(waitUntil([&] { return topmost() == coverWindow; }, milliseconds(5000))) << topmost();

    // The first asks for its window to be brought to the front, which a
    // window manager (here the watcher) does.
    ActivationWatcher windowManager(x.display());
    Child second;
    start(second, "second");
    EXPECT_TRUE(windowManager.raiseOnRequest(window, milliseconds(15000)));
    EXPECT_EQ(second.waitForExit(milliseconds(15000)), 0) << second.standardError();
    EXPECT_TRUE(waitUntil([&] { return topmost() == window; }, milliseconds(5000))) << topmost();
    EXPECT_TRUE(first.running());
    EXPECT_EQ(windows(windowTitlePattern), std::vector<std::string>{window});
    EXPECT_TRUE(showsScreen(window, deviceAt("48 kHz", "256")));

    closeAndExpectAnOrderlyEnd(first, window);
}

TEST_F(ControlPanelEndToEnd, ASecondRunOfTheCommandNamesTheRunningPanelsFifoAndEndingTheFirstEndsThePanel)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child first;
    std::string fifo;
    const std::string window = startCommandWithACard(first, fifo);
    ASSERT_FALSE(window.empty());
    ASSERT_EQ(cardFifos().size(), 1u);
    const pid_t panel = lockHolder(instanceLockPath);
    ASSERT_NE(panel, 0);

    ActivationWatcher windowManager(x.display());
    Child second;
    startCommand(second, "second");
    EXPECT_TRUE(windowManager.raiseOnRequest(window, milliseconds(60000)));
    EXPECT_EQ(second.waitForExit(milliseconds(30000)), 0) << second.standardError();
    const std::string said = second.standardOutput();
    EXPECT_NE(said.find("the control panel is already running (process " + std::to_string(panel) +
                        "); its window was brought to the front"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("its card takes commands from " + fifo + ","), std::string::npos) << said;
    EXPECT_EQ(cardFifos().size(), 1u) << "the second run made a FIFO of its own";
    EXPECT_EQ(lockHolder(instanceLockPath), panel);
    EXPECT_EQ(windows(windowTitlePattern), std::vector<std::string>{window});

    // The FIFO it named drives the panel.
    const int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << fifo;
    const std::string line = "buffer 512\n";
    EXPECT_EQ(::write(fd, line.data(), line.size()), ssize_t(line.size()));
    close(fd);
    EXPECT_TRUE(showsScreen(window, deviceAt("48 kHz", "512")));

    first.signal(SIGTERM);
    EXPECT_EQ(first.waitForExit(milliseconds(20000)), 128 + SIGTERM) << first.standardError();
    expectThePanelGone(panel);
}

TEST_F(ControlPanelEndToEnd, CtrlCAtTheCommandEndsThePanelItStarted)
{
    ASSERT_TRUE(defineCloseProtocol(x.display()));
    Child command;
    std::string fifo;
    ASSERT_FALSE(startCommandWithACard(command, fifo).empty());
    const pid_t panel = lockHolder(instanceLockPath);
    ASSERT_NE(panel, 0);

    // A terminal interrupts its whole foreground group.
    ASSERT_EQ(kill(-command.pid(), SIGINT), 0);
    EXPECT_EQ(command.waitForExit(milliseconds(20000)), 128 + SIGINT) << command.standardError();
    expectThePanelGone(panel);
}

TEST_F(ControlPanelEndToEnd, TheStartUpFailureAlertShowsItsTextAndOkEndsTheProgramWithFailure)
{
    // The layer cannot make the library's hidden window (ERROR_NOT_ENOUGH_MEMORY).
    write("fail CreateWindowExA 8");
    Child program;
    start(program);
    const std::string alert = waitForWindow(alertTitlePattern);
    ASSERT_FALSE(alert.empty()) << program.standardError();

    const std::string message =
        "Error connecting to the driver: Error creating transport manager: Unable to create notification Window";
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr); // the program shows it before its own is installed
    juce::AlertWindow expected("Error", message, juce::MessageBoxIconType::WarningIcon);
    expected.addButton("OK", 1, juce::KeyPress(juce::KeyPress::returnKey), juce::KeyPress(juce::KeyPress::escapeKey));
    juce::Image image(juce::Image::ARGB, expected.getWidth(), expected.getHeight(), true);
    {
        juce::Graphics g(image);
        expected.paintEntireComponent(g, true);
    }
    // Its rounded corners show whatever lies behind.
    const int w = image.getWidth(), h = image.getHeight(), c = 6;
    const std::vector<juce::Rectangle<int>> corners{
        {0, 0, c, c}, {w - c, 0, c, c}, {0, h - c, c, c}, {w - c, h - c, c, c}};
    EXPECT_TRUE(shows(alert, image, "alert", milliseconds(5000), corners)) << program.standardError();
    juce::Point<int> ok;
    for (auto* child : expected.getChildren())
        if (auto* button = dynamic_cast<juce::TextButton*>(child))
            ok = button->getBounds().getCentre();
    EXPECT_TRUE(program.running());

    clickAt(alert, ok);
    EXPECT_EQ(program.waitForExit(milliseconds(15000)), 1);
    EXPECT_NE(program.standardError().find("Tollimer: " + message), std::string::npos) << program.standardError();
    EXPECT_TRUE(windows(windowTitlePattern).empty());
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();
    // This process draws the expected screens off screen, and must not touch
    // the user's display; an alert window lays itself out on a screen, so it
    // gets a private one.
    XServer screen;
    if (!screen.start(XVFB_PATH)) {
        std::fprintf(stderr, "cannot start Xvfb\n");
        return 1;
    }
    setenv("DISPLAY", screen.display().c_str(), 1);
    tolerateXErrors();
    juce::ScopedJuceInitialiser_GUI juce;
    return RUN_ALL_TESTS();
}
