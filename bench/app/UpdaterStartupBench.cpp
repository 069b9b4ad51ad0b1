// VelloranUpdater's start-up: the time from starting the program to its first
// painted frame, and its resident memory once idle, beside a minimal JUCE
// window program, as StartupComparison.h measures them.
//
// The updater runs with no interface to talk to: LD_PRELOAD is cleared, so
// libusb sees the host's real bus, which has no Velloran on it.
//
// Run by hand (Xvfb, xdotool and imagemagick needed, no display needed):
//   build/bench/app/bench_updater_startup [repetitions]
#include "bench/app/StartupComparison.h"

#include <algorithm>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    setenv("TMPDIR", BENCH_TMPDIR, 1);
    unsetenv("LD_PRELOAD");
    unsetenv("UMOCKDEV_DIR");
    const StartupSubject updater{"VelloranUpdater", PROGRAM_PATH, "^Velloran \\(Brevic\\) Firmware Updater$", {}};
    return compareStartup(updater, MINIMAL_PATH, XVFB_PATH, std::string(BENCH_TMPDIR) + "/startup-home", repetitions);
}
