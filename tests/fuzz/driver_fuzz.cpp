// libFuzzer target: each input becomes a series of calls on one device server
// that runs no worker: downloads and updates of any type number, flags and
// contents, the play-state operations and commands, passes evaluated at any
// tick through the clock seam, single records evaluated directly, reports,
// failed allocations; and the argument checks of a driver that serves no
// device. Every structure the server reads is allocated to exactly the size
// it claims, so a read past it is caught. After the calls the store must be
// sound: a closed ring of its count, unique handles from 1, a block exactly
// where a size is.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "ff_records.h"
#include "seam.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The clock that the server reads through g_pfnFFTickCount. It moves only when the input says so,
// so a saved input replays with the same ticks. Relaxed order is enough because no other data is
// published along with the value.
std::atomic<DWORD> g_dwFuzzTick{0};

DWORD FuzzTick()
{
    return g_dwFuzzTick.load(std::memory_order_relaxed);
}

CQvGamepadSink* g_pSink = NULL;
IDirectInputEffectDriver* g_pDriver0 = NULL;  // serves no device: no worker runs

// Never returns: abort makes libFuzzer report a crash and keep the input that led to it. Callers
// rely on this and go on without a test of their own, as Alloc does after a failed malloc.
void Fail(const char* pszWhy)
{
    std::fprintf(stderr, "driver_fuzz: %s\n", pszWhy);
    std::fflush(stderr);
    std::abort();
}

// Blocks of exactly the requested size, freed with the input.
class CQV_ExactBlocks {
public:
    CQV_ExactBlocks() = default;
    // A copy would hold the same pointers, and the second destructor would free them again.
    CQV_ExactBlocks(const CQV_ExactBlocks&) = delete;
    CQV_ExactBlocks& operator=(const CQV_ExactBlocks&) = delete;
    ~CQV_ExactBlocks()
    {
        for (void* pv : m_v)
            std::free(pv);
    }
    // cb zero bytes; cb 0 gives a valid pointer to no bytes.
    void* Alloc(size_t cb)
    {
        // malloc(0) may return NULL, which the next test would take for exhausted memory, so one
        // byte is requested instead.
        void* pv = std::malloc(cb != 0 ? cb : 1);
        if (pv == NULL)
            Fail("out of memory");
        std::memset(pv, 0, cb);
        // From here the list owns the block. Callers never free it, and it stays valid until this
        // object is destroyed.
        m_v.push_back(pv);
        return pv;
    }
    // cb bytes from the input (zeros once it runs out).
    void* Take(FuzzedDataProvider& fdp, size_t cb)
    {
        void* pv = Alloc(cb);
        // ConsumeBytes returns fewer bytes when the input runs short, so the copy goes by v.size()
        // and not by cb. With cb 24 and 10 bytes left, 10 are copied and the other 14 keep the
        // zeros from Alloc.
        std::vector<BYTE> v = fdp.ConsumeBytes<BYTE>(cb);
        if (!v.empty())
            std::memcpy(pv, v.data(), v.size());
        return pv;
    }

private:
    std::vector<void*> m_v;
};

