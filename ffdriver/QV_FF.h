// The force-feedback driver: the class factory, the effect driver and the
// per-device server with its effect records.
#pragma once

#include "qv_platform.h"
#include "QV_DayLog.h"
#include "QV_Queue.h"
#include "QV_SrvThread.h"

#include <atomic>

// ---- effect play states and type numbers ----
enum : INT32 {
    EFFECT_STOPPED = 0,
    EFFECT_PAUSED = 1,
    EFFECT_PLAYING = 2,
};

enum : DWORD {
    EFFTYPE_CONSTANT = 257,
    EFFTYPE_RAMP = 258,
    EFFTYPE_SQUARE = 259,
    EFFTYPE_SINE = 260,
    EFFTYPE_TRIANGLE = 261,
    EFFTYPE_SAWTOOTHUP = 262,
    EFFTYPE_SAWTOOTHDOWN = 263,
    EFFTYPE_CONDITION1 = 264,
    EFFTYPE_CONDITION2 = 265,
    EFFTYPE_CONDITION3 = 266,
    EFFTYPE_CONDITION4 = 267,
};

// The numbers above, first to last.
const DWORD FF_FIRST_EFFTYPE = EFFTYPE_CONSTANT;
const DWORD FF_LAST_EFFTYPE = EFFTYPE_CONDITION4;

// The waveforms: their block is a DIPERIODIC, and the attack and the fade run
// toward and from its magnitude.
inline bool IsPeriodicType(DWORD dwType)
{
    return dwType >= EFFTYPE_SQUARE && dwType <= EFFTYPE_SAWTOOTHDOWN;
}

// The types the pass plays. Every other number, the conditions among them, is
// stored and set stopped once it would start playing.
inline bool IsPlayedType(DWORD dwType)
{
    return dwType == EFFTYPE_CONSTANT || dwType == EFFTYPE_RAMP || IsPeriodicType(dwType);
}

inline bool IsConditionType(DWORD dwType)
{
    return dwType >= EFFTYPE_CONDITION1 && dwType <= EFFTYPE_CONDITION4;
}

// At most this many axes and direction values are kept per effect.
const UINT32 FF_MAX_AXES = 4;

// One downloaded effect. dwDurationMs and dwStartDelayMs are in ms and the
// two ticks are GetTickCount values; dwSamplePeriod and the envelope's times
// stay in µs as DirectInput gave them. cAxes keeps the caller's count, which
// can exceed FF_MAX_AXES: only the first FF_MAX_AXES entries of the two
// arrays are ever written.
struct EFFECT_RECORD {
    UINT32 dwEffectID;
    UINT32 dwFlags;
    UINT32 dwDurationMs;
    UINT32 dwSamplePeriod;
    UINT32 dwGain;
    UINT32 cAxes;
    UINT32 rgdwAxes[FF_MAX_AXES];
    INT32 rglDirection[FF_MAX_AXES];
    DIENVELOPE envelope;
    UINT32 dwStartDelayMs;
    UINT32 cbTypeSpecificParams;
    void* lpvTypeSpecificParams;
    UINT32 dwHandle;
    UINT32 dwStartTick;
    UINT32 dwPauseTick;
    UINT32 dwDownloadFlags;
    INT32 nState;
};

// A queue node carrying one record, allocated and zero-filled as one block.
struct EFFECT_NODE {
    QUEUE_NODE links;
    EFFECT_RECORD rec;
};

// Repeated motors-off reports since the last report that changed some
// device's strengths; shared by the workers of all devices, never above 5.
extern std::atomic<UINT32> g_nZeroReports;
const UINT32 FF_MAX_ZERO_REPORTS = 5;

// Test seam, the effect code's clock: GetTickCount by default; tests set a
// clock of their own to drive time lines at chosen ticks. The shipped DLL
// never changes it.
typedef DWORD (*PFN_FF_TICKCOUNT)();
extern std::atomic<PFN_FF_TICKCOUNT> g_pfnFFTickCount;
inline DWORD FFGetTickCount()
{
    return g_pfnFFTickCount.load()();
}

class FFServer;
// Test seam, called on the writing thread at the start of every motor
// report: NULL by default, so nothing is called; tests watch through it which
// thread reports when. The shipped DLL never changes it.
typedef void (*PFN_FF_REPORT_HOOK)(FFServer* pServer, UINT32 uLeft, UINT32 uRight);
extern std::atomic<PFN_FF_REPORT_HOOK> g_pfnFFReportHook;

// Registry locations of the two user settings.
#define FF_STRENGTH_LEVEL_KEY "SOFTWARE\\7E4A_B215"
#define FF_MOTOR_PERCENT_KEY "SOFTWARE\\5c8e_0d27"
#define FF_SETTING_VALUE "Setting"

// ---- the per-device server ----
class FFServer : public CQV_SrvClient {
public:
    explicit FFServer(UINT32 uJoyID);
    ~FFServer() override;

    bool RunPass() override;
    // Motors off under the lock. Nothing calls it: neither the framework's
    // Stop nor its worker, nor the driver.
    bool OnStop() override;

    // Effect store; every operation answers false while the server is inactive.
    bool AddEffect(DWORD dwEffectID, LPDWORD pdwHandle, LPCDIEFFECT peff, DWORD dwFlags);
    bool ModifyEffect(DWORD dwEffectID, DWORD dwHandle, LPCDIEFFECT peff, DWORD dwFlags);
    bool RemoveEffect(DWORD dwHandle);
    bool ResetEffects();
    bool RestartEffect(DWORD dwHandle);
    bool PlayEffect(DWORD dwHandle);
    bool HaltEffect(DWORD dwHandle);
    bool PauseEffect(DWORD dwHandle);
    bool ResumeEffect(DWORD dwHandle);
    bool StopAllEffects();
    bool PauseAllEffects();
    bool ResumeAllEffects();
    INT32 GetEffectState(DWORD dwHandle);

