#include "updater/states/MainContentComponent.h"

#include "updater/states/VelloranModelAdapter.h"

#include "updater/Version.h"

#include <iostream>
#include <regex>
#include <stdexcept>
#include <utility>

using namespace States;
using SubComponents::UiState;

namespace {

const std::string unknownFirmware = "Unknown firmware installed";
const std::string unknownFirmwareResult = "Firmware version unknown";
const std::string unsuccessfulUpdate = "The update was unsuccessful";
const std::string successfulUpdate = "The update was successful!";
const std::string firmwareUpToDate = "Firmware is up to date";
const std::string velloranDisconnected = "Velloran disconnected";
const std::string pleaseReconnect = "Please reconnect the Velloran";
const std::string pleaseDisconnect = "Please disconnect and reconnect the Velloran";
const std::string noReturnFromReset = "Velloran not detected after reset";
const std::string firmwareUpdateProgress = "Firmware update progress";
const std::string erasingFirmware = "Erasing old firmware";
const std::string writingFirmware = "Installing new firmware";
const std::string verifyingFirmware = "Verifying update";
const std::string powerModeProgress = "Power mode switching progress";
const std::string removingPowerMode = "Removing previous power mode";
const std::string writingPowerMode = "Writing new power mode";
const std::string checkingPowerMode = "Checking new power mode";

const char* const noVelloranConnected = "No Velloran connected";
const char* const exitText = "Exit";
const char* const updateFirmwareText = "Update firmware";
const char* const enablePowerOptimisation = "Enable Power Optimisation";
const char* const disablePowerOptimisation = "Disable Power Optimisation";

// Where the main bar starts for each step of a run: three parts, written as
// the decimals the screens have always used.
constexpr double programOffset = 0.333;
constexpr double resetOffset = 0.667;

juce::String text(const std::string& s)
{
    return juce::String::fromUTF8(s.data(), static_cast<int>(s.size()));
}

juce::String hidden()
{
    return {};
}

UiState setLabel(juce::String label, unsigned boundsIndex)
{
    return UiState{true, [label] { return label; }, boundsIndex};
}

UiState setLabel(juce::String label)
{
    return setLabel(std::move(label), 0);
}

UiState noText()
{
    return setLabel(juce::String());
}

// Every widget hidden with an empty text at its first place, except the
// version label, which every screen shows (at the foot of the large window
// when `tall`).
SubComponents::Screen initialiseComponentMap(bool tall)
{
    SubComponents::Screen screen;
    for (const auto& element : SubComponents::AllElements)
        screen[element.first] = UiState{false, hidden, 0};
    screen[SubComponents::VersionLabel] = UiState{true, [] { return text(Version::appVersionString); }, tall ? 1u : 0u};
    return screen;
}

bool isRunState(State state)
{
    return state == SwitchingPowerMode || state == UpdatingFirmware || state == UpdatingFirmwarePower;
}

// The model's display name without its final "S" (and one blank before it).
std::string shortName(const std::string& name)
{
    static const std::regex finalS(" ?S$", std::regex::ECMAScript);
    return std::regex_replace(name, finalS, "");
}

} // namespace

// Carries progress values from any thread to the bars. Writers only store
// atomics; the message thread copies them into the view, so the bars never
// read a value while another thread writes it. Within a run the main value
// only grows.
class MainContentComponent::ProgressRelay : private juce::Timer {
public:
    ProgressRelay(MainComponentView* view, int refreshHz) : view(view)
    {
        if (refreshHz > 0)
            startTimerHz(refreshHz);
    }

    ~ProgressRelay() override { stopTimer(); }

    // Any thread.
    void store(double sub, double main)
    {
        subValue.store(sub);
        double previous = mainValue.load();
        while (main > previous && !mainValue.compare_exchange_weak(previous, main)) { }
        ++generation;
    }

