// The class factory and the two class-object exports: the module lock count
// that is also the factory's reference count, the one factory and the one
// driver, DllCanUnloadNow, and the singletons under threads that race.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "ff_test_support.h"
#include "qv_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 10000;
// Some class that nobody registered: the factory answers for any.
const CLSID c_clsidOther = {0x12345678, 0x9ABC, 0xDEF0, {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}};

LONG Locks()
{
    return InterlockedCompareExchange(&g_cLocks, 0, 0);
}

void* NotNull()
{
    static int s_n = 0;
    return &s_n;
}

// The module as loaded: no factory (the kept object too is dropped, as at
// process detach), no driver, count 0. The logs are NULL in the test program,
// so the detach call touches nothing else.
void FreshModule()
{
    ASSERT_EQ(nullptr, g_pDriver.load());
    ASSERT_EQ(0, Locks());
    ASSERT_EQ(nullptr, g_log);
    ASSERT_EQ(nullptr, g_errlog);
    DllMain(NULL, DLL_PROCESS_DETACH, NULL);
    ASSERT_EQ(nullptr, g_pFactory.load());
}

IClassFactory* GetFactory()
{
    IClassFactory* pFactory = NULL;
    if (DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)) != S_OK)
        return NULL;
    return pFactory;
}

// ---- sequences of calls, each row checked against the module's state ----

enum QvStep {
    STEP_GET_FACTORY,         // DllGetClassObject(our class, IClassFactory)
    STEP_GET_FOR_OTHER,       // DllGetClassObject(another class, IUnknown)
    STEP_GET_UNSUPPORTED,     // DllGetClassObject(our class, IDirectInputEffectDriver)
    STEP_ADDREF,              // the factory's AddRef
    STEP_RELEASE,             // the factory's Release
    STEP_LOCK,                // LockServer(TRUE)
    STEP_UNLOCK,              // LockServer(FALSE)
    STEP_CREATE,              // CreateInstance(NULL, IDirectInputEffectDriver), out pointer not NULL on entry
    STEP_CREATE_AGGREGATED,   // CreateInstance(an outer IUnknown, ...)
    STEP_CREATE_UNSUPPORTED,  // CreateInstance(NULL, IClassFactory)
    STEP_RELEASE_DRIVER,      // Release of the last driver reference obtained
};

struct QvRow {
    QvStep step;
    LONG lAnswer;        // HRESULT, or the count that AddRef / Release answer
    LONG cLocks;         // g_cLocks afterwards
    bool fFactory;       // g_pFactory set afterwards
    LONG cDriverRefs;    // references on the driver afterwards (0: no driver)
    HRESULT hrCanUnload; // DllCanUnloadNow afterwards
};

struct QvSequence {
    const char* pszName;
    std::vector<QvRow> vRows;
};

const bool F = true;   // factory
const bool NF = false;  // no factory

