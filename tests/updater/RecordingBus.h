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
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(event);
        }
        changed.notify_all();
    }

    std::vector<Events::Event> recorded() const
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.clear();
    }
    // Waits until `event` has been published; false after the timeout.
    bool waitFor(Events::Event event, std::chrono::milliseconds timeout = std::chrono::seconds(10))
    {
        std::unique_lock<std::mutex> lock(mutex);
        return changed.wait_for(lock, timeout, [&] {
            for (auto e : events)
                if (e == event)
                    return true;
            return false;
        });
    }

private:
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<Events::Event> events;
};
