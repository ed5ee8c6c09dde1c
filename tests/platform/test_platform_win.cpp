// The test side of the platform on Windows: Toolhelp, the process's handle
// count and times, and the system's handle list where Wine counts no handles.
#include "test_platform.h"

#include <tlhelp32.h>

const char* QvDriveRoot()
{
    return "c:";
}

namespace {

// One entry of the system's handle list (SystemExtendedHandleInformation).
struct QV_HANDLE_ENTRY_EX {
    PVOID pObject;
    ULONG_PTR uProcessId;
    ULONG_PTR uHandle;
    ULONG ulAccess;
    USHORT usBackTrace;
    USHORT usTypeIndex;
    ULONG ulAttributes;
    ULONG ulReserved;
};

struct QV_HANDLE_INFO_EX {
    ULONG_PTR cHandles;
    ULONG_PTR uReserved;
    QV_HANDLE_ENTRY_EX rgEntry[1];
};

typedef LONG(WINAPI* PFN_NT_QUERY_SYSTEM_INFORMATION)(ULONG, PVOID, ULONG, PULONG);
const ULONG c_ulSystemExtendedHandleInformation = 64;
const LONG c_lStatusInfoLengthMismatch = static_cast<LONG>(0xC0000004L);

// This process's entries in the system's handle list; 0 when it can't be read.
DWORD CountHandlesInSystemList()
{
    HMODULE hNtdll = GetModuleHandleA("ntdll.dll");
    PFN_NT_QUERY_SYSTEM_INFORMATION pfn =
        hNtdll != NULL ? reinterpret_cast<PFN_NT_QUERY_SYSTEM_INFORMATION>(
                             reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtQuerySystemInformation")))
                       : NULL;
    if (pfn == NULL)
        return 0;
    HANDLE hHeap = GetProcessHeap();
    ULONG cb = 1u << 16;
    for (int nTry = 0; nTry < 12; ++nTry, cb *= 2) {
        QV_HANDLE_INFO_EX* pInfo = static_cast<QV_HANDLE_INFO_EX*>(HeapAlloc(hHeap, 0, cb));
        if (pInfo == NULL)
            return 0;
        ULONG cbNeeded = 0;
        LONG lStatus = pfn(c_ulSystemExtendedHandleInformation, pInfo, cb, &cbNeeded);
        if (lStatus == c_lStatusInfoLengthMismatch) {
            HeapFree(hHeap, 0, pInfo);
            continue;
        }
        DWORD dwCount = 0;
        if (lStatus >= 0) {
            const ULONG_PTR uPid = GetCurrentProcessId();
            for (ULONG_PTR i = 0; i < pInfo->cHandles; ++i)
                dwCount += pInfo->rgEntry[i].uProcessId == uPid ? 1 : 0;
        }
        HeapFree(hHeap, 0, pInfo);
        return dwCount;
    }
    return 0;
}

}  // namespace

DWORD QvProcessHandleCount()
{
    DWORD dwCount = 0;
    GetProcessHandleCount(GetCurrentProcess(), &dwCount);
    // A live process always holds handles; Wine answers 0 here, and its
    // system handle list is the count that can be had there.
    if (dwCount == 0)
        dwCount = CountHandlesInSystemList();
    return dwCount;
}

DWORD QvProcessThreadCount()
{
    HANDLE hSnap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (hSnap == INVALID_HANDLE_VALUE)
        return 0;
    DWORD dwPid = GetCurrentProcessId();
    DWORD dwCount = 0;
    THREADENTRY32 te;
    te.dwSize = sizeof(te);
    for (BOOL fMore = Thread32First(hSnap, &te); fMore; fMore = Thread32Next(hSnap, &te)) {
        if (te.th32OwnerProcessID == dwPid)
            ++dwCount;
    }
    CloseHandle(hSnap);
    return dwCount;
}

double QvProcessCpuMs()
{
    FILETIME ftCreation, ftExit, ftKernel, ftUser;
    if (!GetProcessTimes(GetCurrentProcess(), &ftCreation, &ftExit, &ftKernel, &ftUser))
        return 0.0;
    ULARGE_INTEGER uKernel, uUser;
    uKernel.LowPart = ftKernel.dwLowDateTime;
    uKernel.HighPart = ftKernel.dwHighDateTime;
    uUser.LowPart = ftUser.dwLowDateTime;
    uUser.HighPart = ftUser.dwHighDateTime;
    // FILETIME counts 100 ns units.
    return static_cast<double>(uKernel.QuadPart + uUser.QuadPart) / 10000.0;
}
