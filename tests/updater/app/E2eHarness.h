// What the end-to-end tests of VelloranUpdater need around the program: a
// private X server, child processes with their own environment and logs,
// the X tools that find, click and photograph the window, and the screens
// the window is expected to show, drawn by the updater's own view so that a
// screenshot can be compared pixel by pixel with what should be there.
#pragma once

#include "tests/support/XServer.h"

#include "updater/view/SubComponents.h"

#include <juce_graphics/juce_graphics.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace e2e {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// True once `condition` holds, polling every `step`; false at the time-out.
bool waitUntil(const std::function<bool()>& condition, milliseconds timeout, milliseconds step = milliseconds(50));

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// A process started with a given argument list and environment. Its standard
// output and error go to files; its standard input is a pipe the test can
// write lines to. It leads a process group of its own, which the destructor
// ends (SIGTERM, then SIGKILL), with whatever the child started; a helper
// process ends the groups still there when the test process is killed.
class Child {
public:
    Child() = default;
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // `env` replaces the whole environment.
    void start(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
               const std::string& logStem);
    pid_t pid() const { return processId; }
    bool running();
    // The exit status (128 + signal when killed); nothing at the time-out.
    std::optional<int> waitForExit(milliseconds timeout);
    void signal(int sig);
    void sendLine(const std::string& line);
    std::string standardError() const { return readFile(errPath); }
    std::string standardOutput() const { return readFile(outPath); }

private:
    pid_t processId = -1;
    int stdinFd = -1;
    std::optional<int> status;
    std::string outPath, errPath;
};

// For the harness's own test: the test program, started with this option and
// a file name, starts a child that leaves a process of its own behind, writes
// both pids to the file and waits to be killed.
constexpr const char* HOLD_A_GROUP_OPTION = "--hold-a-group";
int holdAGroupUntilKilled(const std::string& pidFile);

// Runs a tool to its end (at most `timeout`), returns its standard output.
std::string runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    int* exitStatus = nullptr, milliseconds timeout = milliseconds(10000));

// Makes the atoms of the close protocol (WM_PROTOCOLS, WM_DELETE_WINDOW)
// known on `display`, as a window manager does when it starts. A program
// takes part in the protocol only when they exist as it starts, and a bare
// Xvfb has none. False when the display cannot be opened.
bool defineCloseProtocol(const std::string& display);

// Asks the top-level window `window` (an X window id in decimal) on
// `display` to close, as a window manager's close button does
// (WM_DELETE_WINDOW). False when the display cannot be opened.
bool closeWindow(const std::string& display, const std::string& window);

// One widget as a screen shows it.
struct Shown {
    SubComponents::SubComponent widget;
    juce::String text;
    uint32_t boundsIndex = 0;
};

// A screen as the user should see it. Progress bars are listed apart: they
// are shown, but their fill moves, so their rectangles are not compared.
struct ExpectedScreen {
    std::string name;
    std::vector<Shown> shown;
    std::vector<SubComponents::SubComponent> bars;
    bool large = false;
};

// Draws `screen` with the updater's view and look-and-feel, on the window's
// background colour, at the window's size. Message thread.
juce::Image render(const ExpectedScreen& screen);

struct Difference {
    int pixels = 0;             // pixels whose colour differs noticeably
    juce::Rectangle<int> where; // the smallest rectangle holding them
    bool sizeMismatch = false;
};
Difference compare(const juce::Image& actual, const juce::Image& expected,
                   const std::vector<juce::Rectangle<int>>& ignored);
std::vector<juce::Rectangle<int>> ignoredRegions(const ExpectedScreen& screen);

} // namespace e2e
