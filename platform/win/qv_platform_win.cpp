// The few helpers of qv_platform.h on Windows; everything else is the system's.
#include "qv_platform.h"
#include <tlhelp32.h>

const char* QvFindBackslash(const char* psz)
{
    // IsDBCSLeadByte follows the ANSI code page: a lead byte and its trail
    // byte are stepped over together.
    while (*psz != '\0') {
        if (IsDBCSLeadByte(static_cast<BYTE>(*psz))) {
            if (psz[1] == '\0')
                return NULL;
            psz += 2;
            continue;
        }
        if (*psz == '\\')
            return psz;
        ++psz;
    }
    return NULL;
}

const char* QvDriveRoot()
{
    return "c:";
}

DWORD QvProcessHandleCount()
{
    DWORD dwCount = 0;
    GetProcessHandleCount(GetCurrentProcess(), &dwCount);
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
