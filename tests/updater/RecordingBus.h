#pragma once

#include "updater/EventPublisher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

// An event bus that records what is published, from any thread, so device
// tests need no message loop.
class RecordingBus : public EventPublisher {
public:
    void subscribe(Subscriber) override { }
    void publish(Events::Event event) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_events.push_back(event);
        }
        m_changed.notify_all();
    }

    std::vector<Events::Event> recorded() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_events.clear();
    }
    // Waits until `event` has been published; false after the timeout.
    bool waitFor(Events::Event event, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, timeout, [&] {
            for (auto e : m_events)
                if (e == event)
                    return true;
            return false;
        });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Events::Event> m_events;
};
