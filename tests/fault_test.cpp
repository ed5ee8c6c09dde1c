// Faults: each allocation of the effect store, the device server, the class
// factory, the driver and the module's logs failed in turn; a gamepad that
// goes away while its effects play; settings that are missing, of the wrong
// type or too long; log folders that cannot be made.
#include "QV_FF.h"
#include "FFQueue.h"
#include "QV_Alloc.h"
#include "qv_module.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"
#include "qv_wait.h"
#include "test_platform.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;  // generous: a worker or a sink only has to get its turn

// Disarms the allocation seam however the test ends.
class CQV_SeamGuard {
public:
    CQV_SeamGuard() { QvFailAllocation(0); }
    ~CQV_SeamGuard() { QvFailAllocation(0); }
};

// Runs fn on another thread and waits for it: a lock left held by a failed
// call would block it. A call that never comes back is a hang: the process
// ends, since the thread still uses this frame.
template <class F>
void CompletesOnAnotherThread(const char* pszWhat, F fn)
{
    std::atomic<bool> fDone{false};
    std::thread th([&] {
        fn();
        fDone.store(true);
    });
    if (!QvWaitFor([&] { return fDone.load(); }, c_dwLongMs)) {
        std::fprintf(stderr, "%s did not complete on another thread: a lock is still held\n", pszWhat);
        std::fflush(stderr);
        std::abort();
    }
    th.join();
}

bool WaitFor(const std::atomic<INT32>& nValue, INT32 nWanted)
{
    return QvWaitFor([&] { return nValue.load() == nWanted; }, c_dwLongMs);
}

bool PathOpens(const char* pszPath)
{
    HANDLE h = CreateFileA(pszPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    CloseHandle(h);
    return true;
}

void PrintFaults(const char* pszWhere, int cFaults)
{
    std::printf("[ faults   ] %s: %d allocations failed in turn\n", pszWhere, cFaults);
    std::fflush(stdout);
}

// A driver with device 0 on a sink, its gain full; released at the end.
class FaultInjectionOnADriver : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sink.Open());
        m_pDriver = CreateDriver();
        ASSERT_NE(nullptr, m_pDriver);
        ASSERT_EQ(S_OK, Announce(m_pDriver, 0, m_sink.WidePath()));
        ASSERT_EQ(S_OK, m_pDriver->SetGain(0, 10000));
        m_pServer = g_pDevices[0];
        ASSERT_NE(nullptr, m_pServer);
    }
    void TearDown() override
    {
        QvFailAllocation(0);
        if (m_pDriver != NULL) {
            EXPECT_EQ(0u, m_pDriver->Release());
        }
        EXPECT_EQ(nullptr, g_pDriver.load());
        m_sink.Close();
    }

    CQV_SeamGuard m_seam;
    CQvGamepadSink m_sink;
    IDirectInputEffectDriver* m_pDriver = NULL;
    FFServer* m_pServer = NULL;
};

}  // namespace

// A download that cannot allocate its record or its block is refused by the
// store; the driver answers DIERR_OUTOFMEMORY with handle 0 and starts
// nothing, whatever the flags.
TEST_F(FaultInjectionOnADriver, EveryAllocationOfANewEffectFailedInTurn)
{
    CQV_ConstantEffect playing(6000, INFINITE);
    DWORD dwPlaying = 0;
    ASSERT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwPlaying, &playing.eff, DIEP_ALLPARAMS | DIEP_START));
    ASSERT_EQ(1u, dwPlaying);

    CQV_ConstantEffect added(8000, 500000);
    const LONG nBefore = QvAllocationCount();
    DWORD dwProbe = 0;
    ASSERT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwProbe, &added.eff, DIEP_ALLPARAMS));
    const LONG cAllocs = QvAllocationCount() - nBefore;
    ASSERT_EQ(2, cAllocs);  // the node with its record, the block
    ASSERT_EQ(S_OK, m_pDriver->DestroyEffect(0, dwProbe));

    int cFaults = 0;
    for (LONG k = 1; k <= cAllocs; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        QvFailAllocation(k);
        DWORD dwEffect = 0;
        HRESULT hr = m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwEffect, &added.eff,
                                               DIEP_ALLPARAMS | DIEP_START | DIEP_NORESTART);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(DIERR_OUTOFMEMORY, hr);
        EXPECT_EQ(0u, dwEffect);
        EXPECT_EQ(1u, RecordCount(m_pServer));
        DWORD dwStatus = 0;
        EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(0, dwPlaying, &dwStatus));
        EXPECT_EQ(DIEGES_PLAYING, dwStatus);

        // The store's own answer; the caller's variable is left as it was.
        QvFailAllocation(k);
        DWORD dwMine = 0x77;
        EXPECT_FALSE(m_pServer->AddEffect(EFFTYPE_CONSTANT, &dwMine, &added.eff, 0));
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(0x77u, dwMine);

        // The lock was released: another thread's download goes through.
        CompletesOnAnotherThread("a download after a refused one", [&] {
            DWORD dwNext = 0;
            EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwNext, &added.eff, DIEP_ALLPARAMS));
            EXPECT_EQ(2u, dwNext);
            EXPECT_EQ(S_OK, m_pDriver->DestroyEffect(0, dwNext));
        });
    }
    PrintFaults("new effect", cFaults);
}