    // Message thread, while nothing else writes: both bars back to 0.
    void restart()
    {
        subValue.store(0.0);
        mainValue.store(0.0);
        ++generation;
        copyToBars();
    }

    // Message thread.
    void copyToBars()
    {
        const unsigned now = generation.load();
        if (now == copied)
            return;
        copied = now;
        view->updateProgress(subValue.load(), SubComponents::SubProgressBar);
        view->updateProgress(mainValue.load(), SubComponents::MainProgressBar);
    }

private:
    void timerCallback() override
    {
        try {
            copyToBars();
        } catch (const std::exception& e) {
            std::cerr << "Error showing progress: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Error showing progress" << std::endl;
        }
    }

    MainComponentView* view;
    std::atomic<double> subValue{0.0};
    std::atomic<double> mainValue{0.0};
    std::atomic<unsigned> generation{0};
    unsigned copied = 0; // message thread
};

namespace {

// The progress callback of the reset and verification steps: percentage `p`
// of the step, the main bar starting at `*offset`.
std::function<void(unsigned)> getProgressBarCallback(std::atomic<unsigned>* last,
                                                     const std::function<void(double, double)>& store,
                                                     std::atomic<double>* offset)
{
    return [last, store, offset](unsigned p) {
        last->exchange(p);
        const unsigned value = last->load();
        store(value / 100.0, value / 300.0 + offset->load());
    };
}

} // namespace

MainContentComponent::MainContentComponent(EventPublisher* publisher, MainComponentView* view)
    : MainContentComponent(publisher, view, Options{})
{
}

