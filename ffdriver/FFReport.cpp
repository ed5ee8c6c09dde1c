// The HID output report that carries the two motor strengths to the gamepad.
#include "QV_FF.h"

namespace {

const DWORD FF_DEFAULT_PERCENT = 75;
const DWORD FF_MAX_PERCENT = 100;
const DWORD FF_REPORT_SIZE = 5;

// The motor strength in percent, read afresh for every report.
DWORD ReadMotorPercent()
{
    HKEY hKey = NULL;
    if (RegCreateKeyA(HKEY_CURRENT_USER, FF_MOTOR_PERCENT_KEY, &hKey) != ERROR_SUCCESS)
        return FF_DEFAULT_PERCENT;
    DWORD dwType = REG_NONE;
    DWORD dwVal = 0;
    DWORD dwRet = sizeof(dwVal);
    LSTATUS ls = RegQueryValueExA(hKey, FF_SETTING_VALUE, NULL, &dwType, reinterpret_cast<LPBYTE>(&dwVal), &dwRet);
    RegCloseKey(hKey);
    if (ls != ERROR_SUCCESS || dwType != REG_DWORD)
        return FF_DEFAULT_PERCENT;
    return dwVal > FF_MAX_PERCENT ? FF_MAX_PERCENT : dwVal;
}

// Strength 0..10000 to a motor byte: times 255, by 2000, times 3, times the
// percent, by 100, each division truncating; the byte depends on that order of
// the steps. Capped at 255.
BYTE MotorByte(UINT32 uStrength, DWORD dwPercent)
{
    UINT32 v = uStrength * 255u;
    v /= 2000u;
    v *= 3u;
    v *= dwPercent;
    v /= 100u;
    return static_cast<BYTE>(v > 255u ? 255u : v);
}

}  // namespace

std::atomic<PFN_FF_REPORT_HOOK> g_pfnFFReportHook{NULL};

bool FFServer::SetDevicePath(LPCWSTR pwszPath)
{
    if (WideCharToMultiByte(CP_ACP, 0, pwszPath, -1, m_szDevicePath, sizeof(m_szDevicePath), NULL, NULL) == 0) {
        m_szDevicePath[0] = '\0';
        return false;
    }
    return true;
}

int FFServer::WriteMotorReport(UINT32 uLeft, UINT32 uRight)
{
    if (PFN_FF_REPORT_HOOK pfnHook = g_pfnFFReportHook.load())
        pfnHook(this, uLeft, uRight);
    DWORD dwPercent = ReadMotorPercent();

    BYTE Buf[FF_REPORT_SIZE] = {0, 0, 0, 0, 0};
    if (uLeft != 0 || uRight != 0) {
        Buf[3] = MotorByte(uLeft, dwPercent);
        Buf[4] = MotorByte(uRight, dwPercent);
    }

    HANDLE hDevice = CreateFileA(m_szDevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                 NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hDevice != INVALID_HANDLE_VALUE) {
        DWORD Ret = 0;
        WriteFile(hDevice, Buf, FF_REPORT_SIZE, &Ret, NULL);
        CloseHandle(hDevice);
    }
    return 0;
}
