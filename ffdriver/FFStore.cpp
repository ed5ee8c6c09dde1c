// The effect store: downloads, updates, removal and the play-state changes of
// one device's effects. Every operation walks the queue under the server's lock.
#include "QV_FF.h"
#include "FFQueue.h"

#include <cstddef>
#include <cstring>

namespace {

// Older hosts pass the DirectX 5 layout, which ends before dwStartDelay.
const DWORD FF_DIEFFECT_SIZE_WITH_DELAY = offsetof(DIEFFECT, dwStartDelay) + sizeof(DWORD);

// Converts microseconds to whole milliseconds, rounding down, so 2500 gives 2 and anything under
// 1000 gives 0. INFINITE has to pass through unchanged because TimelineForce tests for it;
// divided, it would become a finite 4294967 ms, about 72 minutes.
DWORD DurationMs(DWORD dwDuration)
{
    return dwDuration == INFINITE ? INFINITE : dwDuration / 1000u;
}

// The size is tested before the field is read, since a caller's shorter structure ends before
// dwStartDelay. Such an effect has no delay.
DWORD StartDelayMs(LPCDIEFFECT peff)
{
    if (peff->dwSize < FF_DIEFFECT_SIZE_WITH_DELAY)
        return 0;
    return peff->dwStartDelay / 1000u;
}

// At most FF_MAX_AXES entries are kept; a count without an array copies nothing.
UINT32 KeptAxes(LPCDIEFFECT peff)
{
    return peff->cAxes < FF_MAX_AXES ? peff->cAxes : FF_MAX_AXES;
}

// Without an array the record keeps what it had: zeros in a new node, the earlier axes in an
// update. CopyDirection follows the same rule.
void CopyAxes(EFFECT_RECORD* pRec, LPCDIEFFECT peff)
{
    if (peff->rgdwAxes != NULL)
        std::memcpy(pRec->rgdwAxes, peff->rgdwAxes, KeptAxes(peff) * sizeof(DWORD));
}

void CopyDirection(EFFECT_RECORD* pRec, LPCDIEFFECT peff)
{
    if (peff->rglDirection != NULL)
        std::memcpy(pRec->rglDirection, peff->rglDirection, KeptAxes(peff) * sizeof(LONG));
}

// A copy of the description's type-specific block. A NULL block counts as
// absent, so the pointer is NULL exactly when the size is 0. False when the
// copy cannot be allocated; then nothing is given out.
bool CopyTypeSpecific(LPCDIEFFECT peff, UINT32* pcb, void** ppv)
{
    *pcb = 0;
    *ppv = NULL;
    if (peff->cbTypeSpecificParams == 0 || peff->lpvTypeSpecificParams == NULL)
        return true;
    BYTE* pb = QvNewBytes(peff->cbTypeSpecificParams);
    if (pb == NULL)
        return false;
    std::memcpy(pb, peff->lpvTypeSpecificParams, peff->cbTypeSpecificParams);
    *pcb = peff->cbTypeSpecificParams;
    *ppv = pb;
    return true;
}

// Call with the lock held. The pass reads its own tick under the same lock, so it cannot hold a
// reading older than this start, which would wrap the unsigned difference into a huge elapsed
// time.
void StartTimeline(EFFECT_RECORD* pRec)
{
    pRec->dwStartTick = FFGetTickCount();
    pRec->dwPauseTick = pRec->dwStartTick;
}

// A playing effect holds its place in its time line.
void PauseRecord(EFFECT_RECORD* pRec)
{
    if (pRec->nState == EFFECT_PLAYING) {
        pRec->nState = EFFECT_PAUSED;
        pRec->dwPauseTick = FFGetTickCount();
    }
}

// A paused effect goes on from the point at which it was paused.
void ResumeRecord(EFFECT_RECORD* pRec)
{
    if (pRec->nState == EFFECT_PAUSED) {
        pRec->nState = EFFECT_PLAYING;
        DWORD dwPlayed = pRec->dwPauseTick - pRec->dwStartTick;
        pRec->dwStartTick = FFGetTickCount() - dwPlayed;
        pRec->dwPauseTick = pRec->dwStartTick;
    }
}

void StopRecord(EFFECT_RECORD* pRec)
{
    pRec->nState = EFFECT_STOPPED;
    pRec->dwStartTick = 0;
    pRec->dwPauseTick = 0;
}

}  // namespace