MainContentComponent::MainContentComponent(EventPublisher* publisher, MainComponentView* view, Options options)
    : publisher(publisher),
      view(view),
      progress(std::make_unique<ProgressRelay>(view, options.timing.progressRefreshHz)),
      timing(options.timing),
      quit(std::move(options.quit))
{
    if (!quit) {
        quit = [] {
            if (auto* application = juce::JUCEApplicationBase::getInstance())
                application->systemRequestedQuit();
        };
    }
    auto onProgress = [this](unsigned percent, UpdaterModel::Step step) { reportStepProgress(percent, step); };
    if (options.createModel)
        model = options.createModel(publisher, onProgress);
    else
        model = VelloranModelAdapter::create(publisher, onProgress);
    if (!model)
        throw std::runtime_error("No device model");

    subscription.target = std::make_shared<MainContentComponent*>(this);
    publisher->subscribe([target = subscription.target](Events::Event event) {
        if (MainContentComponent* controller = *target)
            controller->handleEvent(event);
    });

    addNoVelloran();
    addVelloranMounted();

    addFreshlyMounted(UpToDate, UpdateAvailable, UnknownFirmware, CheckingFirmware);
    addFreshlyMounted(UpdateSucceeded, UpdateFailed, UnknownAfterUpdate, CheckingAfterUpdate);
    addFreshlyMounted(UpToDatePower, UpdateAvailablePower, UnknownFirmwarePower, CheckingFirmwarePower);
    addFreshlyMounted(UpdateSucceededPower, UpdateFailedPower, UnknownAfterUpdatePower, CheckingAfterUpdatePower);

    const UiState current{true, getCurrentFirmware(), 0};
    const UiState latest{true, getLatestFirmware(), 0};
    for (const bool large : {false, true}) {
        const auto twin = [large](State plain) { return large ? static_cast<State>(plain + 1) : plain; };
        addStateWithOptionToUpdate(current, latest, twin(UpdateAvailable), large);
        addStateWithOptionToUpdate(setLabel(text(unknownFirmware)), latest, twin(UnknownFirmware), large);
        addStateWithOptionToUpdate(current, setLabel(text(unsuccessfulUpdate)), twin(UpdateFailed), large);
        addStateWithOptionToUpdate(setLabel(text(unknownFirmwareResult)), setLabel(text(unsuccessfulUpdate)),
                                   twin(UnknownAfterUpdate), large);
    }

    addStateWithNoOptionToUpdate(setLabel(text(firmwareUpToDate)), UpToDate, false);
    addStateWithNoOptionToUpdate(setLabel(text(successfulUpdate)), UpdateSucceeded, false);
    addStateWithNoOptionToUpdate(setLabel(text(firmwareUpToDate)), UpToDatePower, true);
    addStateWithNoOptionToUpdate(setLabel(text(successfulUpdate)), UpdateSucceededPower, true);

    const auto togglePowerMode = [this] {
        model->setPowerMode(model->getPowerMode() == Standard ? Optimised : Standard);
    };
    powerModeUploader.initialise(
        getErasingFirmwareEntry(text(powerModeProgress), text(removingPowerMode), togglePowerMode),
        getUploadingFirmwareEntry(text(powerModeProgress), text(writingPowerMode)),
        getResettingDeviceEntry(text(powerModeProgress), text(checkingPowerMode)), getVerificationFeedbackEntry(),
        getPrematureExitEntry(text(velloranDisconnected), text(pleaseReconnect)),
        getPrematureExitEntry(text(noReturnFromReset), text(pleaseDisconnect)),
        getFailedRunEntry(text(unsuccessfulUpdate)));
    stateMachine.addState(SwitchingPowerMode,
                          {{Events::DeviceMounted, Mounted},
                           {Events::VerificationComplete, Mounted},
                           {Events::DeviceUnmounted, NoDevice}},
                          powerModeUploader.getEntryFunction(), powerModeUploader.getSubStateHandler());

    firmwareUploader.initialise(getErasingFirmwareEntry(text(firmwareUpdateProgress), text(erasingFirmware),
                                                        [this] { model->updateFirmware(); }),
                                getUploadingFirmwareEntry(text(firmwareUpdateProgress), text(writingFirmware)),
                                getResettingDeviceEntry(text(firmwareUpdateProgress), text(verifyingFirmware)),
                                getVerificationFeedbackEntry(),
                                getPrematureExitEntry(text(velloranDisconnected), text(pleaseReconnect)),
                                getPrematureExitEntry(text(noReturnFromReset), text(pleaseDisconnect)),
                                getFailedRunEntry(text(unsuccessfulUpdate)));
    stateMachine.addState(UpdatingFirmware,
                          {{Events::DeviceMounted, Mounted},
                           {Events::VerificationComplete, CheckingAfterUpdate},
                           {Events::DeviceUnmounted, NoDevice}},
                          firmwareUploader.getEntryFunction(), firmwareUploader.getSubStateHandler());
    stateMachine.addState(UpdatingFirmwarePower,
                          {{Events::DeviceMounted, Mounted},
                           {Events::VerificationComplete, CheckingAfterUpdatePower},
                           {Events::DeviceUnmounted, NoDevice}},
                          firmwareUploader.getEntryFunction(), firmwareUploader.getSubStateHandler());

    stateMachine.start(NoDevice);
}

MainContentComponent::~MainContentComponent()
{
    *subscription.target = nullptr;
    // Neither thread has anything left to report once the controller goes;
    // asking them to stop keeps the exit from waiting out a full reset
    // time-out.
    deviceReturned = true;
    firmwareChecked = true;
    if (resetTimeoutThread && resetTimeoutThread->joinable())
        resetTimeoutThread->join();
    if (verificationThread && verificationThread->joinable())
        verificationThread->join();
    verificationThread.reset();
    resetTimeoutThread.reset();
    // The members then go in reverse order: the uploaders, the machine, the
    // model (which shuts the device library down), and last the Quorvane
    // runner.
}

void MainContentComponent::refreshProgress()
{
    progress->copyToBars();
}

// ---- events ----------------------------------------------------------------

