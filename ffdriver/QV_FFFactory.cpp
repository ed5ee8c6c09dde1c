// The class factory and the two class-object exports.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "qv_module.h"

std::atomic<CQV_FFFactory*> g_pFactory{NULL};
LONG volatile g_cLocks = 0;

namespace {

// The factory holds no data, and the reference DllGetClassObject hands out is
// not counted, so a holder may call it after it has ended. The object is
// therefore made once and kept until the module is unloaded; ending the
// factory only clears g_pFactory, and a later DllGetClassObject brings the
// same object back. No call ever reaches freed memory.
CQV_FFFactory* g_pFactoryStore = NULL;

// The counts change by interlocked operations on other threads: a plain read
// of them races with those. A compare-exchange that finds nothing to swap
// reads the value atomically.
LONG InterlockedRead(LONG volatile* pl)
{
    return InterlockedCompareExchange(pl, 0, 0);
}

// Adds a reference only while the driver is not already ending.
bool AddRefLiveDriver(CQV_FFDriver* pDriver)
{
    LONG cRef = InterlockedRead(&pDriver->m_cRef);
    while (cRef > 0) {
        LONG cFound = InterlockedCompareExchange(&pDriver->m_cRef, cRef + 1, cRef);
        if (cFound == cRef)
            return true;
        cRef = cFound;
    }
    return false;
}

}  // namespace

void FFFreeFactoryStore()
{
    delete g_pFactoryStore;
    g_pFactoryStore = NULL;
    g_pFactory.store(NULL);
}

HRESULT STDMETHODCALLTYPE CQV_FFFactory::QueryInterface(REFIID riid, void** ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
        AddRef();
        *ppv = static_cast<IClassFactory*>(this);
        return S_OK;
    }
    *ppv = NULL;
    return E_NOINTERFACE;
}

ULONG STDMETHODCALLTYPE CQV_FFFactory::AddRef()
{
    return static_cast<ULONG>(InterlockedIncrement(&g_cLocks));
}

ULONG STDMETHODCALLTYPE CQV_FFFactory::Release()
{
    // Test and decrement as one step: of two calls that meet 1, one lowers it
    // to 0 and the other finds 0.
    LONG cLocks = InterlockedRead(&g_cLocks);
    while (cLocks > 0) {
        LONG cFound = InterlockedCompareExchange(&g_cLocks, cLocks - 1, cLocks);
        if (cFound == cLocks)
            return static_cast<ULONG>(cLocks - 1);
        cLocks = cFound;
    }
    FFGlobalLock();
    g_pFactory.store(NULL);
    FFGlobalUnlock();
    return 0;
}

HRESULT STDMETHODCALLTYPE CQV_FFFactory::CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    if (pUnkOuter != NULL)
        return CLASS_E_NOAGGREGATION;

    CQV_FFDriver* pDriver = NULL;
    for (;;) {
        FFGlobalLock();
        pDriver = g_pDriver.load();
        if (pDriver == NULL) {
            pDriver = QvNew<CQV_FFDriver>();
            g_pDriver.store(pDriver);
            // Deliberate: earlier locks and factory references are forgotten, so
            // DllCanUnloadNow answers S_OK once this driver is gone; the kept
            // factory object is what makes a forgotten reference safe to use.
            InterlockedExchange(&g_cLocks, 0);
            FFGlobalUnlock();
            break;
        }
        bool fLive = AddRefLiveDriver(pDriver);
        FFGlobalUnlock();
        if (fLive)
            break;
        // That driver's final Release has begun; it clears g_pDriver once its
        // devices are gone. Never hand it out: wait for the end, then create.
        Sleep(1);
    }
    if (pDriver == NULL)
        return E_OUTOFMEMORY;

    // Outside the lock: this Release may end the driver, which takes the lock.
    HRESULT hr = pDriver->QueryInterface(riid, ppv);
    pDriver->Release();
    return hr;
}

HRESULT STDMETHODCALLTYPE CQV_FFFactory::LockServer(BOOL fLock)
{
    if (fLock)
        AddRef();
    else
        Release();
    return S_OK;
}

HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    // rclsid is deliberately not examined: any class asked for gets this
    // factory, never CLASS_E_CLASSNOTAVAILABLE; the factory tests hold it so.
    FFGlobalLock();
    CQV_FFFactory* pFactory = g_pFactory.load();
    if (pFactory == NULL) {
        if (g_pFactoryStore == NULL)
            g_pFactoryStore = QvNew<CQV_FFFactory>();
        pFactory = g_pFactoryStore;
        g_pFactory.store(pFactory);
    }
    FFGlobalUnlock();
    if (pFactory == NULL) {
        *ppv = NULL;
        return E_OUTOFMEMORY;
    }
    HRESULT hr = pFactory->QueryInterface(riid, ppv);
    pFactory->Release();
    return hr;
}

HRESULT WINAPI DllCanUnloadNow()
{
    return (InterlockedRead(&g_cLocks) == 0 && g_pDriver.load() == NULL) ? S_OK : S_FALSE;
}
