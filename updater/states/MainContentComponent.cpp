#include "updater/states/MainContentComponent.h"

#include "updater/states/ReportErrors.h"
#include "updater/states/VelloranModelAdapter.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

using namespace States;
using Screens::setLabel;
using Screens::text;
using SubComponents::UiState;

namespace {

// Where the main bar starts for each step of a run: three parts, written as
// the decimals the screens have always used.
constexpr double PROGRAM_OFFSET = 0.333;
constexpr double RESET_OFFSET = 0.667;

// The main bar for percentage `percent` of a step that starts at `offset`;
// never past full, which the verification step's end would otherwise reach.
double mainBarValue(unsigned percent, double offset)
{
    return std::min(1.0, percent / 300.0 + offset);
}

bool isRunState(State state)
{
    return state == SwitchingPowerMode || state == UpdatingFirmware || state == UpdatingFirmwarePower;
}

// The progress callback of the reset and verification steps: percentage `p`
// of the step, the main bar starting at `*offset`.
std::function<void(unsigned)> getProgressBarCallback(std::atomic<unsigned>* last, ProgressRelay* progress,
                                                     std::atomic<double>* offset)
{
    return [last, progress, offset](unsigned p) {
        last->exchange(p);
        const unsigned value = last->load();
        progress->store(value / 100.0, mainBarValue(value, offset->load()));
    };
}

void joinIfRunning(std::unique_ptr<std::thread>& thread)
{
    if (thread && thread->joinable())
        thread->join();
}

} // namespace

MainContentComponent::MainContentComponent(EventPublisher* publisher, MainComponentView* view)
    : MainContentComponent(publisher, view, Options{})
{
}

