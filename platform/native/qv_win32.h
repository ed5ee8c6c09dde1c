// Native stand-in for the Win32 calls the driver uses, with Windows sizes and
// the semantics the driver relies on. Only what the driver, its tests and its
// tools call is here; README.md beside it lists where the layer differs from
// Windows and which calls only the tests and tools make.
#pragma once

#include <cstdint>
#include <cstddef>
#include <cstdarg>
#include <pthread.h>

// ---- basic types (Windows sizes: DWORD and LONG are 32-bit everywhere) ----
typedef unsigned char BYTE;
typedef int BOOL;
typedef uint16_t WORD;
typedef uint32_t DWORD;
typedef uint32_t UINT32;
typedef uint32_t ULONG;
typedef uint32_t UINT;
typedef int32_t LONG;
typedef int32_t INT32;
typedef int32_t INT;
typedef int64_t LONGLONG;
typedef uint64_t ULONGLONG;
typedef int32_t HRESULT;
typedef LONG LSTATUS;
typedef char CHAR;
typedef char16_t WCHAR;
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef void* HANDLE;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef void* HMODULE;
typedef void* HINSTANCE;
typedef struct QvHkey* HKEY;
typedef HKEY* PHKEY;
typedef DWORD REGSAM;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef BYTE* LPBYTE;
typedef const BYTE* LPCBYTE;
typedef BOOL* LPBOOL;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef WCHAR* LPWSTR;
typedef const WCHAR* LPCWSTR;

// The driver shares these with its host: Windows sizes and signedness.
static_assert(sizeof(BYTE) == 1 && sizeof(WORD) == 2 && sizeof(WCHAR) == 2, "Windows sizes");
static_assert(sizeof(BOOL) == 4 && sizeof(DWORD) == 4 && sizeof(UINT32) == 4 &&
                  sizeof(ULONG) == 4 && sizeof(LONG) == 4 && sizeof(INT32) == 4 &&
                  sizeof(HRESULT) == 4,
              "Windows sizes");
static_assert(sizeof(HANDLE) == sizeof(void*) && sizeof(ULONG_PTR) == sizeof(void*), "Windows sizes");
static_assert(static_cast<LONG>(-1) < 0 && static_cast<DWORD>(-1) > 0, "Windows signedness");
typedef WCHAR OLECHAR;
typedef OLECHAR* LPOLESTR;

#define TRUE 1
#define FALSE 0
#define WINAPI
#define CALLBACK
#define APIENTRY
#define INFINITE 0xFFFFFFFFu
#define MAX_PATH 260

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define CLASS_E_CLASSNOTAVAILABLE ((HRESULT)0x80040111)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define SELFREG_E_CLASS ((HRESULT)0x80040201)
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007A)
#define STRSAFE_E_INVALID_PARAMETER ((HRESULT)0x80070057)
#define CO_E_NOTINITIALIZED ((HRESULT)0x800401F0)
#define CO_E_DLLNOTFOUND ((HRESULT)0x800401F8)
#define CO_E_ERRORINDLL ((HRESULT)0x800401F9)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// ---- error codes ----
#define ERROR_SUCCESS 0L
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_FILE_EXISTS 80L
#define ERROR_INVALID_PARAMETER 87L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_DISK_FULL 112L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_MORE_DATA 234L
#define ERROR_DIRECTORY 267L
#define ERROR_NOACCESS 998L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_KEY_DELETED 1018L

DWORD GetLastError();
void SetLastError(DWORD dwErr);

// ---- interlocked operations on LONG, fully ordered ----
inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exch, LONG cmp)
{
    __atomic_compare_exchange_n(p, &cmp, exch, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return cmp;  // the value found, as on Windows
}

// ---- threads, waits, time ----
typedef DWORD (WINAPI* LPTHREAD_START_ROUTINE)(LPVOID);
typedef struct _SECURITY_ATTRIBUTES* LPSECURITY_ATTRIBUTES;
#define CREATE_SUSPENDED 0x00000004u
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

HANDLE CreateThread(LPSECURITY_ATTRIBUTES psa, SIZE_T cbStack, LPTHREAD_START_ROUTINE pfn,
                    LPVOID pv, DWORD dwFlags, LPDWORD pdwThreadId);
DWORD ResumeThread(HANDLE hThread);
BOOL TerminateThread(HANDLE hThread, DWORD dwExitCode);
DWORD WaitForSingleObject(HANDLE h, DWORD dwMilliseconds);
BOOL CloseHandle(HANDLE h);
void Sleep(DWORD dwMilliseconds);
DWORD GetTickCount();
DWORD GetCurrentThreadId();
DWORD GetCurrentProcessId();

typedef struct _SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
} SYSTEMTIME, *LPSYSTEMTIME, *PSYSTEMTIME;
void GetSystemTime(LPSYSTEMTIME pst);

