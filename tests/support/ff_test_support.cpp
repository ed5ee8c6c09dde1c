/*
 * Reaches the driver through its COM exports and its globals, so tests can create it, inspect it
 * and steer its inputs. Settings go through the current user's registry. Time comes from one
 * process-wide tick, which every clock object shares.
 */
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

UINT32 RecordCount(FFServer* pServer)
{
    pServer->Lock();
    // Copied under the lock; the store may change once it is released.
    UINT32 c = pServer->m_effectQueue.cNodes;
    pServer->Unlock();
    return c;
}

BYTE MotorByte(UINT32 uSum, UINT32 uPercent)
{
    // Division truncates before tripling: sum 500 at 50 percent gives 63, 189, then 94. Sum 2000
    // at 100 gives 765, capped to 255.
    UINT32 v = (uSum * 255u / 2000u) * 3u * uPercent / 100u;
    return static_cast<BYTE>(v > 255u ? 255u : v);
}

bool SetSettingRaw(const char* pszKey, DWORD dwType, const void* pv, DWORD cb)
{
    HKEY hKey = NULL;
    if (RegCreateKeyA(HKEY_CURRENT_USER, pszKey, &hKey) != ERROR_SUCCESS)
        return false;
    LSTATUS ls = RegSetValueExA(hKey, FF_SETTING_VALUE, 0, dwType, static_cast<const BYTE*>(pv), cb);
    RegCloseKey(hKey);
    return ls == ERROR_SUCCESS;
}

bool SetSettingDword(const char* pszKey, DWORD dwValue)
{
    return SetSettingRaw(pszKey, REG_DWORD, &dwValue, sizeof(dwValue));
}

void DeleteSettingValue(const char* pszKey)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, pszKey, 0, KEY_ALL_ACCESS, &hKey) == ERROR_SUCCESS) {
        RegDeleteValueA(hKey, FF_SETTING_VALUE);
        RegCloseKey(hKey);
    }
}

void DeleteSettingKey(const char* pszKey)
{
    DeleteSettingValue(pszKey);
    RegDeleteKeyA(HKEY_CURRENT_USER, pszKey);
}

CQV_TestClock::CQV_TestClock(DWORD dwTick) : m_pfnPrev(g_pfnFFTickCount)
{
    // The tick is stored first, so no call through the new pointer sees an older one.
    g_dwTestTick.store(dwTick);
    g_pfnFFTickCount = TestTick;
}

CQV_TestClock::~CQV_TestClock()
{
    // Nested clocks must end in reverse order; the tick itself is not restored.
    g_pfnFFTickCount = m_pfnPrev;
}

void CQV_TestClock::Set(DWORD dwTick)
{
    g_dwTestTick.store(dwTick);
}
