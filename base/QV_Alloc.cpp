/*
 * Counts allocation attempts and runs a lock-free countdown that makes one chosen attempt fail.
 */
#include "QV_Alloc.h"

#include <atomic>

namespace {
std::atomic<LONG> g_nFailCountdown{0};
std::atomic<LONG> g_nAllocations{0};
}  // namespace

void QvFailAllocation(LONG n)
{
    g_nFailCountdown.store(n);
}

LONG QvAllocationCount()
{
    return g_nAllocations.load();
}

bool QvAllocationFails()
{
    g_nAllocations.fetch_add(1, std::memory_order_relaxed);
    LONG n = g_nFailCountdown.load(std::memory_order_relaxed);
    while (n > 0) {
        // A failed exchange reloads n. Armed with 2, one call takes 2 to 1 and passes, the next
        // takes 1 to 0 and fails.
        if (g_nFailCountdown.compare_exchange_weak(n, n - 1))
            return n == 1;
    }
    return false;
}