// Re-entrant, like a Windows critical section.
typedef struct _CRITICAL_SECTION {
    pthread_mutex_t mutex;
} CRITICAL_SECTION, *LPCRITICAL_SECTION;
void InitializeCriticalSection(LPCRITICAL_SECTION pcs);
void EnterCriticalSection(LPCRITICAL_SECTION pcs);
void LeaveCriticalSection(LPCRITICAL_SECTION pcs);
void DeleteCriticalSection(LPCRITICAL_SECTION pcs);

// ---- files ----
// "c:\..." lies under the layer's root folder (QvDriveRoot(): QV_DRIVE_ROOT,
// else rumblefx/drive_c in the user's data directory); backslashes are
// separators; a path beginning with '/' is a native path used as it stands.
// Share modes are enforced among the opens of this process. Overlapped I/O is
// not supported.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define FILE_SHARE_DELETE 0x00000004u
#define CREATE_NEW 1u
#define CREATE_ALWAYS 2u
#define OPEN_EXISTING 3u
#define OPEN_ALWAYS 4u
#define TRUNCATE_EXISTING 5u
#define FILE_ATTRIBUTE_READONLY 0x00000001u
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define INVALID_FILE_ATTRIBUTES 0xFFFFFFFFu
#define INVALID_HANDLE_VALUE ((HANDLE)(LONG_PTR)-1)
#define INVALID_SET_FILE_POINTER 0xFFFFFFFFu
#define INVALID_FILE_SIZE 0xFFFFFFFFu
#define FILE_BEGIN 0u
#define FILE_CURRENT 1u
#define FILE_END 2u
typedef struct _OVERLAPPED* LPOVERLAPPED;

HANDLE CreateFileA(LPCSTR pszName, DWORD dwAccess, DWORD dwShare, LPSECURITY_ATTRIBUTES psa,
                   DWORD dwDisposition, DWORD dwFlags, HANDLE hTemplate);
BOOL WriteFile(HANDLE h, LPCVOID pv, DWORD cb, LPDWORD pcbWritten, LPOVERLAPPED po);
BOOL ReadFile(HANDLE h, LPVOID pv, DWORD cb, LPDWORD pcbRead, LPOVERLAPPED po);
DWORD SetFilePointer(HANDLE h, LONG lDistance, LONG* plDistanceHigh, DWORD dwMethod);
DWORD GetFileSize(HANDLE h, LPDWORD pdwHigh);
BOOL CreateDirectoryA(LPCSTR pszPath, LPSECURITY_ATTRIBUTES psa);
BOOL RemoveDirectoryA(LPCSTR pszPath);
BOOL DeleteFileA(LPCSTR pszPath);
DWORD GetFileAttributesA(LPCSTR pszPath);

// ---- registry: HKEY_CURRENT_USER, HKEY_CLASSES_ROOT and HKEY_LOCAL_MACHINE,
// held in memory by the process ----
#define HKEY_CLASSES_ROOT ((HKEY)(ULONG_PTR)0x80000000u)
#define HKEY_CURRENT_USER ((HKEY)(ULONG_PTR)0x80000001u)
#define HKEY_LOCAL_MACHINE ((HKEY)(ULONG_PTR)0x80000002u)
#define KEY_QUERY_VALUE 0x0001u
#define KEY_SET_VALUE 0x0002u
#define KEY_CREATE_SUB_KEY 0x0004u
#define KEY_ENUMERATE_SUB_KEYS 0x0008u
#define KEY_READ 0x20019u
#define KEY_WRITE 0x20006u
#define KEY_ALL_ACCESS 0xF003Fu
#define GENERIC_ALL 0x10000000u
#define MAXIMUM_ALLOWED 0x02000000u
#define REG_OPTION_NON_VOLATILE 0u
#define REG_CREATED_NEW_KEY 1u
#define REG_OPENED_EXISTING_KEY 2u
#define REG_NONE 0u
#define REG_SZ 1u
#define REG_EXPAND_SZ 2u
#define REG_BINARY 3u
#define REG_DWORD 4u

// Names of keys and values compare without regard to ASCII case; NULL and ""
// name the default value. A handle keeps its key alive after the key is
// deleted (calls on it then answer ERROR_KEY_DELETED). A handle keeps the
// rights it was opened with: reading a value needs KEY_QUERY_VALUE, writing
// or deleting one KEY_SET_VALUE, making a subkey right under it
// KEY_CREATE_SUB_KEY, else ERROR_ACCESS_DENIED. The root keys have them all.
LSTATUS RegOpenKeyExA(HKEY hKey, LPCSTR pszSubKey, DWORD dwOptions, REGSAM sam, PHKEY phk);
LSTATUS RegCreateKeyA(HKEY hKey, LPCSTR pszSubKey, PHKEY phk);
LSTATUS RegCreateKeyExA(HKEY hKey, LPCSTR pszSubKey, DWORD dwReserved, LPSTR pszClass,
                        DWORD dwOptions, REGSAM sam, LPSECURITY_ATTRIBUTES psa, PHKEY phk,
                        LPDWORD pdwDisposition);
