// The module's own file name and the debugger output: driver code. A module
// handle is the module's load address (dli_fbase), the value its own code
// finds with dladdr, so that LoadLibraryA and the module's DllMain see the
// same handle. Loading and unloading are in qv_test_modules.cpp.
#include "qv_faults.h"
#include "qv_native.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

void* QvBaseOfDlHandle(void* hDl)
{
    struct link_map* pMap = NULL;
    if (dlinfo(hDl, RTLD_DI_LINKMAP, &pMap) != 0 || pMap == NULL || pMap->l_ld == NULL)
        return NULL;
    Dl_info info;
    if (dladdr(pMap->l_ld, &info) == 0)
        return NULL;
    return info.dli_fbase;
}

void* QvMainBase()
{
    static void* s_pvBase = [] {
        void* hDl = dlopen(NULL, RTLD_LAZY);
        return hDl == NULL ? NULL : QvBaseOfDlHandle(hDl);
    }();
    return s_pvBase;
}

namespace {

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
    if (DWORD dwFault = QvCallFault(QVCALL_GetModuleFileNameA)) {
        SetLastError(dwFault);
        return 0;
    }
    char szPath[PATH_MAX];
    Dl_info info;
    bool fMain = hModule == NULL;
    if (!fMain) {
        if (dladdr(hModule, &info) == 0 || info.dli_fname == NULL) {
            SetLastError(ERROR_MOD_NOT_FOUND);
            return 0;
        }
        fMain = info.dli_fbase == QvMainBase();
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

void OutputDebugStringA(LPCSTR psz)
{
    if (psz == NULL)
        return;
    fputs(psz, stderr);  // as given: the caller writes its own line ends
    fflush(stderr);
}
