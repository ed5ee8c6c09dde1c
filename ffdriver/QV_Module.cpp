// The module's entry, its globals and its self-registration.
#include "qv_module.h"
#include "QV_Alloc.h"
#include "QV_DayLog.h"
#include "QV_FF.h"

HMODULE g_hModule = NULL;
CQV_DayLog* g_log = NULL;
CQV_DayLog* g_errlog = NULL;
std::atomic<PFN_FF_MODULEFILENAME> g_pfnFFModuleFileName{GetModuleFileNameA};

namespace {

const char FF_INPROC_SUBKEY[] = "InProcServer32";
const char FF_THREADING_VALUE[] = "ThreadingModel";
const char FF_THREADING_MODEL[] = "Both";

// "CLSID\{...}" for this deliverable's class; false if it cannot be built.
bool BuildClassKey(char* szCLSID, size_t cchCLSID)
{
    // The GUID text has 38 characters plus its terminator, so the finished key is 6 + 38 = 44
    // characters long and fits the callers' 160 bytes.
    WCHAR wszID[129];
    char szID[129];
    if (StringFromGUID2(CLSID_RumbleFx, wszID, 128) == 0)
        return false;
    if (WideCharToMultiByte(CP_ACP, 0, wszID, -1, szID, sizeof(szID), NULL, NULL) == 0)
        return false;
    return SUCCEEDED(StringCchPrintfA(szCLSID, cchCLSID, "CLSID\\%s", szID));
}

// Removes InProcServer32 with its values, then the class key, which goes
// only when no other program keeps a subkey under it. True once our entries
// are gone: COM can no longer load the class.
bool RemoveClassEntries(const char* szCLSID)
{
    char szInProc[256];
    if (FAILED(StringCchPrintfA(szInProc, sizeof(szInProc), "%s\\%s", szCLSID, FF_INPROC_SUBKEY)))
        return false;
    RegDeleteKeyA(HKEY_CLASSES_ROOT, szInProc);
    RegDeleteKeyA(HKEY_CLASSES_ROOT, szCLSID);
    // The class key holds none of our entries once InProcServer32 is gone;
    // another program's subkey may keep it, and that is not ours to remove.
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, szInProc, 0, KEY_READ, &hKey) == ERROR_SUCCESS) {
        RegCloseKey(hKey);
        return false;
    }
    return true;
}

}  // namespace

BOOL SetClassKeyValue(LPCSTR pszKey, LPCSTR pszSubkey, LPCSTR pszValueName, LPCSTR pszValue)
{
    char szKey[256];
    // A key that does not fit is refused before the registry is touched, so no shortened key gets
    // created.
    if (pszKey == NULL || FAILED(StringCchCopyA(szKey, sizeof(szKey), pszKey)))
        return FALSE;
    if (pszSubkey != NULL) {
        if (FAILED(StringCchCatA(szKey, sizeof(szKey), "\\")) || FAILED(StringCchCatA(szKey, sizeof(szKey), pszSubkey)))
            return FALSE;
    }
    HKEY hKey = NULL;
    if (RegCreateKeyExA(HKEY_CLASSES_ROOT, szKey, 0, NULL, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &hKey,
                        NULL) != ERROR_SUCCESS)
        return FALSE;
    BOOL fResult = TRUE;
    // Without a value text the call only makes sure that the key exists.
    if (pszValue != NULL) {
        // The stored size includes the terminator: "Both" is written as 5 bytes.
        fResult = RegSetValueExA(hKey, pszValueName, 0, REG_SZ, reinterpret_cast<const BYTE*>(pszValue),
                                 static_cast<DWORD>(lstrlenA(pszValue) + 1)) == ERROR_SUCCESS;
    }
    RegCloseKey(hKey);
    return fResult;
}

// The result is 38 characters long, so cch must be at least 39. The first two bytes of Data4 form
// the fourth group and the other six the last.
int FormatGuid(LPSTR psz, size_t cch, REFGUID guid)
{
    if (FAILED(StringCchPrintfA(psz, cch, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                                static_cast<unsigned>(guid.Data1), guid.Data2, guid.Data3, guid.Data4[0],
                                guid.Data4[1], guid.Data4[2], guid.Data4[3], guid.Data4[4], guid.Data4[5],
                                guid.Data4[6], guid.Data4[7])))
        return 0;
    return lstrlenA(psz);
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        g_hModule = hInstance;
        // A failed allocation leaves the pointer NULL and does not stop the load, which is why the
        // detach branch tests both logs.
        g_log = QvNew<CQV_DayLog>("c:\\FF\\Log");
        g_errlog = QvNew<CQV_DayLog>("c:\\FF\\Log\\Err");
        break;
    case DLL_PROCESS_DETACH:
        if (g_errlog != NULL) {
            delete g_errlog;
            g_errlog = NULL;
        }
        if (g_log != NULL) {
            delete g_log;
            g_log = NULL;
        }
        // The factory object is kept through its final Release and is freed only here, at unload.
        FFFreeFactoryStore();
        break;
    default:
        break;
    }
    return TRUE;
}

HRESULT WINAPI DllRegisterServer()
{
    char szModulePath[MAX_PATH];
    DWORD cchPath = g_pfnFFModuleFileName.load()(g_hModule, szModulePath, MAX_PATH);
    // A path the call had to cut names some other file, and the entries
    // without it would be half a registration over whatever stands there:
    // then nothing is written at all.
    if (cchPath == 0 || cchPath >= MAX_PATH)
        return SELFREG_E_CLASS;
    char szCLSID[160];
    if (!BuildClassKey(szCLSID, sizeof(szCLSID)))
        return SELFREG_E_CLASS;

    BOOL fClass = SetClassKeyValue(szCLSID, NULL, NULL, NULL);
    BOOL fPath = SetClassKeyValue(szCLSID, FF_INPROC_SUBKEY, NULL, szModulePath);
    BOOL fModel = SetClassKeyValue(szCLSID, FF_INPROC_SUBKEY, FF_THREADING_VALUE, FF_THREADING_MODEL);
    if (fClass && fPath && fModel)
        return S_OK;
    // Installers must not report success for a class that was not registered,
    // and what did get written is half a registration (a path without its
    // threading model loads the class in the wrong apartment): none of it stays.
    RemoveClassEntries(szCLSID);
    return SELFREG_E_CLASS;
}

HRESULT WINAPI DllUnregisterServer()
{
    char szCLSID[160];
    if (!BuildClassKey(szCLSID, sizeof(szCLSID)))
        return SELFREG_E_CLASS;
    OutputDebugStringA("regtrace: ");
    OutputDebugStringA(szCLSID);
    OutputDebugStringA("\n");

    // Failure means our entries still stand: COM could still load the class.
    return RemoveClassEntries(szCLSID) ? S_OK : SELFREG_E_CLASS;
}
