/*
 * Lets controller tests run without a window. FakeView records each full screen the controller
 * applies and each progress value it reports, and FakeModel answers from public fields but throws
 * for any query or command named in `failing`. ControllerRig wires both into a real
 * MainContentComponent through its Options. Each send publishes and then calls deliverPendingNow
 * on the test thread, so the controller has handled the event before send returns. pumpUntil
 * interleaves deliveries with refreshProgress for tests that wait on worker threads. screen, on
 * and the named-screen helpers build expected AppliedScreens, which expectScreen checks widget by
 * widget against the view's record.
 */
#pragma once

// A controller driven without a window: a view that records what it is told,
// a model whose answers the test sets, and the real event bus, delivered by
// hand on the test thread (the message thread).

#include "updater/states/MainContentComponent.h"

#include "updater/EventPublisher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace rig {

using SubComponents::SubComponent;

// One widget as a screen left it.
struct Shown {
    // Visibility, text and bounds index are all compared, so a widget that moved to another bounds
    // slot fails a screen check even when its text matches.
    bool visible = false;
    std::string text;
    uint32_t bounds = 0;
    bool operator==(const Shown& o) const { return visible == o.visible && text == o.text && bounds == o.bounds; }
};

// Lets gtest failure messages print a widget as visible or hidden, its quoted text and its bounds
// index.
inline std::ostream& operator<<(std::ostream& os, const Shown& s)
{
    return os << (s.visible ? "visible" : "hidden") << " \"" << s.text << "\" at " << s.bounds;
}

// The result of one updateView call, together with the window size in force when it was applied.
struct AppliedScreen {
    bool large = false;
    std::map<SubComponent, Shown> widgets;

    // Uses at, so asking for a widget the screen lacks throws std::out_of_range instead of
    // inserting a default; screens from updateView and from screen() hold every element of
    // AllElements.
    const Shown& operator[](SubComponent widget) const { return widgets.at(widget); }
};

// onMessageThread records whether the view was called from the JUCE message thread, so a test can
// check which thread delivered a value.
struct ProgressValue {
    SubComponent bar;
    double value;
    bool onMessageThread;
};

class FakeView : public MainComponentView {
public:
    // Walks AllElements and reads each one with at, so a screen map missing any element throws and
    // fails the test. The size is taken from m_large as it stands now, so makeWindowLarge must
    // come before updateView for the recorded screen to be large.
    void updateView(std::map<SubComponent, SubComponents::UiState> screen) override
    {
        AppliedScreen applied;
        applied.large = m_large;
        for (const auto& element : SubComponents::AllElements) {
            const auto& state = screen.at(element.first);
            Shown shown{state.visible, {}, state.boundsIndex};
            // Progress bars keep empty text because their UiState text is never read; expected
            // screens give bars on("") for this reason.
            if (element.second != SubComponents::ProgressBar)
                shown.text = state.text().toStdString();
            applied.widgets[element.first] = shown;
        }
        screens.push_back(applied);
    }

    // Can be reached from worker threads, hence the mutex. Any widget other than the two progress
    // bars throws before anything is recorded.
    void updateProgress(double value, SubComponent bar) override
    {
        if (bar != SubComponents::MainProgressBar && bar != SubComponents::SubProgressBar)
            throw std::out_of_range("not a progress bar");
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.push_back({bar, value, juce::MessageManager::getInstance()->isThisTheMessageThread()});
    }

    void makeWindowLarge() override { m_large = true; }
    void makeWindowSmall() override { m_large = false; }

    // Throws when nothing has been applied. ControllerRig's construction already applies the start
    // screen, so last is usable right after a rig is built.
    const AppliedScreen& last() const
    {
        if (screens.empty())
            throw std::logic_error("no screen applied");
        return screens.back();
    }

    // Returns a copy taken under the lock, so callers can iterate while workers keep appending.
    std::vector<ProgressValue> progressValues() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_progress;
    }
    // Keeps arrival order and filters out the other bar.
    std::vector<double> values(SubComponent bar) const
    {
        std::vector<double> result;
        for (const auto& p : progressValues())
            if (p.bar == bar)
                result.push_back(p.value);
        return result;
    }
    void clearProgress()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progress.clear();
    }

    // Every applied screen, oldest first; tests index back from the end to reach earlier ones.
    std::vector<AppliedScreen> screens;