const QvSequence c_rgSequences[] = {
    {"FreshFactoryIsNotCounted",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_GET_FOR_OTHER, S_OK, 0, F, 0, S_OK},
      {STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_ADDREF, 1, 1, F, 0, S_FALSE},
      {STEP_RELEASE, 0, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK},
      {STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
    {"UnsupportedInterfaceEndsAFactoryAtCountZero",
     {{STEP_GET_UNSUPPORTED, E_NOINTERFACE, 0, NF, 0, S_OK},
      {STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_LOCK, S_OK, 2, F, 0, S_FALSE},
      {STEP_GET_UNSUPPORTED, E_NOINTERFACE, 1, F, 0, S_FALSE},
      {STEP_UNLOCK, S_OK, 0, F, 0, S_OK},
      {STEP_GET_UNSUPPORTED, E_NOINTERFACE, 0, NF, 0, S_OK}}},
    {"LockServerMovesTheOneCount",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_ADDREF, 2, 2, F, 0, S_FALSE},
      {STEP_UNLOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_RELEASE, 0, 0, F, 0, S_OK},
      {STEP_UNLOCK, S_OK, 0, NF, 0, S_OK}}},
    {"CreateInstanceSharesOneDriverAndResetsTheCount",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_CREATE, S_OK, 0, F, 2, S_FALSE},
      {STEP_LOCK, S_OK, 1, F, 2, S_FALSE},
      {STEP_CREATE, S_OK, 1, F, 3, S_FALSE},
      {STEP_UNLOCK, S_OK, 0, F, 3, S_FALSE},
      {STEP_RELEASE_DRIVER, 2, 0, F, 2, S_FALSE},
      {STEP_RELEASE_DRIVER, 1, 0, F, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
    {"AggregationIsRefusedBeforeAnyDriverIsMade",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_CREATE_AGGREGATED, CLASS_E_NOAGGREGATION, 1, F, 0, S_FALSE},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_CREATE_AGGREGATED, CLASS_E_NOAGGREGATION, 0, F, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
    {"UnsupportedInterfaceLeavesNoDriver",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_CREATE_UNSUPPORTED, E_NOINTERFACE, 0, F, 0, S_OK},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_LOCK, S_OK, 1, F, 1, S_FALSE},
      {STEP_CREATE_UNSUPPORTED, E_NOINTERFACE, 1, F, 1, S_FALSE},
      {STEP_UNLOCK, S_OK, 0, F, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
    // The lock taken before the driver's creation is forgotten: after the
    // driver the module may unload, and the matching unlock ends the factory.
    {"CreationForgetsEarlierLocks",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_LOCK, S_OK, 1, F, 0, S_FALSE},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, F, 0, S_OK},
      {STEP_UNLOCK, S_OK, 0, NF, 0, S_OK},
      {STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
    // DirectInput's way: factory, driver, factory released. The driver alone
    // keeps the module loaded.
    {"DriverAloneKeepsTheModuleLoaded",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_CREATE, S_OK, 0, F, 1, S_FALSE},
      {STEP_RELEASE, 0, 0, NF, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, NF, 0, S_OK}}},
    // An ended factory's reference still works (it was never counted).
    {"EndedFactoryStaysUsable",
     {{STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK},
      {STEP_LOCK, S_OK, 1, NF, 0, S_FALSE},
      {STEP_CREATE, S_OK, 0, NF, 1, S_FALSE},
      {STEP_UNLOCK, S_OK, 0, NF, 1, S_FALSE},
      {STEP_RELEASE, 0, 0, NF, 1, S_FALSE},
      {STEP_RELEASE_DRIVER, 0, 0, NF, 0, S_OK},
      {STEP_GET_FACTORY, S_OK, 0, F, 0, S_OK},
      {STEP_RELEASE, 0, 0, NF, 0, S_OK}}},
};

// Names the sequence in test listings instead of dumping its bytes.
void PrintTo(const QvSequence& seq, std::ostream* pos)
{
    *pos << seq.pszName;
}

class FFFactorySequence : public ::testing::TestWithParam<QvSequence> {};

const char* StepName(QvStep step)
{
    static const char* const s_rgpsz[] = {"GetFactory", "GetForOther",       "GetUnsupported",     "AddRef",
                                          "Release",    "Lock",              "Unlock",             "Create",
                                          "CreateAggregated", "CreateUnsupported", "ReleaseDriver"};
    return s_rgpsz[step];
}

}  // namespace

