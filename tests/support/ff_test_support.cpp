#include "ff_test_support.h"

#include "qv_module.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

namespace {

// Workers read it while the test sets it.
std::atomic<DWORD> g_dwTestTick{0};

DWORD TestTick()
{
    return g_dwTestTick.load();
}

// The test clock, already at dwTick when a worker first reads it.
PFN_FF_TICKCOUNT TestTickAt(DWORD dwTick)
{
    g_dwTestTick.store(dwTick);
    return TestTick;
}

}  // namespace

IDirectInputEffectDriver* CreateDriver()
{
    // The caller owns the returned reference and must release it.
    IClassFactory* pFactory = NULL;
    if (DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) != S_OK ||
        pFactory == NULL)
        return NULL;
    IDirectInputEffectDriver* pDriver = NULL;
    HRESULT hr = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pDriver));
    pFactory->Release();
    return hr == S_OK ? pDriver : NULL;
}

LONG DriverRefs()
{
    CQV_FFDriver* pDriver = g_pDriver.load();
    // Exchanging 0 for 0 leaves the count unchanged, making this an atomic read.
    return pDriver == NULL ? 0 : InterlockedCompareExchange(&pDriver->m_cRef, 0, 0);
}

EFFECT_RECORD Record(FFServer* pServer, DWORD dwHandle)
{
    EFFECT_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    if (!FindRecord(pServer, dwHandle, &rec)) {
        ADD_FAILURE() << "no record has handle " << dwHandle;
        rec.nState = -1;  // no play state
    }
    return rec;
}

CQV_TestClock::CQV_TestClock(DWORD dwTick) : m_seam(g_pfnFFTickCount, TestTickAt(dwTick)) {}

void CQV_TestClock::Set(DWORD dwTick)
{
    g_dwTestTick.store(dwTick);
}
