#pragma once

#include "updater/view/MainComponentView.h"

#include <juce_events/juce_events.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <atomic>
#include <map>
#include <memory>

class EventPublisher;

// The updater's window content: eleven widgets made once, hidden until the
// first screen, then only shown, hidden, moved and relabelled. Clicks become
// events on the bus; enabling power optimisation asks for confirmation first.
//
// Progress hand-over: updateProgress may be called from any thread. It stores
// into an atomic; the message thread copies that into the double each
// juce::ProgressBar reads, so the bars' doubles are touched by the message
// thread alone.
class MainComponentViewImpl : public MainComponentView, private juce::Button::Listener, private juce::AsyncUpdater {
public:
    // The page the "here" link of the confirmation dialog opens.
    static constexpr const char* SUPPORT_PAGE_ADDRESS = "https://support.quellmont.example/power-optimisation";
    static constexpr const char* ENABLE_POWER_OPTIMISATION_TEXT = "Enable Power Optimisation";
    static constexpr const char* CONFIRMATION_TITLE = "Are you sure?";
    // The blanks after "click" leave room for the "here" link laid over them.
    static constexpr const char* CONFIRMATION_MESSAGE =
        "Enabling power optimisation is only recommended for a minority of users with laptops that "
        "exhibit connection issues. Please click         for more information.";

    explicit MainComponentViewImpl(EventPublisher* publisher);
    ~MainComponentViewImpl() override;

    void updateView(std::map<SubComponents::SubComponent, SubComponents::UiState> screen) override;
    void updateProgress(double value, SubComponents::SubComponent bar) override;
    void makeWindowLarge() override;
    void makeWindowSmall() override;

    void paint(juce::Graphics&) override;
    void resized() override;

    // The widget shown for `which`; nullptr for a value outside the enumeration.
    juce::Component* getWidget(SubComponents::SubComponent which) const;
    // Message thread: the value `bar` currently reads (the last value handed
    // to updateProgress once the message thread has caught up).
    double displayedProgress(SubComponents::SubComponent bar) const;

private:
    void buttonClicked(juce::Button* button) override;
    void handleAsyncUpdate() override;
    void copyProgressToBars();
    // Runs the dialog; true when the user confirmed.
    bool confirmPowerOptimisation();

    // Declared before the widgets so that the bars, which hold references into
    // it, are destroyed first.
    std::map<SubComponents::SubComponent, double> m_progressValues;              // message thread only
    std::map<SubComponents::SubComponent, std::atomic<double>> m_latestProgress; // any thread
    std::map<SubComponents::SubComponent, std::shared_ptr<juce::Component>> m_components;
    EventPublisher* m_publisher;

    JUCE_DECLARE_NON_COPYABLE(MainComponentViewImpl)
};