void MainContentComponent::handleEvent(Events::Event event)
{
    // Called from the bus's delivery, a JUCE callback: nothing may leave it.
    if (event == Events::ExitRequested) {
        try {
            quit();
        } catch (const std::exception& e) {
            std::cerr << "Error quitting: " << e.what() << std::endl;
        } catch (...) {
            std::cerr << "Error quitting" << std::endl;
        }
        return;
    }
    try {
        stateMachine.processEvent(event);
    } catch (const std::exception& e) {
        // Mostly the model answering that its interface has gone.
        std::cerr << "Error handling event " << event << ": " << e.what() << std::endl;
        modelLost = true;
    } catch (...) {
        std::cerr << "Error handling event " << event << std::endl;
        modelLost = true;
    }
    if (modelLost)
        recoverToNoDevice();
}

void MainContentComponent::recoverToNoDevice()
{
    modelLost = false;
    try {
        stateMachine.changeState(NoDevice);
    } catch (const std::exception& e) {
        std::cerr << "Error showing the no-device screen: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error showing the no-device screen" << std::endl;
    }
    modelLost = false;
}

void MainContentComponent::feed(Events::Event event)
{
    // The state being entered is already current.
    auto state = stateMachine.getCurrent();
    state->processEvent(event, stateMachine);
}

// ---- main states -----------------------------------------------------------

void MainContentComponent::addNoVelloran()
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = setLabel(noVelloranConnected);
    screen[SubComponents::ExitButton] = setLabel(exitText);
    stateMachine.addState(NoDevice, {{Events::DeviceMounted, Mounted}}, [this, screen] { updateView(screen, false); });
}

void MainContentComponent::addVelloranMounted()
{
    stateMachine.addState(Mounted,
                          {{Events::CurrentSwitchingUnsupported, CheckingFirmware},
                           {Events::CurrentSwitchingSupported, CheckingFirmwarePower}},
                          [this] {
                              feed(model->supportsCurrentSwitching() ? Events::CurrentSwitchingSupported
                                                                     : Events::CurrentSwitchingUnsupported);
                          });
}

void MainContentComponent::addFreshlyMounted(State upToDate, State outOfDate, State unknown, State state)
{
    stateMachine.addState(state,
                          {{Events::DeviceUnmounted, NoDevice},
                           {Events::FirmwareUpToDate, upToDate},
                           {Events::FirmwareOutOfDate, outOfDate},
                           {Events::FirmwareUnknown, unknown}},
                          checkFirmwareEntry());
}

void MainContentComponent::addStateWithOptionToUpdate(UiState line1, UiState line2, State state, bool large)
{
    auto screen = initialiseComponentMap(large);
    screen[SubComponents::ConnectedLabel] = velloranConnected();
    screen[SubComponents::CurrentFirmwareLabel] = std::move(line1);
    screen[SubComponents::LatestFirmwareLabel] = std::move(line2);
    screen[SubComponents::UpdateButton] = setLabel(updateFirmwareText);
    screen[SubComponents::ExitButton] = setLabel(exitText, large ? 2 : 1);
    screen[SubComponents::PowerOptimisationButton] = UiState{large, getPowerMode(), 0};

    const State update = large ? UpdatingFirmwarePower : UpdatingFirmware;
    stateMachine.addState(state,
                          {{Events::DeviceUnmounted, NoDevice},
                           {Events::UpdateRequested, update},
                           {Events::PowerModeToggleRequested, SwitchingPowerMode}},
                          [this, screen, large] { updateView(screen, large); });
}

void MainContentComponent::addStateWithNoOptionToUpdate(UiState result, State state, bool large)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = velloranConnected();
    screen[SubComponents::CurrentFirmwareLabel] = UiState{true, getCurrentFirmware(), 0};
    screen[SubComponents::LatestFirmwareLabel] = std::move(result);
    screen[SubComponents::ExitButton] = setLabel(exitText, large ? 1 : 0);
    screen[SubComponents::PowerOptimisationButton] = UiState{large, getPowerMode(), 1};

    stateMachine.addState(state,
                          {{Events::DeviceUnmounted, NoDevice}, {Events::PowerModeToggleRequested, SwitchingPowerMode}},
                          [this, screen] { updateView(screen, false); });
}

