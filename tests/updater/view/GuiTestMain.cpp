// Test program entry for the window tests. JUCE needs an X display; when none
// is given (DISPLAY unset), a private Xvfb is started for this run and stopped
// at the end. The thread that runs the tests is JUCE's message thread.
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

#ifndef XVFB_PATH
#define XVFB_PATH "Xvfb"
#endif

class PrivateXServer {
public:
    // Starts Xvfb on a display it picks itself (-displayfd) and points DISPLAY
    // at it. False when it could not be started.
    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        pid = fork();
        if (pid < 0)
            return false;
        if (pid == 0) {
            close(fds[0]);
            const int devnull = open("/dev/null", O_WRONLY);
            if (devnull >= 0) {
                dup2(devnull, STDOUT_FILENO);
                dup2(devnull, STDERR_FILENO);
            }
            const std::string fd = std::to_string(fds[1]);
            execlp(XVFB_PATH, XVFB_PATH, "-displayfd", fd.c_str(), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp", static_cast<char*>(nullptr));
            _exit(127);
        }
        close(fds[1]);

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
        setenv("DISPLAY", (":" + number).c_str(), 1);
        return true;
    }

    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
            pid = -1;
        }
    }

    ~PrivateXServer() { stop(); }

private:
    pid_t pid = -1;
};

// A program built as a JUCE application gets JUCE's X error handler, which
// reports and carries on; a test program does not, and Xlib's default handler
// exits on the first error. Without a window manager some window hints name
// atoms the server does not have, so the tests install the same tolerance.
// Xlib is the one JUCE loads at run time; its handler type is
// int (*)(Display*, XErrorEvent*).
void tolerateXErrors()
{
    using ErrorHandler = int (*)(void*, void*);
    using SetErrorHandler = ErrorHandler (*)(ErrorHandler);
    void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_GLOBAL);
    if (xlib == nullptr)
        return;
    if (auto set = reinterpret_cast<SetErrorHandler>(dlsym(xlib, "XSetErrorHandler")))
        set([](void*, void*) { return 0; });
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    PrivateXServer server;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        if (!server.start()) {
            std::fprintf(stderr, "No X display: DISPLAY is unset and Xvfb could not be started\n");
            return 1;
        }
    }

    tolerateXErrors();
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
