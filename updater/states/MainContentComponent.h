#pragma once

#include "updater/states/ProgressRelay.h"
#include "updater/states/Screens.h"
#include "updater/states/States.h"
#include "updater/states/UpdaterModel.h"
#include "updater/states/UploaderStateMachine.h"

#include "updater/EventPublisher.h"
#include "updater/Quorvane.h"
#include "updater/StatePattern.h"
#include "updater/view/MainComponentView.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

// The updater's controller: owns the device model, the main state machine
// and the two uploader sub-machines, turns every event the bus delivers into
// a step of the main machine and every resting state into a screen of the
// view. Not a JUCE component; draws nothing. Message thread only.
class MainContentComponent {
public:
    using Screen = SubComponents::Screen;

    // How long the controller's own threads wait. Tests shorten them.
    struct Timing {
        std::chrono::milliseconds resetPollInterval{100}; // reset time-out: sleep between checks
        unsigned resetPolls = 100;                        // ... and number of checks (10 s in all)
        std::chrono::milliseconds verificationStep{7};    // one step of the verification feedback
        int progressRefreshHz = 30;                       // how often progress reaches the bars
    };

    using ModelFactory = std::function<std::shared_ptr<UpdaterModel>(EventPublisher*, UpdaterModel::ProgressCallback)>;

    struct Options {
        ModelFactory createModel;   // empty: the device model over the device library
        std::function<void()> quit; // empty: systemRequestedQuit on the running application
        Timing timing;
        // Tests: called first thing on each helper thread, before its body.
        std::function<void()> onHelperThreadStart;
    };

    // Both must outlive the controller.
    MainContentComponent(EventPublisher* publisher, MainComponentView* view);
    MainContentComponent(EventPublisher* publisher, MainComponentView* view, Options options);
    ~MainContentComponent();

    MainContentComponent(const MainContentComponent&) = delete;
    MainContentComponent& operator=(const MainContentComponent&) = delete;

    void initialise() { }
    void shutdown() { }

    MainComponentView* getView() const { return m_view; }

    // The state the main machine rests in, and those of its sub-machines.
    States::State getState() const { return m_stateMachine.getCurrentKey(); }
    UploaderStates::State getFirmwareUploaderState() const { return m_firmwareUploader.getState(); }
    UploaderStates::State getPowerModeUploaderState() const { return m_powerModeUploader.getState(); }

    // Copies the latest progress values into the bars now. A timer does it
    // while the message loop runs.
    void refreshProgress();

    // True while the device model's worker writes (or resets) an
    // interface: what a quit must wait for. Taken from the worker itself,
    // not from the screens, which can show a run that no worker carries out.
    bool flashWriteRunning() const { return m_model->workerRunning(); }

private:
    using Machine = StatePattern::StatePattern<States::State, Events::Event>;
    using Producer = Screens::Producer;

    // The bus subscriber.
    void handleEvent(Events::Event event);
    void feed(Events::Event event);
    void recoverToNoDevice();

    void addNoVelloran();
    void addVelloranMounted();
    void addFreshlyMounted(States::State upToDate, States::State outOfDate, States::State unknown, States::State state);
    void addStateWithOptionToUpdate(SubComponents::UiState line1, SubComponents::UiState line2, States::State state,
                                    bool large);
    void addStateWithNoOptionToUpdate(SubComponents::UiState result, States::State state, bool large);
    // Gives `uploader` the entries of one kind of run, which starts with `action`.
    void initialiseUploader(UploaderStateMachine& uploader, const Screens::RunTexts& texts,
                            std::function<void()> action);

    void updateView(const Screen& screen, bool large);
    SubComponents::UiState velloranConnected();

    std::function<void()> checkFirmwareEntry();
    Producer getCurrentFirmware();
    Producer getLatestFirmware();
    Producer getPowerMode();
    // Calls `query`; when the model fails, answers what `shown` last held
    // and, outside a run, sends the machine to NoDevice after the delivery.
    juce::String produce(juce::String& shown, const std::function<juce::String()>& query);

    std::function<void()> getErasingFirmwareEntry(juce::String mainLabel, juce::String subLabel,
                                                  std::function<void()> action);
    std::function<void()> getUploadingFirmwareEntry(juce::String mainLabel, juce::String subLabel);
    std::function<void()> getResettingDeviceEntry(juce::String mainLabel, juce::String subLabel);
    std::function<void()> getVerificationFeedbackEntry();
    std::function<void()> getPrematureExitEntry(juce::String line1, juce::String line2);
    std::function<void()> getFailedRunEntry(juce::String line);

    // Worker threads: a flash percentage of the model.
    void reportStepProgress(unsigned percent, UpdaterModel::Step step);
    // Asks both helper threads to end and joins them.
    void stopHelperThreads();

    // The bodies of the reset time-out thread and of the verification thread.
    static void startResetTimeoutThread(MainContentComponent& controller);
    static void startVerificationFeedbackThread(MainContentComponent& controller);
    // What both run: `body` on `controller`, with what escapes it reported
    // as `context` on standard error.
    static void runHelperThread(MainContentComponent& controller, void (MainContentComponent::*body)(),
                                const char* context);
    void checkResetReturns();
    void verificationFeedback();

    Quorvane m_quorvane;
    std::atomic<unsigned> m_lastProgress{0};
    EventPublisher* m_publisher;
    MainComponentView* m_view;
    // Where the main bar starts for the reset and verification steps. The
    // flash steps take theirs from the step the model reports.
    std::atomic<double> m_mainBarOffset{0.0};
    std::unique_ptr<ProgressRelay> m_progress;
    Timing m_timing;
    std::function<void()> m_quit;
    std::function<void()> m_onHelperThreadStart;

    // The bus keeps its subscriber for ever; this lets the subscriber tell
    // that the controller has gone (or was never completed) and do nothing.
    struct Subscription {
        std::shared_ptr<MainContentComponent*> target;
        ~Subscription()
        {
            if (target)
                *target = nullptr;
        }
    };
    Subscription m_subscription;

    // What the producers last showed, for when the model fails.
    juce::String m_shownConnected, m_shownCurrent, m_shownLatest, m_shownPower;
    bool m_modelLost = false;

    std::shared_ptr<UpdaterModel> m_model;
    Machine m_stateMachine;
    UploaderStateMachine m_firmwareUploader;
    UploaderStateMachine m_powerModeUploader;
    std::unique_ptr<std::thread> m_resetTimeoutThread;
    std::atomic<bool> m_deviceReturned{false};
    std::unique_ptr<std::thread> m_verificationThread;
    std::atomic<bool> m_firmwareChecked{false};
};
