// Load from many host threads at once. Eight threads drive four devices
// through the published interface with random calls while each device's
// worker evaluates the effects; a checker looks into every store under its
// lock while they run. A second test races the singletons: factory and driver
// handed out, locked and ended from many threads.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"
#include "qv_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_cDevices = 4;
const int c_cThreads = 8;
// Each thread makes at least c_cMinCalls calls and goes on until the run has
// lasted c_dwMinRunMs, so that many worker passes meet the calls on fast
// machines too; a slow machine just takes longer. Only a thread that ends no
// call for c_dwHangMs is taken for hung.
const int c_cMinCalls = 20000;
const DWORD c_dwMinRunMs = 3000;
const DWORD c_dwHangMs = 120000;
const DWORD c_dwLongMs = 20000;  // generous: a sink only has to get its turn
const DWORD c_dwMaxHandle = 24;   // handles the random calls aim at
// The headers of one platform spell it as an unsigned constant.
const HRESULT c_hrEffectPlaying = static_cast<HRESULT>(DIERR_EFFECTPLAYING);
const HRESULT c_hrOutOfMemory = static_cast<HRESULT>(DIERR_OUTOFMEMORY);

// xorshift64*: small, fast and reproducible per seed.
class CQV_Random {
public:
    explicit CQV_Random(unsigned long long ullSeed) : m_ull(ullSeed != 0 ? ullSeed : 0x9E3779B97F4A7C15ull) {}
    UINT32 Next()
    {
        m_ull ^= m_ull >> 12;
        m_ull ^= m_ull << 25;
        m_ull ^= m_ull >> 27;
        return static_cast<UINT32>((m_ull * 0x2545F4914F6CDD1Dull) >> 32);
    }
    UINT32 Below(UINT32 n) { return n == 0 ? 0 : Next() % n; }
    bool OneIn(UINT32 n) { return Below(n) == 0; }
    INT32 Range(INT32 lLow, INT32 lHigh)
    {
        return lLow + static_cast<INT32>(Below(static_cast<UINT32>(lHigh - lLow + 1)));
    }

private:
    unsigned long long m_ull;
};

// A description with a block of any type, conditions for every axis, or
// loose bytes.
struct CQV_EffectArgs : CQV_DiEffect {
    union {
        DICONSTANTFORCE cf;
        DIRAMPFORCE rf;
        DIPERIODIC per;
        DICONDITION rgcond[c_cMaxAxes];
        BYTE ab[32];
    } block;
};

// The DirectX 5 layout ends before dwStartDelay.
const DWORD c_cbDiEffectDx5 = static_cast<DWORD>(offsetof(DIEFFECT, dwStartDelay));