TEST_P(FFFactorySequence, EachStepLeavesTheCountsAndAnswersOfTheRow)
{
    FreshModule();
    IClassFactory* pFactory = NULL;  // the reference handed out, never counted
    std::vector<IDirectInputEffectDriver*> vDrivers;
    int iRow = 0;
    for (const QvRow& row : GetParam().vRows) {
        SCOPED_TRACE(testing::Message() << "row " << iRow++ << " " << StepName(row.step));
        LONG lAnswer = 0x7EADBEEF;
        const LONG cRefsBefore = DriverRefs();
        void* pv = NotNull();
        switch (row.step) {
        case STEP_GET_FACTORY:
        case STEP_GET_FOR_OTHER: {
            const bool fOther = row.step == STEP_GET_FOR_OTHER;
            lAnswer = DllGetClassObject(fOther ? c_clsidOther : CLSID_RumbleFx,
                                        fOther ? IID_IUnknown : IID_IClassFactory, &pv);
            if (lAnswer == S_OK) {
                IClassFactory* pGot = fOther ? static_cast<IClassFactory*>(static_cast<IUnknown*>(pv))
                                             : static_cast<IClassFactory*>(pv);
                EXPECT_EQ(static_cast<IClassFactory*>(g_pFactory.load()), pGot);
                if (pFactory != NULL && g_pFactory.load() == pFactory) {
                    EXPECT_EQ(pFactory, pGot);
                }
                pFactory = pGot;
            }
            break;
        }
        case STEP_GET_UNSUPPORTED:
            lAnswer = DllGetClassObject(CLSID_RumbleFx, IID_IDirectInputEffectDriver, &pv);
            EXPECT_EQ(nullptr, pv);
            break;
        case STEP_ADDREF:
            ASSERT_NE(nullptr, pFactory);
            lAnswer = static_cast<LONG>(pFactory->AddRef());
            break;
        case STEP_RELEASE:
            ASSERT_NE(nullptr, pFactory);
            lAnswer = static_cast<LONG>(pFactory->Release());
            break;
        case STEP_LOCK:
        case STEP_UNLOCK:
            ASSERT_NE(nullptr, pFactory);
            lAnswer = pFactory->LockServer(row.step == STEP_LOCK ? TRUE : FALSE);
            break;
        case STEP_CREATE:
            ASSERT_NE(nullptr, pFactory);
            lAnswer = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, &pv);
            if (lAnswer == S_OK) {
                IDirectInputEffectDriver* pDriver = static_cast<IDirectInputEffectDriver*>(pv);
                EXPECT_EQ(static_cast<IDirectInputEffectDriver*>(g_pDriver.load()), pDriver);
                for (IDirectInputEffectDriver* pHeld : vDrivers)
                    EXPECT_EQ(pHeld, pDriver);
                vDrivers.push_back(pDriver);
            }
            break;
        case STEP_CREATE_AGGREGATED: {
            ASSERT_NE(nullptr, pFactory);
            IUnknown* pOuter = pFactory;  // any object will do: it is refused unseen
            lAnswer = pFactory->CreateInstance(pOuter, IID_IDirectInputEffectDriver, &pv);
            EXPECT_EQ(nullptr, pv);
            EXPECT_EQ(cRefsBefore, DriverRefs());
            break;
        }
        case STEP_CREATE_UNSUPPORTED:
            ASSERT_NE(nullptr, pFactory);
            lAnswer = pFactory->CreateInstance(NULL, IID_IClassFactory, &pv);
            EXPECT_EQ(nullptr, pv);
            EXPECT_EQ(cRefsBefore, DriverRefs());
            break;
        case STEP_RELEASE_DRIVER:
            ASSERT_FALSE(vDrivers.empty());
            lAnswer = static_cast<LONG>(vDrivers.back()->Release());
            vDrivers.pop_back();
            break;
        }
        EXPECT_EQ(row.lAnswer, lAnswer);
        EXPECT_EQ(row.cLocks, Locks());
        EXPECT_EQ(row.fFactory, g_pFactory.load() != NULL);
        EXPECT_EQ(row.cDriverRefs, DriverRefs());
        EXPECT_EQ(row.cDriverRefs != 0, g_pDriver.load() != NULL);
        EXPECT_EQ(row.hrCanUnload, DllCanUnloadNow());
    }
    // Every sequence ends as it began.
    EXPECT_TRUE(vDrivers.empty());
    for (IDirectInputEffectDriver* pDriver : vDrivers)
        pDriver->Release();
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, Locks());
    EXPECT_EQ(nullptr, g_pFactory.load());
}

INSTANTIATE_TEST_SUITE_P(FFFactory, FFFactorySequence, ::testing::ValuesIn(c_rgSequences),
                         [](const ::testing::TestParamInfo<QvSequence>& paramInfo) {
                             return std::string(paramInfo.param.pszName);
                         });