// The published DIEFFECT, in the current or the DirectX 5 layout, with
// arrays of cAxes entries, an optional envelope and a block of any size, all
// as DirectInput would hand them over.
const DIEFFECT* BuildEffect(FuzzedDataProvider& fdp, CQV_ExactBlocks& blocks)
{
    DIEFFECT eff;
    std::memset(&eff, 0, sizeof(eff));
    // The older layout ends just before dwStartDelay, so the offset of that member is its size.
    const DWORD cbEffect =
        fdp.ConsumeBool() ? static_cast<DWORD>(offsetof(DIEFFECT, dwStartDelay)) : static_cast<DWORD>(sizeof(DIEFFECT));
    eff.dwSize = cbEffect;
    eff.dwFlags = fdp.ConsumeIntegral<DWORD>();
    eff.dwDuration = fdp.ConsumeIntegral<DWORD>();
    eff.dwSamplePeriod = fdp.ConsumeIntegral<DWORD>();
    eff.dwGain = fdp.ConsumeIntegral<DWORD>();
    eff.dwTriggerButton = fdp.ConsumeIntegral<DWORD>();
    eff.dwTriggerRepeatInterval = fdp.ConsumeIntegral<DWORD>();
    // With 0 axes both array pointers stay NULL from the memset. With 12, each array is its own
    // 48-byte block, so reading a thirteenth entry runs off its end.
    eff.cAxes = fdp.ConsumeIntegralInRange<DWORD>(0, 12);
    if (eff.cAxes != 0) {
        eff.rgdwAxes = static_cast<LPDWORD>(blocks.Take(fdp, eff.cAxes * sizeof(DWORD)));
        eff.rglDirection = static_cast<LPLONG>(blocks.Take(fdp, eff.cAxes * sizeof(LONG)));
    }
    if (fdp.ConsumeBool())
        eff.lpEnvelope = static_cast<LPDIENVELOPE>(blocks.Take(fdp, sizeof(DIENVELOPE)));
    eff.cbTypeSpecificParams = fdp.ConsumeIntegralInRange<DWORD>(0, 72);
    // The second draw happens only for size 0 and decides between a NULL pointer and a valid
    // pointer to no bytes. A size above 0 always comes with a block.
    if (eff.cbTypeSpecificParams != 0 || fdp.ConsumeBool())
        eff.lpvTypeSpecificParams = blocks.Take(fdp, eff.cbTypeSpecificParams);
    // Drawn for both layouts, but the copy below drops it when cbEffect is the shorter size.
    eff.dwStartDelay = fdp.ConsumeIntegral<DWORD>();

    // The structure itself ends where its size says.
    DIEFFECT* peff = static_cast<DIEFFECT*>(blocks.Alloc(cbEffect));
    std::memcpy(peff, &eff, cbEffect);
    return peff;
}

DWORD EffectType(FuzzedDataProvider& fdp)
{
    if (fdp.ConsumeBool())
        return fdp.ConsumeIntegralInRange<DWORD>(FF_FIRST_EFFTYPE - 1, FF_LAST_EFFTYPE + 1);
    return fdp.ConsumeIntegral<DWORD>();
}

// Handles in a store start from 1, so the small range often names an effect that exists. It
// includes 0, which no stored effect may have.
DWORD Handle(FuzzedDataProvider& fdp)
{
    return fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<DWORD>(0, 8) : fdp.ConsumeIntegral<DWORD>();
}

// The store, read without changing it; aborts on a flaw.
void CheckStore(FFServer* pServer)
{
    std::string strWhy;
    if (CheckStore(pServer, &strWhy) < 0)
        Fail(strWhy.c_str());
}

