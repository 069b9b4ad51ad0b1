// One producer and one consumer hammer a small ring; every item must arrive
// once, in order, intact. Run under ThreadSanitizer this also checks the
// ordering of the slot hand-over.
#include "pal/LocklessQueue.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

struct Item {
    uint64_t sequence = 0;
    uint64_t check = 0; // a second word written with the first, to catch torn slots
};

TEST(LocklessQueueStress, TwoThreadsLoseNothing)
{
    constexpr uint64_t total = 200000;
    LocklessQueue<Item> queue(16, false);

    std::thread producer([&] {
        for (uint64_t i = 0; i < total;) {
            if (queue.push({i, ~i}))
                ++i;
            else
                std::this_thread::yield();
        }
    });

    uint64_t expected = 0;
    bool ok = true;
    while (expected < total) {
        if (queue.count() == 0) {
            std::this_thread::yield();
            continue;
        }
        const Item item = queue.pop();
        if (item.sequence != expected || item.check != ~expected) {
            ok = false;
            break;
        }
        ++expected;
    }
    producer.join();
    EXPECT_TRUE(ok) << "item " << expected << " arrived out of order or torn";
    EXPECT_EQ(queue.count(), 0u);
}

} // namespace
