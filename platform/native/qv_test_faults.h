// Test control of the layer's failing calls (natively only: Windows' own calls
// have no such seam). Every named call counts how often it is made; an armed
// call makes its n-th call from the arming on fail with the answer Windows
// gives on failure and the error code given. The driver never arms one.
#pragma once

#include "qv_platform.h"

// The names of the calls that can be made to fail, NULL-terminated.
extern const char* const g_rgszQvFailableCalls[];

// Arms pszCall to fail its nCall-th call (1 for the next) with dwError, and
// starts its count again; nCall 0 disarms it. False for an unknown name.
bool QvFailCall(const char* pszCall, DWORD nCall, DWORD dwError);
// Calls of pszCall since its count last started (0 for an unknown name).
DWORD QvCallCount(const char* pszCall);
// How many armed calls have failed since the last reset.
DWORD QvCallsFailed();
// Disarms every call and starts every count at 0.
void QvResetCallFaults();
// Whether the calling thread's calls count and can fail (they do unless
// turned off): a test's own look at the registry or the files must not
// move the counts of the run it checks.
void QvCountCallsOfThisThread(bool fCount);
