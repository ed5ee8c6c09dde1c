// The split of one force onto the two motors by the effect's direction.
#include "QV_FF.h"
#include "FFArith.h"

#include <cstdint>
#include <cmath>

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
        double S = std::fabs(dForce * g_ffQuarter.rgdSin[iAngle]);
        double C = std::fabs(dForce * g_ffQuarter.rgdCos[iAngle]);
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
        *plLForce = MulDivToInt32(lForce, lWeightL, llSum);
        *plRForce = MulDivToInt32(lForce, lWeightR, llSum);
        return true;
    }

    *plLForce = lForce;
    *plRForce = lForce;
    return true;
}
