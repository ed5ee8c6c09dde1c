// Module-wide globals and the five exports of each deliverable.
#pragma once

#include "qv_platform.h"

#include <atomic>

class CQV_DayLog;

// The deliverable's class identifier (exports/clsid32.cpp or clsid64.cpp).
extern const CLSID CLSID_RumbleFx;

extern HMODULE g_hModule;
extern CQV_DayLog* g_log;
extern CQV_DayLog* g_errlog;

// Test seam, how DllRegisterServer asks for the module's own path:
// GetModuleFileNameA by default; tests set their own to give paths the loader
// can't produce here. The shipped DLL never changes it.
typedef DWORD(WINAPI* PFN_FF_MODULEFILENAME)(HMODULE hModule, LPSTR psz, DWORD cch);
extern std::atomic<PFN_FF_MODULEFILENAME> g_pfnFFModuleFileName;

QV_EXPORT BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved);
QV_EXPORT HRESULT WINAPI DllCanUnloadNow();
QV_EXPORT HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
QV_EXPORT HRESULT WINAPI DllRegisterServer();
QV_EXPORT HRESULT WINAPI DllUnregisterServer();

// Creates or opens HKEY_CLASSES_ROOT\<key>[\<subkey>] and, with a value text,
// sets the named (NULL: default) REG_SZ value. TRUE when all of that worked.
BOOL SetClassKeyValue(LPCSTR pszKey, LPCSTR pszSubkey, LPCSTR pszValueName, LPCSTR pszValue);
// The registry text form of a GUID; answers the character count (0 if cch is
// too small). Nothing in the module calls it, on purpose: registration takes
// the text from StringFromGUID2, and the module tests hold the two the same.
int FormatGuid(LPSTR psz, size_t cch, REFGUID guid);
