// Native COM base types with the COM vtable layout: interfaces are classes of
// pure virtual methods without a virtual destructor, so their slots stand in
// declaration order, as in the Windows ABI.
#pragma once

#include "qv_win32.h"
#include <cstring>

#define STDMETHODCALLTYPE
#define STDAPI extern "C" HRESULT
#define STDAPI_(t) extern "C" t

typedef struct _GUID {
    DWORD Data1;
    WORD Data2;
    WORD Data3;
    BYTE Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID layout");
typedef GUID IID;
typedef GUID CLSID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;

inline bool IsEqualGUID(REFGUID a, REFGUID b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
inline bool operator==(REFGUID a, REFGUID b) { return IsEqualGUID(a, b); }
inline bool operator!=(REFGUID a, REFGUID b) { return !IsEqualGUID(a, b); }
#define IsEqualIID(a, b) IsEqualGUID(a, b)
#define IsEqualCLSID(a, b) IsEqualGUID(a, b)

extern const IID IID_IUnknown;
extern const IID IID_IClassFactory;
extern const GUID GUID_NULL;

struct IUnknown {
    virtual HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG STDMETHODCALLTYPE AddRef() = 0;
    virtual ULONG STDMETHODCALLTYPE Release() = 0;
};
typedef IUnknown* LPUNKNOWN;

struct IClassFactory : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) = 0;
    virtual HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) = 0;
};

// Writes the registry form of a GUID ("{XXXXXXXX-...}", 38 characters and the
// terminator); answers the count with the terminator, 0 when cch is too small.
int StringFromGUID2(REFGUID rguid, LPOLESTR psz, int cchMax);

// The in-process side of the COM runtime: the class is found through
// HKEY_CLASSES_ROOT\CLSID\{class}\InProcServer32 and the module loaded (once
// per path). CoInitializeEx answers S_OK, then S_FALSE for each repeat on the
// thread, RPC_E_CHANGED_MODE for another model; CoGetClassObject answers
// CO_E_NOTINITIALIZED on a thread in no apartment (none of its own and no
// multithreaded apartment in the process), as Windows does.
#define COINIT_MULTITHREADED 0x0u
#define COINIT_APARTMENTTHREADED 0x2u
#define CLSCTX_INPROC_SERVER 0x1u
HRESULT CoInitializeEx(LPVOID pvReserved, DWORD dwCoInit);
void CoUninitialize();
HRESULT CoGetClassObject(REFCLSID rclsid, DWORD dwClsContext, LPVOID pvReserved, REFIID riid,
                         LPVOID* ppv);
HRESULT CoCreateInstance(REFCLSID rclsid, LPUNKNOWN pUnkOuter, DWORD dwClsContext, REFIID riid,
                         LPVOID* ppv);
// Unloads the modules loaded through CoGetClassObject whose DllCanUnloadNow
// has answered S_OK for dwUnloadDelay ms since a call first found them unused
// (INFINITE, and CoFreeUnusedLibraries: 10 minutes, as on Windows for a
// "Both" module); 0 unloads at once.
void CoFreeUnusedLibraries();
void CoFreeUnusedLibrariesEx(DWORD dwUnloadDelay, DWORD dwReserved);