// Random but valid contents, as DirectInput would pass them: the arrays hold
// cAxes entries and the block holds cbTypeSpecificParams bytes.
DWORD RandomEffect(CQV_Random& rnd, CQV_EffectArgs* pArgs)
{
    pArgs->Clear();
    std::memset(&pArgs->block, 0, sizeof(pArgs->block));
    DWORD dwType;
    if (rnd.OneIn(16))
        dwType = rnd.Below(1000);  // any other number: stored, never played
    else
        dwType = FF_FIRST_EFFTYPE + rnd.Below(FF_LAST_EFFTYPE - FF_FIRST_EFFTYPE + 1);

    DIEFFECT& eff = pArgs->eff;
    eff.dwSize = rnd.OneIn(8) ? c_cbDiEffectDx5 : static_cast<DWORD>(sizeof(DIEFFECT));
    eff.cAxes = 1 + rnd.Below(4);
    eff.dwFlags = DIEFF_OBJECTOFFSETS | (rnd.OneIn(2) ? DIEFF_POLAR : DIEFF_CARTESIAN);
    for (DWORD i = 0; i < eff.cAxes; ++i) {
        pArgs->rgdwAxes[i] = i * 4;
        pArgs->rglDirection[i] = (eff.dwFlags & DIEFF_POLAR) ? rnd.Range(0, 35999) : rnd.Range(-10000, 10000);
    }
    eff.rgdwAxes = pArgs->rgdwAxes;
    eff.rglDirection = pArgs->rglDirection;
    eff.dwDuration = rnd.OneIn(8) ? INFINITE : rnd.Below(300000);
    eff.dwSamplePeriod = rnd.Below(20000);
    eff.dwGain = rnd.Below(10001);
    eff.dwTriggerButton = 0xFFFFFFFFu;  // DIEB_NOTRIGGER
    eff.dwStartDelay = rnd.OneIn(4) ? rnd.Below(100000) : 0;
    if (rnd.OneIn(2)) {
        pArgs->env.dwSize = sizeof(DIENVELOPE);
        pArgs->env.dwAttackLevel = rnd.Below(10001);
        pArgs->env.dwAttackTime = rnd.Below(200000);
        pArgs->env.dwFadeLevel = rnd.Below(10001);
        pArgs->env.dwFadeTime = rnd.Below(200000);
        eff.lpEnvelope = &pArgs->env;
    }

    DWORD cb = 0;
    if (dwType == EFFTYPE_CONSTANT) {
        pArgs->block.cf.lMagnitude = rnd.Range(-10000, 10000);
        cb = sizeof(DICONSTANTFORCE);
    } else if (dwType == EFFTYPE_RAMP) {
        pArgs->block.rf.lStart = rnd.Range(-10000, 10000);
        pArgs->block.rf.lEnd = rnd.Range(-10000, 10000);
        cb = sizeof(DIRAMPFORCE);
    } else if (IsPeriodicType(dwType)) {
        pArgs->block.per.dwMagnitude = rnd.Below(10001);
        pArgs->block.per.lOffset = rnd.Range(-10000, 10000);
        pArgs->block.per.dwPhase = rnd.Below(36000);
        pArgs->block.per.dwPeriod = rnd.Below(500000);
        cb = sizeof(DIPERIODIC);
    } else if (IsConditionType(dwType)) {
        for (DWORD i = 0; i < eff.cAxes; ++i)
            pArgs->block.rgcond[i].lPositiveCoefficient = rnd.Range(-10000, 10000);
        cb = eff.cAxes * static_cast<DWORD>(sizeof(DICONDITION));
    } else {
        cb = rnd.Below(sizeof(pArgs->block.ab) + 1);
        for (DWORD i = 0; i < cb; ++i)
            pArgs->block.ab[i] = static_cast<BYTE>(rnd.Next());
    }
    if (rnd.OneIn(16))
        cb = 0;  // no block at all
    eff.cbTypeSpecificParams = cb;
    eff.lpvTypeSpecificParams = cb != 0 ? &pArgs->block : NULL;
    return dwType;
}

DWORD RandomDownloadFlags(CQV_Random& rnd)
{
    DWORD dwFlags = rnd.Next() & DIEP_ALLPARAMS;
    if (rnd.OneIn(3))
        dwFlags |= DIEP_START;
    if (rnd.OneIn(4))
        dwFlags |= DIEP_NORESTART;
    if (rnd.OneIn(8))
        dwFlags |= DIEP_NODOWNLOAD;
    return dwFlags;
}

// What the random calls saw that the interface does not allow.
class CQV_Findings {
public:
    void Add(const char* pszWhat, HRESULT hr)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_cFindings++ < 10) {
            char sz[160];
            std::snprintf(sz, sizeof(sz), "%s answered 0x%08lX\n", pszWhat, static_cast<unsigned long>(hr));
            m_strText += sz;
        }
    }
    void AddText(const std::string& str)
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        if (m_cFindings++ < 10)
            m_strText += str + "\n";
    }
    long Count()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_cFindings;
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(m_mtx);
        return m_strText;
    }

private:
    std::mutex m_mtx;
    long m_cFindings = 0;
    std::string m_strText;
};

// The index a random call names: mostly a served device, sometimes an index
// without a device, sometimes one out of range.
DWORD RandomIndex(CQV_Random& rnd)
{
    UINT32 u = rnd.Below(64);
    if (u == 0)
        return FF_MAX_DEVICES + rnd.Below(100);
    if (u == 1)
        return c_cDevices + rnd.Below(FF_MAX_DEVICES - c_cDevices);
    return rnd.Below(c_cDevices);
}