bool FFServer::AddEffect(DWORD dwEffectID, LPDWORD pdwHandle, LPCDIEFFECT peff, DWORD dwFlags)
{
    if (!m_bActive || pdwHandle == NULL || peff == NULL)
        return false;

    // The record is built completely before the lock is taken.
    EFFECT_NODE* pNode = QvNew<EFFECT_NODE>();
    if (pNode == NULL)
        return false;
    EFFECT_RECORD* pRec = &pNode->rec;
    pRec->dwEffectID = dwEffectID;
    pRec->cAxes = peff->cAxes;
    if (peff->cAxes > FF_MAX_AXES)
        OutputDebugStringA("rumblefx: assertion failed: peff->cAxes <= 4\n");
    CopyAxes(pRec, peff);
    CopyDirection(pRec, peff);
    pRec->dwDurationMs = DurationMs(peff->dwDuration);
    pRec->dwFlags = peff->dwFlags;
    pRec->dwGain = peff->dwGain;
    pRec->dwSamplePeriod = peff->dwSamplePeriod;
    pRec->dwStartDelayMs = StartDelayMs(peff);
    if (!CopyTypeSpecific(peff, &pRec->cbTypeSpecificParams, &pRec->lpvTypeSpecificParams)) {
        FFFreeNode(pNode);
        return false;
    }
    pRec->dwDownloadFlags = dwFlags;
    pRec->dwStartTick = 0;
    pRec->dwPauseTick = 0;
    pRec->nState = EFFECT_STOPPED;
    if (peff->lpEnvelope != NULL)
        std::memcpy(&pRec->envelope, peff->lpEnvelope, sizeof(DIENVELOPE));

    Lock();
    // The smallest positive handle that no record uses: walk once per
    // candidate, stopping at the first record that holds it.
    DWORD dwCandidate = 1;
    for (;;) {
        bool fTaken = false;
        UINT32 n = m_effectQueue.cNodes;
        for (UINT32 i = 0; i < n && !fTaken; ++i) {
            EFFECT_NODE* pOther = FFPopNode(&m_effectQueue);
            if (pOther == NULL)
                break;
            fTaken = pOther->rec.dwHandle == dwCandidate;
            FFPushNode(&m_effectQueue, pOther);
        }
        if (!fTaken)
            break;
        ++dwCandidate;
    }
    pRec->dwHandle = dwCandidate;
    *pdwHandle = dwCandidate;
    FFPushNode(&m_effectQueue, pNode);
    Unlock();
    return true;
}

bool FFServer::ModifyEffect(DWORD dwEffectID, DWORD dwHandle, LPCDIEFFECT peff, DWORD dwFlags)
{
    if (!m_bActive || peff == NULL)
        return false;
    bool fResult = true;
    Lock();
    FFWalkRecords(&m_effectQueue, [&](EFFECT_NODE* pNode) {
        EFFECT_RECORD* pRec = &pNode->rec;
        if (pRec->dwHandle != dwHandle)
            return true;
        // The new block is made before anything changes: an update that
        // cannot have it leaves the effect exactly as it was.
        UINT32 cbNew = 0;
        void* pvNew = NULL;
        if ((dwFlags & DIEP_TYPESPECIFICPARAMS) && !CopyTypeSpecific(peff, &cbNew, &pvNew)) {
            fResult = false;
            return true;
        }
        pRec->dwEffectID = dwEffectID;
        if (dwFlags & DIEP_DURATION)
            pRec->dwDurationMs = DurationMs(peff->dwDuration);
        if (dwFlags & DIEP_STARTDELAY)
            pRec->dwStartDelayMs = StartDelayMs(peff);
        if (dwFlags & DIEP_SAMPLEPERIOD)
            pRec->dwSamplePeriod = peff->dwSamplePeriod;
        if (dwFlags & DIEP_GAIN)
            pRec->dwGain = peff->dwGain;
        if (dwFlags & DIEP_AXES) {
            pRec->cAxes = peff->cAxes;
            CopyAxes(pRec, peff);
        }
        if (dwFlags & DIEP_DIRECTION) {
            pRec->cAxes = peff->cAxes;
            CopyDirection(pRec, peff);
        }
        if ((dwFlags & DIEP_ENVELOPE) && peff->lpEnvelope != NULL)
            std::memcpy(&pRec->envelope, peff->lpEnvelope, sizeof(DIENVELOPE));
        if (dwFlags & DIEP_TYPESPECIFICPARAMS) {
            QvDeleteBytes(pRec->lpvTypeSpecificParams);
            pRec->cbTypeSpecificParams = cbNew;
            pRec->lpvTypeSpecificParams = pvNew;
        }
        if ((dwFlags & DIEP_START) && pRec->nState != EFFECT_STOPPED)
            StartTimeline(pRec);
        return true;
    });
    Unlock();
    return fResult;
}

