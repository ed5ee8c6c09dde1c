// Arithmetic shared by the direction split and the pass: pi as the effects use
// it, conversions into the INT32 range that saturate instead of wrapping, and
// the straight line between two levels that every interpolation follows.
#pragma once

#include "qv_platform.h"

#include <cstdint>

// pi to ten decimals, not full precision: the shares depend on it (30 degrees
// of 10000 gives 4999 on the right, not 5000).
const double FF_PI = 3.1415926535;

// sin and cos of the whole angles 0..89 degrees at the radians (pi * angle) /
// 180: the doubles the functions give when called on every use. The sine
// wave's own conversion, ((pi * 2) * angle) / 360, is the same double, since
// scaling by 2 is exact and both quotients round the same real number.
struct CQV_QuarterTable {
    double rgdSin[90];
    double rgdCos[90];
    CQV_QuarterTable();
};
extern const CQV_QuarterTable g_ffQuarter;

inline LONGLONG FFClamp(LONGLONG llValue, LONGLONG llLow, LONGLONG llHigh)
{
    if (llValue > llHigh)
        return llHigh;
    if (llValue < llLow)
        return llLow;
    return llValue;
}

inline INT32 ClampToInt32(LONGLONG llValue)
{
    return static_cast<INT32>(FFClamp(llValue, INT32_MIN, INT32_MAX));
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

// (lValue * llMul) / llDiv with the product in 64 bits and one division that
// truncates toward zero, saturated. An INT32 times any INT32 or UINT32 fits.
inline INT32 MulDivToInt32(INT32 lValue, LONGLONG llMul, LONGLONG llDiv)
{
    return ClampToInt32((static_cast<LONGLONG>(lValue) * llMul) / llDiv);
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

// The line from lStart at position 0 to lEnd at llLength, at llPosition:
// (start * (length - position) + end * position) / length, truncated toward
// zero. Worked out as start + ((end - start) * position) / length with the
// remainder carried, which is the same quotient without the products that
// overflow for long segments: the exact line value, saturated to INT32.
// (end - start) * position must fit in 64 bits, as it does for any INT32
// position, and for a span of at most 10000 at any UINT32 position. A segment
// of no length is its start.
inline INT32 FFLineValue(INT32 lStart, INT32 lEnd, LONGLONG llLength, LONGLONG llPosition)
{
    if (llLength == 0)
        return lStart;
    const LONGLONG llProduct = (static_cast<LONGLONG>(lEnd) - lStart) * llPosition;
    const LONGLONG llRem = llProduct % llLength;
    // The exact value is m + rem / length, with |rem / length| < 1.
    LONGLONG m = lStart + llProduct / llLength;
    if (llRem != 0) {
        const bool bFracNegative = (llRem < 0) != (llLength < 0);
        if (m > 0 && bFracNegative)
            m -= 1;
        else if (m < 0 && !bFracNegative)
            m += 1;
    }
    return ClampToInt32(m);
}