    // The HID output report; always answers 0.
    int WriteMotorReport(UINT32 uLeft, UINT32 uRight);
    // The path the report opens: the host's wide path in the system code page.
    // A path that does not fit with its terminator (or none at all) leaves it
    // empty, so no report goes to a cut path; the answer is then false.
    bool SetDevicePath(LPCWSTR pwszPath);
    const char* DevicePath() const { return m_szDevicePath; }

    // One pass without its closing sleep: what RunPass does before it sleeps.
    void EvaluatePass();
    // Steps of the pass for one record at the tick dwNow: the start delay, the
    // play state, the type rule and the time line with gains and direction.
    // Leaves the two shares as the direction split gave them (0 when the
    // record gives no force); may set the record stopped.
    void EvaluateRecord(EFFECT_RECORD* pRec, DWORD dwNow, INT32* plLForce, INT32* plRForce);

    // The line of FFArith.h (FFLineValue) under its named entry: the tests
    // call it here, while the pass calls FFLineValue directly.
    static bool Interpolate(INT32* plResult, INT32 lStart, INT32 lEnd, INT32 lLength, INT32 lPosition);
    static bool MapDirectionToMotors(INT32* plLForce, INT32* plRForce, INT32 lForce, UINT32 dwFlags,
                                     const INT32* rglDirection, UINT32 cAxes);

private:
    char m_szDevicePath[MAX_PATH];

public:
    UINT32 m_uJoyID;
    UINT32 m_dwProductId;
    BYTE m_bActive;
    INT32 m_lLastLeft;
    INT32 m_lLastRight;
    std::atomic<UINT32> m_dwDeviceGain;
    QUEUE m_effectQueue;
    std::atomic<INT32> m_nFFState;
    UINT32 m_dwStrengthLevel;

private:
    // The force of a record's time line u ms after its start delay, before
    // gains (0 when it gives none), or false at its end.
    bool TimelineForce(EFFECT_RECORD* pRec, DWORD u, INT32* plForce);
    void FreeAllRecords();
    // Motors off outside the pass, with the last strengths set to 0 in the
    // same step; the caller holds the lock.
    void SwitchMotorsOff();
    template <class F>
    bool ApplyToRecords(F fnRule, bool fMotorsOff);
    template <class F>
    bool ApplyToEffect(DWORD dwHandle, F fnRule);
};

// ---- the effect driver: one per process ----
class CQV_FFDriver final : public IDirectInputEffectDriver {
public:
    CQV_FFDriver();

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE DeviceID(DWORD dwDIVer, DWORD dwExternalID, DWORD fBegin,
                                       DWORD dwInternalID, LPVOID pvInitInfo) override;
    HRESULT STDMETHODCALLTYPE GetVersions(LPDIDRIVERVERSIONS pvers) override;
    HRESULT STDMETHODCALLTYPE Escape(DWORD dwID, DWORD dwEffect, LPDIEFFESCAPE pesc) override;
    HRESULT STDMETHODCALLTYPE SetGain(DWORD dwID, DWORD dwGain) override;
    HRESULT STDMETHODCALLTYPE SendForceFeedbackCommand(DWORD dwID, DWORD dwCommand) override;
    HRESULT STDMETHODCALLTYPE GetForceFeedbackState(DWORD dwID, LPDIDEVICESTATE pds) override;
    HRESULT STDMETHODCALLTYPE DownloadEffect(DWORD dwID, DWORD dwEffectID, LPDWORD pdwEffect,
                                             LPCDIEFFECT peff, DWORD dwFlags) override;
    HRESULT STDMETHODCALLTYPE DestroyEffect(DWORD dwID, DWORD dwEffect) override;
    HRESULT STDMETHODCALLTYPE StartEffect(DWORD dwID, DWORD dwEffect, DWORD dwMode, DWORD dwCount) override;
    HRESULT STDMETHODCALLTYPE StopEffect(DWORD dwID, DWORD dwEffect) override;
    HRESULT STDMETHODCALLTYPE GetEffectStatus(DWORD dwID, DWORD dwEffect, LPDWORD pdwStatus) override;

    LONG volatile m_cRef;
    CQV_DayLog m_log;

private:
    ~CQV_FFDriver();
    // The server of a used slot, or NULL (index checked by the caller).
    static FFServer* DeviceServer(DWORD dwID);
};

const DWORD FF_MAX_DEVICES = 16;
extern FFServer* g_pDevices[FF_MAX_DEVICES];
extern std::atomic<BYTE> g_bDeviceUsed[FF_MAX_DEVICES];
extern std::atomic<CQV_FFDriver*> g_pDriver;

// ---- the class factory ----
class CQV_FFFactory final : public IClassFactory {
public:
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
    ULONG STDMETHODCALLTYPE AddRef() override;
    ULONG STDMETHODCALLTYPE Release() override;
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) override;
    HRESULT STDMETHODCALLTYPE LockServer(BOOL fLock) override;
};

extern std::atomic<CQV_FFFactory*> g_pFactory;
extern LONG volatile g_cLocks;

// The one process-wide lock that keeps the singleton steps (factory and driver
// test-and-create and end) and each slot's check-and-fill from interleaving.
void FFGlobalLock();
void FFGlobalUnlock();

// Frees the factory object at process detach (it outlives every g_pFactory).
void FFFreeFactoryStore();
