// The per-device server: what construction reads and sets, the stop hook,
// and destruction with and without a running worker.
#include "QV_FF.h"
#include "FFQueue.h"
#include "QV_Alloc.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;
const DWORD c_dwQuietMs = 300;

// Leaves neither setting behind, before and after (the Wine prefix keeps them).
class CQvCleanSettings {
public:
    CQvCleanSettings() { Clean(); }
    ~CQvCleanSettings() { Clean(); }
    CQvCleanSettings(const CQvCleanSettings&) = delete;
    CQvCleanSettings& operator=(const CQvCleanSettings&) = delete;

private:
    static void Clean()
    {
        DeleteSettingKey(FF_STRENGTH_LEVEL_KEY);
        DeleteSettingKey(FF_MOTOR_PERCENT_KEY);
    }
};

// Three effects, the first playing with a block of its own.
void AddThreeEffects(FFServer* pSrv)
{
    // Both motors get a share; an envelope without attack or fade.
    CQV_DiEffect withBlock(INFINITE, 4500);
    withBlock.Envelope(0, 0);
    withBlock.Constant(5000);
    CQV_DiEffect plain(INFINITE, 4500);
    plain.Envelope(0, 0);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &withBlock.eff, 0));
    ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONDITION1, &dwHandle, &plain.eff, 0));
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_SINE, &dwHandle, &plain.eff, 0));
    ASSERT_EQ(3u, RecordCount(pSrv));
}

void ExpectMotorsOff(const QvReport& rep)
{
    EXPECT_EQ(5u, rep.cb);
    for (int j = 0; j < 5; ++j)
        EXPECT_EQ(0, rep.ab[j]) << "byte " << j;
}

// A server for device uIndex whose reports go to the sink.
FFServer* NewServerOn(const CQvGamepadSink& sink, UINT32 uIndex)
{
    FFServer* pSrv = new FFServer(uIndex);
    pSrv->SetDevicePath(sink.WidePath());
    return pSrv;
}

// Watches the reports written on one thread (the one that deletes a server)
// and the server's thread state at each, for the life of the object.
class CQvDeleterWatch {
public:
    CQvDeleterWatch()
    {
        s_dwThread.store(GetCurrentThreadId());
        s_cReports.store(0);
        s_nState.store(-1);
        m_hook.emplace(g_pfnFFReportHook, Watch);
    }

    int Reports() const { return s_cReports.load(); }
    INT32 StateAtLastReport() const { return s_nState.load(); }

private:
    static void Watch(FFServer* pSrv, UINT32, UINT32)
    {
        if (GetCurrentThreadId() != s_dwThread.load())
            return;
        s_cReports.fetch_add(1);
        // Not through the virtual table: the server is being destroyed.
        s_nState.store(pSrv->CQV_SrvThread::GetState());
    }
    static std::atomic<DWORD> s_dwThread;
    static std::atomic<int> s_cReports;
    static std::atomic<INT32> s_nState;
    std::optional<CQvSeam<PFN_FF_REPORT_HOOK>> m_hook;
};
std::atomic<DWORD> CQvDeleterWatch::s_dwThread{0};
std::atomic<int> CQvDeleterWatch::s_cReports{0};
std::atomic<INT32> CQvDeleterWatch::s_nState{-1};

}  // namespace

TEST(FFServerLife, ConstructionLeavesAnInactiveEmptyServer)
{
    CQvCleanSettings clean;
    const UINT32 rguIndex[] = {0, 7, 15};
    for (UINT32 uIndex : rguIndex) {
        SCOPED_TRACE(uIndex);
        std::unique_ptr<FFServer> pSrv(new FFServer(uIndex));
        EXPECT_STREQ("", pSrv->DevicePath());
        EXPECT_EQ(uIndex, pSrv->m_uJoyID);
        EXPECT_EQ(0u, pSrv->m_dwProductId) << "no joystick behind the index";
        EXPECT_EQ(0, pSrv->m_bActive);
        EXPECT_EQ(0, pSrv->m_lLastLeft);
        EXPECT_EQ(0, pSrv->m_lLastRight);
        EXPECT_EQ(0u, pSrv->m_dwDeviceGain.load());
        EXPECT_EQ(0u, pSrv->m_effectQueue.cNodes);
        EXPECT_EQ(nullptr, pSrv->m_effectQueue.pHead);
        EXPECT_EQ(nullptr, pSrv->m_effectQueue.pTail);
        EXPECT_EQ(EFFECT_STOPPED, pSrv->m_nFFState.load());
        EXPECT_EQ(0u, pSrv->m_dwStrengthLevel);
        EXPECT_EQ(SRVSTATE_INIT, pSrv->GetState()) << "no thread yet";
        EXPECT_FALSE(pSrv->IsPauseSupported());
    }
}

