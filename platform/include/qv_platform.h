// The one header through which the driver, its tests and its tools reach the
// operating system. On Windows it is the platform's own headers; natively it is
// our small Win32 layer with Windows sizes (DWORD and LONG are 32-bit).
#pragma once

#ifdef _WIN32
#ifndef DIRECTINPUT_VERSION
#define DIRECTINPUT_VERSION 0x0800
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#include <objbase.h>
#include <olectl.h>
#include <mmsystem.h>
#include <dinput.h>
#include <dinputd.h>
#define STRSAFE_NO_DEPRECATE
#include <strsafe.h>
#define QV_W(s) L##s
#define QV_EXPORT extern "C"
#define QV_MODULE_SUFFIX ".dll"
#else
#include "../native/qv_win32.h"
#include "../native/qv_com.h"
#include "../native/qv_dinput.h"
#define QV_W(s) u##s
#define QV_MODULE_SUFFIX ".so"
#define QV_EXPORT extern "C" __attribute__((visibility("default")))
#endif

#include <cstddef>

// Multibyte-aware search for the next backslash: steps over double-byte
// characters of the ANSI code page, so a trail byte is never a separator.
// Returns NULL when the text ends first.
const char* QvFindBackslash(const char* psz);
