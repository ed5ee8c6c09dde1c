// The in-process side of the COM runtime: apartment bookkeeping and class
// objects found through HKCR\CLSID and loaded with LoadLibraryA. Only the
// tests and tools call it (the driver is what it loads).
#include "qv_native.h"

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace {

typedef HRESULT (*PFN_DLLGETCLASSOBJECT)(REFCLSID rclsid, REFIID riid, LPVOID* ppv);
typedef HRESULT (*PFN_DLLCANUNLOADNOW)();

// Per-thread apartment: the number of CoInitializeEx calls not yet undone and
// the model of the first. Threads without one use the process's
// multithreaded apartment while any thread holds it, as Windows does.
thread_local LONG t_cInit = 0;
thread_local bool t_fMultithreaded = false;
std::atomic<LONG> g_cMultithreaded{0};

// The modules that CoGetClassObject loaded, one entry per path.
struct CQV_ComModule {
    std::string strPath;
    HMODULE hModule;
    LONG cInUse;  // class-object calls under way into the module
    bool fUnused;           // DllCanUnloadNow answered S_OK at the last look
    DWORD dwUnusedSince;    // tick of the first such answer
};
std::mutex g_mtxComModules;
std::vector<CQV_ComModule>* g_pComModules = NULL;

bool InApartment()
{
    return t_cInit > 0 || g_cMultithreaded.load() > 0;
}

// The default value of HKCR\CLSID\{clsid}\InProcServer32.
bool InProcServerPath(REFCLSID rclsid, std::string* pstrPath)
{
    WCHAR wszId[40];
    if (StringFromGUID2(rclsid, wszId, 40) == 0)
        return false;
    std::string strKey = "CLSID\\";
    for (int i = 0; wszId[i] != 0; ++i)
        strKey += static_cast<char>(wszId[i]);
    strKey += "\\InProcServer32";
    HKEY hKey = NULL;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, strKey.c_str(), 0, KEY_READ, &hKey) != ERROR_SUCCESS)
        return false;
    DWORD dwType = REG_NONE;
    DWORD cb = 0;
    bool fOk = false;
    if (RegQueryValueExA(hKey, NULL, NULL, &dwType, NULL, &cb) == ERROR_SUCCESS &&
        (dwType == REG_SZ || dwType == REG_EXPAND_SZ) && cb > 0) {
        std::vector<BYTE> rgb(cb + 1, 0);  // one more: the stored text may lack its NUL
        if (RegQueryValueExA(hKey, NULL, NULL, &dwType, rgb.data(), &cb) == ERROR_SUCCESS) {
            *pstrPath = reinterpret_cast<const char*>(rgb.data());
            fOk = !pstrPath->empty();
        }
    }
    RegCloseKey(hKey);
    return fOk;
}

// The loaded module for the path, loading it on first use; marks it in use.
HRESULT AcquireModule(const std::string& strPath, HMODULE* phModule)
{
    {
        std::lock_guard<std::mutex> lock(g_mtxComModules);
        if (g_pComModules != NULL) {
            for (CQV_ComModule& mod : *g_pComModules) {
                if (mod.strPath == strPath) {
                    ++mod.cInUse;
                    *phModule = mod.hModule;
                    return S_OK;
                }
            }
        }
    }
    // Loaded without the lock: the module's DllMain may use COM itself.
    HMODULE hLoaded = LoadLibraryA(strPath.c_str());
    if (hLoaded == NULL)
        return CO_E_DLLNOTFOUND;
    bool fDuplicate = false;
    {
        std::lock_guard<std::mutex> lock(g_mtxComModules);
        if (g_pComModules == NULL)
            g_pComModules = new std::vector<CQV_ComModule>();
        for (CQV_ComModule& mod : *g_pComModules) {
            if (mod.strPath == strPath) {
                // Another thread loaded it meanwhile: keep its load.
                ++mod.cInUse;
                *phModule = mod.hModule;
                fDuplicate = true;
                break;
            }
        }
        if (!fDuplicate) {
            g_pComModules->push_back(CQV_ComModule{strPath, hLoaded, 1, false, 0});
            *phModule = hLoaded;
        }
    }
    if (fDuplicate)
        FreeLibrary(hLoaded);
    return S_OK;
}