// A record of any contents with a block allocated to its size, evaluated at
// one tick as the pass does.
void EvaluateOneRecord(FuzzedDataProvider& fdp, FFServer* pServer, CQV_ExactBlocks& blocks)
{
    EFFECT_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.dwEffectID = EffectType(fdp);
    rec.dwFlags = fdp.ConsumeIntegral<UINT32>();
    // INFINITE is a single value that a free draw would hardly ever hit, so it gets a branch of
    // its own.
    rec.dwDurationMs = fdp.ConsumeBool() ? INFINITE : fdp.ConsumeIntegral<UINT32>();
    rec.dwGain = fdp.ConsumeIntegral<UINT32>();
    // May claim far more axes than the FF_MAX_AXES entries of rglDirection, so an evaluation that
    // trusted it would read past the array.
    rec.cAxes = fdp.ConsumeIntegral<UINT32>();
    for (UINT32 i = 0; i < FF_MAX_AXES; ++i)
        rec.rglDirection[i] = fdp.ConsumeIntegral<INT32>();
    rec.envelope.dwSize = sizeof(DIENVELOPE);
    rec.envelope.dwAttackLevel = fdp.ConsumeIntegral<DWORD>();
    rec.envelope.dwAttackTime = fdp.ConsumeIntegral<DWORD>();
    rec.envelope.dwFadeLevel = fdp.ConsumeIntegral<DWORD>();
    rec.envelope.dwFadeTime = fdp.ConsumeIntegral<DWORD>();
    rec.dwStartDelayMs = fdp.ConsumeIntegral<UINT32>();
    rec.cbTypeSpecificParams = fdp.ConsumeIntegralInRange<UINT32>(0, 40);
    if (rec.cbTypeSpecificParams != 0)
        rec.lpvTypeSpecificParams = blocks.Take(fdp, rec.cbTypeSpecificParams);
    rec.dwHandle = 1;
    rec.dwStartTick = fdp.ConsumeIntegral<UINT32>();
    // ConsumeIntegralInRange aborts when its minimum is above its maximum, so EFFECT_STOPPED must
    // not be greater than EFFECT_PLAYING.
    rec.nState = fdp.ConsumeIntegralInRange<INT32>(EFFECT_STOPPED, EFFECT_PLAYING);
    INT32 lLeft = 0;
    INT32 lRight = 0;
    pServer->EvaluateRecord(&rec, fdp.ConsumeIntegral<DWORD>(), &lLeft, &lRight);
}

// Calls of the driver that serves no device: index and size checks, with
// each structure exactly as large as its size says.
void DriverCall(FuzzedDataProvider& fdp, CQV_ExactBlocks& blocks)
{
    IDirectInputEffectDriver* pDriver = g_pDriver0;
    const DWORD dwID = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<DWORD>(0, 20) : fdp.ConsumeIntegral<DWORD>();
    switch (fdp.ConsumeIntegralInRange<int>(0, 7)) {
    case 0: {
        // Starts at 4 so that dwSize itself always lies inside the block.
        DWORD cb = fdp.ConsumeIntegralInRange<DWORD>(4, 24);
        LPDIDRIVERVERSIONS pvers = static_cast<LPDIDRIVERVERSIONS>(blocks.Take(fdp, cb));
        // Take filled the whole block with input bytes, so the true size has to be written
        // afterwards.
        pvers->dwSize = cb;
        HRESULT hr = pDriver->GetVersions(pvers);
        // Tested both ways: DIDRIVERVERSIONS has 16 bytes, so a size of 15 must be refused, while
        // 16 and 24 must both give S_OK.
        if ((hr == S_OK) != (cb >= sizeof(DIDRIVERVERSIONS)))
            Fail("GetVersions answered against the size");
        break;
    }
    case 1: {
        DWORD cb = fdp.ConsumeIntegralInRange<DWORD>(4, 20);
        LPDIDEVICESTATE pds = static_cast<LPDIDEVICESTATE>(blocks.Take(fdp, cb));
        pds->dwSize = cb;
        HRESULT hr = pDriver->GetForceFeedbackState(dwID, pds);
        // The index comes first: out of range must give E_FAIL whatever the size. For a valid
        // index, S_OK is due exactly when cb reaches the 12 bytes of DIDEVICESTATE.
        if (dwID >= FF_MAX_DEVICES ? hr != E_FAIL : (hr == S_OK) != (cb >= sizeof(DIDEVICESTATE)))
            Fail("GetForceFeedbackState answered against the index or the size");
        break;
    }
    case 2: {
        DWORD dwStatus = fdp.ConsumeIntegral<DWORD>();
        HRESULT hr = pDriver->GetEffectStatus(dwID, Handle(fdp), fdp.ConsumeBool() ? &dwStatus : NULL);
        // Only the index decides the answer; neither an unknown handle nor a NULL status pointer
        // may turn it into a failure.
        if (hr != (dwID >= FF_MAX_DEVICES ? E_FAIL : S_OK))
            Fail("GetEffectStatus answered against the index");
        break;
    }
    case 3: {
        DWORD dwEffect = fdp.ConsumeIntegral<DWORD>();
        const DIEFFECT* peff = BuildEffect(fdp, blocks);
        pDriver->DownloadEffect(dwID, EffectType(fdp), &dwEffect, peff, fdp.ConsumeIntegral<DWORD>());
        break;
    }
    case 4:
        pDriver->SendForceFeedbackCommand(dwID, fdp.ConsumeIntegral<DWORD>());
        break;
    case 5:
        pDriver->SetGain(dwID, fdp.ConsumeIntegral<DWORD>());
        break;
    case 6:
        // An end, or an index out of range: never a new server here.
        pDriver->DeviceID(fdp.ConsumeIntegral<DWORD>(), dwID, dwID < FF_MAX_DEVICES ? 0 : fdp.ConsumeIntegral<DWORD>(),
                          0, NULL);
        break;
    // Reached for 7 alone. Each call draws its own handle, so the four need not concern the same
    // effect.
    default:
        pDriver->StartEffect(dwID, Handle(fdp), fdp.ConsumeIntegral<DWORD>(), fdp.ConsumeIntegral<DWORD>());
        pDriver->StopEffect(dwID, Handle(fdp));
        pDriver->DestroyEffect(dwID, Handle(fdp));
        pDriver->Escape(dwID, Handle(fdp), NULL);
        break;
    }
}