MainContentComponent::MainContentComponent(EventPublisher* publisher, MainComponentView* view, Options options)
    : m_publisher(publisher),
      m_view(view),
      m_progress(std::make_unique<ProgressRelay>(view, options.timing.progressRefreshHz)),
      m_timing(options.timing),
      m_quit(std::move(options.quit)),
      m_onHelperThreadStart(std::move(options.onHelperThreadStart))
{
    if (!m_quit) {
        m_quit = [] {
            if (auto* application = juce::JUCEApplicationBase::getInstance())
                application->systemRequestedQuit();
        };
    }
    auto onProgress = [this](unsigned percent, UpdaterModel::Step step) { reportStepProgress(percent, step); };
    if (options.createModel)
        m_model = options.createModel(publisher, onProgress);
    else
        m_model = VelloranModelAdapter::create(publisher, onProgress);
    if (!m_model)
        throw std::runtime_error("No device model");

    m_subscription.target = std::make_shared<MainContentComponent*>(this);
    publisher->subscribe([target = m_subscription.target](Events::Event event) {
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
        addStateWithOptionToUpdate(setLabel(Screens::unknownFirmware), latest, twin(UnknownFirmware), large);
        addStateWithOptionToUpdate(current, setLabel(Screens::unsuccessfulUpdate), twin(UpdateFailed), large);
        addStateWithOptionToUpdate(setLabel(Screens::unknownFirmwareResult), setLabel(Screens::unsuccessfulUpdate),
                                   twin(UnknownAfterUpdate), large);
    }

    addStateWithNoOptionToUpdate(setLabel(Screens::firmwareUpToDate), UpToDate, false);
    addStateWithNoOptionToUpdate(setLabel(Screens::successfulUpdate), UpdateSucceeded, false);
    addStateWithNoOptionToUpdate(setLabel(Screens::firmwareUpToDate), UpToDatePower, true);
    addStateWithNoOptionToUpdate(setLabel(Screens::successfulUpdate), UpdateSucceededPower, true);

    initialiseUploader(m_powerModeUploader, Screens::POWER_MODE_RUN,
                       [this] { m_model->setPowerMode(m_model->getPowerMode() == Standard ? Optimised : Standard); });
    m_stateMachine.addState(SwitchingPowerMode,
                            {{Events::DeviceMounted, Mounted},
                             {Events::VerificationComplete, Mounted},
                             {Events::DeviceUnmounted, NoDevice}},
                            m_powerModeUploader.getEntryFunction(), m_powerModeUploader.getSubStateHandler());

    initialiseUploader(m_firmwareUploader, Screens::FIRMWARE_RUN, [this] { m_model->updateFirmware(); });
    m_stateMachine.addState(UpdatingFirmware,
                            {{Events::DeviceMounted, Mounted},
                             {Events::VerificationComplete, CheckingAfterUpdate},
                             {Events::DeviceUnmounted, NoDevice}},
                            m_firmwareUploader.getEntryFunction(), m_firmwareUploader.getSubStateHandler());
    m_stateMachine.addState(UpdatingFirmwarePower,
                            {{Events::DeviceMounted, Mounted},
                             {Events::VerificationComplete, CheckingAfterUpdatePower},
                             {Events::DeviceUnmounted, NoDevice}},
                            m_firmwareUploader.getEntryFunction(), m_firmwareUploader.getSubStateHandler());

    m_stateMachine.start(NoDevice);
}

MainContentComponent::~MainContentComponent()
{
    *m_subscription.target = nullptr;
    // Neither thread has anything left to report once the controller goes;
    // asking them to stop keeps the exit from waiting out a full reset
    // time-out.
    stopHelperThreads();
    m_verificationThread.reset();
    m_resetTimeoutThread.reset();
    // The members then go in reverse order: the uploaders, the machine, the
    // model (which shuts the device library down), and last the Quorvane
    // runner.
}

void MainContentComponent::refreshProgress()
{
    m_progress->copyToBars();
}

// ---- events ----------------------------------------------------------------

void MainContentComponent::handleEvent(Events::Event event)
{
    // Called from the bus's delivery, a JUCE callback: nothing may leave it.
    if (event == Events::ExitRequested) {
        runReportingErrors("Error quitting", m_quit);
        return;
    }
    // A failure is mostly the model answering that its interface has gone.
    if (!runReportingErrors("Error handling event " + std::to_string(event),
                            [this, event] { m_stateMachine.processEvent(event); }))
        m_modelLost = true;
    if (m_modelLost)
        recoverToNoDevice();
}

void MainContentComponent::recoverToNoDevice()
{
    m_modelLost = false;
    // A run whose start failed (the interface went before the click was
    // handled) must not be left in its first step: nothing will end it.
    m_firmwareUploader.reset();
    m_powerModeUploader.reset();
    runReportingErrors("Error showing the no-device screen", [this] { m_stateMachine.changeState(NoDevice); });
    m_modelLost = false;
}

void MainContentComponent::feed(Events::Event event)
{
    // The state being entered is already current.
    auto state = m_stateMachine.getCurrent();
    state->processEvent(event, m_stateMachine);
}

// ---- main states -----------------------------------------------------------

void MainContentComponent::addNoVelloran()
{
    const Screen screen = Screens::noVelloran();
    m_stateMachine.addState(NoDevice, {{Events::DeviceMounted, Mounted}},
                            [this, screen] { updateView(screen, false); });
}

void MainContentComponent::addVelloranMounted()
{
    m_stateMachine.addState(Mounted,
                            {{Events::CurrentSwitchingUnsupported, CheckingFirmware},
                             {Events::CurrentSwitchingSupported, CheckingFirmwarePower}},
                            [this] {
                                feed(m_model->supportsCurrentSwitching() ? Events::CurrentSwitchingSupported
                                                                         : Events::CurrentSwitchingUnsupported);
                            });
}

void MainContentComponent::addFreshlyMounted(State upToDate, State outOfDate, State unknown, State state)
{
    m_stateMachine.addState(state,
                            {{Events::DeviceUnmounted, NoDevice},
                             {Events::FirmwareUpToDate, upToDate},
                             {Events::FirmwareOutOfDate, outOfDate},
                             {Events::FirmwareUnknown, unknown}},
                            checkFirmwareEntry());
}

void MainContentComponent::addStateWithOptionToUpdate(UiState line1, UiState line2, State state, bool large)
{
    const Screen screen =
        Screens::withOptionToUpdate(velloranConnected(), std::move(line1), std::move(line2), getPowerMode(), large);
    const State update = large ? UpdatingFirmwarePower : UpdatingFirmware;
    m_stateMachine.addState(state,
                            {{Events::DeviceUnmounted, NoDevice},
                             {Events::UpdateRequested, update},
                             {Events::PowerModeToggleRequested, SwitchingPowerMode}},
                            [this, screen, large] { updateView(screen, large); });
}

void MainContentComponent::addStateWithNoOptionToUpdate(UiState result, State state, bool large)
{
    const Screen screen = Screens::withNoOptionToUpdate(velloranConnected(), UiState{true, getCurrentFirmware(), 0},
                                                        std::move(result), getPowerMode(), large);
    m_stateMachine.addState(
        state, {{Events::DeviceUnmounted, NoDevice}, {Events::PowerModeToggleRequested, SwitchingPowerMode}},
        [this, screen] { updateView(screen, false); });
}

void MainContentComponent::initialiseUploader(UploaderStateMachine& uploader, const Screens::RunTexts& texts,
                                              std::function<void()> action)
{
    uploader.initialise(getErasingFirmwareEntry(texts.progress, texts.erasing, std::move(action)),
                        getUploadingFirmwareEntry(texts.progress, texts.writing),
                        getResettingDeviceEntry(texts.progress, texts.checking), getVerificationFeedbackEntry(),
                        getPrematureExitEntry(Screens::velloranDisconnected, Screens::pleaseReconnect),
                        getPrematureExitEntry(Screens::noReturnFromReset, Screens::pleaseDisconnect),
                        getFailedRunEntry(Screens::unsuccessfulUpdate));
}

std::function<void()> MainContentComponent::checkFirmwareEntry()
{
    return [this] {
        m_firmwareChecked = true; // ends a verification feedback that still runs
        // A run's reset pinned the interface it wrote; this check (with the
        // screen it ends on) is the one the pin is for, whatever its outcome.
        struct Unpin {
            UpdaterModel& model;
            ~Unpin() { model.unpinWrittenInterface(); }
        } unpin{*m_model};
        const std::string version = m_model->getVersion();
        const std::string latest = m_model->getLatestVersion();
        if (version == "0")
            feed(Events::FirmwareUnknown);
        else if (version == latest)
            feed(Events::FirmwareUpToDate);
        else
            feed(Events::FirmwareOutOfDate);
    };
}

// ---- what the screens show of the model --------------------------------------

void MainContentComponent::updateView(const Screen& screen, bool large)
{
    if (large)
        m_view->makeWindowLarge();
    else
        m_view->makeWindowSmall();
    m_view->updateView(screen);
    m_progress->copyToBars();
}

juce::String MainContentComponent::produce(juce::String& shown, const std::function<juce::String()>& query)
{
    try {
        shown = query();
    } catch (const std::exception&) {
        // The interface went between its event and this screen. During a
        // run that is expected (the reset takes it off the bus) and the run
        // handles it; elsewhere the no-device screen follows this delivery.
        if (!isRunState(m_stateMachine.getCurrentKey()))
            m_modelLost = true;
    }
    return shown;
}

UiState MainContentComponent::velloranConnected()
{
    return UiState{true,
                   [this] {
                       return produce(m_shownConnected, [this] {
                           return text(Screens::shortName(m_model->getModelName()) + " connected");
                       });
                   },
                   0};
}

MainContentComponent::Producer MainContentComponent::getCurrentFirmware()
{
    return [this] {
        return produce(m_shownCurrent, [this] { return text("Current firmware version: " + m_model->getVersion()); });
    };
}

MainContentComponent::Producer MainContentComponent::getLatestFirmware()
{
    return [this] {
        return produce(m_shownLatest,
                       [this] { return text("Latest available firmware: " + m_model->getLatestVersion()); });
    };
}

MainContentComponent::Producer MainContentComponent::getPowerMode()
{
    return [this] {
        return produce(m_shownPower, [this] {
            return juce::String(m_model->getPowerMode() != Standard ? Screens::DISABLE_POWER_OPTIMISATION
                                                                    : Screens::ENABLE_POWER_OPTIMISATION);
        });
    };
}

// ---- the runs --------------------------------------------------------------

std::function<void()> MainContentComponent::getErasingFirmwareEntry(juce::String mainLabel, juce::String subLabel,
                                                                    std::function<void()> action)
{
    const Screen screen = Screens::getProgressBarsMap(velloranConnected(), std::move(mainLabel), std::move(subLabel));
    return [this, screen, action = std::move(action)] {
        // A new run starts from empty bars, with nothing of an earlier run
        // still reporting.
        stopHelperThreads();
        m_mainBarOffset = 0.0;
        m_lastProgress = 0;
        m_progress->restart();
        action();
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getUploadingFirmwareEntry(juce::String mainLabel, juce::String subLabel)
{
    const Screen screen = Screens::getProgressBarsMap(velloranConnected(), std::move(mainLabel), std::move(subLabel));
    return [this, screen] {
        m_mainBarOffset = PROGRAM_OFFSET;
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getResettingDeviceEntry(juce::String mainLabel, juce::String subLabel)
{
    const Screen screen = Screens::getProgressBarsMap(velloranConnected(), std::move(mainLabel), std::move(subLabel));
    return [this, screen] {
        const auto report = getProgressBarCallback(&m_lastProgress, m_progress.get(), &m_mainBarOffset);
        m_mainBarOffset = RESET_OFFSET;
        report(10);
        // The interface comes back from its reset behind any other one.
        m_model->pinWrittenInterface();
        // An earlier time-out thread ends at its next check once the flag is
        // set. The flag is cleared here, before the new thread runs, so an
        // interface that is back before the thread's first check still counts.
        m_deviceReturned = true;
        joinIfRunning(m_resetTimeoutThread);
        m_deviceReturned = false;
        m_resetTimeoutThread = std::make_unique<std::thread>(startResetTimeoutThread, std::ref(*this));
        updateView(screen, false);
    };
}

std::function<void()> MainContentComponent::getVerificationFeedbackEntry()
{
    return [this] {
        m_deviceReturned = true; // the time-out thread ends at its next check
        m_firmwareChecked = true;
        joinIfRunning(m_verificationThread);
        // Cleared before the thread starts: a firmware check that comes
        // before its first step still stops it.
        m_firmwareChecked = false;
        m_verificationThread = std::make_unique<std::thread>(startVerificationFeedbackThread, std::ref(*this));
        // The reset screen stays; the thread now drives its bars.
    };
}

std::function<void()> MainContentComponent::getPrematureExitEntry(juce::String line1, juce::String line2)
{
    const Screen screen = Screens::exitScreen(setLabel(std::move(line1)), setLabel(std::move(line2)));
    return [this, screen] { updateView(screen, false); };
}

std::function<void()> MainContentComponent::getFailedRunEntry(juce::String line)
{
    const Screen screen = Screens::exitScreen(velloranConnected(), setLabel(std::move(line)));
    return [this, screen] {
        m_deviceReturned = true; // no time-out to report after a failure
        updateView(screen, false);
    };
}

void MainContentComponent::reportStepProgress(unsigned percent, UpdaterModel::Step step)
{
    m_lastProgress.exchange(percent);
    const double offset = step == UpdaterModel::Step::Program ? PROGRAM_OFFSET : 0.0;
    m_progress->store(percent / 100.0, mainBarValue(percent, offset));
}

void MainContentComponent::stopHelperThreads()
{
    m_deviceReturned = true;
    m_firmwareChecked = true;
    joinIfRunning(m_resetTimeoutThread);
    joinIfRunning(m_verificationThread);
}

void MainContentComponent::startResetTimeoutThread(MainContentComponent& controller)
{
    runHelperThread(controller, &MainContentComponent::checkResetReturns, "Error in the reset time-out");
}

void MainContentComponent::startVerificationFeedbackThread(MainContentComponent& controller)
{
    runHelperThread(controller, &MainContentComponent::verificationFeedback, "Error in the verification feedback");
}

void MainContentComponent::runHelperThread(MainContentComponent& controller, void (MainContentComponent::*body)(),
                                           const char* context)
{
    runReportingErrors(context, [&controller, body] {
        if (controller.m_onHelperThreadStart)
            controller.m_onHelperThreadStart();
        (controller.*body)();
    });
}

void MainContentComponent::checkResetReturns()
{
    for (unsigned i = 0; i < m_timing.resetPolls && !m_deviceReturned.load(); ++i) {
        std::this_thread::sleep_for(m_timing.resetPollInterval);
    }
    if (!m_deviceReturned.load())
        m_publisher->publish(Events::ResetTimedOut);
}

void MainContentComponent::verificationFeedback()
{
    const auto report = getProgressBarCallback(&m_lastProgress, m_progress.get(), &m_mainBarOffset);
    for (unsigned p = 11; p <= 100; ++p) {
        std::this_thread::sleep_for(m_timing.verificationStep);
        report(p);
        if (m_firmwareChecked.load())
            break;
    }
    if (!m_firmwareChecked.load())
        m_publisher->publish(Events::VerificationComplete);
}
