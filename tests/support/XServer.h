#pragma once

// Xvfb on a display number it picks itself (-displayfd), 1024 x 768 x 24, for
// tests and benchmarks that need an X display of their own.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

class XServer {
public:
    XServer() = default;
    XServer(const XServer&) = delete;
    XServer& operator=(const XServer&) = delete;
    ~XServer() { stop(); }

    // False when Xvfb could not be started or named no display in 10 s.
    bool start(const std::string& xvfb)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        processId = fork();
        if (processId == 0) {
            // Never outlives a test killed at its time-out (which runs no
            // destructor).
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            const int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, STDIN_FILENO);
                dup2(null, STDOUT_FILENO);
                dup2(null, STDERR_FILENO);
            }
            const std::string fd = std::to_string(fds[1]);
            execlp(xvfb.c_str(), xvfb.c_str(), "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", "-noreset", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);
        if (processId < 0) {
            close(fds[0]);
            return false;
        }
        std::string number;
        pollfd p{fds[0], POLLIN, 0};
        while (poll(&p, 1, 10000) > 0) {
            char c = 0;
            if (read(fds[0], &c, 1) != 1 || c == '\n')
                break;
            number += c;
        }
        close(fds[0]);
        if (number.empty()) {
            stop();
            return false;
        }
        name = ":" + number;
        return true;
    }

    void stop()
    {
        if (processId > 0) {
            kill(processId, SIGTERM);
            waitpid(processId, nullptr, 0);
            processId = -1;
        }
    }

    // ":N" once started.
    const std::string& display() const { return name; }

private:
    pid_t processId = -1;
    std::string name;
};