bool FFServer::RemoveEffect(DWORD dwHandle)
{
    if (!m_bActive)
        return false;
    Lock();
    FFWalkRecords(&m_effectQueue, [&](EFFECT_NODE* pNode) {
        if (pNode->rec.dwHandle != dwHandle)
            return true;
        // Frees the node and its block, then answers false so that the walk does not queue it
        // again.
        FFFreeNode(pNode);
        return false;
    });
    Unlock();
    return true;
}

bool FFServer::ResetEffects()
{
    if (!m_bActive)
        return false;
    StopAllEffects();
    Lock();
    FreeAllRecords();
    SwitchMotorsOff();
    Unlock();
    return true;
}

// The frame of the state operations: an inactive server answers false and
// changes nothing; otherwise every record meets fnRule in one walk under the
// lock, and the commands that silence the device switch the motors off in
// the same step.
template <class F>
bool FFServer::ApplyToRecords(F fnRule, bool fMotorsOff)
{
    if (!m_bActive)
        return false;
    Lock();
    FFWalkRecords(&m_effectQueue, [&](EFFECT_NODE* pNode) {
        fnRule(&pNode->rec);
        return true;
    });
    if (fMotorsOff)
        SwitchMotorsOff();
    Unlock();
    return true;
}

// The same for the one record with the handle; an unknown handle changes nothing.
template <class F>
bool FFServer::ApplyToEffect(DWORD dwHandle, F fnRule)
{
    return ApplyToRecords(
        [&](EFFECT_RECORD* pRec) {
            if (pRec->dwHandle == dwHandle)
                fnRule(pRec);
        },
        false);
}

bool FFServer::RestartEffect(DWORD dwHandle)
{
    return ApplyToEffect(dwHandle, [](EFFECT_RECORD* pRec) {
        pRec->nState = EFFECT_PLAYING;
        StartTimeline(pRec);
    });
}

bool FFServer::PlayEffect(DWORD dwHandle)
{
    return ApplyToEffect(dwHandle, [](EFFECT_RECORD* pRec) {
        if (pRec->nState == EFFECT_STOPPED || pRec->nState == EFFECT_PAUSED) {
            pRec->nState = EFFECT_PLAYING;
            StartTimeline(pRec);
        }
    });
}

bool FFServer::HaltEffect(DWORD dwHandle)
{
    return ApplyToEffect(dwHandle, [](EFFECT_RECORD* pRec) {
        if (pRec->nState == EFFECT_PAUSED || pRec->nState == EFFECT_PLAYING)
            StopRecord(pRec);
    });
}

bool FFServer::PauseEffect(DWORD dwHandle)
{
    return ApplyToEffect(dwHandle, PauseRecord);
}

bool FFServer::ResumeEffect(DWORD dwHandle)
{
    return ApplyToEffect(dwHandle, ResumeRecord);
}

bool FFServer::StopAllEffects()
{
    return ApplyToRecords(
        [](EFFECT_RECORD* pRec) {
            if (pRec->nState == EFFECT_PAUSED || pRec->nState == EFFECT_PLAYING)
                StopRecord(pRec);
        },
        true);
}

bool FFServer::PauseAllEffects()
{
    return ApplyToRecords(PauseRecord, true);
}

bool FFServer::ResumeAllEffects()
{
    return ApplyToRecords(ResumeRecord, false);
}

// An inactive server and an unknown handle both answer EFFECT_STOPPED. An effect that has run out
// reads as stopped once a pass has reached its end, because EvaluateRecord makes that change.
INT32 FFServer::GetEffectState(DWORD dwHandle)
{
    if (!m_bActive)
        return EFFECT_STOPPED;
    INT32 nState = EFFECT_STOPPED;
    Lock();
    FFWalkRecords(&m_effectQueue, [&](EFFECT_NODE* pNode) {
        if (pNode->rec.dwHandle == dwHandle)
            nState = pNode->rec.nState;
        return true;
    });
    Unlock();
    return nState;
}