// One random call; an answer the method does not have goes to the findings.
// pcRefused, when not NULL, counts the downloads the store refused (while
// allocations are made to fail: then DIERR_OUTOFMEMORY is the answer, with
// handle 0 for a new effect and the handle unchanged for an update).
void RandomCall(IDirectInputEffectDriver* pDriver, CQV_Random& rnd, CQvGamepadSink* rgSinks, CQV_Findings* pFindings,
                std::atomic<long long>* pcRefused)
{
    const DWORD dwID = RandomIndex(rnd);
    const HRESULT hrIndex = dwID >= FF_MAX_DEVICES ? E_FAIL : S_OK;
    const DWORD dwHandle = rnd.OneIn(32) ? rnd.Next() : 1 + rnd.Below(c_dwMaxHandle);
    const UINT32 uKind = rnd.Below(100);
    HRESULT hr;
    if (uKind < 14) {
        CQV_EffectArgs args;
        DWORD dwType = RandomEffect(rnd, &args);
        DWORD dwFlags = RandomDownloadFlags(rnd);
        DWORD dwEffect = 0;
        hr = pDriver->DownloadEffect(dwID, dwType, &dwEffect, &args.eff, dwFlags);
        if (hr == c_hrOutOfMemory && pcRefused != NULL && dwID < c_cDevices) {
            pcRefused->fetch_add(1);
            if (dwEffect != 0)
                pFindings->Add("DownloadEffect (new) refused with a handle", hr);
        } else {
            if (hr != hrIndex && !(hr == c_hrEffectPlaying && (dwFlags & DIEP_NORESTART) && dwID < c_cDevices))
                pFindings->Add("DownloadEffect (new)", hr);
            if (hr == S_OK && dwID < c_cDevices && dwEffect == 0)
                pFindings->Add("DownloadEffect (new) gave handle 0 with", hr);
        }
    } else if (uKind < 30) {
        CQV_EffectArgs args;
        DWORD dwType = RandomEffect(rnd, &args);
        DWORD dwFlags = RandomDownloadFlags(rnd);
        DWORD dwEffect = dwHandle;
        hr = pDriver->DownloadEffect(dwID, dwType, &dwEffect, &args.eff, dwFlags);
        if (hr == c_hrOutOfMemory && pcRefused != NULL && dwID < c_cDevices)
            pcRefused->fetch_add(1);
        else if (hr != hrIndex && !(hr == c_hrEffectPlaying && (dwFlags & DIEP_NORESTART) && dwID < c_cDevices))
            pFindings->Add("DownloadEffect (update)", hr);
        if (dwEffect != dwHandle)
            pFindings->Add("DownloadEffect (update) changed the handle", hr);
    } else if (uKind < 44) {
        hr = pDriver->StartEffect(dwID, dwHandle, rnd.Next(), rnd.Below(3));
        if (hr != hrIndex)
            pFindings->Add("StartEffect", hr);
    } else if (uKind < 54) {
        hr = pDriver->StopEffect(dwID, dwHandle);
        if (hr != hrIndex)
            pFindings->Add("StopEffect", hr);
    } else if (uKind < 68) {
        hr = pDriver->DestroyEffect(dwID, dwHandle);
        if (hr != hrIndex)
            pFindings->Add("DestroyEffect", hr);
    } else if (uKind < 76) {
        DWORD dwStatus = 0xCDCDCDCDu;
        hr = pDriver->GetEffectStatus(dwID, dwHandle, &dwStatus);
        if (hr != hrIndex || (dwStatus != 0 && dwStatus != DIEGES_PLAYING))
            pFindings->Add("GetEffectStatus", hr);
    } else if (uKind < 82) {
        DIDEVICESTATE ds;
        ds.dwSize = sizeof(ds);
        ds.dwState = DIGFFS_EMPTY;
        ds.dwLoad = 77;
        hr = pDriver->GetForceFeedbackState(dwID, &ds);
        if (hr != hrIndex)
            pFindings->Add("GetForceFeedbackState", hr);
        if (hr == S_OK && dwID < c_cDevices &&
            ((ds.dwState != 0 && ds.dwState != DIGFFS_STOPPED && ds.dwState != DIGFFS_PAUSED) || ds.dwLoad != 0))
            pFindings->Add("GetForceFeedbackState gave a state it has not with", hr);
    } else if (uKind < 87) {
        hr = pDriver->SetGain(dwID, rnd.Below(20001));
        if (hr != hrIndex)
            pFindings->Add("SetGain", hr);
    } else if (uKind < 95) {
        // Every command, the four that act most often.
        static const DWORD c_rgdwCommands[] = {DISFFC_STOPALL, DISFFC_PAUSE, DISFFC_CONTINUE, DISFFC_STOPALL,
                                               DISFFC_PAUSE, DISFFC_CONTINUE, DISFFC_SETACTUATORSON,
                                               DISFFC_SETACTUATORSOFF, DISFFC_RESET | DISFFC_STOPALL, 0};
        DWORD dwCommand = rnd.OneIn(12) ? DISFFC_RESET : c_rgdwCommands[rnd.Below(10)];
        hr = pDriver->SendForceFeedbackCommand(dwID, dwCommand);
        if (hr != hrIndex)
            pFindings->Add("SendForceFeedbackCommand", hr);
    } else if (uKind < 97) {
        DIDRIVERVERSIONS vers;
        std::memset(&vers, 0, sizeof(vers));
        vers.dwSize = sizeof(vers);
        hr = pDriver->GetVersions(&vers);
        if (hr != S_OK || vers.dwFirmwareRevision != 3 || vers.dwHardwareRevision != 5 ||
            vers.dwFFDriverVersion != 0xF1F)
            pFindings->Add("GetVersions", hr);
        hr = pDriver->Escape(dwID, dwHandle, NULL);
        if (hr != S_OK)
            pFindings->Add("Escape", hr);
    } else {
        // Announcements again: a served index keeps its server, an end
        // changes nothing, and an index without a device stays without one.
        DWORD dwDev = rnd.Below(c_cDevices);
        DWORD fBegin = rnd.Below(2);
        hr = Announce(pDriver, dwDev, rgSinks[rnd.Below(c_cDevices)].WidePath(), fBegin, dwDev);
        if (hr != S_OK)
            pFindings->Add("DeviceID (again)", hr);
        DWORD dwEmpty = c_cDevices + rnd.Below(FF_MAX_DEVICES - c_cDevices);
        hr = Announce(pDriver, dwEmpty, rgSinks[0].WidePath(), 0, dwEmpty);
        if (hr != S_OK)
            pFindings->Add("DeviceID (end of an unserved index)", hr);
    }
}

