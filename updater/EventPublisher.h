#pragma once

#include "updater/Events.h"

#include <juce_core/juce_core.h>
#include <juce_events/juce_events.h>

#include <deque>
#include <functional>
#include <mutex>
#include <vector>

// The only road from the updater's threads to the message thread. Publishers
// hold a plain pointer to it; the bus outlives all of them.
class EventPublisher {
public:
    using Subscriber = std::function<void(Events::Event)>;

    virtual ~EventPublisher() = default;
    // Message thread only. There is no way to unsubscribe.
    virtual void subscribe(Subscriber subscriber) = 0;
    // Any thread; never blocks for long.
    virtual void publish(Events::Event event) = 0;
};

// Events wait in a ring of eight slots (at most seven pending) and are handed
// to every subscriber, in publication order, on the message thread.
//
// A burst that finds the ring full is not dropped: it waits, in order, on an
// overflow queue that refills the ring as deliveries free it (and the first
// event of each such burst is reported on standard error). Losing a mount,
// unmount or flash milestone would leave the updater on the wrong screen.
//
// A subscriber that throws ends its pass: the events whose delivery had begun
// (up to and including the one being delivered) are consumed, the rest follow
// in the next pass, and the exception is reported on standard error.
class EventPublisherImpl : public EventPublisher, private juce::AsyncUpdater {
public:
    static constexpr int RING_SLOTS = 8;

    EventPublisherImpl() = default;
    ~EventPublisherImpl() override;

    void subscribe(Subscriber subscriber) override;
    void publish(Events::Event event) override;

    // Runs the pending delivery now instead of waiting for the message loop.
    // Message thread only; does nothing when no delivery is pending.
    void deliverPendingNow() { handleUpdateNowIfNeeded(); }

private:
    void handleAsyncUpdate() override;
    void deliverOnePass();
    // Moves overflowed events into the ring while it has room. m_writeLock held.
    void refillFromOverflow();

    std::vector<Subscriber> m_subscribers;
    juce::AbstractFifo m_fifo{RING_SLOTS};
    Events::Event m_buffer[RING_SLOTS]{};
    std::mutex m_writeLock;
    std::deque<Events::Event> m_overflow; // guarded by m_writeLock
};
