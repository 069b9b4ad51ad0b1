/*
 * Starts a private Xvfb, points DISPLAY and HOME at it and the given folder, then starts the
 * subject and the minimal program in turns. For each start, `measure` forks the program, polls
 * xdotool until a window with the title appears, and takes screenshots until one holds more than
 * one colour. It records that moment and, after two idle seconds, VmRSS, then stops the child with
 * SIGTERM and, if needed, SIGKILL. Successful samples are collected per side, and their medians
 * are printed with the subject's ratios to the minimal window.
 */
#include "bench/app/StartupComparison.h"

#include "tests/support/XServer.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Anchored so that only this exact title matches, not a title that merely contains it.
const char* const minimalPattern = "^Velloran Bench Minimal Window$";

// Runs `command` through the shell and returns everything it wrote to stdout. The result is empty
// when popen fails, and the command's exit status is discarded.
std::string shell(const std::string& command)
{
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return out;
    char buffer[256];
    while (size_t n = fread(buffer, 1, sizeof buffer, pipe))
        out.append(buffer, n);
    pclose(pipe);
    return out;
}

// The child's stdout and stderr go to `log`, truncated on each start. If exec fails the child
// exits with 127, which `measure` then sees as an exit. The parent gets -1 when fork fails.
pid_t startProgram(const char* path, const std::string& log)
{
    const pid_t pid = fork();
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out >= 0) {
            dup2(out, STDOUT_FILENO);
            dup2(out, STDERR_FILENO);
        }
        execl(path, path, static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// Non-blocking: true only when this call reaps the child.
bool exited(pid_t pid)
{
    return waitpid(pid, nullptr, WNOHANG) == pid;
}

// Allows five seconds for a clean exit, checked every 20 ms. The SIGKILL is followed by a blocking
// wait, so no zombie is left behind.
void stopProgram(pid_t pid)
{
    kill(pid, SIGTERM);
    for (auto deadline = Clock::now() + 5s; Clock::now() < deadline; std::this_thread::sleep_for(20ms))
        if (exited(pid))
            return;
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// A line such as "VmRSS:   12345 kB" gives 12345, because atol skips the spaces after the
// six-character prefix. The result is -1 when the file or the line is missing.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}

struct Sample {
    double firstFrameMs = -1;
    double shotMs = -1; // how long the screenshot that saw the frame took

    long rssKiB = -1;
};

// One start of `path`; a negative figure when the window never showed.
Sample measure(const char* path, const std::string& pattern, const std::string& log, const std::string& shot)
{
    Sample sample;
    const auto start = Clock::now();
    const pid_t pid = startProgram(path, log);
    if (pid < 0)
        return sample;
    const auto deadline = start + 20s;
    std::string window;
    // The window id is looked up only until one is found, then reused for every later screenshot.
    while (Clock::now() < deadline && !exited(pid)) {
        if (window.empty()) {
            const std::string ids = shell(std::string("xdotool search --name '") + pattern + "' 2>/dev/null");
            // When several windows match, only the first id is kept.
            window = ids.substr(0, ids.find('\n'));
            if (window.empty()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
        }
        std::remove(shot.c_str());
        const auto shotStart = Clock::now();
        const std::string colours = shell("import -window " + window + " png:" + shot +
                                          " 2>/dev/null && identify -format %k " + shot + " 2>/dev/null");
        // identify's %k is the count of distinct colours, and atol of empty output is 0, so a
        // failed shot keeps the loop polling.
        if (std::atol(colours.c_str()) > 1) {
            const auto now = Clock::now();
            sample.firstFrameMs = std::chrono::duration<double, std::milli>(now - start).count();
            sample.shotMs = std::chrono::duration<double, std::milli>(now - shotStart).count();
            break;
        }
    }
    // Memory is read only for a run that painted, so a negative `rssKiB` also marks a failed
    // start.
    if (sample.firstFrameMs >= 0) {
        std::this_thread::sleep_for(2s);
        sample.rssKiB = residentKiB(pid);
    }
    stopProgram(pid);
    return sample;
}

double median(std::vector<double> v)
{
    if (v.empty())
        return -1;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    // For {3,1,2} the result is 2; for {4,1,3,2} it is (2+3)/2 = 2.5.
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

} // namespace

int compareStartup(const StartupSubject& subject, const std::string& minimalPath, const std::string& xvfbPath,
                   const std::string& home, int repetitions)
{
    XServer xvfb;
    if (!xvfb.start(xvfbPath)) {
        std::fprintf(stderr, "cannot start Xvfb (%s)\n", xvfbPath.c_str());
        return 1;
    }
    mkdir(home.c_str(), 0755);
    const std::string display = xvfb.display();
    setenv("DISPLAY", display.c_str(), 1);
    setenv("HOME", home.c_str(), 1);

    const char* const name = subject.name.c_str();
    std::vector<double> subjectMs, minimalMs, subjectRss, minimalRss;
    int failures = 0;
    for (int i = 0; i < repetitions; ++i) {
        // Alternate so that a warm-up or a busy moment falls on both sides.
        for (int side = 0; side < 2; ++side) {
            // When i is even the subject starts first; when i is odd the minimal window does.
            const bool isSubject = (side == (i % 2));
            if (isSubject && subject.beforeStart)
                subject.beforeStart();
            const Sample s = isSubject ? measure(subject.path.c_str(), subject.titlePattern, home + "/subject.log",
                                                 home + "/subject-first-frame.png")
                                       : measure(minimalPath.c_str(), minimalPattern, home + "/minimal.log",
                                                 home + "/minimal-first-frame.png");
            // Failed runs are counted but left out of the medians.
            if (s.firstFrameMs < 0 || s.rssKiB < 0) {
                ++failures;
                std::fprintf(stderr, "%s: no painted window within 20 s (log in %s)\n",
                             isSubject ? name : "minimal window", home.c_str());
                continue;
            }
            std::printf("run %d %-16s first frame %7.1f ms (screenshot %5.1f ms)  VmRSS %6ld KiB\n", i + 1,
                        isSubject ? name : "minimal window", s.firstFrameMs, s.shotMs, s.rssKiB);
            (isSubject ? subjectMs : minimalMs).push_back(s.firstFrameMs);
            (isSubject ? subjectRss : minimalRss).push_back(double(s.rssKiB));
        }
    }
    xvfb.stop();

    // Both sides need at least one success, or no ratio can be formed.
    if (subjectMs.empty() || minimalMs.empty()) {
        std::fprintf(stderr, "not enough successful runs\n");
        return 1;
    }
    const double um = median(subjectMs), mm = median(minimalMs);
    const double ur = median(subjectRss), mr = median(minimalRss);
    std::printf("\nmedians over %zu / %zu runs (display %s)\n", subjectMs.size(), minimalMs.size(), display.c_str());
    std::printf("  first frame: %s %7.1f ms, minimal window %7.1f ms, ratio %.2f\n", name, um, mm, um / mm);
    std::printf("  idle VmRSS:  %s %7.0f KiB, minimal window %7.0f KiB, ratio %.2f\n", name, ur, mr, ur / mr);
    // 0 when every run succeeded; 2 when the medians were printed but some runs failed.
    return failures == 0 ? 0 : 2;
}
