// What end-to-end tests need around a real program: child processes with
// their own environment and logs (each in a process group of its own, which
// goes with it), the X tools that find, click and photograph windows, and a
// comparison of a screenshot with the drawing it should show.
#pragma once

#include "tests/support/Eventually.h"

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
inline bool waitUntil(const std::function<bool()>& condition, milliseconds timeout,
                      milliseconds step = milliseconds(50))
{
    return eventually(condition, timeout, step);
}

std::string readFile(const std::string& path);
std::vector<std::string> readLines(const std::string& path);

// A process started with a given argument list and environment. Its standard
// output and error go to files; its standard input is a pipe the test can
// write lines to. It leads a process group of its own: the destructor ends
// the group (SIGTERM, then SIGKILL), so nothing it started outlives the
// test; a helper process ends the groups still there when the test process
// is killed.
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

// Runs a tool to its end (at most `timeout`), returns its standard output.
std::string runTool(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    int* exitStatus = nullptr, milliseconds timeout = milliseconds(10000));

// The process holding a write lock on the file (JUCE's single-instance lock,
// for one), 0 when none does.
pid_t lockHolder(const std::string& path);

using Environment = std::map<std::string, std::string>;

// The visible windows whose title matches `pattern` (xdotool's regular
// expression), as decimal ids.
std::vector<std::string> findWindows(const std::string& pattern, const Environment& env);
// The one such window once there is exactly one; "" at the time-out.
std::string waitForWindow(const std::string& pattern, const Environment& env, milliseconds timeout);
// A screenshot of the window (import -window), kept in `file` (PNG).
juce::Image screenshot(const std::string& window, const std::string& file, const Environment& env);

// Makes the atoms of the close protocol (WM_PROTOCOLS, WM_DELETE_WINDOW)
// known on `display`, as a window manager does when it starts. A program
// takes part in the protocol only when they exist as it starts, and a bare
// Xvfb has none. False when the display cannot be opened.
bool defineCloseProtocol(const std::string& display);

// Asks the top-level window `window` (an X window id in decimal) on
// `display` to close, as a window manager's close button does
// (WM_DELETE_WINDOW). False when the display cannot be opened.
bool closeWindow(const std::string& display, const std::string& window);

// Stands in for a window manager's handling of a program's request to bring
// its window to the front (_NET_ACTIVE_WINDOW sent to the root window), which
// a bare Xvfb ignores: watches for the requests from construction on.
class ActivationWatcher {
public:
    explicit ActivationWatcher(const std::string& display);
    ~ActivationWatcher();
    ActivationWatcher(const ActivationWatcher&) = delete;
    ActivationWatcher& operator=(const ActivationWatcher&) = delete;

    // Waits for a request for `window` (an X window id in decimal) and
    // raises the window, as a window manager would; false at the time-out.
    bool raiseOnRequest(const std::string& window, milliseconds timeout);

private:
    void* m_connection = nullptr;
};

struct Difference {
    int pixels = 0;             // pixels whose colour differs noticeably
    juce::Rectangle<int> where; // the smallest rectangle holding them
    bool sizeMismatch = false;
};
Difference compare(const juce::Image& actual, const juce::Image& expected,
                   const std::vector<juce::Rectangle<int>>& ignored);

} // namespace e2e
