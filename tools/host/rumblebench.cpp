// The driver's figures, measured through the COM runtime as a host sees them:
//   start latency: StartEffect to the first non-zero report at the gamepad;
//   idle cost: the process's CPU time per wall second with 16 announced
//     devices and no effects;
//   teardown: the final Release of a driver with 16 devices.
//
//   rumblebench [--bits 32|64] [--register MODULE] [--starts N] [--idle-ms MS]
//               [--teardowns N] [--strict]
//
// --register first registers MODULE in this process (needed natively, where
// the registry lives in the process). --strict exits 3 when a target is
// missed; otherwise only a failed measurement makes the exit code non-zero.
#include "qv_platform.h"
#include "clsid.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "test_platform.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

const CLSID c_clsid64 = QV_CLSID_RUMBLEFX64_INIT;
const CLSID c_clsid32 = QV_CLSID_RUMBLEFX32_INIT;
const DWORD c_dwConstant = 257;
const DWORD c_cDevices = 16;
const DWORD c_dwWaitMs = 5000;  // a report that takes longer is a failed measurement

// Targets.
const double c_dStartMedianMs = 6.0;
const double c_dStartP99Ms = 12.0;
const double c_dIdlePercent = 1.0;
const double c_dTeardownMs = 600.0;

struct CQvBench {
    CLSID clsid;
    int cStarts = 200;
    DWORD dwIdleMs = 5000;
    int cTeardowns = 5;
    CQvGamepadSink sink;
    bool fMissed = false;
};

