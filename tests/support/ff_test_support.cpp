#include "ff_test_support.h"

#include "qv_module.h"

#include <atomic>

namespace {

// Workers read it while the test sets it.
std::atomic<DWORD> g_dwTestTick{0};

DWORD TestTick()
{
    return g_dwTestTick.load();
}

}  // namespace

IDirectInputEffectDriver* CreateDriver()
{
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
    return pDriver == NULL ? 0 : InterlockedCompareExchange(&pDriver->m_cRef, 0, 0);
}

UINT32 RecordCount(FFServer* pServer)
{
    pServer->Lock();
    UINT32 c = pServer->m_effectQueue.cNodes;
    pServer->Unlock();
    return c;
}

CQV_TestClock::CQV_TestClock(DWORD dwTick) : m_pfnPrev(g_pfnFFTickCount)
{
    g_dwTestTick.store(dwTick);
    g_pfnFFTickCount = TestTick;
}

CQV_TestClock::~CQV_TestClock()
{
    g_pfnFFTickCount = m_pfnPrev;
}

void CQV_TestClock::Set(DWORD dwTick)
{
    g_dwTestTick.store(dwTick);
}
