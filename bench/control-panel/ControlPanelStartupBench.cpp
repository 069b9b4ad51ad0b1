// Tollimer's start-up: the time from starting the program to its first
// painted frame, and its resident memory once idle, beside a minimal JUCE
// window program, as bench/app/StartupComparison.h measures them. The goal
// is at most 1.1 times the minimal window's figures.
//
// The program shows a simulated card at 48 kHz, buffer size 256: the Windows
// layer loads the simulated driver (its plugin) into it, and each start finds
// the card plugged in.
//
// Run by hand (Xvfb, xdotool and imagemagick needed, no display needed):
//   build/bench/control-panel/bench_control_panel_startup [repetitions]
#include "bench/app/StartupComparison.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::string home = std::string(BENCH_TMPDIR) + "/startup-home";
    mkdir(home.c_str(), 0755);
    const std::string control = home + "/control";
    unlink(control.c_str());
    if (mkfifo(control.c_str(), 0600) != 0) {
        std::perror("mkfifo");
        return 1;
    }
    // Held open for reading and writing: each start finds its plug waiting.
    const int fd = open(control.c_str(), O_RDWR | O_CLOEXEC);
    setenv("WIN32_DRIVER_PLUGIN", DRIVER_PLUGIN_PATH, 1);
    setenv("SIM_PCIE_CONTROL", control.c_str(), 1);
    const StartupSubject tollimer{"Tollimer", PROGRAM_PATH, "^ASIO Control Panel$", [fd] {
                                      const char plug[] = "plug\n";
                                      if (write(fd, plug, sizeof plug - 1) != ssize_t(sizeof plug - 1))
                                          std::perror("writing to the control FIFO");
                                  }};
    const int status = compareStartup(tollimer, MINIMAL_PATH, XVFB_PATH, home, repetitions);
    close(fd);
    unlink(control.c_str());
    return status;
}