private:
    bool m_large = false;
    mutable std::mutex m_mutex;
    std::vector<ProgressValue> m_progress;
};

class FakeModel : public UpdaterModel {
public:
    std::string getModelName() const override { return answer("getModelName", name); }
    std::string getVersion() const override { return answer("getVersion", version); }
    std::string getLatestVersion() const override { return answer("getLatestVersion", latest); }
    bool supportsCurrentSwitching() const override { return answer("supportsCurrentSwitching", switching); }
    PowerMode getPowerMode() const override { return answer("getPowerMode", mode); }
    // answer runs first, so when "updateFirmware" is failing it throws before the count rises;
    // firmwareRuns counts only commands that went through.
    void updateFirmware() override
    {
        answer("updateFirmware", 0);
        ++firmwareRuns;
    }
    // As with updateFirmware, a failing setPowerMode records nothing; powerModesSet keeps the
    // requested modes in call order.
    void setPowerMode(PowerMode m) override
    {
        answer("setPowerMode", 0);
        powerModesSet.push_back(m);
    }

    bool workerRunning() const override { return workerBusy; }
    void pinWrittenInterface() override { pinned = true; }
    void unpinWrittenInterface() override { pinned = false; }

    // As a worker would.
    void report(unsigned percent, Step step) { progress(percent, step); }
    // Reports every percent from `from` to `to` inclusive, so the defaults make 101 calls (0
    // through 100); when from > to, no calls are made.
    void reportStep(Step step, unsigned from = 0, unsigned to = 100)
    {
        for (unsigned p = from; p <= to; ++p)
            report(p, step);
    }

    // With these defaults, version "1001" differs from latest "1002" and switching is off, so a
    // plain mount rests on UpdateAvailable.
    std::string name = "Velloran Arvo S";
    std::string version = "1001";
    std::string latest = "1002";
    bool switching = false;
    PowerMode mode = Standard;
    // Queries and commands that throw as when the interface has gone.
    std::set<std::string> failing;

    bool workerBusy = false; // what workerRunning answers
    bool pinned = false;     // between pinWrittenInterface and unpinWrittenInterface

    int firmwareRuns = 0;
    std::vector<PowerMode> powerModesSet;
    // Set by ControllerRig's createModel; report calls it, so report needs the controller to have
    // created the model first.
    ProgressCallback progress;

private:
    // A listed name or "*" makes the call throw std::runtime_error, and "*" fails every query and
    // command at once.
    template<typename T> T answer(const char* what, T value) const
    {
        if (failing.count(what) || failing.count("*"))
            throw std::runtime_error("System has no supported devices");
        return value;
    }
};

// Worked number: 2000 polls of 1 ms give a reset wait of roughly two seconds; verification also
// steps every millisecond.
inline MainContentComponent::Timing fastTiming()
{
    MainContentComponent::Timing timing;
    timing.resetPollInterval = std::chrono::milliseconds(1);
    timing.resetPolls = 2000; // long enough never to lapse unless a test wants it to
    timing.verificationStep = std::chrono::milliseconds(1);
    timing.progressRefreshHz = 0; // tests copy progress themselves
    return timing;
}

