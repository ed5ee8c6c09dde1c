#include "user_settings.h"

#include "QV_FF.h"

BYTE MotorByte(UINT32 uSum, UINT32 uPercent)
{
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

bool CreateSettingKey(const char* pszKey)
{
    HKEY hKey = NULL;
    if (RegCreateKeyA(HKEY_CURRENT_USER, pszKey, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

bool DeleteSettingValue(const char* pszKey)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, pszKey, 0, KEY_ALL_ACCESS, &hKey) != ERROR_SUCCESS)
        return false;
    LSTATUS ls = RegDeleteValueA(hKey, FF_SETTING_VALUE);
    RegCloseKey(hKey);
    return ls == ERROR_SUCCESS;
}

void DeleteSettingKey(const char* pszKey)
{
    DeleteSettingValue(pszKey);
    RegDeleteKeyA(HKEY_CURRENT_USER, pszKey);
}

bool SettingKeyExists(const char* pszKey)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, pszKey, 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    RegCloseKey(hKey);
    return true;
}

CQvUserSetting::CQvUserSetting(const char* pszKey) : m_pszKey(pszKey)
{
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, m_pszKey, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
        m_fHadKey = true;
        DWORD cb = sizeof(m_abOld);
        m_fHadValue = RegQueryValueExA(hKey, FF_SETTING_VALUE, NULL, &m_dwOldType, m_abOld, &cb) == ERROR_SUCCESS;
        m_cbOld = cb;
        RegCloseKey(hKey);
    }
}

CQvUserSetting::CQvUserSetting(const char* pszKey, DWORD dwValue) : CQvUserSetting(pszKey)
{
    m_fSet = SetSettingDword(m_pszKey, dwValue);
}

CQvUserSetting::~CQvUserSetting()
{
    if (m_fHadValue)
        SetSettingRaw(m_pszKey, m_dwOldType, m_abOld, m_cbOld);
    else
        DeleteSettingValue(m_pszKey);
    // The driver creates the percent key for every report; once its reports
    // are over, a key that was missing goes again.
    if (!m_fHadKey)
        DeleteSettingKey(m_pszKey);
}
