#include "call_faults.h"

#ifdef _WIN32

bool QvCanFailCalls()
{
    return false;
}

CQvCallFault::CQvCallFault(const char*, DWORD, DWORD)
{
}

CQvCallFault::~CQvCallFault()
{
}

bool CQvCallFault::Failed() const
{
    return false;
}

DWORD QvCallCount(const char*)
{
    return 0;
}

CQvUncountedCalls::CQvUncountedCalls()
{
}

CQvUncountedCalls::~CQvUncountedCalls()
{
}

#else

#include "native/qv_test_faults.h"

bool QvCanFailCalls()
{
    return true;
}

CQvCallFault::CQvCallFault(const char* pszCall, DWORD nCall, DWORD dwError)
{
    QvResetCallFaults();
    QvFailCall(pszCall, nCall, dwError);
}

CQvCallFault::~CQvCallFault()
{
    QvResetCallFaults();
}

bool CQvCallFault::Failed() const
{
    return QvCallsFailed() != 0;
}

CQvUncountedCalls::CQvUncountedCalls()
{
    QvCountCallsOfThisThread(false);
}

CQvUncountedCalls::~CQvUncountedCalls()
{
    QvCountCallsOfThisThread(true);
}

#endif
