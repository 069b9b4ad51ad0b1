#pragma once

#include "updater/view/MainComponentView.h"

#include <juce_events/juce_events.h>

#include <atomic>

// Carries progress values from any thread to the bars. Writers only store
// atomics; the message thread copies them into the view, so the bars never
// read a value while another thread writes it. Within a run the main value
// only grows.
class ProgressRelay : private juce::Timer {
public:
    // Copies to the bars `refreshHz` times a second while the message loop
    // runs; never when it is 0 (then only copyToBars does). `view` must
    // outlive the relay.
    ProgressRelay(MainComponentView* view, int refreshHz);
    ~ProgressRelay() override;

    ProgressRelay(const ProgressRelay&) = delete;
    ProgressRelay& operator=(const ProgressRelay&) = delete;

    // Any thread.
    void store(double sub, double main);

    // Message thread, while nothing else writes: both bars back to 0.
    void restart();

    // Message thread: the latest values into the bars, when they changed.
    void copyToBars();

private:
    void timerCallback() override;

    MainComponentView* m_view;
    std::atomic<double> m_subValue{0.0};
    std::atomic<double> m_mainValue{0.0};
    std::atomic<unsigned> m_generation{0};
    unsigned m_copied = 0; // message thread
};