// Runs before the calls of a new input, so it looks at the reports collected since the previous
// check.
void CheckSinkReports()
{
    for (const QvReport& rep : g_pSink->Reports()) {
        // A report has 5 bytes and the first three are 0; the last two may hold any value.
        if (rep.cb != 5 || rep.ab[0] != 0 || rep.ab[1] != 0 || rep.ab[2] != 0)
            Fail("a malformed report reached the gamepad");
    }
    // Each report is checked once, and the list does not grow over a long run.
    g_pSink->Clear();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* pargc, char*** pargv)
{
    static CQvSeam<PFN_FF_TICKCOUNT> s_clock(g_pfnFFTickCount, FuzzTick);
    static CQvGamepadSink s_sink;
    if (!s_sink.Open())
        Fail("the gamepad sink did not open");
    g_pSink = &s_sink;
    IClassFactory* pFactory = NULL;
    if (DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) != S_OK ||
        pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&g_pDriver0)) != S_OK)
        Fail("no driver");
    pFactory->Release();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pbData, size_t cbData)
{
    FuzzedDataProvider fdp(pbData, cbData);
    CheckSinkReports();

    FFServer* pServer = QvNew<FFServer>(0u);
    if (pServer == NULL)
        Fail("no server");
    if (fdp.ConsumeBool())
        pServer->SetDevicePath(g_pSink->WidePath());
    pServer->m_bActive = fdp.ConsumeIntegralInRange<BYTE>(0, 7) != 0 ? 1 : 0;
    pServer->m_dwDeviceGain.store(fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<UINT32>(0, 10000)
                                                    : fdp.ConsumeIntegral<UINT32>());
    pServer->m_dwStrengthLevel = fdp.ConsumeBool() ? fdp.ConsumeIntegralInRange<UINT32>(0, 200)
                                                   : fdp.ConsumeIntegral<UINT32>();
    g_dwFuzzTick.store(fdp.ConsumeIntegral<DWORD>());

    CQV_ExactBlocks blocks;
    for (int nOps = 0; nOps < 200 && fdp.remaining_bytes() > 0; ++nOps) {
        switch (fdp.ConsumeIntegralInRange<int>(0, 19)) {
        case 0:
        case 1: {
            const DIEFFECT* peff = BuildEffect(fdp, blocks);
            DWORD dwHandle = fdp.ConsumeIntegral<DWORD>();
            pServer->AddEffect(EffectType(fdp), &dwHandle, peff, fdp.ConsumeIntegral<DWORD>());
            break;
        }
        case 2: {
            const DIEFFECT* peff = BuildEffect(fdp, blocks);
            pServer->ModifyEffect(EffectType(fdp), Handle(fdp), peff, fdp.ConsumeIntegral<DWORD>());
            break;
        }
        case 3:
            pServer->RemoveEffect(Handle(fdp));
            break;
        case 4:
            pServer->ResetEffects();
            break;
        case 5:
            pServer->RestartEffect(Handle(fdp));
            break;
        case 6:
            pServer->PlayEffect(Handle(fdp));
            break;
        case 7:
            pServer->HaltEffect(Handle(fdp));
            break;
        case 8:
            pServer->PauseEffect(Handle(fdp));
            break;
        case 9:
            pServer->ResumeEffect(Handle(fdp));
            break;
        case 10:
            switch (fdp.ConsumeIntegralInRange<int>(0, 2)) {
            case 0:
                pServer->StopAllEffects();
                break;
            case 1:
                pServer->PauseAllEffects();
                break;
            default:
                pServer->ResumeAllEffects();
                break;
            }
            break;
        case 11: {
            INT32 nState = pServer->GetEffectState(Handle(fdp));
            if (nState != EFFECT_STOPPED && nState != EFFECT_PAUSED && nState != EFFECT_PLAYING)
                Fail("unknown effect state");
            break;
        }
        case 12:
        case 13:
            // A pass at a later tick, or at any tick at all.
            if (fdp.ConsumeBool())
                g_dwFuzzTick.fetch_add(fdp.ConsumeIntegralInRange<DWORD>(0, 5000));
            else
                g_dwFuzzTick.store(fdp.ConsumeIntegral<DWORD>());
            pServer->EvaluatePass();
            {
                INT32 nSummary = pServer->m_nFFState.load();
                if (nSummary != EFFECT_STOPPED && nSummary != EFFECT_PAUSED && nSummary != EFFECT_PLAYING)
                    Fail("unknown play-state summary");
                if (pServer->m_lLastLeft < 0 || pServer->m_lLastLeft > 10000 || pServer->m_lLastRight < 0 ||
                    pServer->m_lLastRight > 10000)
                    Fail("motor strengths outside 0 to 10000");
                if (g_nZeroReports.load() > FF_MAX_ZERO_REPORTS)
                    Fail("too many motors-off repeats");
            }
            break;
        case 14:
            pServer->m_dwDeviceGain.store(fdp.ConsumeIntegral<UINT32>());
            break;
        case 15:
            EvaluateOneRecord(fdp, pServer, blocks);
            break;
        case 16: {
            INT32 lResult = 0;
            INT32 lStart = fdp.ConsumeIntegral<INT32>();
            INT32 lEnd = fdp.ConsumeIntegral<INT32>();
            INT32 lLength = fdp.ConsumeIntegral<INT32>();
            FFServer::Interpolate(&lResult, lStart, lEnd, lLength, fdp.ConsumeIntegral<INT32>());
            INT32 rglDirection[FF_MAX_AXES];
            for (UINT32 i = 0; i < FF_MAX_AXES; ++i)
                rglDirection[i] = fdp.ConsumeIntegral<INT32>();
            INT32 lLeft = 0;
            INT32 lRight = 0;
            FFServer::MapDirectionToMotors(&lLeft, &lRight, fdp.ConsumeIntegral<INT32>(), fdp.ConsumeIntegral<UINT32>(),
                                           rglDirection, fdp.ConsumeIntegral<UINT32>());
            break;
        }
        case 17:
            pServer->WriteMotorReport(fdp.ConsumeIntegral<UINT32>(), fdp.ConsumeIntegral<UINT32>());
            break;
        case 18:
            // One of the next few allocations fails.
            QvFailAllocation(fdp.ConsumeIntegralInRange<LONG>(1, 3));
            break;
        default:
            DriverCall(fdp, blocks);
            break;
        }
        CheckStore(pServer);
    }
    QvFailAllocation(0);
    delete pServer;
    return 0;
}
