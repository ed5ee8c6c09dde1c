// Loading and unloading modules over the dynamic loader: only the tests,
// the tools and the layer's COM runtime call these; the driver is loaded.
#include "qv_native.h"

#include <dlfcn.h>
#include <map>
#include <mutex>

namespace {

struct CQV_LoadedModule {
    void* hDl;      // the loader's handle, one dlopen per LoadLibraryA
    LONG cLoads;    // LoadLibraryA calls not yet matched by FreeLibrary
};

std::mutex g_mtxModules;
// Never freed: modules may be freed from static destructors.
std::map<void*, CQV_LoadedModule>* g_pModules = NULL;

// The loader's path for a module name: Windows paths are mapped like file
// names, a bare name is left to the loader's search.
bool LoaderPath(LPCSTR pszPath, std::string* pstrPath)
{
    if (pszPath == NULL || pszPath[0] == '\0') {
        SetLastError(ERROR_INVALID_PARAMETER);
        return false;
    }
    return QvMapPath(pszPath, pstrPath);
}

}  // namespace

HMODULE LoadLibraryA(LPCSTR pszPath)
{
    std::string strPath;
    if (!LoaderPath(pszPath, &strPath))
        return NULL;
    // The loader runs the module's constructors, and with them its DllMain,
    // without our lock held.
    void* hDl = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (hDl == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    void* pvBase = QvBaseOfDlHandle(hDl);
    if (pvBase == NULL) {
        dlclose(hDl);
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    std::lock_guard<std::mutex> lock(g_mtxModules);
    if (g_pModules == NULL)
        g_pModules = new std::map<void*, CQV_LoadedModule>();
    CQV_LoadedModule& mod = (*g_pModules)[pvBase];
    mod.hDl = hDl;
    ++mod.cLoads;
    return static_cast<HMODULE>(pvBase);
}

BOOL FreeLibrary(HMODULE hModule)
{
    void* hDl = NULL;
    {
        std::lock_guard<std::mutex> lock(g_mtxModules);
        if (g_pModules == NULL || g_pModules->count(hModule) == 0) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return FALSE;
        }
        auto it = g_pModules->find(hModule);
        hDl = it->second.hDl;
        if (--it->second.cLoads == 0)
            g_pModules->erase(it);
    }
    dlclose(hDl);  // its destructors, and DllMain's detach, run unlocked
    return TRUE;
}

namespace {

// dlsym also searches the module's dependencies; Windows answers only with
// the module's own exports.
void* OwnSymbol(void* hDl, void* pvBase, LPCSTR pszName)
{
    void* pv = dlsym(hDl, pszName);
    Dl_info info;
    if (pv != NULL && (dladdr(pv, &info) == 0 || info.dli_fbase != pvBase))
        pv = NULL;
    return pv;
}

}  // namespace

void* GetProcAddress(HMODULE hModule, LPCSTR pszName)
{
    if (pszName == NULL || reinterpret_cast<ULONG_PTR>(pszName) < 0x10000) {
        SetLastError(ERROR_PROC_NOT_FOUND);  // ordinals are not supported
        return NULL;
    }
    void* pvBase = hModule == NULL ? QvMainBase() : hModule;
    void* pv = NULL;
    bool fFound = false;
    {
        // Under the lock, so that a FreeLibrary on another thread waits.
        std::lock_guard<std::mutex> lock(g_mtxModules);
        if (g_pModules != NULL) {
            auto it = g_pModules->find(pvBase);
            if (it != g_pModules->end()) {
                fFound = true;
                pv = OwnSymbol(it->second.hDl, pvBase, pszName);
            }
        }
    }
    if (!fFound) {
        // Not loaded by LoadLibraryA (the program, or a module the loader
        // brought in): a temporary reference of the loader's own.
        void* hTemp = NULL;
        Dl_info info;
        if (pvBase == QvMainBase())
            hTemp = dlopen(NULL, RTLD_LAZY);
        else if (dladdr(pvBase, &info) != 0 && info.dli_fbase == pvBase && info.dli_fname != NULL)
            hTemp = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        if (hTemp == NULL) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return NULL;
        }
        pv = OwnSymbol(hTemp, pvBase, pszName);
        dlclose(hTemp);
    }
    if (pv == NULL)
        SetLastError(ERROR_PROC_NOT_FOUND);
    return pv;
}

HMODULE GetModuleHandleA(LPCSTR pszPath)
{
    if (pszPath == NULL)
        return static_cast<HMODULE>(QvMainBase());
    std::string strPath;
    if (!LoaderPath(pszPath, &strPath))
        return NULL;
    void* hDl = dlopen(strPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (hDl == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    void* pvBase = QvBaseOfDlHandle(hDl);
    dlclose(hDl);
    if (pvBase == NULL)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return static_cast<HMODULE>(pvBase);
}

