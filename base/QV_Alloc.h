// Allocation for the driver's objects and blocks: never throws, answers NULL on
// failure. A test seam can make one chosen allocation fail.
#pragma once

#include "qv_platform.h"
#include <new>
#include <utility>

// Arms the seam: the n-th allocation from now (1 = the next) fails; 0 disarms.
void QvFailAllocation(LONG n);
// Number of allocations made through QvNew and QvNewBytes since load.
LONG QvAllocationCount();
// True when the seam makes this allocation fail; counts the allocation.
bool QvAllocationFails();

template <class T, class... A>
T* QvNew(A&&... args)
{
    if (QvAllocationFails())
        return NULL;
    return new (std::nothrow) T(std::forward<A>(args)...);
}

// A zero-filled block of cb bytes, freed with QvDeleteBytes.
inline BYTE* QvNewBytes(size_t cb)
{
    if (QvAllocationFails())
        return NULL;
    return new (std::nothrow) BYTE[cb]();
}

inline void QvDeleteBytes(void* pv)
{
    delete[] static_cast<BYTE*>(pv);
}
