// The work pass: every effect of the device turned into two motor strengths.
#include "QV_FF.h"
#include "FFQueue.h"
#include "FFArith.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

std::atomic<UINT32> g_nZeroReports{0};

namespace {

const INT32 FF_MAX_FORCE = 10000;
const LONGLONG FF_GAIN_SCALE = 10000;

// A copy of the record's block when it holds at least a whole T, else false:
// a missing or short block gives no force and is never read past its end.
template <typename T>
bool ReadBlock(const EFFECT_RECORD* pRec, T* pBlock)
{
    if (pRec->lpvTypeSpecificParams == NULL || pRec->cbTypeSpecificParams < sizeof(T))
        return false;
    std::memcpy(pBlock, pRec->lpvTypeSpecificParams, sizeof(T));
    return true;
}

// dwMagnitude + lOffset without wrapping.
INT32 MagnitudePlusOffset(const DIPERIODIC& per)
{
    return ClampToInt32(static_cast<LONGLONG>(per.dwMagnitude) + static_cast<LONGLONG>(per.lOffset));
}

INT32 SineSustain(const DIPERIODIC& per, DWORD P, DWORD p)
{
    DWORD dwDeg = ((p % P) * 360u / P + per.dwPhase / 100u) % 360u;
    DWORD dwAngle = dwDeg % 90u;
    double M = static_cast<double>(per.dwMagnitude);
    double O = static_cast<double>(per.lOffset);
    double dValue;
    if (dwDeg < 90u)
        dValue = M * g_ffQuarter.rgdSin[dwAngle] + O;
    else if (dwDeg < 180u)
        dValue = M * g_ffQuarter.rgdCos[dwAngle] + O;
    else if (dwDeg < 270u)
        dValue = (-1.0 * M) * g_ffQuarter.rgdSin[dwAngle] + O;
    else
        dValue = (-1.0 * M) * g_ffQuarter.rgdCos[dwAngle] + O;
    return TruncToInt32(dValue);
}

// The sustain value of a periodic effect at position p of its sustain.
INT32 PeriodicSustain(DWORD dwType, const DIPERIODIC& per, DWORD p)
{
    const DWORD P = per.dwPeriod / 1000u;
    const DWORD H = P / 2u;
    if (P == 0)
        return MagnitudePlusOffset(per);
    const INT32 lMag = ClampToInt32(per.dwMagnitude);
    const INT32 lOff = per.lOffset;
    switch (dwType) {
    case EFFTYPE_SQUARE:
        return (p % P < H) ? MagnitudePlusOffset(per) : lOff;
    case EFFTYPE_SINE:
        return SineSustain(per, P, p);
    default:
        break;
    }
    // Triangle and sawteeth: a half period of 0 would interpolate over nothing.
    if (H == 0)
        return MagnitudePlusOffset(per);
    // Each half period is one line between the offset and the magnitude: the
    // triangle rises in its first half and falls in its second, the sawteeth
    // rise (up) or fall (down) in both.
    DWORD x;
    bool bRising;
    if (dwType == EFFTYPE_TRIANGLE) {
        x = (p + ((per.dwPhase / 360u) * P) / 100u) % P;
        bRising = x < H;
    } else {
        x = p % P;
        bRising = dwType == EFFTYPE_SAWTOOTHUP;
    }
    return FFLineValue(bRising ? lOff : lMag, bRising ? lMag : lOff, H, x < H ? x : x - H);
}

// The level the attack rises to (bStart) or the fade falls from; false when
// the block is missing or short.
bool EnvelopeTarget(const EFFECT_RECORD* pRec, bool bStart, INT32* plTarget)
{
    const DWORD dwType = pRec->dwEffectID;
    if (dwType == EFFTYPE_CONSTANT) {
        DICONSTANTFORCE cf;
        if (!ReadBlock(pRec, &cf))
            return false;
        *plTarget = cf.lMagnitude;
        return true;
    }
    if (dwType == EFFTYPE_RAMP) {
        DIRAMPFORCE rf;
        if (!ReadBlock(pRec, &rf))
            return false;
        *plTarget = bStart ? rf.lStart : rf.lEnd;
        return true;
    }
    if (IsPeriodicType(dwType)) {
        DIPERIODIC per;
        if (!ReadBlock(pRec, &per))
            return false;
        *plTarget = ClampToInt32(per.dwMagnitude);
        return true;
    }
    return false;  // not played: the pass never asks
}

// The sustain value at position p; 0 when the block is missing or short. A
// ramp's block is normalised in place first, on every sustain pass.
INT32 SustainForce(EFFECT_RECORD* pRec, DWORD p)
{
    const DWORD dwType = pRec->dwEffectID;
    if (dwType == EFFTYPE_CONSTANT) {
        DICONSTANTFORCE cf;
        return ReadBlock(pRec, &cf) ? cf.lMagnitude : 0;
    }
    if (dwType == EFFTYPE_RAMP) {
        DIRAMPFORCE rf;
        if (!ReadBlock(pRec, &rf))
            return 0;
        // The difference of two LONGs needs 64 bits before it is capped.
        const LONGLONG llDiff = static_cast<LONGLONG>(rf.lStart) - rf.lEnd;
        const LONG lSpan = static_cast<LONG>(std::min<LONGLONG>(llDiff < 0 ? -llDiff : llDiff, FF_MAX_FORCE));
        rf.lStart = llDiff >= 0 ? lSpan : 0;
        rf.lEnd = llDiff >= 0 ? 0 : lSpan;
        std::memcpy(pRec->lpvTypeSpecificParams, &rf, sizeof(rf));
        // One end is 0 and the other at most 10000: the line holds for any duration.
        return FFLineValue(rf.lStart, rf.lEnd, pRec->dwDurationMs, p);
    }
    DIPERIODIC per;
    if (IsPeriodicType(dwType) && ReadBlock(pRec, &per))
        return PeriodicSustain(dwType, per, p);
    return 0;
}

// The attack from its level to the start target, or the fade from the end
// target to its level; 0 when the block is missing or short.
INT32 EnvelopeForce(const EFFECT_RECORD* pRec, bool bAttack, DWORD dwLength, DWORD dwPosition)
{
    INT32 lTarget = 0;
    if (!EnvelopeTarget(pRec, bAttack, &lTarget))
        return 0;
    const INT32 lLevel = ClampToInt32(bAttack ? pRec->envelope.dwAttackLevel : pRec->envelope.dwFadeLevel);
    return FFLineValue(bAttack ? lLevel : lTarget, bAttack ? lTarget : lLevel, dwLength, dwPosition);
}

// Gains scale in 64 bits: a gain above 10000 or a force outside the nominal
// range saturates instead of wrapping.
INT32 ApplyGain(INT32 lForce, DWORD dwGain)
{
    return MulDivToInt32(lForce, dwGain, FF_GAIN_SCALE);
}

// One share after the strength factor, made non-negative; 64-bit so that
// neither the product nor the most negative share overflows. A factor of 0
// takes the share away; a negative one scales it like its magnitude.
INT32 ScaledShare(INT32 lShare, INT32 lFactor)
{
    const LONGLONG ll = (static_cast<LONGLONG>(lShare) * lFactor) / 5;
    return ClampToInt32(ll < 0 ? -ll : ll);
}

}  // namespace