// NULL out pointers lie outside the contract: refused, nothing made or counted.
TEST(FFFactory, NullOutPointersAreRefused)
{
    FreshModule();
    EXPECT_EQ(E_POINTER, DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, NULL));
    EXPECT_EQ(nullptr, g_pFactory.load());
    EXPECT_EQ(0, Locks());

    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    EXPECT_EQ(E_POINTER, pFactory->QueryInterface(IID_IClassFactory, NULL));
    EXPECT_EQ(0, Locks());
    EXPECT_EQ(E_POINTER, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, NULL));
    EXPECT_EQ(E_POINTER, pFactory->CreateInstance(pFactory, IID_IDirectInputEffectDriver, NULL));
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, Locks());

    // The factory's own QueryInterface, for completeness of the table.
    void* pv = NotNull();
    EXPECT_EQ(E_NOINTERFACE, pFactory->QueryInterface(IID_IDirectInputEffectDriver, &pv));
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(0, Locks());
    EXPECT_EQ(S_OK, pFactory->QueryInterface(IID_IUnknown, &pv));
    EXPECT_EQ(static_cast<void*>(static_cast<IUnknown*>(pFactory)), pv);
    EXPECT_EQ(1, Locks());
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(nullptr, g_pFactory.load());
}

TEST(FFFactory, AllocationFailuresAnswerOutOfMemory)
{
    FreshModule();
    void* pv = NotNull();
    QvFailAllocation(1);
    EXPECT_EQ(E_OUTOFMEMORY, DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, &pv));
    QvFailAllocation(0);
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(nullptr, g_pFactory.load());

    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
    pv = NotNull();
    QvFailAllocation(1);
    EXPECT_EQ(E_OUTOFMEMORY, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, &pv));
    QvFailAllocation(0);
    EXPECT_EQ(nullptr, pv);
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, Locks());  // reset also when the driver could not be made
    EXPECT_EQ(S_OK, DllCanUnloadNow());

    // The next request makes it.
    EXPECT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, &pv));
    ASSERT_NE(nullptr, pv);
    EXPECT_EQ(0u, static_cast<IDirectInputEffectDriver*>(pv)->Release());
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(nullptr, g_pFactory.load());
}

// The driver's final Release takes its device servers with it, and only then
// may the module unload.
TEST(FFFactory, ReleasingTheLastDriverReferenceDeletesItsDevices)
{
    FreshModule();
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    IDirectInputEffectDriver* pDriver = NULL;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pDriver)));
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(nullptr, g_pFactory.load());
    EXPECT_EQ(0, Locks());

    DIHIDFFINITINFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    info.pwszDeviceInterface = const_cast<LPWSTR>(sink.WidePath());
    ASSERT_EQ(S_OK, pDriver->DeviceID(0x0800, 0, 1, 0, &info));
    ASSERT_EQ(S_OK, pDriver->DeviceID(0x0800, 12, 1, 0, &info));
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());
    ASSERT_TRUE(sink.WaitForCount(2, c_dwLongMs));
    EXPECT_TRUE(sink.WaitQuiet(300, c_dwLongMs));
    const size_t cBefore = sink.Count();

    EXPECT_EQ(0u, pDriver->Release());
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, g_bDeviceUsed[0].load());
    EXPECT_EQ(0, g_bDeviceUsed[12].load());
    EXPECT_EQ(nullptr, g_pDevices[0]);
    EXPECT_EQ(nullptr, g_pDevices[12]);
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    // Each deleted server's last report: motors off.
    EXPECT_TRUE(sink.WaitForCount(cBefore + 2, c_dwLongMs));
}

// ---- concurrency ----

namespace {

// Starts n threads that each wait for all the others, then run fn(t).
template <class F>
void RunTogether(int cThreads, F fn)
{
    std::atomic<int> cReady{0};
    std::vector<std::thread> vThreads;
    for (int t = 0; t < cThreads; ++t) {
        vThreads.emplace_back([&, t] {
            cReady.fetch_add(1);
            while (cReady.load() < cThreads)
                std::this_thread::yield();
            fn(t);
        });
    }
    for (std::thread& th : vThreads)
        th.join();
}

}  // namespace