IDirectInputEffectDriver* CreateDriver(const CLSID& clsid)
{
    IDirectInputEffectDriver* pDriver = NULL;
    HRESULT hr = CoCreateInstance(clsid, NULL, CLSCTX_INPROC_SERVER, IID_IDirectInputEffectDriver,
                                  reinterpret_cast<LPVOID*>(&pDriver));
    if (FAILED(hr) || pDriver == NULL) {
        std::fprintf(stderr, "rumblebench: CoCreateInstance failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return NULL;
    }
    return pDriver;
}

// A driver with c_cDevices devices on the sink, settled: the announcements'
// motors-off reports and their repeats are over.
IDirectInputEffectDriver* CreateBusyDriver(CQvBench* pBench)
{
    IDirectInputEffectDriver* pDriver = CreateDriver(pBench->clsid);
    if (pDriver == NULL)
        return NULL;
    size_t cBefore = pBench->sink.Count();
    for (DWORD i = 0; i < c_cDevices; ++i) {
        if (Announce(pDriver, i, pBench->sink.WidePath()) != S_OK) {
            std::fprintf(stderr, "rumblebench: DeviceID(%lu) failed\n", static_cast<unsigned long>(i));
            pDriver->Release();
            return NULL;
        }
    }
    if (!pBench->sink.WaitForCount(cBefore + c_cDevices, c_dwWaitMs) || !pBench->sink.WaitQuiet(200, c_dwWaitMs)) {
        std::fprintf(stderr, "rumblebench: the devices' motors-off reports did not come\n");
        pDriver->Release();
        return NULL;
    }
    return pDriver;
}

// Index of the first report from iFrom on that satisfies fOn (non-zero) or
// !fOn (zero), waiting for it; -1 when none comes in time.
long WaitForReport(CQvGamepadSink* pSink, size_t iFrom, bool fOn)
{
    size_t i = iFrom;
    for (;;) {
        if (!pSink->WaitForCount(i + 1, c_dwWaitMs))
            return -1;
        std::vector<QvReport> v = pSink->Reports();
        for (; i < v.size(); ++i) {
            bool fReportOn = v[i].ab[3] != 0 || v[i].ab[4] != 0;
            if (fReportOn == fOn)
                return static_cast<long>(i);
        }
    }
}

double Percentile(std::vector<double> v, double dFraction)
{
    std::sort(v.begin(), v.end());
    size_t i = static_cast<size_t>(dFraction * static_cast<double>(v.size()) + 0.999999);
    if (i == 0)
        i = 1;
    if (i > v.size())
        i = v.size();
    return v[i - 1];
}

const char* Verdict(CQvBench* pBench, bool fMet)
{
    if (!fMet)
        pBench->fMissed = true;
    return fMet ? "met" : "MISSED";
}

bool MeasureStartLatency(CQvBench* pBench)
{
    IDirectInputEffectDriver* pDriver = CreateDriver(pBench->clsid);
    if (pDriver == NULL)
        return false;
    CQvGamepadSink& sink = pBench->sink;
    bool fOk = Announce(pDriver, 0, sink.WidePath()) == S_OK && pDriver->SetGain(0, 10000) == S_OK;

    // Full strength on the left motor from the first pass on: no envelope,
    // no delay, until it is stopped.
    CQV_ConstantEffect effect(8000);
    DWORD dwHandle = 0;
    fOk = fOk && pDriver->DownloadEffect(0, c_dwConstant, &dwHandle, &effect.eff, DIEP_ALLPARAMS) == S_OK &&
          dwHandle != 0;
    fOk = fOk && sink.WaitForCount(1, c_dwWaitMs) && sink.WaitQuiet(100, c_dwWaitMs);

    std::vector<double> vLatency;
    unsigned uSeed = 12345;
    for (int i = 0; fOk && i < pBench->cStarts; ++i) {
        // A pause of 20 to 59 ms spans several of the pass's cycles (10 ms
        // and a little more), so the start falls at any point of a cycle.
        uSeed = uSeed * 1103515245u + 12345u;
        Sleep(20 + (uSeed >> 16) % 40);
        size_t cBefore = sink.Count();
        double dStart = sink.NowMs();
        pDriver->StartEffect(0, dwHandle, 0, 1);
        long iOn = WaitForReport(&sink, cBefore, true);
        if (iOn < 0) {
            std::fprintf(stderr, "rumblebench: no report after start %d\n", i);
            fOk = false;
            break;
        }
        vLatency.push_back(sink.Reports()[static_cast<size_t>(iOn)].dMs - dStart);
        pDriver->StopEffect(0, dwHandle);
        if (WaitForReport(&sink, static_cast<size_t>(iOn) + 1, false) < 0) {
            std::fprintf(stderr, "rumblebench: no motors-off report after stop %d\n", i);
            fOk = false;
        }
    }
    pDriver->Release();
    if (!fOk)
        return false;
    double dMedian = Percentile(vLatency, 0.5);
    double dP99 = Percentile(vLatency, 0.99);
    double dMax = Percentile(vLatency, 1.0);
    std::printf("start latency over %d starts: median %.1f ms, p99 %.1f ms, max %.1f ms "
                "(target: median <= %.0f ms, p99 <= %.0f ms): %s\n",
                pBench->cStarts, dMedian, dP99, dMax, c_dStartMedianMs, c_dStartP99Ms,
                Verdict(pBench, dMedian <= c_dStartMedianMs && dP99 <= c_dStartP99Ms));
    return true;
}

// The process's CPU share, in percent of one core, while this thread sleeps dwMs.
double CpuPercentOver(DWORD dwMs, double* pdCpuMs, double* pdWallMs)
{
    double dCpu0 = QvProcessCpuMs();
    DWORD dwTick0 = GetTickCount();
    Sleep(dwMs);
    *pdCpuMs = QvProcessCpuMs() - dCpu0;
    *pdWallMs = static_cast<double>(GetTickCount() - dwTick0);
    return *pdWallMs > 0 ? *pdCpuMs * 100.0 / *pdWallMs : 0.0;
}

// What this machine charges for c_cDevices threads that do nothing but wake
// every 10 ms, as the device workers do: the floor under the idle cost.
double IdleFloorPercent(DWORD dwMs)
{
    std::atomic<bool> fStop{false};
    std::vector<std::thread> vThreads;
    for (DWORD i = 0; i < c_cDevices; ++i)
        vThreads.emplace_back([&fStop] {
            while (!fStop.load())
                Sleep(10);
        });
    Sleep(200);
    double dCpu = 0, dWall = 0;
    double dPercent = CpuPercentOver(dwMs, &dCpu, &dWall);
    fStop.store(true);
    for (std::thread& th : vThreads)
        th.join();
    return dPercent;
}

bool MeasureIdleAndTeardown(CQvBench* pBench)
{
    std::vector<double> vTeardown;
    for (int i = 0; i < pBench->cTeardowns; ++i) {
        IDirectInputEffectDriver* pDriver = CreateBusyDriver(pBench);
        if (pDriver == NULL)
            return false;
        if (i == 0) {
            double dCpu = 0, dWall = 0;
            double dPercent = CpuPercentOver(pBench->dwIdleMs, &dCpu, &dWall);
            std::printf("idle cost with %lu devices and no effects: %.2f %% of one core (%.1f ms CPU in %.1f s) "
                        "(target <= %.0f %%): %s\n",
                        static_cast<unsigned long>(c_cDevices), dPercent, dCpu, dWall / 1000.0, c_dIdlePercent,
                        Verdict(pBench, dPercent <= c_dIdlePercent));
            std::fflush(stdout);
        }
        double dStart = pBench->sink.NowMs();
        ULONG cRef = pDriver->Release();
        vTeardown.push_back(pBench->sink.NowMs() - dStart);
        if (cRef != 0) {
            std::fprintf(stderr, "rumblebench: final Release answered %lu\n", static_cast<unsigned long>(cRef));
            return false;
        }
    }
    std::printf("  for comparison, %lu bare threads that wake every 10 ms: %.2f %% of one core on this machine\n",
                static_cast<unsigned long>(c_cDevices), IdleFloorPercent(pBench->dwIdleMs));
    double dMedian = Percentile(vTeardown, 0.5);
    double dMax = Percentile(vTeardown, 1.0);
    std::printf("teardown, final Release with %lu devices: median %.3f s, max %.3f s over %d "
                "(target <= %.1f s): %s\n",
                static_cast<unsigned long>(c_cDevices), dMedian / 1000.0, dMax / 1000.0, pBench->cTeardowns,
                c_dTeardownMs / 1000.0, Verdict(pBench, dMax <= c_dTeardownMs));
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    int nBits = sizeof(void*) == 8 ? 64 : 32;
    const char* pszRegister = NULL;
    bool fStrict = false;
    CQvBench bench;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc)
            nBits = std::atoi(argv[++i]);
        else if (std::strcmp(argv[i], "--register") == 0 && i + 1 < argc)
            pszRegister = argv[++i];
        else if (std::strcmp(argv[i], "--starts") == 0 && i + 1 < argc)
            bench.cStarts = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--idle-ms") == 0 && i + 1 < argc)
            bench.dwIdleMs = static_cast<DWORD>(std::max(100, std::atoi(argv[++i])));
        else if (std::strcmp(argv[i], "--teardowns") == 0 && i + 1 < argc)
            bench.cTeardowns = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--strict") == 0)
            fStrict = true;
        else {
            std::fprintf(stderr, "usage: rumblebench [--bits 32|64] [--register MODULE] [--starts N] "
                                 "[--idle-ms MS] [--teardowns N] [--strict]\n");
            return 2;
        }
    }
    bench.clsid = nBits == 64 ? c_clsid64 : c_clsid32;
    if (pszRegister != NULL && !RegisterModule("rumblebench", pszRegister))
        return 1;

    HRESULT hr = CoInitializeEx(NULL, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::fprintf(stderr, "rumblebench: CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    if (!bench.sink.Open()) {
        std::fprintf(stderr, "rumblebench: cannot open the gamepad stand-in\n");
        return 1;
    }
    std::printf("rumblefx%d through the COM runtime (host is %d-bit)\n", nBits, static_cast<int>(sizeof(void*) * 8));
    std::fflush(stdout);
    bool fOk = MeasureStartLatency(&bench);
    std::fflush(stdout);
    fOk = fOk && MeasureIdleAndTeardown(&bench);
    bench.sink.Close();
    CoFreeUnusedLibraries();
    CoUninitialize();
    if (!fOk)
        return 1;
    return fStrict && bench.fMissed ? 3 : 0;
}