// An update whose new block cannot be allocated leaves the effect as it was
// (parameters, block, state, ticks) and answers DIERR_OUTOFMEMORY: neither
// DIERR_EFFECTPLAYING nor a start follows, and the handle stays the effect's.
TEST_F(FaultInjectionOnADriver, FailedBlockOfAnUpdateLeavesTheEffectAsItWas)
{
    CQV_ConstantEffect eff(8000, INFINITE);
    DWORD dwEffect = 0;
    ASSERT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwEffect, &eff.eff, DIEP_ALLPARAMS | DIEP_START));
    ASSERT_EQ(1u, dwEffect);
    CQV_ConstantEffect stopped(3000, INFINITE);
    DWORD dwStopped = 0;
    ASSERT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwStopped, &stopped.eff, DIEP_ALLPARAMS));
    ASSERT_EQ(2u, dwStopped);

    // An update without a new block allocates nothing.
    LONG nBefore = QvAllocationCount();
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwEffect, &eff.eff,
                                              DIEP_ALLPARAMS & ~DIEP_TYPESPECIFICPARAMS));
    EXPECT_EQ(0, QvAllocationCount() - nBefore);
    nBefore = QvAllocationCount();
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwEffect, &eff.eff, DIEP_TYPESPECIFICPARAMS));
    ASSERT_EQ(1, QvAllocationCount() - nBefore);

    const std::vector<std::vector<BYTE>> vBefore = StoreImage(m_pServer);
    ASSERT_EQ(2u, vBefore.size());

    int cFaults = 0;
    CQV_ConstantEffect changed(2000, 1000000, 9000);
    const DWORD c_rgdwHandles[] = {dwEffect, dwStopped};
    for (DWORD dwHandle : c_rgdwHandles) {
        SCOPED_TRACE(dwHandle == dwEffect ? "playing" : "stopped");
        DWORD dwInOut = dwHandle;
        QvFailAllocation(1);
        HRESULT hr = m_pDriver->DownloadEffect(0, EFFTYPE_SINE, &dwInOut, &changed.eff,
                                               DIEP_ALLPARAMS | DIEP_NORESTART | DIEP_START);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(DIERR_OUTOFMEMORY, hr);
        EXPECT_EQ(dwHandle, dwInOut);
        EXPECT_EQ(vBefore, StoreImage(m_pServer)) << "every record as it was";
    }
    DWORD dwStatus = 0xCD;
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(0, dwEffect, &dwStatus));
    EXPECT_EQ(DIEGES_PLAYING, dwStatus);
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(0, dwStopped, &dwStatus));
    EXPECT_EQ(0u, dwStatus) << "not started";

    CompletesOnAnotherThread("a download after a failed update", [&] {
        DWORD dwNext = 0;
        EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwNext, &eff.eff, DIEP_ALLPARAMS | DIEP_START));
        EXPECT_EQ(3u, dwNext) << "the kept effects keep their handles";
    });

    // The store's own answer.
    QvFailAllocation(1);
    EXPECT_FALSE(m_pServer->ModifyEffect(EFFTYPE_CONSTANT, 1, &eff.eff, DIEP_TYPESPECIFICPARAMS));
    QvFailAllocation(0);
    ++cFaults;
    EXPECT_EQ(3u, RecordCount(m_pServer));
    PrintFaults("update", cFaults);
}

