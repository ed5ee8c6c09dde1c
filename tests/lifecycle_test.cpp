// Life cycles: the driver made, four devices announced, effects started and
// the driver released, over and over. Every cycle's workers and handles are
// given back: the process's thread and handle counts return to where they
// were after the first cycle.
#include "QV_FF.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"
#include "qv_wait.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

const int c_cCycles = 500;
const DWORD c_cDevices = 4;
const DWORD c_dwLongMs = 20000;
// What the runtime may add on its own (a pooled thread, a cached handle).
const DWORD c_cThreadSlack = 2;
const DWORD c_cHandleSlack = 8;

// One effect of each family, started at once; nothing waits for them to play.
struct CQV_CycleEffects {
    CQV_CycleEffects() : desc(INFINITE, 4500) { desc.Envelope(50000, 50000); }

    bool Play(IDirectInputEffectDriver* pDriver, DWORD dwID)
    {
        DWORD dwConstant = 0;
        desc.Constant(7000);
        const DWORD dwFlags = DIEP_ALLPARAMS | DIEP_START;
        if (pDriver->DownloadEffect(dwID, EFFTYPE_CONSTANT, &dwConstant, &desc.eff, dwFlags) != S_OK)
            return false;
        DWORD dwSine = 0;
        desc.Periodic(5000, 100000);
        if (pDriver->DownloadEffect(dwID, EFFTYPE_SINE, &dwSine, &desc.eff, DIEP_ALLPARAMS) != S_OK)
            return false;
        return pDriver->StartEffect(dwID, dwSine, 0, 1) == S_OK && dwConstant == 1 && dwSine == 2;
    }

    CQV_DiEffect desc;
};

// The counts, once they are no higher than the limits or the time is up: an
// ended thread may take a moment to leave the process's lists.
void SettledCounts(DWORD cThreadLimit, DWORD cHandleLimit, DWORD* pcThreads, DWORD* pcHandles)
{
    QvWaitFor(
        [&] {
            *pcThreads = QvProcessThreadCount();
            *pcHandles = QvProcessHandleCount();
            return *pcThreads <= cThreadLimit && *pcHandles <= cHandleLimit;
        },
        c_dwLongMs);
}

}  // namespace

TEST(Lifecycle, FiveHundredCyclesGiveBackEveryThreadAndHandle)
{
    CQvGamepadSink rgSinks[c_cDevices];
    for (DWORD i = 0; i < c_cDevices; ++i)
        ASSERT_TRUE(rgSinks[i].Open());
    CQV_CycleEffects effects;

    DWORD cBaseThreads = 0;
    DWORD cBaseHandles = 0;
    DWORD cPeakThreads = 0;
    DWORD cPeakHandles = 0;
    size_t cReports = 0;
    size_t cBad = 0;
    const DWORD dwStart = GetTickCount();
    int nCycle = 0;
    for (; nCycle <= c_cCycles; ++nCycle) {  // cycle 0 is the warm-up
        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(nullptr, pDriver) << "cycle " << nCycle;
        for (DWORD i = 0; i < c_cDevices; ++i) {
            ASSERT_EQ(S_OK, Announce(pDriver, i, rgSinks[i].WidePath(), 1, i)) << "cycle " << nCycle;
            ASSERT_EQ(S_OK, pDriver->SetGain(i, 10000));
            ASSERT_TRUE(effects.Play(pDriver, i)) << "cycle " << nCycle;
        }
        if (nCycle == 1) {
            cPeakThreads = QvProcessThreadCount();
            cPeakHandles = QvProcessHandleCount();
        }
        ASSERT_EQ(0u, pDriver->Release()) << "cycle " << nCycle;
        ASSERT_EQ(nullptr, g_pDriver.load());
        ASSERT_EQ(S_OK, DllCanUnloadNow());

        // The reports so far, each a well-formed 5-byte report. Looked at
        // before the counts: the sink's own waits make their objects lazily.
        if (nCycle % 50 == 0 || nCycle == c_cCycles) {
            for (DWORD i = 0; i < c_cDevices; ++i) {
                EXPECT_TRUE(rgSinks[i].WaitQuiet(50, c_dwLongMs));
                for (const QvReport& rep : rgSinks[i].Reports()) {
                    ++cReports;
                    if (rep.cb != 5 || rep.ab[0] != 0 || rep.ab[1] != 0 || rep.ab[2] != 0)
                        ++cBad;
                }
                rgSinks[i].Clear();
            }
        }
        if (nCycle == 0) {
            // Whatever the first cycle leaves behind for good is the baseline.
            Sleep(100);
            cBaseThreads = QvProcessThreadCount();
            cBaseHandles = QvProcessHandleCount();
        } else if (nCycle % 100 == 0 || nCycle == c_cCycles) {
            DWORD cThreads = 0;
            DWORD cHandles = 0;
            SettledCounts(cBaseThreads + c_cThreadSlack, cBaseHandles + c_cHandleSlack, &cThreads, &cHandles);
            EXPECT_LE(cThreads, cBaseThreads + c_cThreadSlack) << "after cycle " << nCycle;
            EXPECT_LE(cHandles, cBaseHandles + c_cHandleSlack) << "after cycle " << nCycle;
            std::printf("[ cycles   ] after %d: %lu threads, %lu handles (baseline %lu, %lu)\n", nCycle,
                        static_cast<unsigned long>(cThreads), static_cast<unsigned long>(cHandles),
                        static_cast<unsigned long>(cBaseThreads), static_cast<unsigned long>(cBaseHandles));
            std::fflush(stdout);
        }
    }
    const DWORD dwMs = GetTickCount() - dwStart;
    EXPECT_EQ(0u, cBad);
    // Four workers ran while the devices were served.
    EXPECT_GE(cPeakThreads, cBaseThreads + c_cDevices);
    EXPECT_GT(cBaseHandles, 0u);
    std::printf("[ cycles   ] %d cycles of 4 devices in %lu ms; peak %lu threads, %lu handles; "
                "%zu reports seen, %zu malformed\n",
                nCycle - 1, static_cast<unsigned long>(dwMs), static_cast<unsigned long>(cPeakThreads),
                static_cast<unsigned long>(cPeakHandles), cReports, cBad);
    std::fflush(stdout);
}
