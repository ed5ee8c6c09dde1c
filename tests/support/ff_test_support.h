// Helpers that many of the driver's tests share: the driver obtained the way
// DirectInput obtains it, a look at the driver and the stores from inside,
// the clock seam, the user settings and the expected report bytes.
#pragma once

#include "QV_FF.h"

// The process's driver the way DirectInput obtains it: class object, then
// CreateInstance, then the factory released. NULL when any step fails.
IDirectInputEffectDriver* CreateDriver();

// The driver's reference count; 0 while no driver exists.
LONG DriverRefs();

// How many records the server's store holds, read under its lock.
UINT32 RecordCount(FFServer* pServer);

// The report byte of a clamped motor sum at a motor percent.
BYTE MotorByte(UINT32 uSum, UINT32 uPercent);

// The "Setting" value under HKEY_CURRENT_USER\pszKey: written (the key made
// when missing), or removed: the value alone, or value and key (a key that
// still has values may not go).
bool SetSettingRaw(const char* pszKey, DWORD dwType, const void* pv, DWORD cb);
bool SetSettingDword(const char* pszKey, DWORD dwValue);
void DeleteSettingValue(const char* pszKey);
void DeleteSettingKey(const char* pszKey);

// Puts the effect code on the test's clock for the life of the object and
// gives the clock back afterwards. Make it before any worker runs: the
// workers read the clock pointer.
class CQV_TestClock {
public:
    explicit CQV_TestClock(DWORD dwTick);
    ~CQV_TestClock();
    CQV_TestClock(const CQV_TestClock&) = delete;
    CQV_TestClock& operator=(const CQV_TestClock&) = delete;

    void Set(DWORD dwTick);

private:
    PFN_FF_TICKCOUNT m_pfnPrev;
};