bool WellFormed(const QvReport& rep)
{
    return rep.cb == 5 && rep.ab[0] == 0 && rep.ab[1] == 0 && rep.ab[2] == 0;
}

// Lets the sink go quiet, closes it and answers what it received; adds the
// reports and the malformed ones among them to the tallies.
std::vector<QvReport> DrainSink(CQvGamepadSink* pSink, size_t* pcReports, size_t* pcBad)
{
    EXPECT_TRUE(pSink->WaitQuiet(300, c_dwLongMs));
    pSink->Close();
    std::vector<QvReport> v = pSink->Reports();
    *pcReports += v.size();
    for (const QvReport& rep : v)
        *pcBad += WellFormed(rep) ? 0 : 1;
    return v;
}

// Tells a hang from a slow machine: each thread reports the tick of its
// latest progress, and a thread that reports none for c_dwHangMs ends the
// program (its calls can't be taken back, so the test can't go on).
class CQV_HangWatch {
public:
    explicit CQV_HangWatch(int cThreads) : m_vThreads(static_cast<size_t>(cThreads))
    {
        for (Thread& th : m_vThreads)
            th.dwLast.store(GetTickCount());
    }
    void Progress(int t, DWORD dwNow) { m_vThreads[static_cast<size_t>(t)].dwLast.store(dwNow); }
    void Done(int t) { m_vThreads[static_cast<size_t>(t)].fDone.store(true); }

    // Returns once every thread is done.
    void Watch(const char* pszName)
    {
        for (;;) {
            bool fAllDone = true;
            for (size_t t = 0; t < m_vThreads.size(); ++t) {
                if (m_vThreads[t].fDone.load())
                    continue;
                fAllDone = false;
                DWORD dwQuiet = GetTickCount() - m_vThreads[t].dwLast.load();
                if (dwQuiet > c_dwHangMs && dwQuiet < 0x80000000u) {
                    std::fprintf(stderr, "[ stress   ] %s: thread %zu ended no call for %lu ms: hung\n", pszName, t,
                                 static_cast<unsigned long>(dwQuiet));
                    std::fflush(stderr);
                    std::abort();
                }
            }
            if (fAllDone)
                return;
            Sleep(20);
        }
    }

private:
    struct Thread {
        std::atomic<DWORD> dwLast{0};
        std::atomic<bool> fDone{false};
    };
    std::vector<Thread> m_vThreads;
};

