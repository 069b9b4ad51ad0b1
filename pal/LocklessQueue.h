#pragma once

#include <atomic>
#include <cstddef>
#include <stdexcept>
#include <vector>

// A fixed ring for exactly one producer thread and one consumer thread. The
// producer publishes a slot by incrementing the count after writing it
// (release); the consumer reads the count before the slot (acquire) and
// gives the slot back by decrementing the count after reading it (release),
// which the producer's next full-test reads (acquire). So neither side ever
// touches a slot the other one is using.
template<typename T> class LocklessQueue {
public:
    LocklessQueue(size_t capacity, bool throwWhenFull)
        : m_readIndex(0),
          m_writeIndex(0),
          m_slots(checkedCapacity(capacity)),
          m_capacity(capacity),
          m_count(0),
          m_throwWhenFull(throwWhenFull)
    {
    }

    LocklessQueue(const LocklessQueue&) = delete;
    LocklessQueue& operator=(const LocklessQueue&) = delete;

    // Producer. Returns false when the item was dropped because the queue was
    // full and the throw flag is clear.
    bool push(T item)
    {
        if (m_count.load(std::memory_order_acquire) >= m_capacity) {
            if (m_throwWhenFull)
                throw std::overflow_error("Too many items in queue");
            return false;
        }
        m_slots[m_writeIndex] = std::move(item);
        m_writeIndex = (m_writeIndex + 1) % m_capacity;
        m_count.fetch_add(1, std::memory_order_release);
        return true;
    }

    // Consumer. Test count() first: popping an empty queue is refused.
    T pop()
    {
        if (m_count.load(std::memory_order_acquire) == 0)
            throw std::logic_error("pop() on an empty queue");
        T item = std::move(m_slots[m_readIndex]);
        m_slots[m_readIndex] = T{};
        m_readIndex = (m_readIndex + 1) % m_capacity;
        m_count.fetch_sub(1, std::memory_order_release);
        return item;
    }

    size_t count() const { return m_count.load(std::memory_order_acquire); }
    size_t capacity() const { return m_capacity; }

private:
    static size_t checkedCapacity(size_t capacity)
    {
        if (capacity == 0)
            throw std::invalid_argument("LocklessQueue capacity must not be 0");
        return capacity;
    }

    size_t m_readIndex;
    size_t m_writeIndex;
    std::vector<T> m_slots;
    size_t m_capacity;
    std::atomic<size_t> m_count;
    bool m_throwWhenFull;
};