std::function<void()> MainContentComponent::checkFirmwareEntry()
{
    return [this] {
        firmwareChecked = true; // ends a verification feedback that still runs
        const std::string version = model->getVersion();
        const std::string latest = model->getLatestVersion();
        if (version == "0")
            feed(Events::FirmwareUnknown);
        else if (version == latest)
            feed(Events::FirmwareUpToDate);
        else
            feed(Events::FirmwareOutOfDate);
    };
}

// ---- screens and texts -----------------------------------------------------

void MainContentComponent::updateView(const Screen& screen, bool large)
{
    if (large)
        view->makeWindowLarge();
    else
        view->makeWindowSmall();
    view->updateView(screen);
    progress->copyToBars();
}

juce::String MainContentComponent::produce(juce::String& shown, const std::function<juce::String()>& query)
{
    try {
        shown = query();
    } catch (const std::exception&) {
        // The interface went between its event and this screen. During a
        // run that is expected (the reset takes it off the bus) and the run
        // handles it; elsewhere the no-device screen follows this delivery.
        if (!isRunState(stateMachine.getCurrentKey()))
            modelLost = true;
    }
    return shown;
}

UiState MainContentComponent::velloranConnected()
{
    return UiState{true,
                   [this] {
                       return produce(shownConnected,
                                      [this] { return text(shortName(model->getModelName()) + " connected"); });
                   },
                   0};
}

MainContentComponent::Producer MainContentComponent::getCurrentFirmware()
{
    return [this] {
        return produce(shownCurrent, [this] { return text("Current firmware version: " + model->getVersion()); });
    };
}

MainContentComponent::Producer MainContentComponent::getLatestFirmware()
{
    return [this] {
        return produce(shownLatest, [this] { return text("Latest available firmware: " + model->getLatestVersion()); });
    };
}

MainContentComponent::Producer MainContentComponent::getPowerMode()
{
    return [this] {
        return produce(shownPower, [this] {
            return juce::String(model->getPowerMode() != Standard ? disablePowerOptimisation : enablePowerOptimisation);
        });
    };
}

// ---- the runs --------------------------------------------------------------

MainContentComponent::Screen MainContentComponent::getProgressBarsMap(juce::String mainLabel, juce::String subLabel)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = velloranConnected();
    screen[SubComponents::MainProgressBar] = noText();
    screen[SubComponents::MainProgressLabel] = setLabel(std::move(mainLabel));
    screen[SubComponents::SubProgressBar] = noText();
    screen[SubComponents::SubProgressLabel] = setLabel(std::move(subLabel));
    return screen;
}