// Eight threads of random calls on four devices while a checker looks into
// the stores; with fFailAllocations one of the next few allocations, of
// whichever thread, is made to fail again and again meanwhile.
void RunLoad(const char* pszName, bool fFailAllocations)
{
    CQvGamepadSink rgSinks[c_cDevices];
    for (DWORD i = 0; i < c_cDevices; ++i)
        ASSERT_TRUE(rgSinks[i].Open());

    IDirectInputEffectDriver* pDriver = CreateDriver();
    ASSERT_NE(nullptr, pDriver);
    for (DWORD i = 0; i < c_cDevices; ++i) {
        ASSERT_EQ(S_OK, Announce(pDriver, i, rgSinks[i].WidePath(), 1, i));
        ASSERT_EQ(S_OK, pDriver->SetGain(i, 10000));
    }
    FFServer* rgServers[c_cDevices];
    for (DWORD i = 0; i < c_cDevices; ++i) {
        ASSERT_EQ(1, g_bDeviceUsed[i].load());
        rgServers[i] = g_pDevices[i];
        ASSERT_NE(nullptr, rgServers[i]);
        // A new worker may take a while to take up its loop (STARTING).
        QvWaitFor([&] { return rgServers[i]->GetState() == SRVSTATE_RUNNING; }, c_dwLongMs);
        ASSERT_EQ(SRVSTATE_RUNNING, rgServers[i]->GetState());
    }

    CQV_Findings findings;
    std::atomic<bool> fDone{false};
    std::atomic<long long> cChecks{0};
    std::atomic<int> nMaxEffects{0};
    std::thread checker([&] {
        while (!fDone.load()) {
            for (DWORD i = 0; i < c_cDevices; ++i) {
                std::string strWhy;
                int n = CheckStore(rgServers[i], &strWhy);
                if (n < 0)
                    findings.AddText("device " + std::to_string(i) + ": " + strWhy);
                if (n > nMaxEffects.load())
                    nMaxEffects.store(n);
                if (rgServers[i]->GetState() != SRVSTATE_RUNNING)
                    findings.AddText("device " + std::to_string(i) + ": worker not running");
                cChecks.fetch_add(1);
            }
            // Four workers share the repeat counter: it never passes its limit.
            if (g_nZeroReports.load() > FF_MAX_ZERO_REPORTS)
                findings.AddText("motors-off repeats counted past their limit");
            Sleep(1);
        }
    });

    std::atomic<long long> cRefused{0};
    std::atomic<long long> cArmed{0};
    std::thread chaos([&] {
        CQV_Random rnd(0xFA11ull);
        while (fFailAllocations && !fDone.load()) {
            QvFailAllocation(static_cast<LONG>(1 + rnd.Below(4)));
            cArmed.fetch_add(1);
            Sleep(1);
        }
    });

    const DWORD dwStart = GetTickCount();
    std::atomic<long long> cCalls{0};
    std::atomic<int> cMinPerThread{INT32_MAX};
    CQV_HangWatch watch(c_cThreads);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < c_cThreads; ++t) {
        vThreads.emplace_back([&, t] {
            CQV_Random rnd(0x5EED0000ull + static_cast<unsigned long long>(t));
            int i = 0;
            for (;; ++i) {
                if ((i & 255) == 0) {
                    DWORD dwNow = GetTickCount();
                    watch.Progress(t, dwNow);
                    if (i >= c_cMinCalls && dwNow - dwStart >= c_dwMinRunMs)
                        break;
                }
                RandomCall(pDriver, rnd, rgSinks, &findings, fFailAllocations ? &cRefused : NULL);
            }
            cCalls.fetch_add(i);
            int nSeen = cMinPerThread.load();
            while (i < nSeen && !cMinPerThread.compare_exchange_weak(nSeen, i)) {
            }
            watch.Done(t);
        });
    }
    watch.Watch(pszName);
    for (std::thread& th : vThreads)
        th.join();
    fDone.store(true);
    checker.join();
    chaos.join();
    QvFailAllocation(0);
    const DWORD dwCallsMs = GetTickCount() - dwStart;

    for (DWORD i = 0; i < c_cDevices; ++i) {
        std::string strWhy;
        EXPECT_GE(CheckStore(rgServers[i], &strWhy), 0) << "device " << i << ": " << strWhy;
        EXPECT_EQ(SRVSTATE_RUNNING, rgServers[i]->GetState());
    }
    EXPECT_EQ(0, findings.Count()) << findings.Text();
    EXPECT_GE(cMinPerThread.load(), c_cMinCalls);

    // The final release joins every worker and empties the table.
    EXPECT_EQ(0u, pDriver->Release());
    EXPECT_EQ(nullptr, g_pDriver.load());
    for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
        EXPECT_EQ(0, g_bDeviceUsed[i].load());
        EXPECT_EQ(nullptr, g_pDevices[i]);
    }
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    size_t cReports = 0;
    size_t cBad = 0;
    for (DWORD i = 0; i < c_cDevices; ++i) {
        std::vector<QvReport> v = DrainSink(&rgSinks[i], &cReports, &cBad);
        ASSERT_FALSE(v.empty()) << "device " << i;
        // The server's destructor writes last, after its worker has ended.
        EXPECT_EQ(0, v.back().ab[3]) << "device " << i;
        EXPECT_EQ(0, v.back().ab[4]) << "device " << i;
    }
    EXPECT_EQ(0u, cBad);

    if (fFailAllocations) {
        EXPECT_GT(cRefused.load(), 0);
        std::printf("[ stress   ] %s: failure armed %lld times, %lld downloads refused\n", pszName,
                    cArmed.load(), cRefused.load());
    }
    std::printf("[ stress   ] %s: %d threads, %lld calls (at least %d per thread) in %lu ms; %lld store checks, "
                "at most %d effects on one device; %zu reports seen, %zu malformed\n",
                pszName, c_cThreads, cCalls.load(), cMinPerThread.load(), static_cast<unsigned long>(dwCallsMs), cChecks.load(), nMaxEffects.load(), cReports, cBad);
    std::fflush(stdout);
}

}  // namespace

