#include "pal/LocklessQueue.h"
#include "pal/mac/HotplugEvent.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(LocklessQueue, KeepsOrderAcrossTheWrap)
{
    LocklessQueue<int> queue(4, true);
    int next = 0, expected = 0;
    // Three rounds of three in, three out walk the indices past the end twice.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 3; ++i)
            queue.push(next++);
        for (int i = 0; i < 3; ++i) {
            ASSERT_GT(queue.count(), 0u);
            EXPECT_EQ(queue.pop(), expected++);
        }
    }
    EXPECT_EQ(queue.count(), 0u);
}

TEST(LocklessQueue, FullQueueThrowsAndKeepsItsItems)
{
    LocklessQueue<Pal::HotplugEvent> queue(16, true);
    // Distinct addresses stand for distinct devices; the queue never follows them.
    char storage[17];
    auto device = [&](uint32_t i) { return reinterpret_cast<libusb_device*>(&storage[i]); };
    for (uint32_t i = 0; i < 16; ++i)
        queue.push({i % 2, device(i)});
    try {
        // This is the seventeenth item, one past the capacity.
        queue.push({Pal::HotplugEvent::Arrived, nullptr});
        FAIL() << "seventeenth push did not throw";
    } catch (const std::overflow_error& e) {
        EXPECT_STREQ(e.what(), "Too many items in queue");
    }
    EXPECT_EQ(queue.count(), 16u);

    EXPECT_EQ(queue.pop().device, device(0));
    // Popping one item frees a slot. The new item goes in behind the fifteen still queued, so the
    // loop expects devices 1 to 16 in order, with types alternating as i % 2.
    EXPECT_NO_THROW(queue.push({16 % 2, device(16)}));
    for (uint32_t i = 1; i <= 16; ++i) {
        const Pal::HotplugEvent event = queue.pop();
        EXPECT_EQ(event.device, device(i));
        EXPECT_EQ(event.type, i % 2);
    }
}

TEST(LocklessQueue, FullQueueWithoutTheFlagDropsSilently)
{
    LocklessQueue<int> queue(2, false);
    EXPECT_TRUE(queue.push(1));
    EXPECT_TRUE(queue.push(2));
    EXPECT_FALSE(queue.push(3));
    EXPECT_EQ(queue.count(), 2u);
    EXPECT_EQ(queue.pop(), 1);
    EXPECT_EQ(queue.pop(), 2);
}

TEST(LocklessQueue, RefusesEmptyPopAndZeroCapacity)
{
    LocklessQueue<int> queue(1, true);
    EXPECT_THROW(queue.pop(), std::logic_error);
    // A capacity of zero is refused when the queue is built.
    EXPECT_THROW(LocklessQueue<int>(0, true), std::invalid_argument);
}

} // namespace
