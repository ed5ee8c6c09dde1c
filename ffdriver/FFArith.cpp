// The quarter table of sines and cosines, and the line under its named entry.
#include "QV_FF.h"
#include "FFArith.h"

#include <cmath>

CQV_QuarterTable::CQV_QuarterTable()
{
    for (int i = 0; i < 90; ++i) {
        double r = (FF_PI * static_cast<double>(i)) / 180.0;
        rgdSin[i] = std::sin(r);
        rgdCos[i] = std::cos(r);
    }
}

const CQV_QuarterTable g_ffQuarter;

bool FFServer::Interpolate(INT32* plResult, INT32 lStart, INT32 lEnd, INT32 lLength, INT32 lPosition)
{
    *plResult = FFLineValue(lStart, lEnd, lLength, lPosition);
    return true;
}