// The strength level is the raw data of the value, read into a zeroed
// 4-byte field whatever its type; 0 without the key, the value, or when the
// value does not fit.
TEST(FFServerLife, StrengthLevelFromTheRegistry)
{
    CQvCleanSettings clean;
    DWORD dw80 = 80;
    DWORD dw250 = 250;
    DWORD dwBig = 0x12345678;
    struct Row {
        const char* pszWhat;
        bool fKey;
        DWORD dwType;
        const void* pv;
        DWORD cb;
        UINT32 uLevel;
    };
    const Row rgRows[] = {
        {"no key", false, REG_NONE, NULL, 0, 0},
        {"key without the value", true, REG_NONE, NULL, 0, 0},
        {"REG_DWORD 80", true, REG_DWORD, &dw80, sizeof(DWORD), 80},
        {"REG_DWORD 250, no limit", true, REG_DWORD, &dw250, sizeof(DWORD), 250},
        {"any 32-bit number", true, REG_DWORD, &dwBig, sizeof(DWORD), 0x12345678},
        {"the two-byte string \"5\"", true, REG_SZ, "5", 2, 53},
        {"a binary value of one byte", true, REG_BINARY, "\x07", 1, 7},
        {"an 8-byte value does not fit", true, REG_BINARY, "\x50\0\0\0\x50\0\0", 8, 0},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszWhat);
        DeleteSettingKey(FF_STRENGTH_LEVEL_KEY);
        if (row.fKey) {
            ASSERT_TRUE(CreateSettingKey(FF_STRENGTH_LEVEL_KEY));
        }
        if (row.pv != NULL) {
            ASSERT_TRUE(SetSettingRaw(FF_STRENGTH_LEVEL_KEY, row.dwType, row.pv, row.cb));
        }
        std::unique_ptr<FFServer> pSrv(new FFServer(0));
        EXPECT_EQ(row.uLevel, pSrv->m_dwStrengthLevel);
    }

    // Read once: a later change does not reach an existing server.
    ASSERT_TRUE(SetSettingRaw(FF_STRENGTH_LEVEL_KEY, REG_DWORD, &dw80, sizeof(DWORD)));
    std::unique_ptr<FFServer> pSrv(new FFServer(0));
    ASSERT_TRUE(SetSettingRaw(FF_STRENGTH_LEVEL_KEY, REG_DWORD, &dw250, sizeof(DWORD)));
    EXPECT_EQ(80u, pSrv->m_dwStrengthLevel);
}

TEST(FFServerLife, OnStopSendsOneMotorsOffReport)
{
    CQvCleanSettings clean;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::unique_ptr<FFServer> pSrv(NewServerOn(sink, 0));
    pSrv->m_bActive = 1;
    EXPECT_TRUE(pSrv->OnStop());
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    std::vector<QvReport> reports = sink.Reports();
    ASSERT_EQ(1u, reports.size());
    ExpectMotorsOff(reports[0]);
    EXPECT_EQ(SRVSTATE_INIT, pSrv->GetState()) << "the hook does not touch the thread";
}

// A server whose worker never started: no waiting, the records and the one
// block are freed (the sanitizers see to once only), one motors-off report.
TEST(FFServerLife, DeleteWithoutWorker)
{
    CQvCleanSettings clean;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    FFServer* pSrv = NewServerOn(sink, 0);
    pSrv->m_bActive = 1;
    AddThreeEffects(pSrv);
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    ASSERT_EQ(0u, sink.Count());
    delete pSrv;
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    std::vector<QvReport> reports = sink.Reports();
    ASSERT_EQ(1u, reports.size());
    ExpectMotorsOff(reports[0]);
}

TEST(FFServerLife, DeleteAnInactiveEmptyServer)
{
    CQvCleanSettings clean;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    FFServer* pSrv = NewServerOn(sink, 3);
    delete pSrv;
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(1u, sink.Count());
    ExpectMotorsOff(sink.Reports()[0]);
}

// Deleting a server while its worker runs: the worker ends first (no pass
// report after the delete), each record and the one block are freed once,
// and exactly one motors-off report follows, written once the worker has
// stopped: the delete stopped it before freeing and switching off.
TEST(FFServerLife, DeleteWhileTheWorkerRuns)
{
    CQvCleanSettings clean;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    FFServer* pSrv = NewServerOn(sink, 0);
    pSrv->m_bActive = 1;
    pSrv->m_dwDeviceGain = 10000;
    AddThreeEffects(pSrv);
    ASSERT_TRUE(pSrv->Start());
    // The playing constant force reaches the motors, then the sums stay put.
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(SRVSTATE_RUNNING, pSrv->GetState());
    std::vector<QvReport> reports = sink.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(0, reports.back().ab[3] + reports.back().ab[4]) << "the effect plays";
    sink.Clear();

    {
        CQvDeleterWatch watch;
        delete pSrv;
        EXPECT_EQ(1, watch.Reports());
        EXPECT_EQ(SRVSTATE_STOPPED, watch.StateAtLastReport()) << "the motors went off while the worker could still run";
    }
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    reports = sink.Reports();
    ASSERT_EQ(1u, reports.size());
    ExpectMotorsOff(reports[0]);
}

// Servers are created and deleted over and over with running workers and
// effects; nothing leaks and nothing is freed twice.
TEST(FFServerLife, RepeatedLifeCycles)
{
    CQvCleanSettings clean;
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    for (int i = 0; i < 10; ++i) {
        FFServer* pSrv = NewServerOn(sink, static_cast<UINT32>(i));
        pSrv->m_bActive = 1;
        pSrv->m_dwDeviceGain = 5000;
        AddThreeEffects(pSrv);
        if (i % 2 == 0) {
            ASSERT_TRUE(pSrv->Start());
        }
        delete pSrv;
    }
    ASSERT_TRUE(sink.WaitForCount(10, c_dwLongMs)) << "one motors-off report per delete at least";
}
