// The last error, the handle table, and the small calls that belong nowhere else.
#include "qv_faults.h"
#include "qv_native.h"

#include <errno.h>
#include <mutex>
#include <new>
#include <unistd.h>
#include <unordered_set>

namespace {

thread_local DWORD t_dwLastError = ERROR_SUCCESS;

// Every live handle; a value not in the set is refused, as Windows refuses a
// closed or made-up handle instead of touching freed memory.
std::mutex g_mtxHandles;
std::unordered_set<CQV_KernelObject*>* g_pHandles = NULL;

}  // namespace

DWORD GetLastError()
{
    return t_dwLastError;
}

void SetLastError(DWORD dwErr)
{
    t_dwLastError = dwErr;
}

HANDLE QvInsertHandle(CQV_KernelObject* pObj)
{
    std::lock_guard<std::mutex> lock(g_mtxHandles);
    if (g_pHandles == NULL) {
        // Never freed: handles may be closed from static destructors.
        g_pHandles = new (std::nothrow) std::unordered_set<CQV_KernelObject*>();
    }
    if (g_pHandles == NULL) {
        pObj->Release();
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return NULL;
    }
    g_pHandles->insert(pObj);
    return static_cast<HANDLE>(pObj);
}

CQV_KernelObject* QvReferenceHandle(HANDLE h, DWORD dwType)
{
    CQV_KernelObject* pObj = static_cast<CQV_KernelObject*>(h);
    std::lock_guard<std::mutex> lock(g_mtxHandles);
    if (g_pHandles == NULL || g_pHandles->count(pObj) == 0 || pObj->m_dwType != dwType) {
        SetLastError(ERROR_INVALID_HANDLE);
        return NULL;
    }
    pObj->AddRef();
    return pObj;
}

BOOL CloseHandle(HANDLE h)
{
    CQV_KernelObject* pObj = static_cast<CQV_KernelObject*>(h);
    {
        std::lock_guard<std::mutex> lock(g_mtxHandles);
        if (g_pHandles == NULL || g_pHandles->erase(pObj) == 0) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
    }
    pObj->OnHandleClosed();
    pObj->Release();
    return TRUE;
}

DWORD QvErrorFromErrno(int nErrno)
{
    switch (nErrno) {
    case 0:
        return ERROR_SUCCESS;
    case ENOENT:
        return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
        return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
        return ERROR_ACCESS_DENIED;
    case EEXIST:
        return ERROR_FILE_EXISTS;
    case EBADF:
        return ERROR_INVALID_HANDLE;
    case ENOMEM:
        return ERROR_NOT_ENOUGH_MEMORY;
    case EMFILE:
    case ENFILE:
        return ERROR_TOO_MANY_OPEN_FILES;
    case ENOSPC:
    case EDQUOT:
        return ERROR_DISK_FULL;
    case EPIPE:
        return ERROR_BROKEN_PIPE;
    case ENAMETOOLONG:
        return ERROR_FILENAME_EXCED_RANGE;
    case ENOTEMPTY:
        return ERROR_DIR_NOT_EMPTY;
    case EINVAL:
    case ESPIPE:
        return ERROR_INVALID_PARAMETER;
    case ENXIO:
    case ENODEV:
        return ERROR_FILE_NOT_FOUND;
    default:
        return ERROR_GEN_FAILURE;
    }
}

MMRESULT joyGetDevCapsA(UINT_PTR uJoyID, LPJOYCAPSA pjc, UINT cbjc)
{
    // An armed failure answers its own code in place of the usual one.
    if (DWORD dwFault = QvCallFault(QVCALL_joyGetDevCapsA))
        return static_cast<MMRESULT>(dwFault);
    // No joystick is ever attached: the index is refused and the caller's
    // structure left as it was.
    return JOYERR_PARMS;
}

// ---- Only the tests and tools call what follows. ----

DWORD GetCurrentProcessId()
{
    return static_cast<DWORD>(getpid());
}

DWORD QvCountLiveHandles(DWORD dwType)
{
    std::lock_guard<std::mutex> lock(g_mtxHandles);
    DWORD dwCount = 0;
    if (g_pHandles != NULL) {
        for (const CQV_KernelObject* pObj : *g_pHandles)
            dwCount += pObj->m_dwType == dwType ? 1 : 0;
    }
    return dwCount;
}