TEST(FFFactoryConcurrency, EightThreadsGetTheOneFactory)
{
    const int c_cThreads = 8;
    for (int nRound = 0; nRound < 50; ++nRound) {
        FreshModule();
        void* rgpv[c_cThreads] = {};
        HRESULT rghr[c_cThreads] = {};
        RunTogether(c_cThreads, [&](int t) {
            rghr[t] = DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, &rgpv[t]);
        });
        for (int t = 0; t < c_cThreads; ++t) {
            EXPECT_EQ(S_OK, rghr[t]);
            EXPECT_EQ(rgpv[0], rgpv[t]);
        }
        EXPECT_EQ(static_cast<void*>(static_cast<IClassFactory*>(g_pFactory.load())), rgpv[0]);
        EXPECT_EQ(0, Locks());
        ASSERT_NE(nullptr, rgpv[0]);
        EXPECT_EQ(0u, static_cast<IClassFactory*>(rgpv[0])->Release());
        EXPECT_EQ(nullptr, g_pFactory.load());
    }
}

// Of Release calls that meet the count at n, n lower it (answering n-1 down to
// 0, each once) and every other one finds 0 and ends the factory: the count
// never goes below 0.
TEST(FFFactoryConcurrency, ReleasesRacingDownTheCountLowerItOnceEach)
{
    FreshModule();
    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    const int c_cThreads = 8;
    const int c_cPerThread = 100;
    const LONG c_cLocks = c_cThreads * c_cPerThread / 2;
    for (LONG i = 0; i < c_cLocks; ++i)
        pFactory->AddRef();
    ASSERT_EQ(c_cLocks, Locks());

    std::vector<ULONG> rgvAnswers[c_cThreads];
    RunTogether(c_cThreads, [&](int t) {
        for (int i = 0; i < c_cPerThread; ++i)
            rgvAnswers[t].push_back(pFactory->Release());
    });
    std::vector<int> vSeen(c_cLocks, 0);
    int cZeros = 0;
    for (const std::vector<ULONG>& v : rgvAnswers) {
        for (ULONG u : v) {
            ASSERT_LT(u, static_cast<ULONG>(c_cLocks));
            if (u == 0)
                ++cZeros;
            else
                ++vSeen[u];
        }
    }
    for (LONG n = 1; n < c_cLocks; ++n)
        EXPECT_EQ(1, vSeen[n]) << "answer " << n;
    EXPECT_EQ(c_cThreads * c_cPerThread - (c_cLocks - 1), cZeros);
    EXPECT_EQ(0, Locks());
    EXPECT_EQ(nullptr, g_pFactory.load());
}

TEST(FFFactoryConcurrency, EightThreadsCreatingAtOnceGetOneDriver)
{
    const int c_cThreads = 8;
    FreshModule();
    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));  // keeps our factory reference in use
    for (int nRound = 0; nRound < 50; ++nRound) {
        SCOPED_TRACE(nRound);
        IDirectInputEffectDriver* rgpDrivers[c_cThreads] = {};
        HRESULT rghr[c_cThreads] = {};
        RunTogether(c_cThreads, [&](int t) {
            rghr[t] = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver,
                                               reinterpret_cast<void**>(&rgpDrivers[t]));
        });
        for (int t = 0; t < c_cThreads; ++t) {
            EXPECT_EQ(S_OK, rghr[t]);
            EXPECT_EQ(rgpDrivers[0], rgpDrivers[t]);
        }
        ASSERT_NE(nullptr, rgpDrivers[0]);
        EXPECT_EQ(static_cast<IDirectInputEffectDriver*>(g_pDriver.load()), rgpDrivers[0]);
        EXPECT_EQ(c_cThreads, DriverRefs());
        EXPECT_EQ(0, Locks());
        for (int t = 0; t < c_cThreads; ++t)
            EXPECT_EQ(static_cast<ULONG>(c_cThreads - 1 - t), rgpDrivers[t]->Release());
        EXPECT_EQ(nullptr, g_pDriver.load());
        EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
    }
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(nullptr, g_pFactory.load());
}

