// A program's start-up beside a minimal JUCE window program
// (bench_minimal_juce_window) built the same way, in the same run, on a
// private Xvfb: the time from starting it to its first painted frame, and its
// resident memory once idle.
//
// "First painted frame" is the first moment the window exists (xdotool finds
// it by its title) and a screenshot of it (import -window) holds more than
// one colour. Each screenshot takes some tens of milliseconds, so the figure
// is an upper bound with that resolution (each run prints it; the shot that
// saw the first frame is kept in the home folder); both programs are measured
// the same way, so the ratio is fair. Memory is VmRSS from /proc/<pid>/status
// after two seconds idle.
#pragma once

#include <functional>
#include <string>

struct StartupSubject {
    std::string name;         // as printed
    std::string path;         // the program
    std::string titlePattern; // its window's title, as xdotool searches for it
    // Called before each start of the subject (may be empty).
    std::function<void()> beforeStart;
};

// Alternates `repetitions` starts of each, printing every run, then the
// medians and the subject's ratios to the minimal window. The environment
// (DISPLAY among it) is set here: HOME becomes `home`. Returns main's exit
// status: 0, 1 when nothing could be measured, 2 when some runs failed.
int compareStartup(const StartupSubject& subject, const std::string& minimalPath, const std::string& xvfbPath,
                   const std::string& home, int repetitions);
