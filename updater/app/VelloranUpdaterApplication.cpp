#include "updater/app/VelloranUpdaterApplication.h"

#include "updater/Version.h"

#include <atomic>
#include <csignal>
#include <exception>
#include <iostream>

namespace {

const char* const applicationName = "VelloranUpdater";

// How often a pending quit signal or a quit waiting for a flash write is
// looked at.
constexpr int quitPollMilliseconds = 50;

std::atomic<bool> quitSignalled{false};

void onQuitSignal(int)
{
    quitSignalled = true;
}

bool writesFlash(UploaderStates::State state)
{
    return state == UploaderStates::Erasing || state == UploaderStates::Writing;
}

} // namespace

VelloranUpdaterApplication::VelloranUpdaterApplication() = default;

VelloranUpdaterApplication::~VelloranUpdaterApplication()
{
    quitRequests.stopTimer();
    // The widgets that remain (the view's) must not be left pointing at a
    // look-and-feel that is about to go.
    juce::LookAndFeel::setDefaultLookAndFeel(nullptr);
}

const juce::String VelloranUpdaterApplication::getApplicationName()
{
    return applicationName;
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
        std::cerr << applicationName << ": cannot open a display; set DISPLAY to a running X server" << std::endl;
        setApplicationReturnValue(1);
        quit();
        return;
    }
    try {
        publisher = std::make_unique<EventPublisherImpl>();
        view = std::make_unique<MainComponentViewImpl>(publisher.get());
        controller = std::make_unique<MainContentComponent>(publisher.get(), view.get());
        mainWindow = std::make_unique<MainWindow>(getApplicationName());
        mainWindow->setContentNonOwned(controller->getView(), true);
        // Only now does the window have its real size; centring it before
        // the content came would leave it hanging off the centre (or off a
        // small screen).
        mainWindow->centreWithSize(mainWindow->getWidth(), mainWindow->getHeight());
        controller->initialise();
        juce::LookAndFeel::setDefaultLookAndFeel(&lookAndFeel);
    } catch (const std::exception& e) {
        // Typically the device library failing to start ("Error creating
        // transport manager: ..."). Nothing useful can be shown without it:
        // say why and end in order, with a failure status.
        std::cerr << applicationName << ": " << e.what() << std::endl;
        mainWindow.reset();
        controller.reset();
        setApplicationReturnValue(1);
        quit();
        return;
    } catch (...) {
        std::cerr << applicationName << ": start-up failed" << std::endl;
        mainWindow.reset();
        controller.reset();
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
    quitRequests.startTimer(quitPollMilliseconds);
}

void VelloranUpdaterApplication::shutdown()
{
    quitRequests.stopTimer();
    if (controller)
        controller->shutdown();
    mainWindow.reset();
    // Joins the controller's threads, waits for the device workers, shuts
    // the library down and runs "./Quorvane load".
    controller.reset();
}

void VelloranUpdaterApplication::anotherInstanceStarted(const juce::String&)
{
}

bool VelloranUpdaterApplication::flashWriteRunning() const
{
    return controller != nullptr && (writesFlash(controller->getFirmwareUploaderState()) ||
                                     writesFlash(controller->getPowerModeUploaderState()));
}

void VelloranUpdaterApplication::systemRequestedQuit()
{
    if (flashWriteRunning()) {
        if (!quitRequests.waitingForWrite)
            std::cerr << applicationName << ": the interface's flash is being written; quitting when that is done"
                      << std::endl;
        quitRequests.waitingForWrite = true;
        return;
    }
    quitRequests.waitingForWrite = false;
    quit();
}

void VelloranUpdaterApplication::QuitRequests::timerCallback()
{
    const bool signalled = quitSignalled.exchange(false);
    if (signalled || (waitingForWrite && !application.flashWriteRunning()))
        application.systemRequestedQuit();
}
