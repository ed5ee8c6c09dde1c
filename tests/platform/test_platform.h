// What tests, benchmarks and tools ask of the system that the driver never
// does: where "c:\" lies, and the process's counts and CPU time. Kept out of
// the platform layer so that the deliverables import no process inspection.
#pragma once

#include "qv_platform.h"

// Directory that "c:\" maps to (natively the layer's root; on Windows "c:").
// Tests use it to look at files the code under test made.
const char* QvDriveRoot();

// Number of kernel objects the process holds open (handles on Windows,
// file descriptors and thread handles natively) and its thread count; for
// leak checks.
DWORD QvProcessHandleCount();
DWORD QvProcessThreadCount();

// CPU time the whole process has used so far, user and kernel, all threads,
// in milliseconds; for cost figures of benchmarks.
double QvProcessCpuMs();
