// Internal to the native layer: the kernel-object base behind HANDLE values,
// the process-wide handle table and the helpers the layer's files share.
#pragma once

#include "qv_platform.h"

#include <atomic>
#include <string>

// Type tags of the objects behind a HANDLE.
#define QV_OBJECT_THREAD 1u
#define QV_OBJECT_FILE 2u

// A kernel object: reference counted, since a call that uses a handle keeps
// the object alive while another thread closes the handle.
class CQV_KernelObject {
public:
    explicit CQV_KernelObject(DWORD dwType) : m_dwType(dwType), m_cRef(1) {}
    virtual ~CQV_KernelObject() {}

    void AddRef() { m_cRef.fetch_add(1, std::memory_order_relaxed); }
    void Release()
    {
        if (m_cRef.fetch_sub(1, std::memory_order_acq_rel) == 1)
            delete this;
    }
    // Called once, when the handle that stands for the object is closed.
    virtual void OnHandleClosed() {}

    const DWORD m_dwType;

private:
    std::atomic<LONG> m_cRef;
};

// Makes the object a live handle; the handle takes over the caller's
// reference. NULL (and the object released) when the table cannot grow.
HANDLE QvInsertHandle(CQV_KernelObject* pObj);
// The live object behind h if it has the type, with a reference that the
// caller releases; NULL with ERROR_INVALID_HANDLE otherwise.
CQV_KernelObject* QvReferenceHandle(HANDLE h, DWORD dwType);

// The live handles of one object type; the test support counts thread handles
// with it, since they hold no descriptor.
DWORD QvCountLiveHandles(DWORD dwType);

// Directory that "c:\" maps to: QV_DRIVE_ROOT, or a folder in the user's data
// directory when it is not set.
const char* QvDriveRoot();

// Maps a Windows path to a native one: "X:\a\b" lies under QvDriveRoot(),
// "\a" likewise, a path beginning with '/' is used as it stands; backslashes
// become slashes. False with the last error set when the path cannot be mapped.
bool QvMapPath(LPCSTR pszPath, std::string* pstrNative);

// The Win32 error code closest to an errno value.
DWORD QvErrorFromErrno(int nErrno);
// ERROR_FILE_NOT_FOUND when the folder that would hold the native path
// exists, else ERROR_PATH_NOT_FOUND, as Windows tells a missing name from a
// missing folder.
DWORD QvMissingPathError(const std::string& strNative);

// The load address of the module behind a dynamic-loader handle (the
// module's HMODULE), and the program's own; NULL when unknown.
void* QvBaseOfDlHandle(void* hDl);
void* QvMainBase();
