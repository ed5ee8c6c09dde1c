// The user settings the way a user sets them (the "Setting" value under a
// key of HKEY_CURRENT_USER), and the report byte that the motor percent gives.
// Free of the driver's headers: the end-to-end tests use it as well.
#pragma once

#include "qv_platform.h"

// The report byte of a clamped motor sum at a motor percent.
BYTE MotorByte(UINT32 uSum, UINT32 uPercent);

// The "Setting" value under HKEY_CURRENT_USER\pszKey: written (the key made
// when missing), the key alone made, or removed: the value alone (true when
// it stood and went), or value and key (a key that still has values may not
// go).
bool SetSettingRaw(const char* pszKey, DWORD dwType, const void* pv, DWORD cb);
bool SetSettingDword(const char* pszKey, DWORD dwValue);
bool CreateSettingKey(const char* pszKey);
bool DeleteSettingValue(const char* pszKey);
void DeleteSettingKey(const char* pszKey);
bool SettingKeyExists(const char* pszKey);

// A user setting for the life of the object: given a value, it sets it as a
// REG_DWORD; either way what stood there before (key, value, or neither) is
// put back afterwards. The Wine prefix keeps its registry from run to run.
class CQvUserSetting {
public:
    explicit CQvUserSetting(const char* pszKey);
    CQvUserSetting(const char* pszKey, DWORD dwValue);
    ~CQvUserSetting();
    CQvUserSetting(const CQvUserSetting&) = delete;
    CQvUserSetting& operator=(const CQvUserSetting&) = delete;

    bool IsSet() const { return m_fSet; }

private:
    const char* m_pszKey;
    bool m_fSet = false;
    bool m_fHadKey = false;
    bool m_fHadValue = false;
    DWORD m_dwOldType = REG_NONE;
    BYTE m_abOld[64];
    DWORD m_cbOld = 0;
};
