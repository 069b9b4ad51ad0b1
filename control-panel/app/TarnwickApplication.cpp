#include "control-panel/app/TarnwickApplication.h"

#include <atomic>
#include <exception>
#include <iostream>

namespace {

const char* const APPLICATION_VERSION = "1.3.3";

std::atomic<bool> s_initialised{false};

const char* const APPLICATION_NAME = TarnwickApplication::APPLICATION_NAME;

} // namespace

TarnwickApplication::TarnwickApplication() = default;

TarnwickApplication::~TarnwickApplication()
{
    // Widgets still there must not be left pointing at a look-and-feel that
    // is about to go.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

const juce::String TarnwickApplication::getApplicationName()
{
    return APPLICATION_NAME;
}

const juce::String TarnwickApplication::getApplicationVersion()
{
    return APPLICATION_VERSION;
}

bool TarnwickApplication::moreThanOneInstanceAllowed()
{
    return false;
}

bool TarnwickApplication::wasInitialised()
{
    return s_initialised;
}

void TarnwickApplication::initialise(const juce::String&)
{
    s_initialised = true;
    // Without a display JUCE has no screen to put the window on (and would
    // crash placing it); nothing else is started then.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::cerr << APPLICATION_NAME << ": cannot open a display; set DISPLAY to a running X server" << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }
    // Before anything shows a window (the start-up alert included).
    m_xEvents = std::make_unique<XEventPump>();
    m_handOver = std::make_unique<InstanceHandOver>(
        APPLICATION_NAME, [this](const juce::String& commandLine) { anotherInstanceStarted(commandLine); });
    try {
        // A controller left from before goes once the new one is in place.
        auto controller = std::make_unique<MainController>();
        m_controller = std::move(controller);
    } catch (const std::exception& e) {
        // The device library could not start, and the user has been told.
        std::cerr << APPLICATION_NAME << ": " << MainController::CONNECTION_ERROR << e.what() << std::endl;
        m_handOver.reset();
        setApplicationReturnValue(1);
        quit();
        return;
    }
    juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
}

void TarnwickApplication::shutdown()
{
    m_handOver.reset();
    m_controller.reset();
    m_xEvents.reset();
}

void TarnwickApplication::anotherInstanceStarted(const juce::String&)
{
    if (m_controller)
        m_controller->getWindow().toFront(true);
}

void TarnwickApplication::systemRequestedQuit()
{
    quit();
}
