// Platform calls that fail on purpose: natively the layer's seam makes the
// n-th call of a named function fail as Windows does; under Windows' own
// calls there is none, and tests that need one skip.
#pragma once

#include "qv_platform.h"

bool QvCanFailCalls();

// Arms one failure for the scope's life: the nCall-th call of pszCall from
// now fails with dwError. On leaving, every call is disarmed and every count
// starts again.
class CQvCallFault {
public:
    CQvCallFault(const char* pszCall, DWORD nCall, DWORD dwError);
    ~CQvCallFault();
    CQvCallFault(const CQvCallFault&) = delete;
    CQvCallFault& operator=(const CQvCallFault&) = delete;

    // Whether the armed call has failed yet.
    bool Failed() const;
};

// Calls of pszCall since the counts last started (0 under Windows' calls).
DWORD QvCallCount(const char* pszCall);

// The calling thread's calls neither count nor fail for the scope's life: a
// test looks at what a run left without changing the run's counts.
class CQvUncountedCalls {
public:
    CQvUncountedCalls();
    ~CQvUncountedCalls();
    CQvUncountedCalls(const CQvUncountedCalls&) = delete;
    CQvUncountedCalls& operator=(const CQvUncountedCalls&) = delete;
};