void ReleaseModule(HMODULE hModule)
{
    std::lock_guard<std::mutex> lock(g_mtxComModules);
    for (CQV_ComModule& mod : *g_pComModules) {
        if (mod.hModule == hModule) {
            --mod.cInUse;
            return;
        }
    }
}

}  // namespace

HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit)
{
    bool fMultithreaded = (dwCoInit & COINIT_APARTMENTTHREADED) == 0;
    if (t_cInit > 0) {
        if (fMultithreaded != t_fMultithreaded)
            return RPC_E_CHANGED_MODE;
        ++t_cInit;
        return S_FALSE;
    }
    t_cInit = 1;
    t_fMultithreaded = fMultithreaded;
    if (fMultithreaded)
        g_cMultithreaded.fetch_add(1);
    return S_OK;
}

void CoUninitialize()
{
    if (t_cInit == 0)
        return;
    if (--t_cInit == 0 && t_fMultithreaded)
        g_cMultithreaded.fetch_sub(1);
}

HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv)
{
    if (ppv == NULL)
        return E_INVALIDARG;
    *ppv = NULL;
    if (!InApartment())
        return CO_E_NOTINITIALIZED;
    if ((dwClsContext & CLSCTX_INPROC_SERVER) == 0)
        return REGDB_E_CLASSNOTREG;  // in-process servers are the only kind
    std::string strPath;
    if (!InProcServerPath(rclsid, &strPath))
        return REGDB_E_CLASSNOTREG;
    HMODULE hModule = NULL;
    HRESULT hr = AcquireModule(strPath, &hModule);
    if (FAILED(hr))
        return hr;
    PFN_DLLGETCLASSOBJECT pfn =
        reinterpret_cast<PFN_DLLGETCLASSOBJECT>(GetProcAddress(hModule, "DllGetClassObject"));
    hr = pfn != NULL ? pfn(rclsid, riid, ppv) : CO_E_ERRORINDLL;
    ReleaseModule(hModule);
    return hr;
}

HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv)
{
    if (ppv == NULL)
        return E_POINTER;
    *ppv = NULL;
    IClassFactory* pFactory = NULL;
    HRESULT hr = CoGetClassObject(rclsid, dwClsContext, NULL, IID_IClassFactory,
                                  reinterpret_cast<LPVOID*>(&pFactory));
    if (FAILED(hr))
        return hr;
    hr = pFactory->CreateInstance(pUnkOuter, riid, ppv);
    pFactory->Release();
    return hr;
}

void CoFreeUnusedLibraries()
{
    CoFreeUnusedLibrariesEx(INFINITE, 0);
}

// As on Windows for a free-threaded or "Both" module: it is unloaded only
// once it has stayed unused for the delay (INFINITE: the default 10 minutes)
// since a call first found it unused; 0 unloads at once.
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved)
{
    const DWORD dwDelay = dwUnloadDelay == INFINITE ? 10u * 60u * 1000u : dwUnloadDelay;
    const DWORD dwNow = GetTickCount();
    std::vector<HMODULE> rghFree;
    {
        std::lock_guard<std::mutex> lock(g_mtxComModules);
        if (g_pComModules == NULL)
            return;
        for (size_t i = 0; i < g_pComModules->size();) {
            CQV_ComModule& mod = (*g_pComModules)[i];
            PFN_DLLCANUNLOADNOW pfn =
                reinterpret_cast<PFN_DLLCANUNLOADNOW>(GetProcAddress(mod.hModule, "DllCanUnloadNow"));
            bool fCanUnload = mod.cInUse == 0 && pfn != NULL && pfn() == S_OK;
            if (fCanUnload && !mod.fUnused) {
                mod.fUnused = true;
                mod.dwUnusedSince = dwNow;
            }
            mod.fUnused = fCanUnload;
            if (fCanUnload && dwNow - mod.dwUnusedSince >= dwDelay) {
                rghFree.push_back(mod.hModule);
                g_pComModules->erase(g_pComModules->begin() + static_cast<std::ptrdiff_t>(i));
            } else {
                ++i;
            }
        }
    }
    // Unloaded without the lock: the module's DllMain runs its detach.
    for (HMODULE hModule : rghFree)
        FreeLibrary(hModule);
}
