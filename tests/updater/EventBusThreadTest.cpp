// The event bus with its real message loop and several publishing threads.
#include "updater/EventPublisher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

namespace {

TEST(EventBusThreads, FourPublishersAllDeliveredOnceInOrderOnTheMessageThread)
{
    constexpr uint32_t perThread = 2000;
    constexpr uint32_t threads = 4;
    EventPublisherImpl bus;
    // Each event encodes its publisher as e / 100000 and its sequence number as e % 100000. 2000
    // per thread stays below 100000, so the two never overlap.
    std::map<uint32_t, std::vector<uint32_t>> got; // by publisher
    uint32_t total = 0;
    bool offThread = false;
    auto* mm = juce::MessageManager::getInstance();

    bus.subscribe([&](Events::Event e) {
        if (!mm->isThisTheMessageThread())
            offThread = true;
        got[e / 100000].push_back(e % 100000);
        // The 8000th delivery stops the loop, so runDispatchLoop returns only once every event has
        // arrived.
        if (++total == threads * perThread)
            mm->stopDispatchLoop();
    });

    ::testing::internal::CaptureStderr(); // overflow reports are expected here
    std::atomic<bool> go{false};
    std::vector<std::thread> publishers;
    for (uint32_t t = 0; t < threads; ++t) {
        publishers.emplace_back([&, t] {
            // The publishers spin until the loop is about to run, so all four publish at the same
            // time.
            while (!go)
                std::this_thread::yield();
            for (uint32_t n = 0; n < perThread; ++n)
                bus.publish(static_cast<Events::Event>(t * 100000 + n));
        });
    }
    // Gives up (and so fails) rather than hang should an event be lost.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
        // At most 300 naps of 100 ms, about 30 seconds, before the loop is stopped from outside.
        for (int i = 0; i < 300 && !finished; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (!finished)
            mm->stopDispatchLoop();
    });
    go = true;
    mm->runDispatchLoop();
    finished = true;
    watchdog.join();
    for (auto& p : publishers)
        p.join();
    ::testing::internal::GetCapturedStderr();

    EXPECT_FALSE(offThread);
    ASSERT_EQ(total, threads * perThread);
    for (uint32_t t = 0; t < threads; ++t) {
        std::vector<uint32_t> expected(perThread);
        for (uint32_t n = 0; n < perThread; ++n)
            expected[n] = n;
        // Per-publisher order must be kept exactly, even though events from different threads
        // interleave.
        EXPECT_EQ(got[t], expected) << "publisher " << t;
    }
}

} // namespace
