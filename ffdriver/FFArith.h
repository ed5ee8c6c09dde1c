// Arithmetic shared by the direction split and the pass: pi as the effects use
// it, and conversions into the INT32 range that saturate instead of wrapping.
#pragma once

#include "qv_platform.h"

#include <cstdint>

// pi to ten decimals, not full precision: the shares depend on it (30 degrees
// of 10000 gives 4999 on the right, not 5000).
const double FF_PI = 3.1415926535;

inline INT32 ClampToInt32(LONGLONG llValue)
{
    if (llValue > INT32_MAX)
        return INT32_MAX;
    if (llValue < INT32_MIN)
        return INT32_MIN;
    return static_cast<INT32>(llValue);
}

// Truncation toward zero that saturates instead of leaving the INT32 range
// (a force of -2^31 at 0 degrees gives a share of magnitude 2^31).
inline INT32 TruncToInt32(double dValue)
{
    if (dValue >= 2147483647.0)
        return INT32_MAX;
    if (dValue <= -2147483648.0)
        return INT32_MIN;
    return static_cast<INT32>(dValue);
}

// The strength factor k = level * 5 / 100 + 1 in signed 32-bit arithmetic:
// the level's bits read as an INT32, so 0xFFFFFFFF is -1 and gives 1. Where
// level * 5 would leave the INT32 range (levels beyond +-429496729) the
// product saturates, so k stays between -21474835 and 21474837.
inline INT32 FFStrengthFactor(UINT32 dwLevel)
{
    const LONGLONG llLevel = dwLevel <= static_cast<UINT32>(INT32_MAX)
                                 ? static_cast<LONGLONG>(dwLevel)
                                 : static_cast<LONGLONG>(dwLevel) - 0x100000000LL;
    return ClampToInt32(llLevel * 5) / 100 + 1;
}