// u is the time since the start delay ended. Phases: attack while u < A,
// sustain for p = u - A from 0 to D (always, for INFINITE), fade while
// q = p - D < F, then the end.
bool FFServer::TimelineForce(EFFECT_RECORD* pRec, DWORD u, INT32* plForce)
{
    const DWORD D = pRec->dwDurationMs;
    *plForce = 0;
    // An endless ramp has no line to follow: it plays silently until stopped.
    if (pRec->dwEffectID == EFFTYPE_RAMP && D == INFINITE)
        return true;

    const DWORD A = pRec->envelope.dwAttackTime / 1000u;
    if (u < A) {
        *plForce = EnvelopeForce(pRec, true, A, u);
        return true;
    }
    const DWORD p = u - A;
    if (D == INFINITE || p <= D) {
        *plForce = SustainForce(pRec, p);
        return true;
    }
    const DWORD q = p - D;
    const DWORD F = pRec->envelope.dwFadeTime / 1000u;
    if (q < F) {
        *plForce = EnvelopeForce(pRec, false, F, q);
        return true;
    }
    return false;
}

void FFServer::EvaluateRecord(EFFECT_RECORD* pRec, DWORD dwNow, INT32* plLForce, INT32* plRForce)
{
    *plLForce = 0;
    *plRForce = 0;
    const DWORD t = dwNow - pRec->dwStartTick;
    if (t < pRec->dwStartDelayMs)
        return;  // still waiting out its start delay
    if (pRec->nState != EFFECT_PLAYING)
        return;
    if (!IsPlayedType(pRec->dwEffectID)) {
        pRec->nState = EFFECT_STOPPED;  // stored, never played
        return;
    }
    INT32 lForce = 0;
    if (!TimelineForce(pRec, t - pRec->dwStartDelayMs, &lForce)) {
        // The end: a force of 0 splits into two shares of 0; ticks stay.
        pRec->nState = EFFECT_STOPPED;
        return;
    }
    if (lForce == 0)
        return;
    lForce = ApplyGain(lForce, pRec->dwGain);
    lForce = ApplyGain(lForce, m_dwDeviceGain.load(std::memory_order_relaxed));
    // Every rule splits a force of 0 into 0 and 0 (or writes nothing).
    if (lForce == 0)
        return;
    MapDirectionToMotors(plLForce, plRForce, lForce, pRec->dwFlags, pRec->rglDirection, pRec->cAxes);
}

