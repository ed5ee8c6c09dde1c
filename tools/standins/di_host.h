// The host side of an effect driver: the module's self-registration exports
// called the way regsvr32 calls them, and what DirectInput hands the driver,
// built the way DirectInput builds it: the announcement of a device and effect
// descriptions. Shared by the host stand-ins and the tests, so that all of
// them drive the driver with the same structures.
#pragma once

#include "qv_platform.h"

#include <cstdio>
#include <cstring>

// DirectInput 8, the version a host announces its devices with.
const DWORD c_dwQvDirectInputVersion = 0x0800;
// DIEB_NOTRIGGER: the effect is not bound to a button.
const DWORD c_dwQvNoTrigger = 0xFFFFFFFFu;

// Calls the parameterless export pszExport (DllRegisterServer,
// DllUnregisterServer ...) of the module at pszModule, loaded for the call
// only. E_FAIL when the module does not load (*pfLoaded false) or lacks the
// export.
inline HRESULT CallModuleExport(const char* pszModule, const char* pszExport, bool* pfLoaded = NULL)
{
    HMODULE hModule = LoadLibraryA(pszModule);
    if (pfLoaded != NULL)
        *pfLoaded = hModule != NULL;
    if (hModule == NULL)
        return E_FAIL;
    typedef HRESULT(WINAPI * PFN_EXPORT)();
    PFN_EXPORT pfn =
        reinterpret_cast<PFN_EXPORT>(reinterpret_cast<void (*)()>(GetProcAddress(hModule, pszExport)));
    HRESULT hr = pfn != NULL ? pfn() : E_FAIL;
    FreeLibrary(hModule);
    return hr;
}

// A tool's --register: registers pszModule in this process (natively the
// registry lives in the process) and says on stderr, under the tool's name,
// why it could not.
inline bool RegisterModule(const char* pszTool, const char* pszModule)
{
    bool fLoaded = false;
    HRESULT hr = CallModuleExport(pszModule, "DllRegisterServer", &fLoaded);
    if (!fLoaded)
        std::fprintf(stderr, "%s: cannot load %s\n", pszTool, pszModule);
    else if (FAILED(hr))
        std::fprintf(stderr, "%s: DllRegisterServer of %s failed: 0x%08lX\n", pszTool, pszModule,
                     static_cast<unsigned long>(hr));
    return SUCCEEDED(hr);
}

// Announces device dwExternalID behind the HID interface pwszPath, the way
// DirectInput calls DeviceID; fBegin 0 says that the device goes away.
inline HRESULT Announce(IDirectInputEffectDriver* pDriver, DWORD dwExternalID, const WCHAR* pwszPath,
                        DWORD fBegin = 1, DWORD dwInternalID = 0)
{
    DIHIDFFINITINFO init;
    std::memset(&init, 0, sizeof(init));
    init.dwSize = sizeof(init);
    init.pwszDeviceInterface = const_cast<LPWSTR>(pwszPath);
    return pDriver->DeviceID(c_dwQvDirectInputVersion, dwExternalID, fBegin, dwInternalID, &init);
}

// The one builder of effect descriptions: a DIEFFECT with storage of its own
// for up to four axes (as many as the driver keeps), an envelope and a
// block. Not copyable: the structure points into the object itself.
struct CQV_DiEffect {
    static const DWORD c_cMaxAxes = 4;

    DIEFFECT eff = {};
    DWORD rgdwAxes[c_cMaxAxes] = {};
    LONG rglDirection[c_cMaxAxes] = {};
    DIENVELOPE env = {};
    DICONSTANTFORCE cf = {};
    DIPERIODIC per = {};

    // Blank: only the size and the array pointers are set.
    CQV_DiEffect() { Clear(); }

    // An effect on the x and y axes (object offsets 0 and 4) in a polar
    // direction of lAngle hundredths of a degree (0 drives the left motor, 9000
    // the right), at full gain and without trigger; no envelope and no block
    // until they are given.
    CQV_DiEffect(DWORD dwDurationUs, LONG lAngle) : CQV_DiEffect()
    {
        rgdwAxes[1] = 4;
        rglDirection[0] = lAngle;
        eff.dwFlags = DIEFF_POLAR | DIEFF_OBJECTOFFSETS;
        eff.dwDuration = dwDurationUs;
        eff.dwGain = 10000;
        eff.dwTriggerButton = c_dwQvNoTrigger;
        eff.cAxes = 2;
    }
    CQV_DiEffect(const CQV_DiEffect&) = delete;
    CQV_DiEffect& operator=(const CQV_DiEffect&) = delete;

    // Blank again.
    void Clear()
    {
        std::memset(&eff, 0, sizeof(eff));
        std::memset(rgdwAxes, 0, sizeof(rgdwAxes));
        std::memset(rglDirection, 0, sizeof(rglDirection));
        std::memset(&env, 0, sizeof(env));
        std::memset(&cf, 0, sizeof(cf));
        std::memset(&per, 0, sizeof(per));
        eff.dwSize = sizeof(eff);
        eff.rgdwAxes = rgdwAxes;
        eff.rglDirection = rglDirection;
    }

    // The block: a constant force.
    void Constant(LONG lMagnitude)
    {
        cf.lMagnitude = lMagnitude;
        eff.cbTypeSpecificParams = sizeof(cf);
        eff.lpvTypeSpecificParams = &cf;
    }

    // The block: a periodic wave about 0 from phase 0.
    void Periodic(DWORD dwMagnitude, DWORD dwPeriodUs)
    {
        per.dwMagnitude = dwMagnitude;
        per.lOffset = 0;
        per.dwPhase = 0;
        per.dwPeriod = dwPeriodUs;
        eff.cbTypeSpecificParams = sizeof(per);
        eff.lpvTypeSpecificParams = &per;
    }

    // An envelope that rises from 0 over dwAttackUs and falls to 0 over dwFadeUs.
    void Envelope(DWORD dwAttackUs, DWORD dwFadeUs)
    {
        env.dwSize = sizeof(env);
        env.dwAttackLevel = 0;
        env.dwAttackTime = dwAttackUs;
        env.dwFadeLevel = 0;
        env.dwFadeTime = dwFadeUs;
        eff.lpEnvelope = &env;
    }
};

// A constant force; by default one on the left motor that sustains until it
// is stopped.
struct CQV_ConstantEffect : CQV_DiEffect {
    explicit CQV_ConstantEffect(LONG lMagnitude, DWORD dwDurationUs = INFINITE, LONG lAngle = 0)
        : CQV_DiEffect(dwDurationUs, lAngle)
    {
        Constant(lMagnitude);
    }
};