// A final Release on one thread against CreateInstance on another: the
// creator gets either the driver while it still lives (and then makes the
// final Release itself) or a new one, never one whose end has begun. A
// device in the old driver makes the end take a while.
TEST(FFFactoryConcurrency, FinalReleaseRacingCreateInstanceNeverHandsOutADyingDriver)
{
    FreshModule();
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));

    DIHIDFFINITINFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    info.pwszDeviceInterface = const_cast<LPWSTR>(sink.WidePath());

    const int c_cRounds = 300;
    int cShared = 0;  // the creator got the old driver before its end
    int cFresh = 0;   // the creator got a new one
    for (int nRound = 0; nRound < c_cRounds; ++nRound) {
        SCOPED_TRACE(nRound);
        IDirectInputEffectDriver* pOld = NULL;
        ASSERT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pOld)));
        if (nRound % 3 == 0) {
            ASSERT_EQ(S_OK, pOld->DeviceID(0x0800, 0, 1, 0, &info));
        }

        ULONG cReleased = 0xFFFFu;
        HRESULT hrCreate = E_UNEXPECTED;
        IDirectInputEffectDriver* pNew = NULL;
        bool fLive = false;
        ULONG cNewReleased = 0xFFFFu;
        RunTogether(2, [&](int t) {
            if (t == 0) {
                cReleased = pOld->Release();
                return;
            }
            hrCreate = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pNew));
            if (hrCreate != S_OK || pNew == NULL)
                return;
            // Whatever we got must be the live driver of the process.
            fLive = static_cast<IDirectInputEffectDriver*>(g_pDriver.load()) == pNew && DriverRefs() >= 1;
            DIDRIVERVERSIONS vers;
            vers.dwSize = sizeof(vers);
            fLive = fLive && pNew->GetVersions(&vers) == S_OK && vers.dwFFDriverVersion == 0xF1Fu;
            fLive = fLive && pNew->DeviceID(0x0800, 1, 1, 0, &info) == S_OK && g_bDeviceUsed[1].load() == 1;
            cNewReleased = pNew->Release();
        });
        EXPECT_EQ(S_OK, hrCreate);
        EXPECT_TRUE(fLive);
        // Both 0: the old driver ended and the creator's new one with its
        // Release. Otherwise they shared the old one, and whoever let go
        // last ended it.
        EXPECT_TRUE(cReleased == 0 || cNewReleased == 0) << cReleased << " " << cNewReleased;
        EXPECT_LE(cReleased, 2u);
        EXPECT_LE(cNewReleased, 1u);
        if (cReleased == 0 && cNewReleased == 0)
            ++cFresh;
        else
            ++cShared;
        EXPECT_EQ(nullptr, g_pDriver.load());
        for (DWORD i = 0; i < FF_MAX_DEVICES; ++i) {
            EXPECT_EQ(0, g_bDeviceUsed[i].load());
            EXPECT_EQ(nullptr, g_pDevices[i]);
        }
        if (HasFailure())
            break;
        ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
    }
    std::printf("[ race     ] %d rounds: the creator shared the old driver %d times, made a new one %d times\n",
                c_cRounds, cShared, cFresh);
    std::fflush(stdout);
    EXPECT_EQ(S_OK, pFactory->LockServer(FALSE));
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

