// Modules over the dynamic loader, and the debugger output. A module handle
// is the module's load address (dli_fbase), the value its own code finds with
// dladdr, so that LoadLibraryA and the module's DllMain see the same handle.
#include "qv_native.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <map>
#include <mutex>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

namespace {

struct CQV_LoadedModule {
    void* hDl;      // the loader's handle, one dlopen per LoadLibraryA
    LONG cLoads;    // LoadLibraryA calls not yet matched by FreeLibrary
};

std::mutex g_mtxModules;
// Never freed: modules may be freed from static destructors.
std::map<void*, CQV_LoadedModule>* g_pModules = NULL;

void* BaseOfDlHandle(void* hDl)
{
    struct link_map* pMap = NULL;
    if (dlinfo(hDl, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == NULL || pMap->l_ld == NULL)
        return NULL;
    Dl_info info;
    if (dladdr(pMap->l_ld, &info) == 0)
        return NULL;
    return info.dli_fbase;
}

void* MainBase()
{
    static void* s_pvBase = [] {
        void* hDl = dlopen(NULL, RTLD_LAZY);
        return hDl == NULL ? NULL : BaseOfDlHandle(hDl);
    }();
    return s_pvBase;
}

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

// Copies like Windows (Vista and later): a name that does not fit is cut to
// cch - 1 characters and terminated, the answer is cch.
DWORD CopyModuleName(const char* pszName, LPSTR psz, DWORD cch)
{
    size_t cchName = strlen(pszName);
    if (cch == 0) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    if (cchName >= cch) {
        memcpy(psz, pszName, cch - 1);
        psz[cch - 1] = '\0';
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return cch;
    }
    memcpy(psz, pszName, cchName + 1);
    SetLastError(ERROR_SUCCESS);
    return static_cast<DWORD>(cchName);
}

}  // namespace

DWORD GetModuleFileNameA(HMODULE hModule, LPSTR psz, DWORD cch)
{
    char szPath[PATH_MAX];
    Dl_info info;
    bool fMain = hModule == NULL;
    if (!fMain) {
        if (dladdr(hModule, &info) == 0 || info.dli_fname == NULL) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        fMain = info.dli_fbase == MainBase();
    }
    if (fMain) {
        ssize_t cb = readlink("/proc/self/exe", szPath, sizeof(szPath) - 1);
        if (cb < 0) {
            SetLastError(ERROR_GEN_FAILURE);
            return 0;
        }
        szPath[cb] = '\0';
        return CopyModuleName(szPath, psz, cch);
    }
    if (info.dli_fname[0] == '/')
        return CopyModuleName(info.dli_fname, psz, cch);
    // Loaded by a relative name: the absolute path, as Windows gives.
    if (realpath(info.dli_fname, szPath) == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return 0;
    }
    return CopyModuleName(szPath, psz, cch);
}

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
    void* pvBase = BaseOfDlHandle(hDl);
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
    void* pvBase = hModule == NULL ? MainBase() : hModule;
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
        if (pvBase == MainBase())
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
        return static_cast<HMODULE>(MainBase());
    std::string strPath;
    if (!LoaderPath(pszPath, &strPath))
        return NULL;
    void* hDl = dlopen(strPath.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (hDl == NULL) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return NULL;
    }
    void* pvBase = BaseOfDlHandle(hDl);
    dlclose(hDl);
    if (pvBase == NULL)
        SetLastError(ERROR_MOD_NOT_FOUND);
    return static_cast<HMODULE>(pvBase);
}

void OutputDebugStringA(LPCSTR psz)
{
    if (psz == NULL)
        return;
    fputs(psz, stderr);  // as given: the caller writes its own line ends
    fflush(stderr);
}
