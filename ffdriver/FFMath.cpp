// Straight-line interpolation and the split of one force onto the two motors.
#include "QV_FF.h"
#include "FFArith.h"

#include <cstdint>
#include <cmath>

namespace {

// sin and cos of the whole angles 0..89 degrees in the split's own radian
// conversion, (pi * angle) / 180, so each share is the same product of the
// same doubles as if the functions were called on every pass.
struct CQV_QuarterTable {
    double rgdSin[90];
    double rgdCos[90];
    CQV_QuarterTable()
    {
        for (int i = 0; i < 90; ++i) {
            double r = (FF_PI * static_cast<double>(i)) / 180.0;
            rgdSin[i] = std::sin(r);
            rgdCos[i] = std::cos(r);
        }
    }
};

const CQV_QuarterTable g_polarTable;

}  // namespace

// (start * (length - position) + end * position) / length, truncated toward
// zero, computed as start + ((end - start) * position) / length with the
// remainder carried, which is the same quotient without the 32-bit products
// that overflow for long segments: every INT32 operand pair gives the exact
// line value, saturated to the INT32 range.
bool FFServer::Interpolate(INT32* plResult, INT32 lStart, INT32 lEnd, INT32 lLength, INT32 lPosition)
{
    if (lLength == 0) {
        // A segment of no length is its start.
        *plResult = lStart;
        return true;
    }
    // |end - start| < 2^32 and |position| <= 2^31: the product fits in 64 bits.
    LONGLONG llSpan = static_cast<LONGLONG>(lEnd) - lStart;
    LONGLONG llProduct = llSpan * lPosition;
    LONGLONG llQuot = llProduct / lLength;
    LONGLONG llRem = llProduct % lLength;
    // Exact value is m + rem / length with |rem / length| < 1.
    LONGLONG m = lStart + llQuot;
    bool bFracNegative = (llRem < 0) != (lLength < 0);
    if (llRem != 0) {
        if (m > 0 && bFracNegative)
            m -= 1;
        else if (m < 0 && !bFracNegative)
            m += 1;
    }
    *plResult = ClampToInt32(m);
    return true;
}

bool FFServer::MapDirectionToMotors(INT32* plLForce, INT32* plRForce, INT32 lForce, UINT32 dwFlags,
                                    const INT32* rglDirection, UINT32 cAxes)
{
    if (dwFlags & DIEFF_POLAR) {
        // Whole degrees; the remainder keeps the dividend's sign.
        INT32 nDeg = (rglDirection[0] / 100) % 360;
        if (nDeg < 0)
            return true;  // not served: both shares left as they are
        int iAngle = nDeg % 90;
        double dForce = static_cast<double>(lForce);
        double S = std::fabs(dForce * g_polarTable.rgdSin[iAngle]);
        double C = std::fabs(dForce * g_polarTable.rgdCos[iAngle]);
        double dLeft, dRight;
        if (nDeg < 90) {
            dLeft = C;
            dRight = S;
        } else if (nDeg < 180) {
            dLeft = S;
            dRight = -C;
        } else if (nDeg < 270) {
            dLeft = -C;
            dRight = -S;
        } else {
            dLeft = -S;
            dRight = C;
        }
        *plLForce = TruncToInt32(dLeft);
        *plRForce = TruncToInt32(dRight);
        return true;
    }

    if (dwFlags & DIEFF_CARTESIAN) {
        INT32 lWeightL = rglDirection[0];
        INT32 lWeightR = rglDirection[1];
        LONGLONG llSum = static_cast<LONGLONG>(lWeightL) + lWeightR;
        if (cAxes == 1 || (lWeightL == 0 && lWeightR == 0) || llSum == 0) {
            *plLForce = lForce;
            *plRForce = lForce;
            return true;
        }
        // 64-bit products: weights of any size give the line's value, saturated.
        *plLForce = ClampToInt32((static_cast<LONGLONG>(lForce) * lWeightL) / llSum);
        *plRForce = ClampToInt32((static_cast<LONGLONG>(lForce) * lWeightR) / llSum);
        return true;
    }

    *plLForce = lForce;
    *plRForce = lForce;
    return true;
}