// A server that cannot be made leaves its slot empty and answers E_FAIL; the
// next announcement of the index makes it.
TEST(FaultInjection, ServerThatCannotBeMadeLeavesTheSlotEmpty)
{
    CQV_SeamGuard seam;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    IDirectInputEffectDriver* pDriver = CreateDriver();
    ASSERT_NE(nullptr, pDriver);

    const LONG nBefore = QvAllocationCount();
    ASSERT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
    const LONG cAllocs = QvAllocationCount() - nBefore;
    ASSERT_GE(cAllocs, 1);
    ASSERT_LT(cAllocs, static_cast<LONG>(FF_MAX_DEVICES));
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));

    int cFaults = 0;
    for (LONG k = 1; k <= cAllocs; ++k) {
        const DWORD dwID = static_cast<DWORD>(k);
        SCOPED_TRACE("allocation " + std::to_string(k));
        ASSERT_TRUE(sink.WaitQuiet(100, c_dwLongMs));
        sink.Clear();
        QvFailAllocation(k);
        HRESULT hr = Announce(pDriver, dwID, sink.WidePath(), 1, dwID);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(E_FAIL, hr);
        EXPECT_EQ(nullptr, g_pDevices[dwID]);
        EXPECT_EQ(0, g_bDeviceUsed[dwID].load());
        EXPECT_EQ(0u, sink.Count());

        // The slot is empty: the effect methods do nothing there.
        CQV_ConstantEffect eff(8000, INFINITE);
        DWORD dwEffect = 0;
        EXPECT_EQ(S_OK, pDriver->DownloadEffect(dwID, EFFTYPE_CONSTANT, &dwEffect, &eff.eff, DIEP_ALLPARAMS));
        EXPECT_EQ(0u, dwEffect);

        // The announcement's lock was released, and the next one works.
        CompletesOnAnotherThread("the next announcement", [&] {
            EXPECT_EQ(S_OK, Announce(pDriver, dwID, sink.WidePath(), 1, dwID));
        });
        ASSERT_EQ(1, g_bDeviceUsed[dwID].load());
        ASSERT_NE(nullptr, g_pDevices[dwID]);
        EXPECT_STREQ(sink.Path(), g_pDevices[dwID]->DevicePath());
        EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));  // its motors-off report
    }
    EXPECT_EQ(0u, pDriver->Release());
    EXPECT_EQ(nullptr, g_pDriver.load());
    PrintFaults("device server", cFaults);
}

// No memory for the factory: E_OUTOFMEMORY and a NULL out pointer, no factory
// left behind; the next call makes it.
TEST(FaultInjection, FactoryThatCannotBeMade)
{
    CQV_SeamGuard seam;
    ASSERT_EQ(nullptr, g_pDriver.load());
    FFFreeFactoryStore();  // no factory in use: the next call has to make one
    LONG nBefore = QvAllocationCount();
    IClassFactory* pFactory = NULL;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    const LONG cAllocs = QvAllocationCount() - nBefore;
    ASSERT_EQ(1, cAllocs);
    pFactory->Release();

    int cFaults = 0;
    for (LONG k = 1; k <= cAllocs; ++k) {
        FFFreeFactoryStore();
        QvFailAllocation(k);
        void* pv = &cFaults;  // any value: it must come back NULL
        HRESULT hr = DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, &pv);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(nullptr, pv);
        EXPECT_EQ(nullptr, g_pFactory.load());
        EXPECT_EQ(0, g_cLocks);

        CompletesOnAnotherThread("the next DllGetClassObject", [&] {
            IClassFactory* pNext = NULL;
            EXPECT_EQ(S_OK, DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pNext)));
            ASSERT_NE(nullptr, pNext);
            EXPECT_EQ(pNext, static_cast<IClassFactory*>(g_pFactory.load()));
            pNext->Release();
        });
    }
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    PrintFaults("class factory", cFaults);
}

