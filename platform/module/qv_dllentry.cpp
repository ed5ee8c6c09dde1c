// Natively the loader does not call DllMain; each module gets these two hooks,
// which make the process attach and detach calls at load and unload.
#include "qv_platform.h"
#include <dlfcn.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pvReserved);

namespace {

HINSTANCE ThisModule()
{
    Dl_info info;
    static const int s_nAnchor = 0;
    if (dladdr(&s_nAnchor, &info) == 0)
        return NULL;
    return static_cast<HINSTANCE>(info.dli_fbase);
}

__attribute__((constructor)) void QvModuleAttach()
{
    DllMain(ThisModule(), DLL_PROCESS_ATTACH, NULL);
}

__attribute__((destructor)) void QvModuleDetach()
{
    DllMain(ThisModule(), DLL_PROCESS_DETACH, NULL);
}

}  // namespace
