// Test program entry for the window tests (target test_gui_main). JUCE needs
// an X display; when none
// is given (DISPLAY unset), a private Xvfb is started for this run and stopped
// at the end. The thread that runs the tests is JUCE's message thread.
#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include "tests/support/XErrors.h"
#include "tests/support/XServer.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef XVFB_PATH
#define XVFB_PATH "Xvfb"
#endif

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (::testing::GTEST_FLAG(list_tests))
        return RUN_ALL_TESTS();

    XServer server;
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        if (!server.start(XVFB_PATH)) {
            std::fprintf(stderr, "No X display: DISPLAY is unset and Xvfb could not be started\n");
            return 1;
        }
        setenv("DISPLAY", server.display().c_str(), 1);
    }

    tolerateXErrors();
    int result = 0;
    {
        juce::ScopedJuceInitialiser_GUI juce;
        result = RUN_ALL_TESTS();
    }
    return result;
}
