// Replaces the global operator new and delete of the test program. It lives
// in a file of its own so the compiler never sees the replacement's body
// beside a new-expression (it would take free() for a mismatched delete).
#include "tests/pal/AllocationLimit.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<size_t> s_refused{0};
} // namespace

size_t takeRefusedAllocation()
{
    return s_refused.exchange(0);
}

void* operator new(size_t size)
{
    if (size > ALLOCATION_LIMIT) {
        size_t seen = s_refused.load();
        while (size > seen && !s_refused.compare_exchange_weak(seen, size)) { }
        throw std::bad_alloc();
    }
    if (void* p = std::malloc(size == 0 ? 1 : size))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

void operator delete(void* p, size_t) noexcept
{
    std::free(p);
}