TEST(Stress, EightThreadsOnFourDevices)
{
    RunLoad("calls", false);
}

// Failed allocations in the middle of the load: refused downloads and
// updates that lose their effect, under contention; every lock is given back
// (the calls go on), nothing leaks and the stores stay sound.
TEST(Stress, AllocationsFailingUnderLoad)
{
    RunLoad("failing allocations", true);
}

// Factory and driver handed out, locked, shared and ended by eight threads at
// once: every holder of a driver sees it as the process's one driver, no
// thread reaches an ended one, and when everything is released the module may
// unload with an empty device table. Each thread holds a driver for a few
// calls and then stays without one for a while, so that all eight are often
// without one at once: the driver then ends while others ask for the next.
TEST(Stress, SingletonsHandedOutAndEndedFromManyThreads)
{
    CQvGamepadSink rgSinks[c_cDevices];
    for (DWORD i = 0; i < c_cDevices; ++i)
        ASSERT_TRUE(rgSinks[i].Open());

    const int c_cMinRounds = 300;
    const DWORD c_dwBudgetMs = 20000;  // ends join workers: bound the run in time too
    CQV_Findings findings;
    std::atomic<long long> cCalls{0};
    std::atomic<long long> cCreated{0};
    std::atomic<long long> cEnded{0};
    const DWORD dwStart = GetTickCount();
    std::vector<std::thread> vThreads;
    for (int t = 0; t < c_cThreads; ++t) {
        vThreads.emplace_back([&, t] {
            CQV_Random rnd(0xC0FFEE00ull + static_cast<unsigned long long>(t));
            const DWORD dwDev = static_cast<DWORD>(t) % c_cDevices;
            for (int i = 0;; ++i) {
                DWORD dwElapsed = GetTickCount() - dwStart;
                if (dwElapsed >= c_dwBudgetMs || (i >= c_cMinRounds && dwElapsed >= c_dwMinRunMs))
                    break;

                // Holding: a few calls on the driver.
                IDirectInputEffectDriver* pHeld = CreateDriver();
                cCalls.fetch_add(1);
                if (pHeld == NULL) {
                    findings.AddText("CreateInstance gave no driver");
                    continue;
                }
                cCreated.fetch_add(1);
                for (UINT32 n = rnd.Below(6); n > 0; --n) {
                    cCalls.fetch_add(1);
                    switch (rnd.Below(4)) {
                    case 0: {
                        HRESULT hr = Announce(pHeld, dwDev, rgSinks[dwDev].WidePath(), 1, dwDev);
                        if (hr != S_OK || g_bDeviceUsed[dwDev].load() != 1)
                            findings.Add("DeviceID on a held driver", hr);
                        CQV_EffectArgs args;
                        DWORD dwType = RandomEffect(rnd, &args);
                        DWORD dwEffect = 0;
                        hr = pHeld->DownloadEffect(dwDev, dwType, &dwEffect, &args.eff, DIEP_ALLPARAMS | DIEP_START);
                        if (hr != S_OK)
                            findings.Add("DownloadEffect on a held driver", hr);
                        break;
                    }
                    case 1:
                        if (DllCanUnloadNow() != S_FALSE)
                            findings.AddText("DllCanUnloadNow allowed unloading under a held driver");
                        break;
                    case 2: {
                        pHeld->AddRef();
                        if (static_cast<IDirectInputEffectDriver*>(g_pDriver.load()) != pHeld)
                            findings.AddText("a held driver is not the process's driver");
                        DIDEVICESTATE ds;
                        ds.dwSize = sizeof(ds);
                        if (pHeld->GetForceFeedbackState(dwDev, &ds) != S_OK)
                            findings.AddText("GetForceFeedbackState on a held driver failed");
                        pHeld->Release();
                        break;
                    }
                    default: {
                        IDirectInputEffectDriver* pAgain = CreateDriver();
                        if (pAgain != pHeld)
                            findings.AddText("a second CreateInstance gave another driver");
                        if (pAgain != NULL)
                            pAgain->Release();
                        break;
                    }
                    }
                }
                if (pHeld->Release() == 0)
                    cEnded.fetch_add(1);

                // Not holding: the factory and the module's answers.
                for (UINT32 n = rnd.Below(4); n > 0; --n) {
                    cCalls.fetch_add(1);
                    IClassFactory* pFactory = NULL;
                    REFIID riid = rnd.OneIn(2) ? IID_IClassFactory : IID_IUnknown;
                    HRESULT hr = DllGetClassObject(CLSID_RumbleFx, riid, reinterpret_cast<void**>(&pFactory));
                    if (hr != S_OK || pFactory == NULL) {
                        findings.Add("DllGetClassObject", hr);
                        continue;
                    }
                    pFactory->LockServer(TRUE);
                    DllCanUnloadNow();
                    pFactory->LockServer(FALSE);
                    if (rnd.OneIn(2))
                        pFactory->Release();
                }
                if (rnd.OneIn(2))
                    Sleep(1);
            }
        });
    }
    for (std::thread& th : vThreads)
        th.join();
    const DWORD dwMs = GetTickCount() - dwStart;

    EXPECT_EQ(0, findings.Count()) << findings.Text();
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, g_cLocks);
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
        EXPECT_EQ(0, g_bDeviceUsed[i].load());
        EXPECT_EQ(nullptr, g_pDevices[i]);
    }
    EXPECT_GT(cEnded.load(), 1);

    size_t cReports = 0;
    size_t cBad = 0;
    for (DWORD i = 0; i < c_cDevices; ++i) {
        DrainSink(&rgSinks[i], &cReports, &cBad);
    }
    EXPECT_EQ(0u, cBad);

    std::printf("[ stress   ] singletons: %lld calls by %d threads in %lu ms; %lld drivers obtained, "
                "%lld drivers ended; %zu reports seen, %zu malformed\n",
                cCalls.load(), c_cThreads, static_cast<unsigned long>(dwMs), cCreated.load(), cEnded.load(),
                cReports, cBad);
    std::fflush(stdout);
}