void FFServer::EvaluatePass()
{
    LONGLONG llLeft = 0;
    LONGLONG llRight = 0;
    INT32 nSummary = EFFECT_STOPPED;
    // The share scale in fifths.
    const INT32 lFactor = FFStrengthFactor(m_dwStrengthLevel);

    Lock();
    FFWalkRecords(&m_effectQueue, [&](EFFECT_NODE* pNode) {
        EFFECT_RECORD* pRec = &pNode->rec;
        INT32 lLForce = 0;
        INT32 lRForce = 0;
        // The summary counts the state each record has when the pass reaches it.
        if (pRec->nState == EFFECT_PLAYING)
            nSummary = EFFECT_PLAYING;
        else if (pRec->nState == EFFECT_PAUSED && nSummary == EFFECT_STOPPED)
            nSummary = EFFECT_PAUSED;
        EvaluateRecord(pRec, FFGetTickCount(), &lLForce, &lRForce);
        if (lLForce != 0 || lRForce != 0) {
            llLeft += ScaledShare(lLForce, lFactor);
            llRight += ScaledShare(lRForce, lFactor);
        }
        return true;  // every record goes back at the tail
    });

    m_nFFState.store(nSummary);

    const INT32 lLeft = static_cast<INT32>(FFClamp(llLeft, -FF_MAX_FORCE, FF_MAX_FORCE));
    const INT32 lRight = static_cast<INT32>(FFClamp(llRight, -FF_MAX_FORCE, FF_MAX_FORCE));
    if (lLeft != m_lLastLeft || lRight != m_lLastRight) {
        m_lLastLeft = lLeft;
        m_lLastRight = lRight;
        WriteMotorReport(static_cast<UINT32>(lLeft), static_cast<UINT32>(lRight));
        g_nZeroReports.store(0);
    } else if (m_lLastLeft == 0 && m_lLastRight == 0) {
        // One compare-and-exchange per attempt: the counter never passes the limit.
        UINT32 nSeen = g_nZeroReports.load();
        while (nSeen < FF_MAX_ZERO_REPORTS) {
            if (g_nZeroReports.compare_exchange_weak(nSeen, nSeen + 1)) {
                WriteMotorReport(0, 0);
                break;
            }
        }
    }
    Unlock();
}

bool FFServer::RunPass()
{
    EvaluatePass();
    Sleep(10);
    return true;
}