LSTATUS RegQueryValueExA(HKEY hKey, LPCSTR pszValue, LPDWORD pdwReserved, LPDWORD pdwType,
                         LPBYTE pbData, LPDWORD pcbData);
LSTATUS RegSetValueExA(HKEY hKey, LPCSTR pszValue, DWORD dwReserved, DWORD dwType,
                       const BYTE* pbData, DWORD cbData);
LSTATUS RegDeleteValueA(HKEY hKey, LPCSTR pszValue);
LSTATUS RegDeleteKeyA(HKEY hKey, LPCSTR pszSubKey);
LSTATUS RegCloseKey(HKEY hKey);

// ---- strings and code pages ----
#define CP_ACP 0u
#define CP_UTF8 65001u
// Natively the ANSI code page is UTF-8, whose trail bytes never equal '\\'.
int WideCharToMultiByte(UINT uCodePage, DWORD dwFlags, LPCWSTR pwsz, int cchWide, LPSTR psz,
                        int cbMulti, LPCSTR pszDefault, LPBOOL pfUsedDefault);
int MultiByteToWideChar(UINT uCodePage, DWORD dwFlags, LPCSTR psz, int cbMulti, LPWSTR pwsz,
                        int cchWide);
int lstrlenA(LPCSTR psz);

// The bounded string calls (the strsafe forms): they never write past cch
// characters, always terminate when cch is not 0, answer
// STRSAFE_E_INSUFFICIENT_BUFFER when the result was cut and
// STRSAFE_E_INVALID_PARAMETER for cch 0 or above STRSAFE_MAX_CCH.
#define STRSAFE_MAX_CCH 2147483647u
HRESULT StringCchPrintfA(LPSTR psz, size_t cch, LPCSTR pszFormat, ...)
    __attribute__((format(printf, 3, 4)));
HRESULT StringCchCopyA(LPSTR psz, size_t cch, LPCSTR pszSrc);
HRESULT StringCchCatA(LPSTR psz, size_t cch, LPCSTR pszSrc);
HRESULT StringCchLengthA(LPCSTR psz, size_t cchMax, size_t* pcch);

// ---- modules and diagnostics ----
// A module handle is the module's load address; any address inside a loaded
// module is taken for it (NULL: the program). A name that does not fit is cut
// to cch - 1 characters and terminated; the answer is then cch, with
// ERROR_INSUFFICIENT_BUFFER (Windows XP left such a name unterminated).
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR psz, DWORD cch);
HMODULE LoadLibraryA(LPCSTR pszPath);
void* GetProcAddress(HMODULE hModule, LPCSTR pszName);
BOOL FreeLibrary(HMODULE hModule);
HMODULE GetModuleHandleA(LPCSTR pszPath);
void OutputDebugStringA(LPCSTR psz);

#define DLL_PROCESS_DETACH 0u
#define DLL_PROCESS_ATTACH 1u
#define DLL_THREAD_ATTACH 2u
#define DLL_THREAD_DETACH 3u

// ---- the multimedia joystick service (no joystick is ever attached) ----
typedef UINT MMRESULT;
#define MMSYSERR_NOERROR 0u
#define MMSYSERR_NODRIVER 6u
#define JOYERR_PARMS 165u
#define JOYERR_UNPLUGGED 167u
#define MAXPNAMELEN 32
#define MAX_JOYSTICKOEMVXDNAME 260
typedef struct tagJOYCAPSA {
    WORD wMid;
    WORD wPid;
    CHAR szPname[MAXPNAMELEN];
    UINT wXmin;
    UINT wXmax;
    UINT wYmin;
    UINT wYmax;
    UINT wZmin;
    UINT wZmax;
    UINT wNumButtons;
    UINT wPeriodMin;
    UINT wPeriodMax;
    UINT wRmin;
    UINT wRmax;
    UINT wUmin;
    UINT wUmax;
    UINT wVmin;
    UINT wVmax;
    UINT wCaps;
    UINT wMaxAxes;
    UINT wNumAxes;
    UINT wMaxButtons;
    CHAR szRegKey[MAXPNAMELEN];
    CHAR szOEMVxD[MAX_JOYSTICKOEMVXDNAME];
} JOYCAPSA, *LPJOYCAPSA;
MMRESULT joyGetDevCapsA(UINT_PTR uJoyID, LPJOYCAPSA pjc, UINT cbjc);
