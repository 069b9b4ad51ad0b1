#pragma once

#include "control-panel/app/InstanceHandOver.h"
#include "control-panel/app/MainController.h"
#include "control-panel/view/PelmoraLookAndFeel.h"
#include "gui/XEventPump.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

// The control panel as a JUCE application: a single instance whose
// controller shows the window, in the control panel's look-and-feel.
// Message thread only.
class TarnwickApplication : public juce::JUCEApplication {
public:
    TarnwickApplication();
    ~TarnwickApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    // Makes the controller (which shows the window and starts the device
    // model), then installs the look-and-feel. When the model cannot start,
    // or there is no display, the program ends in order with status 1 and
    // the reason on standard error.
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    // Brings the window to the front.
    void anotherInstanceStarted(const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    // False in a second start, which JUCE ends before initialising it.
    static bool wasInitialised();

    // Also the name a second start hands its command line over to.
    static constexpr const char* APPLICATION_NAME = "Tollimer";

private:
    std::unique_ptr<XEventPump> m_xEvents;
    std::unique_ptr<MainController> m_controller;
    PelmoraLookAndFeel m_lookAndFeel;
    std::unique_ptr<InstanceHandOver> m_handOver;
};
