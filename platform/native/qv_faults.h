// Calls of the layer that a test can make fail: each counts its calls, and
// the armed one answers as Windows does on failure, with the error given.
// Internal to the layer; tests reach the control through qv_test_faults.h.
#pragma once

#include "qv_platform.h"

enum QVCALL {
    QVCALL_CreateThread,
    QVCALL_ResumeThread,
    QVCALL_CreateFileA,
    QVCALL_WriteFile,
    QVCALL_SetFilePointer,
    QVCALL_CreateDirectoryA,
    QVCALL_RegCreateKeyExA,
    QVCALL_RegCreateKeyA,
    QVCALL_RegOpenKeyExA,
    QVCALL_RegQueryValueExA,
    QVCALL_RegSetValueExA,
    QVCALL_RegDeleteKeyA,
    QVCALL_WideCharToMultiByte,
    QVCALL_GetModuleFileNameA,
    QVCALL_joyGetDevCapsA,
    QVCALL_COUNT
};

// Counts the call; the error code the call is to fail with when it is the
// armed one, else 0.
DWORD QvCallFault(QVCALL nCall);