// A CreateInstance that comes while the final Release is still deleting the
// devices waits for the end and makes a new driver with an empty table. The
// test holds the device's lock, so the end cannot finish before it lets go.
TEST(FFFactoryConcurrency, CreateInstanceDuringAFinalReleaseWaitsForANewDriver)
{
    FreshModule();
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    IClassFactory* pFactory = GetFactory();
    ASSERT_NE(nullptr, pFactory);
    ASSERT_EQ(S_OK, pFactory->LockServer(TRUE));
    IDirectInputEffectDriver* pOld = NULL;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pOld)));
    DIHIDFFINITINFO info;
    std::memset(&info, 0, sizeof(info));
    info.dwSize = sizeof(info);
    info.pwszDeviceInterface = const_cast<LPWSTR>(sink.WidePath());
    ASSERT_EQ(S_OK, pOld->DeviceID(0x0800, 0, 1, 0, &info));
    FFServer* pServer = g_pDevices[0];
    ASSERT_NE(nullptr, pServer);

    pServer->Lock();
    std::atomic<bool> fReleased{false};
    ULONG cReleased = 0xFFFFu;
    std::thread releaser([&] {
        cReleased = pOld->Release();
        fReleased.store(true);
    });
    // The end has begun once the count is 0; the driver cannot go while the
    // device's lock is held here.
    QvWaitFor([] { return DriverRefs() == 0; }, c_dwLongMs);
    EXPECT_EQ(0, DriverRefs());

    std::atomic<bool> fCreated{false};
    HRESULT hrCreate = E_UNEXPECTED;
    IDirectInputEffectDriver* pNew = NULL;
    std::thread creator([&] {
        hrCreate = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pNew));
        fCreated.store(true);
    });
    Sleep(100);
    EXPECT_FALSE(fCreated.load());
    EXPECT_FALSE(fReleased.load());
    pServer->Unlock();
    releaser.join();
    creator.join();

    EXPECT_EQ(0u, cReleased);
    ASSERT_EQ(S_OK, hrCreate);
    ASSERT_NE(nullptr, pNew);
    EXPECT_EQ(static_cast<IDirectInputEffectDriver*>(g_pDriver.load()), pNew);
    EXPECT_EQ(1, DriverRefs());
    EXPECT_EQ(0, g_bDeviceUsed[0].load());
    EXPECT_EQ(nullptr, g_pDevices[0]);
    EXPECT_EQ(0, Locks());
    EXPECT_EQ(0u, pNew->Release());
    EXPECT_EQ(0u, pFactory->Release());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}

namespace {

// A device server whose deletion, in the driver's final Release, stops until
// the test lets it go: the teardown is held in its middle.
class CQvHeldServer : public FFServer {
public:
    CQvHeldServer(UINT32 uJoyID, std::promise<void>* pReached, std::shared_future<void> go)
        : FFServer(uJoyID), m_pReached(pReached), m_go(go)
    {
    }
    ~CQvHeldServer() override
    {
        m_pReached->set_value();
        m_go.wait();
    }

private:
    std::promise<void>* m_pReached;
    std::shared_future<void> m_go;
};

}  // namespace

// While the final Release still deletes the devices, code of the module runs:
// DllCanUnloadNow answers S_FALSE until the driver is gone, and only then S_OK.
TEST(FFFactoryConcurrency, ModuleStaysLoadedUntilTheFinalReleaseHasTornDown)
{
    FreshModule();
    IDirectInputEffectDriver* pDriver = CreateDriver();
    ASSERT_NE(nullptr, pDriver);
    ASSERT_EQ(0, Locks());
    std::promise<void> reached;
    std::promise<void> go;
    std::future<void> fReached = reached.get_future();
    CQvHeldServer* pServer = QvNew<CQvHeldServer>(3u, &reached, go.get_future().share());
    ASSERT_NE(nullptr, pServer);
    // In the slot as an announcement leaves it.
    pServer->m_bActive = 1;
    FFGlobalLock();
    g_pDevices[3] = pServer;
    g_bDeviceUsed[3].store(1, std::memory_order_release);
    FFGlobalUnlock();
    EXPECT_EQ(S_FALSE, DllCanUnloadNow());

    ULONG cReleased = 0xFFFFu;
    std::thread releaser([&] { cReleased = pDriver->Release(); });
    const bool fHeld = fReached.wait_for(std::chrono::milliseconds(c_dwLongMs)) == std::future_status::ready;
    EXPECT_TRUE(fHeld) << "the final Release never deleted the device";
    if (fHeld) {
        EXPECT_EQ(S_FALSE, DllCanUnloadNow()) << "the module would unload under the teardown";
        EXPECT_NE(nullptr, g_pDriver.load());
    }
    go.set_value();
    releaser.join();

    EXPECT_EQ(0u, cReleased);
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(0, g_bDeviceUsed[3].load());
    EXPECT_EQ(nullptr, g_pDevices[3]);
    EXPECT_EQ(S_OK, DllCanUnloadNow());
}