// No memory for the driver: E_OUTOFMEMORY, a NULL out pointer, no driver, and
// the lock count reset to 0 all the same.
TEST(FaultInjection, DriverThatCannotBeMade)
{
    CQV_SeamGuard seam;
    ASSERT_EQ(nullptr, g_pDriver.load());
    IClassFactory* pFactory = NULL;
    ASSERT_EQ(S_OK, DllGetClassObject(CLSID_RumbleFx, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)));
    ASSERT_NE(nullptr, pFactory);

    LONG nBefore = QvAllocationCount();
    IDirectInputEffectDriver* pDriver = NULL;
    ASSERT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pDriver)));
    const LONG cAllocs = QvAllocationCount() - nBefore;
    ASSERT_GE(cAllocs, 1);
    ASSERT_EQ(0u, pDriver->Release());

    int cFaults = 0;
    for (LONG k = 1; k <= cAllocs; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        EXPECT_EQ(S_OK, pFactory->LockServer(TRUE));
        EXPECT_EQ(1, g_cLocks);
        QvFailAllocation(k);
        void* pv = &cFaults;
        HRESULT hr = pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, &pv);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_EQ(E_OUTOFMEMORY, hr);
        EXPECT_EQ(nullptr, pv);
        EXPECT_EQ(nullptr, g_pDriver.load());
        EXPECT_EQ(0, g_cLocks);
        EXPECT_EQ(S_OK, DllCanUnloadNow());

        CompletesOnAnotherThread("the next CreateInstance", [&] {
            IDirectInputEffectDriver* pNext = NULL;
            EXPECT_EQ(S_OK, pFactory->CreateInstance(NULL, IID_IDirectInputEffectDriver, reinterpret_cast<void**>(&pNext)));
            ASSERT_NE(nullptr, pNext);
            EXPECT_EQ(0u, pNext->Release());
        });
    }
    pFactory->Release();
    EXPECT_EQ(nullptr, g_pDriver.load());
    EXPECT_EQ(S_OK, DllCanUnloadNow());
    PrintFaults("driver", cFaults);
}

// No memory for either log at load: the module still loads and works; its
// servers simply hold a NULL log.
TEST(FaultInjection, ModuleLoadWithoutMemoryForItsLogs)
{
    CQV_SeamGuard seam;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    ASSERT_EQ(nullptr, g_log);

    LONG nBefore = QvAllocationCount();
    ASSERT_TRUE(DllMain(NULL, DLL_PROCESS_ATTACH, NULL));
    const LONG cAllocs = QvAllocationCount() - nBefore;
    ASSERT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
    ASSERT_EQ(2, cAllocs);

    int cFaults = 0;
    for (LONG k = 1; k <= cAllocs; ++k) {
        SCOPED_TRACE("allocation " + std::to_string(k));
        QvFailAllocation(k);
        BOOL fLoaded = DllMain(NULL, DLL_PROCESS_ATTACH, NULL);
        QvFailAllocation(0);
        ++cFaults;
        EXPECT_TRUE(fLoaded);
        EXPECT_TRUE(g_log == NULL || g_errlog == NULL);

        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(nullptr, pDriver);
        EXPECT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
        EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        sink.Clear();
        EXPECT_EQ(0u, pDriver->Release());
        EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
        EXPECT_EQ(nullptr, g_log);
        EXPECT_EQ(nullptr, g_errlog);
        ASSERT_TRUE(sink.WaitQuiet(100, c_dwLongMs));
        sink.Clear();
    }
    PrintFaults("module logs", cFaults);
}

// The gamepad goes away while an effect plays: the reports find no device and
// are dropped, the worker runs on, and the host sees no error.
TEST_F(FaultInjectionOnADriver, GamepadThatVanishesWhilePlaying)
{
    CQV_ConstantEffect eff(8000, INFINITE);
    DWORD dwEffect = 0;
    ASSERT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwEffect, &eff.eff, DIEP_ALLPARAMS | DIEP_START));
    // Wait for the left motor to run.
    ASSERT_TRUE(QvWaitFor(
        [&] {
            for (const QvReport& rep : m_sink.Reports())
                if (rep.ab[3] != 0)
                    return true;
            return false;
        },
        c_dwLongMs));

    m_sink.Close();
    ASSERT_FALSE(PathOpens(m_sink.Path()));
    const size_t cBefore = m_sink.Count();

    // Every call still answers as usual, and the passes go on: the summary
    // follows each change.
    EXPECT_EQ(S_OK, m_pDriver->StopEffect(0, dwEffect));
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_STOPPED));
    EXPECT_EQ(S_OK, m_pDriver->StartEffect(0, dwEffect, 0, 1));
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_PLAYING));
    EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_PAUSE));
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_PAUSED));
    EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_CONTINUE));
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_PLAYING));
    DWORD dwStatus = 0;
    EXPECT_EQ(S_OK, m_pDriver->GetEffectStatus(0, dwEffect, &dwStatus));
    EXPECT_EQ(DIEGES_PLAYING, dwStatus);
    DIDEVICESTATE ds;
    ds.dwSize = sizeof(ds);
    EXPECT_EQ(S_OK, m_pDriver->GetForceFeedbackState(0, &ds));
    EXPECT_EQ(0u, ds.dwState);
    EXPECT_EQ(S_OK, m_pDriver->SendForceFeedbackCommand(0, DISFFC_RESET));
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_STOPPED));
    DWORD dwNew = 0;
    EXPECT_EQ(S_OK, m_pDriver->DownloadEffect(0, EFFTYPE_CONSTANT, &dwNew, &eff.eff, DIEP_ALLPARAMS | DIEP_START));
    EXPECT_EQ(1u, dwNew);
    EXPECT_TRUE(WaitFor(m_pServer->m_nFFState, EFFECT_PLAYING));
    EXPECT_EQ(SRVSTATE_RUNNING, m_pServer->GetState());
    EXPECT_EQ(cBefore, m_sink.Count());
    EXPECT_FALSE(PathOpens(m_sink.Path()));  // nothing made a file there
}

