#include "updater/app/VelloranUpdaterApplication.h"

#include "updater/Version.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>
#include <utility>

namespace {

const char* const APPLICATION_NAME = "VelloranUpdater";

// How often a pending quit signal or a quit waiting for a flash write is
// looked at.
constexpr int QUIT_POLL_MILLISECONDS = 50;

std::atomic<bool> s_quitSignalled{false};

void onQuitSignal(int)
{
    s_quitSignalled = true;
}

} // namespace

VelloranUpdaterApplication::VelloranUpdaterApplication() = default;

VelloranUpdaterApplication::VelloranUpdaterApplication(MainContentComponent::Options controllerOptions)
    : m_controllerOptions(std::move(controllerOptions))
{
}

VelloranUpdaterApplication::~VelloranUpdaterApplication()
{
    m_quitRequests.stopTimer();
    // The widgets that remain (the view's) must not be left pointing at a
    // look-and-feel that is about to go.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

const juce::String VelloranUpdaterApplication::getApplicationName()
{
    return APPLICATION_NAME;
}

const juce::String VelloranUpdaterApplication::getApplicationVersion()
{
    return juce::String(Version::appVersionString);
}

bool VelloranUpdaterApplication::moreThanOneInstanceAllowed()
{
    return false;
}

void VelloranUpdaterApplication::initialise(const juce::String&)
{
    // Without a display JUCE has no screen to put the window on (and would
    // crash placing it); nothing else is started then.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr) {
        std::cerr << APPLICATION_NAME << ": cannot open a display; set DISPLAY to a running X server" << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }
    m_xEvents = std::make_unique<XEventPump>();
    try {
        m_publisher = std::make_unique<EventPublisherImpl>();
        m_view = std::make_unique<MainComponentViewImpl>(m_publisher.get());
        m_controller = std::make_unique<MainContentComponent>(m_publisher.get(), m_view.get(), m_controllerOptions);
        m_mainWindow = std::make_unique<MainWindow>(getApplicationName());
        m_mainWindow->setContentNonOwned(m_controller->getView(), true);
        // Only now does the window have its real size; centring it before
        // the content came would leave it hanging off the centre (or off a
        // small screen).
        m_mainWindow->centreWithSize(m_mainWindow->getWidth(), m_mainWindow->getHeight());
        m_controller->initialise();
        juce::LookAndFeel::setDefaultLookAndFeel(&m_lookAndFeel);
    } catch (const std::exception& e) {
        // Typically the device library failing to start ("Error creating
        // transport manager: ..."). Nothing useful can be shown without it:
        // say why and end in order, with a failure status.
        std::cerr << APPLICATION_NAME << ": " << e.what() << std::endl;
        m_mainWindow.reset();
        m_controller.reset();
        setApplicationReturnValue(1);
        quit();
        return;
    } catch (...) {
        std::cerr << APPLICATION_NAME << ": start-up failed" << std::endl;
        m_mainWindow.reset();
        m_controller.reset();
        setApplicationReturnValue(1);
        quit();
        return;
    }
    installQuitSignals();
}

void VelloranUpdaterApplication::installQuitSignals()
{
    // JUCE's own SIGINT handler quits at once, whatever the program is
    // doing, and there is none for SIGTERM; both are quit requests here.
    struct sigaction action { };
    action.sa_handler = onQuitSignal;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    m_quitRequests.startTimer(QUIT_POLL_MILLISECONDS);
}

void VelloranUpdaterApplication::shutdown()
{
    m_quitRequests.stopTimer();
    if (m_controller)
        m_controller->shutdown();
    m_mainWindow.reset();
    // Joins the controller's threads, waits for the device workers, shuts
    // the library down and runs "./Quorvane load".
    m_controller.reset();
    m_xEvents.reset();
}

void VelloranUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

bool VelloranUpdaterApplication::flashWriteRunning() const
{
    return m_controller != nullptr && m_controller->flashWriteRunning();
}

void VelloranUpdaterApplication::systemRequestedQuit()
{
    if (flashWriteRunning()) {
        if (!m_quitRequests.waitingForWrite)
            std::cerr << APPLICATION_NAME << ": the interface's flash is being written; quitting when that is done"
                      << std::endl;
        m_quitRequests.waitingForWrite = true;
        return;
    }
    m_quitRequests.waitingForWrite = false;
    quit();
}

void VelloranUpdaterApplication::QuitRequests::timerCallback()
{
    const bool signalled = s_quitSignalled.exchange(false);
    if (signalled || (waitingForWrite && !m_application.flashWriteRunning()))
        m_application.systemRequestedQuit();
}
