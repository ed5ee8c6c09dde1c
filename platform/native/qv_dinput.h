// Native declarations of the published DirectInput structures, flags and the
// effect-driver interface that the driver implements. Layouts follow the
// published ones for the host's pointer width.
#pragma once

#include "qv_com.h"
#include <cstddef>

#define DIRECTINPUT_VERSION 0x0800

#define DIERR_EFFECTPLAYING ((HRESULT)0x80040208)
#define DIERR_OUTOFMEMORY E_OUTOFMEMORY

#define DIEFF_OBJECTIDS 0x00000001u
#define DIEFF_OBJECTOFFSETS 0x00000002u
#define DIEFF_CARTESIAN 0x00000010u
#define DIEFF_POLAR 0x00000020u
#define DIEFF_SPHERICAL 0x00000040u

#define DIEP_DURATION 0x00000001u
#define DIEP_SAMPLEPERIOD 0x00000002u
#define DIEP_GAIN 0x00000004u
#define DIEP_TRIGGERBUTTON 0x00000008u
#define DIEP_TRIGGERREPEATINTERVAL 0x00000010u
#define DIEP_AXES 0x00000020u
#define DIEP_DIRECTION 0x00000040u
#define DIEP_ENVELOPE 0x00000080u
#define DIEP_TYPESPECIFICPARAMS 0x00000100u
#define DIEP_STARTDELAY 0x00000200u
// The nine bits from 0x001 to 0x100 add up to 0x1FF. DIEP_STARTDELAY, 0x200, is left out because
// the older DIEFFECT ends before dwStartDelay; adding it gives DIEP_ALLPARAMS, 0x3FF.
#define DIEP_ALLPARAMS_DX5 0x000001FFu
#define DIEP_ALLPARAMS 0x000003FFu
#define DIEP_START 0x20000000u
#define DIEP_NORESTART 0x40000000u
#define DIEP_NODOWNLOAD 0x80000000u

#define DISFFC_RESET 0x00000001u
#define DISFFC_STOPALL 0x00000002u
#define DISFFC_PAUSE 0x00000004u
#define DISFFC_CONTINUE 0x00000008u
#define DISFFC_SETACTUATORSON 0x00000010u
#define DISFFC_SETACTUATORSOFF 0x00000020u

#define DIGFFS_EMPTY 0x00000001u
#define DIGFFS_STOPPED 0x00000002u
#define DIGFFS_PAUSED 0x00000004u

#define DIEGES_PLAYING 0x00000001u
#define DIEGES_EMULATED 0x00000002u

#define DI_FFNOMINALMAX 10000
// Times are counted in microseconds, so 250 ms is DI_SECONDS / 4 = 250000. Angles count hundredths
// of a degree: 90 * DI_DEGREES = 9000.
#define DI_SECONDS 1000000
#define DI_DEGREES 100

typedef struct DIENVELOPE {
    DWORD dwSize;
    DWORD dwAttackLevel;
    DWORD dwAttackTime;
    DWORD dwFadeLevel;
    DWORD dwFadeTime;
} DIENVELOPE, *LPDIENVELOPE;
typedef const DIENVELOPE* LPCDIENVELOPE;

typedef struct DICONSTANTFORCE {
    LONG lMagnitude;
} DICONSTANTFORCE, *LPDICONSTANTFORCE;

typedef struct DIRAMPFORCE {
    LONG lStart;
    LONG lEnd;
} DIRAMPFORCE, *LPDIRAMPFORCE;

typedef struct DIPERIODIC {
    DWORD dwMagnitude;
    LONG lOffset;
    DWORD dwPhase;
    DWORD dwPeriod;
} DIPERIODIC, *LPDIPERIODIC;

// One element applies to one axis, so the type-specific block may be an array: two axes take 2 *
// 24 = 48 bytes.
typedef struct DICONDITION {
    LONG lOffset;
    LONG lPositiveCoefficient;
    LONG lNegativeCoefficient;
    DWORD dwPositiveSaturation;
    DWORD dwNegativeSaturation;
    LONG lDeadBand;
} DICONDITION, *LPDICONDITION;

// rgdwAxes and rglDirection each hold cAxes elements. With 64-bit pointers the structure takes 80
// bytes, or 72 without dwStartDelay and its padding, so dwSize must be checked before that last
// field is read.
typedef struct DIEFFECT {
    DWORD dwSize;
    DWORD dwFlags;
    DWORD dwDuration;
    DWORD dwSamplePeriod;
    DWORD dwGain;
    DWORD dwTriggerButton;
    DWORD dwTriggerRepeatInterval;
    DWORD cAxes;
    LPDWORD rgdwAxes;
    LPLONG rglDirection;
    LPDIENVELOPE lpEnvelope;
    DWORD cbTypeSpecificParams;
    LPVOID lpvTypeSpecificParams;
    DWORD dwStartDelay;
} DIEFFECT, *LPDIEFFECT;
typedef const DIEFFECT* LPCDIEFFECT;