namespace {

// A value of one of the two settings as a test case: no key, a key without
// the value, or a value of some type and bytes.
struct SETTINGCASE {
    const char* pszName;
    bool fKey;
    bool fValue;
    DWORD dwType;
    BYTE ab[8];
    DWORD cb;
    DWORD dwExpected;  // the level, or the motor percent
};

void WriteSetting(const char* pszKey, const SETTINGCASE& c)
{
    DeleteSettingKey(pszKey);
    if (!c.fKey)
        return;
    ASSERT_TRUE(CreateSettingKey(pszKey));
    if (c.fValue) {
        EXPECT_TRUE(SetSettingRaw(pszKey, c.dwType, c.ab, c.cb));
    }
}

}  // namespace

// The strength level: the value's bytes land in the level whatever their
// type; a value that does not fit four bytes can't be read and gives 0.
TEST(FaultInjection, StrengthLevelMissingOfAnotherTypeOrTooLong)
{
    static const SETTINGCASE c_rgCases[] = {
        {"no key", false, false, 0, {0}, 0, 0},
        {"key without the value", true, false, 0, {0}, 0, 0},
        {"REG_DWORD 80", true, true, REG_DWORD, {80, 0, 0, 0}, 4, 80},
        {"REG_SZ \"5\"", true, true, REG_SZ, {'5', 0}, 2, 0x35},
        {"two REG_BINARY bytes", true, true, REG_BINARY, {0x10, 0x01}, 2, 0x0110},
        {"empty REG_BINARY", true, true, REG_BINARY, {0}, 0, 0},
        {"REG_SZ of six bytes", true, true, REG_SZ, {'1', '2', '3', '4', '5', 0}, 6, 0},
        {"REG_BINARY of eight bytes", true, true, REG_BINARY, {1, 2, 3, 4, 5, 6, 7, 8}, 8, 0},
        {"REG_DWORD of eight bytes", true, true, REG_DWORD, {80, 0, 0, 0, 0, 0, 0, 0}, 8, 0},
    };
    CQvUserSetting guard(FF_STRENGTH_LEVEL_KEY);
    for (const SETTINGCASE& c : c_rgCases) {
        SCOPED_TRACE(c.pszName);
        WriteSetting(FF_STRENGTH_LEVEL_KEY, c);
        FFServer srv(0);
        EXPECT_EQ(c.dwExpected, srv.m_dwStrengthLevel);
    }
}

// The motor percent: 75 unless the value is a REG_DWORD that can be read; a
// missing key is made.
TEST(FaultInjection, MotorPercentMissingOfAnotherTypeOrTooLong)
{
    static const SETTINGCASE c_rgCases[] = {
        {"no key", false, false, 0, {0}, 0, 75},
        {"key without the value", true, false, 0, {0}, 0, 75},
        {"REG_DWORD 50", true, true, REG_DWORD, {50, 0, 0, 0}, 4, 50},
        {"REG_DWORD 100", true, true, REG_DWORD, {100, 0, 0, 0}, 4, 100},
        {"REG_DWORD 150", true, true, REG_DWORD, {150, 0, 0, 0}, 4, 100},
        {"REG_SZ \"50\"", true, true, REG_SZ, {'5', '0', 0}, 3, 75},
        {"REG_BINARY 50", true, true, REG_BINARY, {50, 0, 0, 0}, 4, 75},
        {"REG_BINARY of eight bytes", true, true, REG_BINARY, {50, 0, 0, 0, 0, 0, 0, 0}, 8, 75},
        {"REG_DWORD of eight bytes", true, true, REG_DWORD, {50, 0, 0, 0, 0, 0, 0, 0}, 8, 75},
        {"REG_SZ of six bytes", true, true, REG_SZ, {'1', '2', '3', '4', '5', 0}, 6, 75},
    };
    CQvUserSetting guard(FF_MOTOR_PERCENT_KEY);
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    FFServer srv(0);
    ASSERT_TRUE(srv.SetDevicePath(sink.WidePath()));
    for (const SETTINGCASE& c : c_rgCases) {
        SCOPED_TRACE(c.pszName);
        WriteSetting(FF_MOTOR_PERCENT_KEY, c);
        sink.Clear();
        EXPECT_EQ(0, srv.WriteMotorReport(400, 400));
        ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        QvReport rep = sink.Reports()[0];
        EXPECT_EQ(MotorByte(400, c.dwExpected), rep.ab[3]);
        EXPECT_EQ(MotorByte(400, c.dwExpected), rep.ab[4]);
        EXPECT_TRUE(SettingKeyExists(FF_MOTOR_PERCENT_KEY));
    }
}