std::function<void()> MainContentComponent::getErasingFirmwareEntry(juce::String mainLabel, juce::String subLabel,
                                                                    std::function<void()> action)
{
    const Screen screen = getProgressBarsMap(std::move(mainLabel), std::move(subLabel));
    return [this, screen, action = std::move(action)] {
        // A new run starts from empty bars, with nothing of an earlier run
        // still reporting.
        stopHelperThreads();
        mainBarOffset = 0.0;
        lastProgress = 0;
        progress->restart();
        action();
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getUploadingFirmwareEntry(juce::String mainLabel, juce::String subLabel)
{
    const Screen screen = getProgressBarsMap(std::move(mainLabel), std::move(subLabel));
    return [this, screen] {
        mainBarOffset = programOffset;
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getResettingDeviceEntry(juce::String mainLabel, juce::String subLabel)
{
    const Screen screen = getProgressBarsMap(std::move(mainLabel), std::move(subLabel));
    return [this, screen] {
        const auto report = getProgressBarCallback(
            &lastProgress, [this](double sub, double main) { progress->store(sub, main); }, &mainBarOffset);
        mainBarOffset = resetOffset;
        report(10);
        // An earlier time-out thread ends at its next check once the flag is
        // set. The flag is cleared here, before the new thread runs, so an
        // interface that is back before the thread's first check still counts.
        deviceReturned = true;
        if (resetTimeoutThread && resetTimeoutThread->joinable())
            resetTimeoutThread->join();
        deviceReturned = false;
        resetTimeoutThread = std::make_unique<std::thread>(startResetTimeoutThread, std::ref(*this));
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getVerificationFeedbackEntry()
{
    return [this] {
        deviceReturned = true; // the time-out thread ends at its next check
        firmwareChecked = true;
        if (verificationThread && verificationThread->joinable())
            verificationThread->join();
        // Cleared before the thread starts: a firmware check that comes
        // before its first step still stops it.
        firmwareChecked = false;
        verificationThread = std::make_unique<std::thread>(startVerificationFeedbackThread, std::ref(*this));
        // The reset screen stays; the thread now drives its bars.
    };
}

std::function<void()> MainContentComponent::getPrematureExitEntry(juce::String line1, juce::String line2)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = setLabel(std::move(line1));
    screen[SubComponents::CurrentFirmwareLabel] = setLabel(std::move(line2));
    screen[SubComponents::ExitButton] = setLabel(exitText);
    return [this, screen] { updateView(screen, false); };
}

std::function<void()> MainContentComponent::getFailedRunEntry(juce::String line)
{
    auto screen = initialiseComponentMap(false);
    screen[SubComponents::ConnectedLabel] = velloranConnected();
    screen[SubComponents::CurrentFirmwareLabel] = setLabel(std::move(line));
    screen[SubComponents::ExitButton] = setLabel(exitText);
    return [this, screen] {
        deviceReturned = true; // no time-out to report after a failure
        updateView(screen, false);
    };
}

void MainContentComponent::reportStepProgress(unsigned percent, UpdaterModel::Step step)
{
    lastProgress.exchange(percent);
    const double offset = step == UpdaterModel::Step::Program ? programOffset : 0.0;
    progress->store(percent / 100.0, percent / 300.0 + offset);
}

void MainContentComponent::stopHelperThreads()
{
    deviceReturned = true;
    firmwareChecked = true;
    if (resetTimeoutThread && resetTimeoutThread->joinable())
        resetTimeoutThread->join();
    if (verificationThread && verificationThread->joinable())
        verificationThread->join();
}

void MainContentComponent::startResetTimeoutThread(MainContentComponent& controller)
{
    try {
        controller.checkResetReturns();
    } catch (const std::exception& e) {
        std::cerr << "Error in the reset time-out: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error in the reset time-out" << std::endl;
    }
}

void MainContentComponent::checkResetReturns()
{
    for (unsigned i = 0; i < timing.resetPolls && !deviceReturned.load(); ++i) {
        std::this_thread::sleep_for(timing.resetPollInterval);
    }
    if (!deviceReturned.load())
        publisher->publish(Events::ResetTimedOut);
}

void MainContentComponent::startVerificationFeedbackThread(MainContentComponent& controller)
{
    try {
        controller.verificationFeedback();
    } catch (const std::exception& e) {
        std::cerr << "Error in the verification feedback: " << e.what() << std::endl;
    } catch (...) {
        std::cerr << "Error in the verification feedback" << std::endl;
    }
}

void MainContentComponent::verificationFeedback()
{
    const auto report = getProgressBarCallback(
        &lastProgress, [this](double sub, double main) { progress->store(sub, main); }, &mainBarOffset);
    for (unsigned p = 11; p <= 100; ++p) {
        std::this_thread::sleep_for(timing.verificationStep);
        report(p);
        if (firmwareChecked.load())
            break;
    }
    if (!firmwareChecked.load())
        publisher->publish(Events::VerificationComplete);
}