// Runs the message thread's share (deliveries and progress copies) until
// `done` holds; false after `timeout`.
inline bool pumpUntil(EventPublisherImpl& bus, MainContentComponent& controller, const std::function<bool()>& done,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    // The deadline is fixed once on the steady clock, so changes to the wall clock do not move it.
    const auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        // Deliveries come before refreshProgress, and `done` is tested after both, so it sees the
        // state left by this whole pass. With a zero timeout, one pass still runs before false is
        // returned.
        bus.deliverPendingNow();
        controller.refreshProgress();
        if (done())
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

class ControllerRig {
public:
    explicit ControllerRig(MainContentComponent::Timing timing = fastTiming(),
                           std::function<void()> onHelperThreadStart = nullptr)
    {
        // Records each delivered event in order, which count reads.
        bus.subscribe([this](Events::Event e) { delivered.push_back(e); });
        MainContentComponent::Options options;
        // Hands the controller the rig's own FakeModel and stores its progress callback there, so
        // report drives the controller's progress path.
        options.createModel = [this](EventPublisher*, UpdaterModel::ProgressCallback progress) {
            model->progress = std::move(progress);
            return model;
        };
        // Counts quit requests instead of ending the program.
        options.quit = [this] { ++quits; };
        options.timing = timing;
        options.onHelperThreadStart = std::move(onHelperThreadStart);
        // Built last, once the options are complete. Declared last among the members, it is also
        // destroyed first, before the model, view and bus it uses.
        controller = std::make_unique<MainContentComponent>(&bus, &view, options);
    }

    // Publishes and delivers at once, as the message loop would.
    void send(Events::Event event)
    {
        bus.publish(event);
        bus.deliverPendingNow();
    }
    // Each event is delivered before the next is published, as separate clicks would be.
    void send(std::initializer_list<Events::Event> events)
    {
        for (auto e : events)
            send(e);
    }

    bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        return rig::pumpUntil(bus, *controller, done, timeout);
    }

    States::State state() const { return controller->getState(); }
    UploaderStates::State firmwareStep() const { return controller->getFirmwareUploaderState(); }
    UploaderStates::State powerStep() const { return controller->getPowerModeUploaderState(); }
    long count(Events::Event e) const { return std::count(delivered.begin(), delivered.end(), e); }

    EventPublisherImpl bus;
    FakeView view;
    // Created by its initializer before the constructor body runs, so createModel always finds it.
    std::shared_ptr<FakeModel> model = std::make_shared<FakeModel>();
    int quits = 0;
    std::vector<Events::Event> delivered;
    std::unique_ptr<MainContentComponent> controller;
};

// Every widget of a screen: those named as given, the rest hidden and empty
// at their first place, except the version label, which every screen shows.
inline AppliedScreen screen(bool large, std::map<SubComponent, Shown> named, uint32_t versionBounds = 0)
{
    // Order matters: defaults first, then the version label, then the named widgets, so a named
    // VersionLabel overrides the default.
    AppliedScreen s;
    s.large = large;
    for (const auto& element : SubComponents::AllElements)
        s.widgets[element.first] = Shown{};
    s.widgets[SubComponents::VersionLabel] = Shown{true, "1.0.1.165", versionBounds};
    for (auto& n : named)
        s.widgets[n.first] = n.second;
    return s;
}

// One EXPECT per widget reports every mismatch, each labelled, instead of stopping at the first.
inline void expectScreen(const AppliedScreen& actual, const AppliedScreen& expected)
{
    EXPECT_EQ(actual.large, expected.large) << "window size";
    for (const auto& element : SubComponents::AllElements)
        EXPECT_EQ(actual[element.first], expected[element.first]) << "widget " << element.first;
}

inline Shown on(const std::string& text, uint32_t bounds = 0)
{
    return Shown{true, text, bounds};
}

// The no-device screen is in the small window and shows only the connected line and Exit.
inline AppliedScreen noDeviceScreen()
{
    return screen(
        false, {{SubComponents::ConnectedLabel, on("No Velloran connected")}, {SubComponents::ExitButton, on("Exit")}});
}

// Both bars are visible with empty text, matching what FakeView records for bars.
inline AppliedScreen progressScreen(const std::string& connected, const std::string& mainLabel,
                                    const std::string& subLabel)
{
    return screen(false, {{SubComponents::ConnectedLabel, on(connected)},
                          {SubComponents::MainProgressBar, on("")},
                          {SubComponents::MainProgressLabel, on(mainLabel)},
                          {SubComponents::SubProgressBar, on("")},
                          {SubComponents::SubProgressLabel, on(subLabel)}});
}

inline AppliedScreen exitScreen(const std::string& line1, const std::string& line2)
{
    return screen(false, {{SubComponents::ConnectedLabel, on(line1)},
                          {SubComponents::CurrentFirmwareLabel, on(line2)},
                          {SubComponents::ExitButton, on("Exit")}});
}

} // namespace rig
