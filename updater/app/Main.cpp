// Entry point of VelloranUpdater.
#include "updater/app/VelloranUpdaterApplication.h"

// JUCE calls this through createInstance to build the one application object.
juce::JUCEApplicationBase* juce_CreateApplication()
{
    return new VelloranUpdaterApplication();
}

int main(int argc, char* argv[])
{
    // Set before JUCE's main runs, which needs the factory to create the application.
    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main(argc, const_cast<const char**>(argv));
}