namespace {

const char c_szFF[] = "c:\\FF";
const char c_szFFLog[] = "c:\\FF\\Log";
const char c_szFFLogErr[] = "c:\\FF\\Log\\Err";

bool IsFolder(const char* psz)
{
    DWORD dw = GetFileAttributesA(psz);
    return dw != INVALID_FILE_ATTRIBUTES && (dw & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

bool Exists(const char* psz)
{
    return GetFileAttributesA(psz) != INVALID_FILE_ATTRIBUTES;
}

// Puts a plain file where the log folders go and takes it away again,
// putting back the (empty) folders that were there.
class CQV_FileInTheWay {
public:
    CQV_FileInTheWay() : m_fHadFolders(IsFolder(c_szFF)), m_fPlaced(false)
    {
        RemoveDirectoryA(c_szFFLogErr);
        RemoveDirectoryA(c_szFFLog);
        RemoveDirectoryA(c_szFF);
        if (Exists(c_szFF))
            return;
        HANDLE h = CreateFileA(c_szFF, GENERIC_WRITE, 0, NULL, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, NULL);
        if (h == INVALID_HANDLE_VALUE)
            return;
        DWORD cb = 0;
        WriteFile(h, "not a folder", 12, &cb, NULL);
        CloseHandle(h);
        m_fPlaced = true;
    }
    ~CQV_FileInTheWay()
    {
        if (m_fPlaced)
            DeleteFileA(c_szFF);
        if (m_fHadFolders) {
            CreateDirectoryA(c_szFF, NULL);
            CreateDirectoryA(c_szFFLog, NULL);
            CreateDirectoryA(c_szFFLogErr, NULL);
        }
    }
    bool Placed() const { return m_fPlaced; }

private:
    bool m_fHadFolders;
    bool m_fPlaced;
};

}  // namespace

// A plain file named FF at the drive root: no log folder can be made, and the
// module loads, works and unloads all the same. Natively the test processes
// run side by side on one drive, where the file would be in their way too:
// there the test runs as its own CTest entry on a drive of its own
// (QV_TEST_PRIVATE_DRIVE, see tests/CMakeLists.txt).
TEST(FaultInjection, LogFoldersThatCannotBeMadeStillLoad)
{
    if (QvDriveRoot()[0] == '/' && std::getenv("QV_TEST_PRIVATE_DRIVE") == NULL)
        GTEST_SKIP() << "shared native drive: runs as FaultInjection.LogFoldersOnAPrivateDrive";
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    ASSERT_EQ(nullptr, g_log);
    {
        CQV_FileInTheWay file;
        ASSERT_TRUE(file.Placed()) << "c:\\FF holds something";
        ASSERT_TRUE(DllMain(NULL, DLL_PROCESS_ATTACH, NULL));
        EXPECT_NE(nullptr, g_log);
        EXPECT_NE(nullptr, g_errlog);
        EXPECT_FALSE(IsFolder(c_szFF));
        EXPECT_FALSE(Exists(c_szFFLog));

        IDirectInputEffectDriver* pDriver = CreateDriver();
        ASSERT_NE(nullptr, pDriver);
        EXPECT_EQ(S_OK, Announce(pDriver, 0, sink.WidePath()));
        EXPECT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        EXPECT_EQ(0u, pDriver->Release());
        EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
        EXPECT_EQ(nullptr, g_log);
    }
    EXPECT_FALSE(Exists(c_szFF) && !IsFolder(c_szFF));

    // With the way clear the folders are made again.
    ASSERT_TRUE(DllMain(NULL, DLL_PROCESS_ATTACH, NULL));
    EXPECT_TRUE(IsFolder(c_szFFLogErr));
    EXPECT_TRUE(DllMain(NULL, DLL_PROCESS_DETACH, NULL));
}