typedef struct DIEFFESCAPE {
    DWORD dwSize;
    DWORD dwCommand;
    LPVOID lpvInBuffer;
    DWORD cbInBuffer;
    LPVOID lpvOutBuffer;
    DWORD cbOutBuffer;
} DIEFFESCAPE, *LPDIEFFESCAPE;

typedef struct DIDRIVERVERSIONS {
    DWORD dwSize;
    DWORD dwFirmwareRevision;
    DWORD dwHardwareRevision;
    DWORD dwFFDriverVersion;
} DIDRIVERVERSIONS, *LPDIDRIVERVERSIONS;

typedef struct DIDEVICESTATE {
    DWORD dwSize;
    DWORD dwState;
    DWORD dwLoad;
} DIDEVICESTATE, *LPDIDEVICESTATE;

typedef struct DIHIDFFINITINFO {
    DWORD dwSize;
    LPWSTR pwszDeviceInterface;
    GUID GuidInstance;
} DIHIDFFINITINFO, *LPDIHIDFFINITINFO;

// The published layouts, for the host's pointer width.
namespace qv_dinput_layout {
const bool kf64 = sizeof(void*) == 8;
static_assert(sizeof(DIENVELOPE) == 20, "DIENVELOPE layout");
static_assert(sizeof(DICONSTANTFORCE) == 4, "DICONSTANTFORCE layout");
static_assert(sizeof(DIRAMPFORCE) == 8, "DIRAMPFORCE layout");
static_assert(sizeof(DIPERIODIC) == 16, "DIPERIODIC layout");
static_assert(sizeof(DICONDITION) == 24, "DICONDITION layout");
static_assert(sizeof(DIDRIVERVERSIONS) == 16, "DIDRIVERVERSIONS layout");
static_assert(sizeof(DIDEVICESTATE) == 12, "DIDEVICESTATE layout");
static_assert(sizeof(DIEFFECT) == (kf64 ? 80 : 56), "DIEFFECT layout");
static_assert(offsetof(DIEFFECT, rgdwAxes) == 32, "DIEFFECT layout");
static_assert(offsetof(DIEFFECT, lpEnvelope) == (kf64 ? 48 : 40), "DIEFFECT layout");
static_assert(offsetof(DIEFFECT, cbTypeSpecificParams) == (kf64 ? 56 : 44), "DIEFFECT layout");
static_assert(offsetof(DIEFFECT, lpvTypeSpecificParams) == (kf64 ? 64 : 48), "DIEFFECT layout");
static_assert(offsetof(DIEFFECT, dwStartDelay) == (kf64 ? 72 : 52), "DIEFFECT layout");
static_assert(offsetof(DIHIDFFINITINFO, pwszDeviceInterface) == (kf64 ? 8 : 4), "DIHIDFFINITINFO layout");
}  // namespace qv_dinput_layout

extern const IID IID_IDirectInputEffectDriver;

// The three IUnknown slots come first, so DeviceID is slot 3 and GetEffectStatus slot 13.
// Inserting or moving a method shifts the later slots and makes callers reach the wrong one.
struct IDirectInputEffectDriver : public IUnknown {
    virtual HRESULT STDMETHODCALLTYPE DeviceID(DWORD dwDIVer, DWORD dwExternalID, DWORD fBegin,
                                               DWORD dwInternalID, LPVOID pvInitInfo) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetVersions(LPDIDRIVERVERSIONS pvers) = 0;
    virtual HRESULT STDMETHODCALLTYPE Escape(DWORD dwID, DWORD dwEffect, LPDIEFFESCAPE pesc) = 0;
    virtual HRESULT STDMETHODCALLTYPE SetGain(DWORD dwID, DWORD dwGain) = 0;
    virtual HRESULT STDMETHODCALLTYPE SendForceFeedbackCommand(DWORD dwID, DWORD dwCommand) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetForceFeedbackState(DWORD dwID, LPDIDEVICESTATE pds) = 0;
    // *pdwEffect is read as well as written: zero asks for a new effect, another value updates
    // that one. The DIEP_ bits in dwFlags tell which members of peff count.
    virtual HRESULT STDMETHODCALLTYPE DownloadEffect(DWORD dwID, DWORD dwEffectID, LPDWORD pdwEffect,
                                                     LPCDIEFFECT peff, DWORD dwFlags) = 0;
    virtual HRESULT STDMETHODCALLTYPE DestroyEffect(DWORD dwID, DWORD dwEffect) = 0;
    virtual HRESULT STDMETHODCALLTYPE StartEffect(DWORD dwID, DWORD dwEffect, DWORD dwMode,
                                                  DWORD dwCount) = 0;
    virtual HRESULT STDMETHODCALLTYPE StopEffect(DWORD dwID, DWORD dwEffect) = 0;
    virtual HRESULT STDMETHODCALLTYPE GetEffectStatus(DWORD dwID, DWORD dwEffect, LPDWORD pdwStatus) = 0;
};
