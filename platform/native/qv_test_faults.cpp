// The failing-call seam: a count and an arming per call, all atomic, since
// workers and host threads make the calls at once.
#include "qv_faults.h"
#include "qv_test_faults.h"

#include <atomic>
#include <cstring>

const char* const g_rgszQvFailableCalls[] = {
    "CreateThread",      "ResumeThread",     "CreateFileA",          "WriteFile",
    "SetFilePointer",    "CreateDirectoryA", "RegCreateKeyExA",      "RegCreateKeyA",
    "RegOpenKeyExA",     "RegQueryValueExA", "RegSetValueExA",       "RegDeleteKeyA",
    "WideCharToMultiByte", "GetModuleFileNameA", "joyGetDevCapsA",
    NULL,
};
static_assert(sizeof(g_rgszQvFailableCalls) / sizeof(g_rgszQvFailableCalls[0]) == QVCALL_COUNT + 1,
              "one name per failable call");

namespace {

struct CALLFAULT {
    std::atomic<DWORD> cCalls{0};
    std::atomic<DWORD> nFailAt{0};  // 0: never
    std::atomic<DWORD> dwError{0};
};

CALLFAULT g_rgFaults[QVCALL_COUNT];
std::atomic<DWORD> g_cFailed{0};
thread_local bool t_fUncounted = false;

int CallIndex(const char* pszCall)
{
    for (int i = 0; pszCall != NULL && g_rgszQvFailableCalls[i] != NULL; ++i) {
        if (std::strcmp(g_rgszQvFailableCalls[i], pszCall) == 0)
            return i;
    }
    return -1;
}

}  // namespace

DWORD QvCallFault(QVCALL nCall)
{
    if (t_fUncounted)
        return 0;
    CALLFAULT& f = g_rgFaults[nCall];
    DWORD nThis = f.cCalls.fetch_add(1) + 1;
    DWORD nAt = f.nFailAt.load();
    // The exchange makes one call the failing one, whatever threads race.
    if (nAt == 0 || nThis != nAt || !f.nFailAt.compare_exchange_strong(nAt, 0))
        return 0;
    g_cFailed.fetch_add(1);
    return f.dwError.load();
}

bool QvFailCall(const char* pszCall, DWORD nCall, DWORD dwError)
{
    int i = CallIndex(pszCall);
    if (i < 0)
        return false;
    CALLFAULT& f = g_rgFaults[i];
    f.nFailAt.store(0);
    f.cCalls.store(0);
    f.dwError.store(dwError);
    f.nFailAt.store(nCall);
    return true;
}

DWORD QvCallCount(const char* pszCall)
{
    int i = CallIndex(pszCall);
    return i < 0 ? 0 : g_rgFaults[i].cCalls.load();
}

DWORD QvCallsFailed()
{
    return g_cFailed.load();
}

void QvResetCallFaults()
{
    for (CALLFAULT& f : g_rgFaults) {
        f.nFailAt.store(0);
        f.cCalls.store(0);
        f.dwError.store(0);
    }
    g_cFailed.store(0);
}

void QvCountCallsOfThisThread(bool fCount)
{
    t_fUncounted = !fCount;
}
