// Entry point of Tollimer.
#include "control-panel/app/InstanceHandOver.h"
#include "control-panel/app/TarnwickApplication.h"

#include <chrono>
#include <string>

namespace {

// How long a second start looks for the running program, which may itself
// still be starting.
constexpr std::chrono::milliseconds HAND_OVER_TIMEOUT{2000};

} // namespace

juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new TarnwickApplication();
}

int main(int argc, char* argv[])
{
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    const int status = juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
    if (!TarnwickApplication::wasInitialised()) {
        // JUCE found the program running already: the running one is told.
        std::string commandLine;
        for (int i = 1; i < argc; ++i)
            commandLine += (i > 1 ? " " : "") + std::string(argv[i]);
        InstanceHandOver::send(TarnwickApplication::APPLICATION_NAME, commandLine, HAND_OVER_TIMEOUT);
    }
    return status;
}
