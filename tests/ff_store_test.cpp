// The effect store: downloads and updates, handles, removal, the play-state
// operations with their ticks, the motors-off reports of the device commands,
// and the answers of an inactive server. Times come from the clock seam.
#include "QV_FF.h"
#include "FFQueue.h"
#include "QV_Alloc.h"
#include "debug_capture.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"
#include "qv_wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

const DWORD c_dwLongMs = 20000;  // generous deadline for anything that must happen
const DWORD c_dwQuietMs = 300;   // no report for this long: none is on its way

// ---- servers ----
// An active server without a worker; a path "" sends its reports nowhere.
std::unique_ptr<FFServer> ActiveServer(LPCWSTR pwszPath = QV_W(""))
{
    std::unique_ptr<FFServer> pSrv(new FFServer(0));
    pSrv->SetDevicePath(pwszPath);
    pSrv->m_bActive = 1;
    return pSrv;
}

// ---- effect descriptions ----
// The builder holds as many axes as a record keeps.
static_assert(CQV_DiEffect::c_cMaxAxes == FF_MAX_AXES, "the description's arrays fit a record's");

// Description A: a polar constant force with everything filled in.
void FillA(CQV_DiEffect* p)
{
    p->eff.dwFlags = DIEFF_POLAR | DIEFF_OBJECTOFFSETS;
    p->eff.dwDuration = 2000000;
    p->eff.dwSamplePeriod = 1000;
    p->eff.dwGain = 8000;
    p->eff.dwTriggerButton = 0xFFFFFFFF;
    p->eff.cAxes = 2;
    p->rgdwAxes[0] = 0;
    p->rgdwAxes[1] = 4;
    p->rglDirection[0] = 9000;
    p->rglDirection[1] = 1234;
    p->env = {sizeof(DIENVELOPE), 1000, 100000, 2000, 200000};
    p->eff.lpEnvelope = &p->env;
    p->cf.lMagnitude = 5000;
    p->eff.cbTypeSpecificParams = sizeof(DICONSTANTFORCE);
    p->eff.lpvTypeSpecificParams = &p->cf;
    p->eff.dwStartDelay = 300000;
}

// Description B: different in every field that an update can take.
void FillB(CQV_DiEffect* p)
{
    p->eff.dwFlags = DIEFF_CARTESIAN | DIEFF_OBJECTIDS;
    p->eff.dwDuration = 5500000;
    p->eff.dwSamplePeriod = 2000;
    p->eff.dwGain = 3000;
    p->eff.cAxes = 1;
    p->rgdwAxes[0] = 8;
    p->rglDirection[0] = -7000;
    p->env = {sizeof(DIENVELOPE), 5000, 300000, 6000, 400000};
    p->eff.lpEnvelope = &p->env;
    p->per = {7000, -100, 9000, 50000};
    p->eff.cbTypeSpecificParams = sizeof(DIPERIODIC);
    p->eff.lpvTypeSpecificParams = &p->per;
    p->eff.dwStartDelay = 1500000;
}

// A plain effect without envelope or block.
void FillPlain(CQV_DiEffect* p)
{
    p->eff.dwDuration = INFINITE;
    p->eff.dwGain = 10000;
    p->eff.cAxes = 1;
}

DWORD Add(FFServer* pSrv, DWORD dwType = EFFTYPE_CONSTANT)
{
    CQV_DiEffect desc;
    FillPlain(&desc);
    DWORD dwHandle = 0;
    EXPECT_TRUE(pSrv->AddEffect(dwType, &dwHandle, &desc.eff, 0));
    return dwHandle;
}

// Turns raw memory into a vector, so that one comparison checks both the length and the contents
// of a block. pv must be readable for cb bytes.
std::vector<BYTE> Bytes(const void* pv, size_t cb)
{
    const BYTE* pb = static_cast<const BYTE*>(pv);
    return std::vector<BYTE>(pb, pb + cb);
}

// Runs fn on a thread of its own and answers whether it finished in time; a
// thread that hangs (on a lock left held) is abandoned with what it uses.
bool FinishesOnAnotherThread(const std::function<void()>& fn)
{
    auto pDone = std::make_shared<std::atomic<bool>>(false);
    std::thread th([fn, pDone] {
        fn();
        pDone->store(true);
    });
    if (!QvWaitFor([&] { return pDone->load(); }, c_dwLongMs)) {
        th.detach();
        return false;
    }
    th.join();
    return true;
}

// Checks that each report is 5 bytes long and all zero. An empty vector passes, so the callers
// check the number of reports separately.
void ExpectMotorsOff(const std::vector<QvReport>& reports)
{
    for (size_t i = 0; i < reports.size(); ++i) {
        EXPECT_EQ(5u, reports[i].cb) << i;
        for (int j = 0; j < 5; ++j)
            EXPECT_EQ(0, reports[i].ab[j]) << "report " << i << " byte " << j;
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Downloads
// ---------------------------------------------------------------------------

TEST(FFStore, AddEffectCopiesTheDescriptionIntoAStoppedRecord)
{
    CQV_TestClock clock(5000);
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0x5));
    ASSERT_EQ(1u, dwHandle);
    // The caller's structures may go away: the record holds copies.
    desc.cf.lMagnitude = -1;
    desc.env.dwAttackLevel = 9;

    EFFECT_RECORD rec;
    std::vector<BYTE> vBlock;
    ASSERT_TRUE(FindRecord(pSrv.get(), 1, &rec, &vBlock));
    EXPECT_EQ(static_cast<UINT32>(EFFTYPE_CONSTANT), rec.dwEffectID);
    EXPECT_EQ(DIEFF_POLAR | DIEFF_OBJECTOFFSETS, rec.dwFlags);
    EXPECT_EQ(2000u, rec.dwDurationMs);
    EXPECT_EQ(1000u, rec.dwSamplePeriod);
    EXPECT_EQ(8000u, rec.dwGain);
    EXPECT_EQ(2u, rec.cAxes);
    EXPECT_EQ(0u, rec.rgdwAxes[0]);
    EXPECT_EQ(4u, rec.rgdwAxes[1]);
    EXPECT_EQ(0u, rec.rgdwAxes[2]);
    EXPECT_EQ(9000, rec.rglDirection[0]);
    EXPECT_EQ(1234, rec.rglDirection[1]);
    EXPECT_EQ(0, rec.rglDirection[2]);
    EXPECT_EQ(static_cast<DWORD>(sizeof(DIENVELOPE)), rec.envelope.dwSize);
    EXPECT_EQ(1000u, rec.envelope.dwAttackLevel);
    EXPECT_EQ(100000u, rec.envelope.dwAttackTime) << "envelope times stay in microseconds";
    EXPECT_EQ(2000u, rec.envelope.dwFadeLevel);
    EXPECT_EQ(200000u, rec.envelope.dwFadeTime);
    EXPECT_EQ(300u, rec.dwStartDelayMs);
    ASSERT_EQ(static_cast<UINT32>(sizeof(DICONSTANTFORCE)), rec.cbTypeSpecificParams);
    EXPECT_NE(static_cast<void*>(&desc.cf), rec.lpvTypeSpecificParams);
    DICONSTANTFORCE cf = {5000};
    EXPECT_EQ(Bytes(&cf, sizeof(cf)), vBlock);
    EXPECT_EQ(1u, rec.dwHandle);
    EXPECT_EQ(0u, rec.dwStartTick);
    EXPECT_EQ(0u, rec.dwPauseTick);
    EXPECT_EQ(0x5u, rec.dwDownloadFlags);
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(1));
}

TEST(FFStore, AddEffectWithoutEnvelopeOrBlockLeavesThemEmpty)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    desc.eff.lpEnvelope = NULL;
    desc.eff.cbTypeSpecificParams = 0;
    desc.eff.lpvTypeSpecificParams = NULL;
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_SINE, &dwHandle, &desc.eff, 0));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    DIENVELOPE envZero;
    std::memset(&envZero, 0, sizeof(envZero));
    EXPECT_EQ(0, std::memcmp(&envZero, &rec.envelope, sizeof(envZero)));
    EXPECT_EQ(0u, rec.cbTypeSpecificParams);
    EXPECT_EQ(nullptr, rec.lpvTypeSpecificParams);
}

// The type number is stored without a check against the known effect types. Zero, an arbitrary
// number and the largest 32-bit value are accepted and come back unchanged.
TEST(FFStore, AnyTypeNumberIsStored)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    const DWORD rgdwTypes[] = {EFFTYPE_CONDITION4, 0, 12345, 0xFFFFFFFF};
    for (DWORD dwType : rgdwTypes) {
        DWORD dwHandle = Add(pSrv.get(), dwType);
        EXPECT_EQ(dwType, Record(pSrv.get(), dwHandle).dwEffectID);
    }
}

// Durations and delays arrive in microseconds and are kept in milliseconds.
TEST(FFStore, DurationAndDelayConversions)
{
    struct Row {
        DWORD dwUs;
        DWORD dwDurationMs;
        DWORD dwDelayMs;
    };
    const Row rgRows[] = {
        {0, 0, 0},
        {999, 0, 0},
        {1000, 1, 1},
        {1500, 1, 1},
        {2000000, 2000, 2000},
        {0xFFFFFFFE, 4294967, 4294967},
        {INFINITE, INFINITE, 4294967},  // only the duration keeps INFINITE
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.dwUs);
        std::unique_ptr<FFServer> pSrv = ActiveServer();
        CQV_DiEffect desc;
        FillPlain(&desc);
        desc.eff.dwDuration = row.dwUs;
        desc.eff.dwStartDelay = row.dwUs;
        DWORD dwHandle = 0;
        ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
        EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
        EXPECT_EQ(row.dwDurationMs, rec.dwDurationMs) << "download";
        EXPECT_EQ(row.dwDelayMs, rec.dwStartDelayMs) << "download";

        // An update converts the same way; start from other values.
        CQV_DiEffect other;
        FillPlain(&other);
        other.eff.dwDuration = 7000;
        other.eff.dwStartDelay = 7000;
        ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &other.eff, DIEP_DURATION | DIEP_STARTDELAY));
        ASSERT_EQ(7u, Record(pSrv.get(), dwHandle).dwDurationMs);
        ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_DURATION | DIEP_STARTDELAY));
        rec = Record(pSrv.get(), dwHandle);
        EXPECT_EQ(row.dwDurationMs, rec.dwDurationMs) << "update";
        EXPECT_EQ(row.dwDelayMs, rec.dwStartDelayMs) << "update";
    }
}

// The older layout ends before dwStartDelay: the delay is 0 and nothing past
// the structure's end is read (the buffer is exactly that size).
TEST(FFStore, ShortDescriptionWithoutStartDelayGivesDelayZero)
{
    const size_t cbShort = offsetof(DIEFFECT, dwStartDelay);
    CQV_DiEffect desc;
    FillA(&desc);
    desc.eff.dwSize = static_cast<DWORD>(cbShort);
    std::unique_ptr<BYTE[]> pbShort(new BYTE[cbShort]);
    std::memcpy(pbShort.get(), &desc.eff, cbShort);
    LPCDIEFFECT peffShort = reinterpret_cast<LPCDIEFFECT>(pbShort.get());

    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, peffShort, 0));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(0u, rec.dwStartDelayMs);
    EXPECT_EQ(2000u, rec.dwDurationMs);
    EXPECT_EQ(8000u, rec.dwGain);
    EXPECT_EQ(9000, rec.rglDirection[0]);
    EXPECT_EQ(static_cast<UINT32>(sizeof(DICONSTANTFORCE)), rec.cbTypeSpecificParams);

    // A full description sets a delay; the short one's update sets it to 0.
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, 0));
    desc.eff.dwSize = sizeof(DIEFFECT);
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_STARTDELAY));
    ASSERT_EQ(300u, Record(pSrv.get(), dwHandle).dwStartDelayMs);
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, peffShort, DIEP_ALLPARAMS));
    rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(0u, rec.dwStartDelayMs);
    EXPECT_EQ(2000u, rec.dwDurationMs);

    // Exactly large enough to hold the delay: it is read.
    const size_t cbWithDelay = offsetof(DIEFFECT, dwStartDelay) + sizeof(DWORD);
    std::unique_ptr<BYTE[]> pbDelay(new BYTE[cbWithDelay]);
    desc.eff.dwSize = static_cast<DWORD>(cbWithDelay);
    std::memcpy(pbDelay.get(), &desc.eff, cbWithDelay);
    DWORD dwHandle2 = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle2, reinterpret_cast<LPCDIEFFECT>(pbDelay.get()), 0));
    EXPECT_EQ(300u, Record(pSrv.get(), dwHandle2).dwStartDelayMs);
}

// The arrays hold exactly cAxes entries: with 2 only 2 are read.
TEST(FFStore, AxesAndDirectionCopyOnlyTheGivenCount)
{
    std::unique_ptr<DWORD[]> pdwAxes(new DWORD[2]{0, 4});
    std::unique_ptr<LONG[]> plDir(new LONG[2]{-4500, 300});
    CQV_DiEffect desc;
    FillPlain(&desc);
    desc.eff.cAxes = 2;
    desc.eff.rgdwAxes = pdwAxes.get();
    desc.eff.rglDirection = plDir.get();
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(2u, rec.cAxes);
    EXPECT_EQ(4u, rec.rgdwAxes[1]);
    EXPECT_EQ(0u, rec.rgdwAxes[2]);
    EXPECT_EQ(-4500, rec.rglDirection[0]);
    EXPECT_EQ(300, rec.rglDirection[1]);
    EXPECT_EQ(0, rec.rglDirection[2]);
    EXPECT_EQ(0, rec.rglDirection[3]);
}

// More than 4 axes: 4 entries of each array are kept and nothing beyond them
// is read or written; the count is stored as given; the download goes on
// after a diagnostic on the debugger output.
TEST(FFStore, MoreThanFourAxesKeepsFourEntriesAndReports)
{
    const DWORD cAxes = 6;
    std::unique_ptr<DWORD[]> pdwAxes(new DWORD[cAxes]{10, 11, 12, 13, 14, 15});
    std::unique_ptr<LONG[]> plDir(new LONG[cAxes]{-1, -2, -3, -4, -5, -6});
    CQV_DiEffect desc;
    FillA(&desc);
    desc.eff.cAxes = cAxes;
    desc.eff.rgdwAxes = pdwAxes.get();
    desc.eff.rglDirection = plDir.get();
    std::unique_ptr<FFServer> pSrv = ActiveServer();

    DWORD dwHandle = 0;
    std::string strDebug;
    {
        CQvDebugCapture capture;
        ASSERT_TRUE(capture.IsCapturing());
        ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
        strDebug = capture.Text();
    }
    EXPECT_NE(std::string::npos, strDebug.find("peff->cAxes <= 4")) << strDebug;
    ASSERT_EQ(1u, dwHandle);
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(cAxes, rec.cAxes);
    for (UINT32 i = 0; i < FF_MAX_AXES; ++i) {
        EXPECT_EQ(10u + i, rec.rgdwAxes[i]) << i;
        EXPECT_EQ(-1 - static_cast<INT32>(i), rec.rglDirection[i]) << i;
    }
    // The fields behind the arrays are the description's, not axis data.
    EXPECT_EQ(static_cast<DWORD>(sizeof(DIENVELOPE)), rec.envelope.dwSize);
    EXPECT_EQ(1000u, rec.envelope.dwAttackLevel);
    EXPECT_EQ(300u, rec.dwStartDelayMs);

    // An update with 7 axes keeps 4 as well.
    const DWORD cAxes7 = 7;
    std::unique_ptr<DWORD[]> pdwAxes7(new DWORD[cAxes7]{20, 21, 22, 23, 24, 25, 26});
    std::unique_ptr<LONG[]> plDir7(new LONG[cAxes7]{1, 2, 3, 4, 5, 6, 7});
    desc.eff.cAxes = cAxes7;
    desc.eff.rgdwAxes = pdwAxes7.get();
    desc.eff.rglDirection = plDir7.get();
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_AXES | DIEP_DIRECTION));
    rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(cAxes7, rec.cAxes);
    for (UINT32 i = 0; i < FF_MAX_AXES; ++i) {
        EXPECT_EQ(20u + i, rec.rgdwAxes[i]) << i;
        EXPECT_EQ(1 + static_cast<INT32>(i), rec.rglDirection[i]) << i;
    }
    EXPECT_EQ(static_cast<DWORD>(sizeof(DIENVELOPE)), rec.envelope.dwSize);
}

TEST(FFStore, FourAxesRaiseNoDiagnostic)
{
    CQV_DiEffect desc;
    FillPlain(&desc);
    desc.eff.cAxes = 4;
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwHandle = 0;
    std::string strDebug;
    {
        CQvDebugCapture capture;
        ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
        strDebug = capture.Text();
    }
    EXPECT_EQ(std::string::npos, strDebug.find("cAxes")) << strDebug;
    EXPECT_EQ(4u, Record(pSrv.get(), dwHandle).cAxes);
}

TEST(FFStore, NullDescriptionOrHandlePointerStoresNothing)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 77;
    EXPECT_FALSE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, NULL, 0));
    EXPECT_EQ(77u, dwHandle);
    EXPECT_FALSE(pSrv->AddEffect(EFFTYPE_CONSTANT, NULL, &desc.eff, 0));
    EXPECT_EQ(0u, RecordCount(pSrv.get()));

    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    ASSERT_EQ(1u, dwHandle);
    EFFECT_RECORD recBefore = Record(pSrv.get(), 1);
    EXPECT_FALSE(pSrv->ModifyEffect(EFFTYPE_SINE, 1, NULL, DIEP_ALLPARAMS));
    EFFECT_RECORD recAfter = Record(pSrv.get(), 1);
    EXPECT_EQ(0, std::memcmp(&recBefore, &recAfter, sizeof(recBefore))) << "the record is untouched";
}

// Arrays or a block that are NULL although a count or size is given count as absent.
TEST(FFStore, NullArraysAndBlockWithACountAreAbsent)
{
    CQV_DiEffect desc;
    FillA(&desc);
    desc.eff.rgdwAxes = NULL;
    desc.eff.rglDirection = NULL;
    desc.eff.lpvTypeSpecificParams = NULL;  // cbTypeSpecificParams stays 4
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(2u, rec.cAxes);
    for (UINT32 i = 0; i < FF_MAX_AXES; ++i) {
        EXPECT_EQ(0u, rec.rgdwAxes[i]);
        EXPECT_EQ(0, rec.rglDirection[i]);
    }
    EXPECT_EQ(0u, rec.cbTypeSpecificParams);
    EXPECT_EQ(nullptr, rec.lpvTypeSpecificParams);

    // The same in an update: the arrays stay, the old block goes.
    CQV_DiEffect full;
    FillA(&full);
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &full.eff, DIEP_ALLPARAMS));
    ASSERT_EQ(static_cast<UINT32>(sizeof(DICONSTANTFORCE)), Record(pSrv.get(), dwHandle).cbTypeSpecificParams);
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_ALLPARAMS));
    rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(4u, rec.rgdwAxes[1]);
    EXPECT_EQ(1234, rec.rglDirection[1]);
    EXPECT_EQ(0u, rec.cbTypeSpecificParams);
    EXPECT_EQ(nullptr, rec.lpvTypeSpecificParams);
}

// ---------------------------------------------------------------------------
// Handles
// ---------------------------------------------------------------------------

TEST(FFStore, HandlesAreTheSmallestFreeNumber)
{
    // With 1, 2 and 3 in use, removing 2 makes 2 the next handle, then 4. Removing 1 and 3 leaves
    // {2, 4}, so the next ones are 1, 3 and 5. A handle can thus come back for a different effect,
    // and callers must drop a handle once its effect is removed. After a reset numbering starts at
    // 1.
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    EXPECT_EQ(1u, Add(pSrv.get()));
    EXPECT_EQ(2u, Add(pSrv.get()));
    EXPECT_EQ(3u, Add(pSrv.get()));
    ASSERT_TRUE(pSrv->RemoveEffect(2));
    EXPECT_EQ((std::vector<DWORD>{1, 3}), Handles(pSrv.get()));
    EXPECT_EQ(2u, Add(pSrv.get()));
    EXPECT_EQ(4u, Add(pSrv.get()));
    ASSERT_TRUE(pSrv->RemoveEffect(1));
    ASSERT_TRUE(pSrv->RemoveEffect(3));
    EXPECT_EQ(1u, Add(pSrv.get()));
    EXPECT_EQ(3u, Add(pSrv.get()));
    EXPECT_EQ(5u, Add(pSrv.get()));
    ASSERT_TRUE(pSrv->ResetEffects());
    EXPECT_EQ(0u, RecordCount(pSrv.get()));
    EXPECT_EQ(1u, Add(pSrv.get()));
    EXPECT_EQ(2u, Add(pSrv.get()));
}

TEST(FFStore, ConcurrentDownloadsGetDistinctHandles)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    const int cThreads = 4;
    const int cPerThread = 25;
    std::vector<std::vector<DWORD>> vHandles(cThreads);
    std::vector<std::thread> vThreads;
    for (int t = 0; t < cThreads; ++t) {
        vThreads.emplace_back([&, t] {
            for (int i = 0; i < cPerThread; ++i) {
                CQV_DiEffect desc;
                FillA(&desc);
                DWORD dwHandle = 0;
                if (pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0))
                    vHandles[t].push_back(dwHandle);
            }
        });
    }
    for (std::thread& th : vThreads)
        th.join();
    std::set<DWORD> setAll;
    for (const std::vector<DWORD>& v : vHandles) {
        EXPECT_EQ(static_cast<size_t>(cPerThread), v.size());
        setAll.insert(v.begin(), v.end());
    }
    EXPECT_EQ(static_cast<size_t>(cThreads * cPerThread), setAll.size());
    EXPECT_EQ(1u, *setAll.begin());
    EXPECT_EQ(static_cast<DWORD>(cThreads * cPerThread), *setAll.rbegin());
    EXPECT_EQ(static_cast<UINT32>(cThreads * cPerThread), RecordCount(pSrv.get()));
}

TEST(FFStore, RemoveEffectFreesTheRecordAndIgnoresUnknownHandles)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    Add(pSrv.get());
    EXPECT_TRUE(pSrv->RemoveEffect(99));
    EXPECT_EQ(2u, RecordCount(pSrv.get()));
    EXPECT_TRUE(pSrv->RemoveEffect(dwHandle));  // the block goes with it
    EXPECT_EQ((std::vector<DWORD>{2}), Handles(pSrv.get()));
    EXPECT_TRUE(pSrv->RemoveEffect(dwHandle));
    EXPECT_EQ(1u, RecordCount(pSrv.get()));
}

// ---------------------------------------------------------------------------
// Play states
// ---------------------------------------------------------------------------

namespace {

// The order of the values is the column order of the tables below: the names, the outcomes per
// operation and the expected states are all indexed by it. START_COUNT has to stay last, as it
// gives their size.
enum StartState { START_NEW, START_PASS_STOPPED, START_PLAYING, START_PAUSED, START_COUNT };
const char* const c_rgpszStart[START_COUNT] = {"new", "stopped by the pass", "playing", "paused"};

// Puts a new record into the start state: played from 1000, paused at 1300;
// the pass stops a record at the end of its time line without clearing ticks.
DWORD PrepareRecord(FFServer* pSrv, CQV_TestClock* pClock, StartState start)
{
    DWORD dwHandle = Add(pSrv);
    switch (start) {
    case START_NEW:
        break;
    case START_PASS_STOPPED:
        // No worker runs here, so the record is edited by hand. The ticks of 1000 tell this
        // stopped state from that of a new or halted record, whose ticks are 0.
        EditRecord(pSrv, dwHandle, [](EFFECT_RECORD* pRec) {
            pRec->dwStartTick = 1000;
            pRec->dwPauseTick = 1000;
            pRec->nState = EFFECT_STOPPED;
        });
        break;
    case START_PLAYING:
        pClock->Set(1000);
        pSrv->PlayEffect(dwHandle);
        break;
    case START_PAUSED:
        pClock->Set(1000);
        pSrv->PlayEffect(dwHandle);
        // Paused 300 ms after the start, so the record has start tick 1000 and pause tick 1300.
        // The clock is left at 1300, and the callers set the time they need next.
        pClock->Set(1300);
        pSrv->PauseEffect(dwHandle);
        break;
    default:
        break;
    }
    return dwHandle;
}

// What an operation leaves behind in a record. In these tables a playing record has equal ticks,
// and a paused one keeps its played time as pause tick minus start tick.
struct Outcome {
    INT32 nState;
    DWORD dwStartTick;
    DWORD dwPauseTick;
};

}  // namespace

// Every state operation from every start state, applied at tick 6300.
TEST(FFStore, StateOperationsFromEachState)
{
    typedef std::function<bool(FFServer*, DWORD)> FnOp;
    struct Row {
        const char* pszOp;
        FnOp fnOp;
        Outcome rgOutcome[START_COUNT];  // new, stopped by the pass, playing, paused
    };
    // A halt clears the ticks only of a record that was playing or paused. One that the pass had
    // already stopped keeps its 1000, which is why stopped0 and passStopped are separate outcomes.
    const Outcome stopped0 = {EFFECT_STOPPED, 0, 0};
    const Outcome passStopped = {EFFECT_STOPPED, 1000, 1000};
    const Outcome playingAsBefore = {EFFECT_PLAYING, 1000, 1000};
    const Outcome pausedAsBefore = {EFFECT_PAUSED, 1000, 1300};
    // PlayEffect starts a stopped or paused record from the beginning but leaves a playing one
    // alone. RestartEffect puts the start at the current tick in all four cases.
    const Outcome playingNow = {EFFECT_PLAYING, 6300, 6300};
    const Outcome pausedNow = {EFFECT_PAUSED, 1000, 6300};
    // Resuming moves the start tick so that the played time is kept: 6300 - (1300 - 1000) = 6000.
    // Resuming a record that is not paused changes nothing.
    const Outcome playingOn = {EFFECT_PLAYING, 6000, 6000};  // 300 ms already played
    const Row rgRows[] = {
        {"PlayEffect", [](FFServer* p, DWORD h) { return p->PlayEffect(h); },
         {playingNow, playingNow, playingAsBefore, playingNow}},
        {"RestartEffect", [](FFServer* p, DWORD h) { return p->RestartEffect(h); },
         {playingNow, playingNow, playingNow, playingNow}},
        {"HaltEffect", [](FFServer* p, DWORD h) { return p->HaltEffect(h); },
         {stopped0, passStopped, stopped0, stopped0}},
        {"PauseEffect", [](FFServer* p, DWORD h) { return p->PauseEffect(h); },
         {stopped0, passStopped, pausedNow, pausedAsBefore}},
        {"ResumeEffect", [](FFServer* p, DWORD h) { return p->ResumeEffect(h); },
         {stopped0, passStopped, playingAsBefore, playingOn}},
        {"StopAllEffects", [](FFServer* p, DWORD) { return p->StopAllEffects(); },
         {stopped0, passStopped, stopped0, stopped0}},
        {"PauseAllEffects", [](FFServer* p, DWORD) { return p->PauseAllEffects(); },
         {stopped0, passStopped, pausedNow, pausedAsBefore}},
        {"ResumeAllEffects", [](FFServer* p, DWORD) { return p->ResumeAllEffects(); },
         {stopped0, passStopped, playingAsBefore, playingOn}},
    };
    for (const Row& row : rgRows) {
        for (int s = 0; s < START_COUNT; ++s) {
            SCOPED_TRACE(std::string(row.pszOp) + " from " + c_rgpszStart[s]);
            // Clock, server and record are made anew for each pair of operation and start state,
            // so no case depends on the ones before it.
            CQV_TestClock clock(0);
            std::unique_ptr<FFServer> pSrv = ActiveServer();
            DWORD dwHandle = PrepareRecord(pSrv.get(), &clock, static_cast<StartState>(s));
            clock.Set(6300);
            EXPECT_TRUE(row.fnOp(pSrv.get(), dwHandle));
            EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
            const Outcome& want = row.rgOutcome[s];
            EXPECT_EQ(want.nState, rec.nState);
            EXPECT_EQ(want.dwStartTick, rec.dwStartTick);
            EXPECT_EQ(want.dwPauseTick, rec.dwPauseTick);
            EXPECT_EQ(want.nState, pSrv->GetEffectState(dwHandle));
        }
    }
}

// Each operation is called with handles that no record has, next to one record in each start
// state. It has to answer true and leave all four records byte for byte as they were.
TEST(FFStore, SingleEffectOperationsTouchOnlyTheirRecord)
{
    typedef std::function<bool(FFServer*, DWORD)> FnOp;
    const FnOp rgOps[] = {
        [](FFServer* p, DWORD h) { return p->PlayEffect(h); },
        [](FFServer* p, DWORD h) { return p->RestartEffect(h); },
        [](FFServer* p, DWORD h) { return p->HaltEffect(h); },
        [](FFServer* p, DWORD h) { return p->PauseEffect(h); },
        [](FFServer* p, DWORD h) { return p->ResumeEffect(h); },
    };
    CQV_TestClock clock(0);
    for (size_t i = 0; i < sizeof(rgOps) / sizeof(rgOps[0]); ++i) {
        SCOPED_TRACE(i);
        std::unique_ptr<FFServer> pSrv = ActiveServer();
        DWORD rgdwHandles[START_COUNT];
        for (int s = 0; s < START_COUNT; ++s)
            rgdwHandles[s] = PrepareRecord(pSrv.get(), &clock, static_cast<StartState>(s));
        std::vector<EFFECT_RECORD> vBefore;
        for (DWORD dwHandle : rgdwHandles)
            vBefore.push_back(Record(pSrv.get(), dwHandle));
        // 9000 occurs in none of the records. If an operation hit the wrong record and wrote the
        // current tick, the comparison would show it.
        clock.Set(9000);
        EXPECT_TRUE(rgOps[i](pSrv.get(), 99)) << "an unknown handle is no failure";
        // Handle 0 is tried separately, because it is the value a caller's variable often holds
        // before a download. It must not match a record or stand for all of them.
        EXPECT_TRUE(rgOps[i](pSrv.get(), 0));
        for (int s = 0; s < START_COUNT; ++s) {
            EFFECT_RECORD rec = Record(pSrv.get(), rgdwHandles[s]);
            EXPECT_EQ(0, std::memcmp(&vBefore[s], &rec, sizeof(rec))) << c_rgpszStart[s];
        }
        EXPECT_EQ(static_cast<UINT32>(START_COUNT), RecordCount(pSrv.get()));
        EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(99));
    }
}

// Paused and resumed across the wrap of the 32-bit tick count: the played
// time survives in unsigned arithmetic.
TEST(FFStore, ResumeAcrossTickWrap)
{
    struct Row {
        DWORD dwPlay;
        DWORD dwPause;
        DWORD dwResume;
        DWORD dwStartAfter;
    };
    // Row one: 0x2C - 0xFFFFFF00 wraps to 300 played ms, and 5000 - 300 = 4700. Row two: 300 ms
    // played, and 100 - 300 wraps to 0xFFFFFF38. Row three also has 300 ms: 0x80001000 - 0x12C =
    // 0x80000ED4. In the last row nothing was played, so the start is the resume tick itself.
    const Row rgRows[] = {
        {0xFFFFFF00u, 0x0000002Cu, 5000u, 4700u},        // paused after the wrap
        {1000u, 1300u, 100u, 0xFFFFFF38u},               // resumed after the wrap
        {0x7FFFFF00u, 0x8000002Cu, 0x80001000u, 0x80000ED4u},  // across the sign bit
        {0x80000000u, 0x80000000u, 0x7FFFFFFFu, 0x7FFFFFFFu},  // paused at once
    };
    for (const Row& row : rgRows) {
        // The single and the device-wide operations run through the same rows, as both must use
        // the same arithmetic.
        for (int fAll = 0; fAll < 2; ++fAll) {
            SCOPED_TRACE(std::to_string(row.dwPlay) + (fAll ? " all" : " one"));
            CQV_TestClock clock(row.dwPlay);
            std::unique_ptr<FFServer> pSrv = ActiveServer();
            DWORD dwHandle = Add(pSrv.get());
            ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
            clock.Set(row.dwPause);
            ASSERT_TRUE(fAll ? pSrv->PauseAllEffects() : pSrv->PauseEffect(dwHandle));
            clock.Set(row.dwResume);
            ASSERT_TRUE(fAll ? pSrv->ResumeAllEffects() : pSrv->ResumeEffect(dwHandle));
            EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
            EXPECT_EQ(EFFECT_PLAYING, rec.nState);
            EXPECT_EQ(row.dwStartAfter, rec.dwStartTick);
            EXPECT_EQ(row.dwStartAfter, rec.dwPauseTick);
            // Stated without the table's result: the time between start and resume equals the time
            // between play and pause, in 32-bit unsigned subtraction even when either pair spans
            // the wrap.
            EXPECT_EQ(row.dwPause - row.dwPlay, row.dwResume - rec.dwStartTick) << "played time kept";
        }
    }
}

// The records have different played times when everything is paused at 1500: 500 ms for the first
// and 300 ms for the second, while the third had stopped its clock after 200 ms. At 9000 they go
// on from 8500, 8700 and 8800, so the time is worked out per record.
TEST(FFStore, PauseAllThenResumeAllContinuesEachRecord)
{
    CQV_TestClock clock(1000);
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwA = Add(pSrv.get());
    DWORD dwB = Add(pSrv.get());
    DWORD dwStopped = Add(pSrv.get());
    DWORD dwPaused = Add(pSrv.get());
    ASSERT_TRUE(pSrv->PlayEffect(dwA));
    ASSERT_TRUE(pSrv->PlayEffect(dwPaused));
    clock.Set(1200);
    ASSERT_TRUE(pSrv->PlayEffect(dwB));
    ASSERT_TRUE(pSrv->PauseEffect(dwPaused));  // played 200 ms before the pause-all
    clock.Set(1500);
    ASSERT_TRUE(pSrv->PauseAllEffects());
    EXPECT_EQ(EFFECT_PAUSED, pSrv->GetEffectState(dwA));
    EXPECT_EQ(EFFECT_PAUSED, pSrv->GetEffectState(dwB));
    EXPECT_EQ(1200u, Record(pSrv.get(), dwPaused).dwPauseTick) << "already paused: left alone";
    clock.Set(9000);
    ASSERT_TRUE(pSrv->ResumeAllEffects());
    EFFECT_RECORD recA = Record(pSrv.get(), dwA);
    EFFECT_RECORD recB = Record(pSrv.get(), dwB);
    EFFECT_RECORD recPaused = Record(pSrv.get(), dwPaused);
    EFFECT_RECORD recStopped = Record(pSrv.get(), dwStopped);
    EXPECT_EQ(EFFECT_PLAYING, recA.nState);
    EXPECT_EQ(9000u - 500u, recA.dwStartTick);
    EXPECT_EQ(recA.dwStartTick, recA.dwPauseTick);
    EXPECT_EQ(EFFECT_PLAYING, recB.nState);
    EXPECT_EQ(9000u - 300u, recB.dwStartTick);
    // Resume-all also continues the effect that was paused on its own before the pause-all. The
    // store does not remember which call paused a record.
    EXPECT_EQ(EFFECT_PLAYING, recPaused.nState);
    EXPECT_EQ(9000u - 200u, recPaused.dwStartTick);
    EXPECT_EQ(EFFECT_STOPPED, recStopped.nState);
    EXPECT_EQ(0u, recStopped.dwStartTick);
    EXPECT_EQ(0u, recStopped.dwPauseTick);
}

// The records pile up in one server, so each answer is also a lookup among several handles. An
// unknown handle answers stopped, the same as an existing effect that does not play, so this call
// cannot tell whether a handle exists.
TEST(FFStore, GetEffectStateAnswersEachState)
{
    CQV_TestClock clock(0);
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    const INT32 rgnWant[START_COUNT] = {EFFECT_STOPPED, EFFECT_STOPPED, EFFECT_PLAYING, EFFECT_PAUSED};
    for (int s = 0; s < START_COUNT; ++s) {
        DWORD dwHandle = PrepareRecord(pSrv.get(), &clock, static_cast<StartState>(s));
        EXPECT_EQ(rgnWant[s], pSrv->GetEffectState(dwHandle)) << c_rgpszStart[s];
    }
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(0));
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(99));
}

// ---------------------------------------------------------------------------
// Updates
// ---------------------------------------------------------------------------

// Each flag takes its own fields from the description and nothing else; the
// type number is always replaced; the record's dwFlags and download flags
// never change.
TEST(FFStore, ModifyEffectPerFlag)
{
    typedef std::function<void(EFFECT_RECORD*, std::vector<BYTE>*)> FnWant;
    const DIENVELOPE envB = {sizeof(DIENVELOPE), 5000, 300000, 6000, 400000};
    const DIPERIODIC perB = {7000, -100, 9000, 50000};
    const FnWant fnDuration = [](EFFECT_RECORD* p, std::vector<BYTE>*) { p->dwDurationMs = 5500; };
    const FnWant fnDelay = [](EFFECT_RECORD* p, std::vector<BYTE>*) { p->dwStartDelayMs = 1500; };
    const FnWant fnSample = [](EFFECT_RECORD* p, std::vector<BYTE>*) { p->dwSamplePeriod = 2000; };
    const FnWant fnGain = [](EFFECT_RECORD* p, std::vector<BYTE>*) { p->dwGain = 3000; };
    const FnWant fnAxes = [](EFFECT_RECORD* p, std::vector<BYTE>*) {
        p->cAxes = 1;
        p->rgdwAxes[0] = 8;  // entry 1 keeps its old value
    };
    const FnWant fnDirection = [](EFFECT_RECORD* p, std::vector<BYTE>*) {
        p->cAxes = 1;
        p->rglDirection[0] = -7000;
    };
    const FnWant fnEnvelope = [envB](EFFECT_RECORD* p, std::vector<BYTE>*) { p->envelope = envB; };
    const FnWant fnBlock = [perB](EFFECT_RECORD* p, std::vector<BYTE>* pv) {
        p->cbTypeSpecificParams = sizeof(DIPERIODIC);
        *pv = Bytes(&perB, sizeof(perB));
    };
    struct Row {
        const char* pszName;
        DWORD dwFlags;
        std::vector<FnWant> vWant;
    };
    const std::vector<Row> vRows = {
        {"0", 0, {}},
        {"DIEP_DURATION", DIEP_DURATION, {fnDuration}},
        {"DIEP_STARTDELAY", DIEP_STARTDELAY, {fnDelay}},
        {"DIEP_SAMPLEPERIOD", DIEP_SAMPLEPERIOD, {fnSample}},
        {"DIEP_GAIN", DIEP_GAIN, {fnGain}},
        {"DIEP_AXES", DIEP_AXES, {fnAxes}},
        {"DIEP_DIRECTION", DIEP_DIRECTION, {fnDirection}},
        {"DIEP_ENVELOPE", DIEP_ENVELOPE, {fnEnvelope}},
        {"DIEP_TYPESPECIFICPARAMS", DIEP_TYPESPECIFICPARAMS, {fnBlock}},
        {"flags not looked at", DIEP_TRIGGERBUTTON | DIEP_TRIGGERREPEATINTERVAL | DIEP_NORESTART | DIEP_NODOWNLOAD,
         {}},
        {"DIEP_START on a stopped record", DIEP_START, {}},
        {"DIEP_ALLPARAMS", DIEP_ALLPARAMS,
         {fnDuration, fnDelay, fnSample, fnGain, fnAxes, fnDirection, fnEnvelope, fnBlock}},
    };
    for (const Row& row : vRows) {
        SCOPED_TRACE(row.pszName);
        CQV_TestClock clock(4000);
        std::unique_ptr<FFServer> pSrv = ActiveServer();
        CQV_DiEffect descA;
        FillA(&descA);
        DWORD dwHandle = 0;
        ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &descA.eff, 0x3));
        EFFECT_RECORD recWant;
        std::vector<BYTE> vWantBlock;
        ASSERT_TRUE(FindRecord(pSrv.get(), dwHandle, &recWant, &vWantBlock));
        recWant.dwEffectID = EFFTYPE_SINE;
        for (const FnWant& fn : row.vWant)
            fn(&recWant, &vWantBlock);

        CQV_DiEffect descB;
        FillB(&descB);
        ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_SINE, dwHandle, &descB.eff, row.dwFlags));
        EFFECT_RECORD rec;
        std::vector<BYTE> vBlock;
        ASSERT_TRUE(FindRecord(pSrv.get(), dwHandle, &rec, &vBlock));
        EXPECT_EQ(recWant.dwEffectID, rec.dwEffectID);
        EXPECT_EQ(DIEFF_POLAR | DIEFF_OBJECTOFFSETS, rec.dwFlags);
        EXPECT_EQ(recWant.dwDurationMs, rec.dwDurationMs);
        EXPECT_EQ(recWant.dwSamplePeriod, rec.dwSamplePeriod);
        EXPECT_EQ(recWant.dwGain, rec.dwGain);
        EXPECT_EQ(recWant.cAxes, rec.cAxes);
        for (UINT32 i = 0; i < FF_MAX_AXES; ++i) {
            EXPECT_EQ(recWant.rgdwAxes[i], rec.rgdwAxes[i]) << i;
            EXPECT_EQ(recWant.rglDirection[i], rec.rglDirection[i]) << i;
        }
        EXPECT_EQ(0, std::memcmp(&recWant.envelope, &rec.envelope, sizeof(DIENVELOPE)));
        EXPECT_EQ(recWant.dwStartDelayMs, rec.dwStartDelayMs);
        EXPECT_EQ(recWant.cbTypeSpecificParams, rec.cbTypeSpecificParams);
        EXPECT_EQ(vWantBlock, vBlock);
        EXPECT_EQ(dwHandle, rec.dwHandle);
        EXPECT_EQ(0u, rec.dwStartTick);
        EXPECT_EQ(0u, rec.dwPauseTick);
        EXPECT_EQ(0x3u, rec.dwDownloadFlags);
        EXPECT_EQ(EFFECT_STOPPED, rec.nState);
        EXPECT_EQ(1u, RecordCount(pSrv.get()));
    }
}

// DIEP_START restarts the time line of a playing or paused record and keeps
// its state; the driver's PlayEffect that follows sets a paused one playing.
TEST(FFStore, ModifyEffectWithStart)
{
    struct Row {
        StartState start;
        Outcome afterModify;
        Outcome afterPlay;
    };
    const Row rgRows[] = {
        {START_NEW, {EFFECT_STOPPED, 0, 0}, {EFFECT_PLAYING, 4000, 4000}},
        {START_PASS_STOPPED, {EFFECT_STOPPED, 1000, 1000}, {EFFECT_PLAYING, 4000, 4000}},
        {START_PLAYING, {EFFECT_PLAYING, 4000, 4000}, {EFFECT_PLAYING, 4000, 4000}},
        {START_PAUSED, {EFFECT_PAUSED, 4000, 4000}, {EFFECT_PLAYING, 4000, 4000}},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(c_rgpszStart[row.start]);
        CQV_TestClock clock(0);
        std::unique_ptr<FFServer> pSrv = ActiveServer();
        DWORD dwHandle = PrepareRecord(pSrv.get(), &clock, row.start);
        clock.Set(4000);
        CQV_DiEffect desc;
        FillPlain(&desc);
        ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_START));
        EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
        EXPECT_EQ(row.afterModify.nState, rec.nState);
        EXPECT_EQ(row.afterModify.dwStartTick, rec.dwStartTick);
        EXPECT_EQ(row.afterModify.dwPauseTick, rec.dwPauseTick);
        ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
        rec = Record(pSrv.get(), dwHandle);
        EXPECT_EQ(row.afterPlay.nState, rec.nState);
        EXPECT_EQ(row.afterPlay.dwStartTick, rec.dwStartTick);
        EXPECT_EQ(row.afterPlay.dwPauseTick, rec.dwPauseTick);
    }
}

TEST(FFStore, ModifyEffectWithEnvelopeFlagButNoEnvelopeKeepsIt)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    CQV_DiEffect other;
    FillB(&other);
    other.eff.lpEnvelope = NULL;
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &other.eff, DIEP_ENVELOPE));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(0, std::memcmp(&desc.env, &rec.envelope, sizeof(DIENVELOPE)));
}

TEST(FFStore, ModifyEffectWithAnEmptyBlockFreesTheOldOne)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    desc.eff.cbTypeSpecificParams = 0;
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_TYPESPECIFICPARAMS));
    EFFECT_RECORD rec = Record(pSrv.get(), dwHandle);
    EXPECT_EQ(0u, rec.cbTypeSpecificParams);
    EXPECT_EQ(nullptr, rec.lpvTypeSpecificParams);
    // Only the node is left to free (a double free would stop the sanitizers here).
    EXPECT_TRUE(pSrv->RemoveEffect(dwHandle));
    EXPECT_EQ(0u, RecordCount(pSrv.get()));
}

TEST(FFStore, ModifyEffectOfAnUnknownHandleCreatesNothing)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dwHandle = Add(pSrv.get());
    CQV_DiEffect desc;
    FillB(&desc);
    EXPECT_TRUE(pSrv->ModifyEffect(EFFTYPE_SINE, dwHandle + 1, &desc.eff, DIEP_ALLPARAMS | DIEP_START));
    EXPECT_EQ((std::vector<DWORD>{dwHandle}), Handles(pSrv.get()));
    EXPECT_EQ(static_cast<UINT32>(EFFTYPE_CONSTANT), Record(pSrv.get(), dwHandle).dwEffectID);
}

// ---------------------------------------------------------------------------
// Allocation failures
// ---------------------------------------------------------------------------

// The node and its record are one allocation; the block is a second one.
TEST(FFStore, AddEffectAllocatesTheNodeAndTheBlockOnly)
{
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    LONG nBefore = QvAllocationCount();
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EXPECT_EQ(2, QvAllocationCount() - nBefore);
    desc.eff.cbTypeSpecificParams = 0;
    nBefore = QvAllocationCount();
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EXPECT_EQ(1, QvAllocationCount() - nBefore);
    nBefore = QvAllocationCount();
    ASSERT_TRUE(pSrv->PlayEffect(1));
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, 1, &desc.eff, DIEP_ALLPARAMS & ~DIEP_TYPESPECIFICPARAMS));
    EXPECT_EQ(0, QvAllocationCount() - nBefore);
}

TEST(FFStore, AddEffectAllocationFailureStoresNothing)
{
    const struct {
        const char* pszWhat;
        LONG nFail;
    } rgRows[] = {{"the node", 1}, {"the block", 2}};
    for (const auto& row : rgRows) {
        SCOPED_TRACE(row.pszWhat);
        std::unique_ptr<FFServer> pSrv = ActiveServer();
        CQV_DiEffect desc;
        FillA(&desc);
        DWORD dwHandle = 77;
        QvFailAllocation(row.nFail);
        bool fAdded = pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0);
        QvFailAllocation(0);
        EXPECT_FALSE(fAdded);
        EXPECT_EQ(77u, dwHandle) << "the handle variable is untouched";
        EXPECT_EQ(0u, RecordCount(pSrv.get()));
        // The lock is free: a download from another thread goes through.
        FFServer* p = pSrv.get();
        DWORD dwOther = 0;
        bool fOtherAdded = false;
        bool fFinished = FinishesOnAnotherThread([p, &dwOther, &fOtherAdded] {
            CQV_DiEffect descOther;
            FillA(&descOther);
            fOtherAdded = p->AddEffect(EFFTYPE_CONSTANT, &dwOther, &descOther.eff, 0);
        });
        if (!fFinished) {
            pSrv.release();  // its lock is held for good: leave it
            FAIL() << "the server's lock was left held";
        }
        EXPECT_TRUE(fOtherAdded);
        EXPECT_EQ(1u, dwOther);
    }
}

// The new block of an update cannot be made: the update changes nothing, so
// the effect stays as it was (parameters, block, state, ticks); the others
// stay; the lock is released. An unknown handle allocates nothing.
TEST(FFStore, ModifyEffectAllocationFailureKeepsTheEffectAsItWas)
{
    CQV_TestClock clock(100);
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    DWORD dw1 = Add(pSrv.get());
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dw2 = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dw2, &desc.eff, 0));
    DWORD dw3 = Add(pSrv.get());
    ASSERT_TRUE(pSrv->PlayEffect(dw2));
    clock.Set(400);
    ASSERT_TRUE(pSrv->PauseEffect(dw2));
    ASSERT_TRUE(pSrv->ResumeEffect(dw2));
    EFFECT_RECORD recBefore;
    std::vector<BYTE> vBlockBefore;
    ASSERT_TRUE(FindRecord(pSrv.get(), dw2, &recBefore, &vBlockBefore));

    clock.Set(900);
    CQV_DiEffect descB;
    FillB(&descB);
    QvFailAllocation(1);
    bool fModified = pSrv->ModifyEffect(EFFTYPE_SINE, dw2, &descB.eff, DIEP_ALLPARAMS | DIEP_START);
    QvFailAllocation(0);
    EXPECT_FALSE(fModified);
    EXPECT_EQ((std::vector<DWORD>{dw1, dw2, dw3}), Handles(pSrv.get()));
    EFFECT_RECORD recAfter;
    std::vector<BYTE> vBlockAfter;
    ASSERT_TRUE(FindRecord(pSrv.get(), dw2, &recAfter, &vBlockAfter));
    EXPECT_EQ(0, std::memcmp(&recBefore, &recAfter, sizeof(recBefore))) << "every field, the block pointer too";
    EXPECT_EQ(vBlockBefore, vBlockAfter);
    EXPECT_EQ(EFFECT_PLAYING, pSrv->GetEffectState(dw2));

    FFServer* p = pSrv.get();
    bool fFinished = FinishesOnAnotherThread([p, dw1] { p->PlayEffect(dw1); });
    if (!fFinished) {
        pSrv.release();
        FAIL() << "the server's lock was left held";
    }
    EXPECT_EQ(EFFECT_PLAYING, pSrv->GetEffectState(dw1));

    // The same update of a handle that no record has asks for no memory.
    LONG nBefore = QvAllocationCount();
    QvFailAllocation(1);
    EXPECT_TRUE(pSrv->ModifyEffect(EFFTYPE_SINE, 99, &descB.eff, DIEP_ALLPARAMS)) << "an unknown handle";
    QvFailAllocation(0);
    EXPECT_EQ(0, QvAllocationCount() - nBefore);
    EXPECT_EQ(3u, RecordCount(pSrv.get()));
}

// ---------------------------------------------------------------------------
// Removal of everything, and the motors-off reports
// ---------------------------------------------------------------------------

TEST(FFStore, ResetEffectsRemovesEveryRecord)
{
    CQV_TestClock clock(100);
    std::unique_ptr<FFServer> pSrv = ActiveServer();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    Add(pSrv.get());
    ASSERT_TRUE(pSrv->PlayEffect(1));
    ASSERT_TRUE(pSrv->PlayEffect(2));
    ASSERT_TRUE(pSrv->PauseEffect(2));
    ASSERT_TRUE(pSrv->ResetEffects());
    EXPECT_EQ(0u, RecordCount(pSrv.get()));
    EXPECT_EQ(nullptr, pSrv->m_effectQueue.pHead);
    EXPECT_EQ(nullptr, pSrv->m_effectQueue.pTail);
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(1));
    EXPECT_TRUE(pSrv->ResetEffects()) << "an empty store resets as well";
}

// The device commands send their motors-off reports, one after the other;
// the other operations send none.
TEST(FFStore, DeviceCommandsSendMotorsOffReports)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::unique_ptr<FFServer> pSrv = ActiveServer(sink.WidePath());

    EXPECT_TRUE(pSrv->StopAllEffects());
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs)) << "stop-all on an empty store";
    EXPECT_TRUE(pSrv->ResetEffects());
    ASSERT_TRUE(sink.WaitForCount(3, c_dwLongMs)) << "reset: two more";
    EXPECT_TRUE(pSrv->PauseAllEffects());
    ASSERT_TRUE(sink.WaitForCount(4, c_dwLongMs)) << "pause-all: one more";
    EXPECT_TRUE(pSrv->ResumeAllEffects());
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(4u, sink.Count()) << "resume-all sends none";
    ExpectMotorsOff(sink.Reports());

    sink.Clear();
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwHandle = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_ALLPARAMS | DIEP_START));
    ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
    ASSERT_TRUE(pSrv->PauseEffect(dwHandle));
    ASSERT_TRUE(pSrv->ResumeEffect(dwHandle));
    ASSERT_TRUE(pSrv->RestartEffect(dwHandle));
    ASSERT_TRUE(pSrv->HaltEffect(dwHandle));
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(dwHandle));
    ASSERT_TRUE(pSrv->RemoveEffect(dwHandle));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count()) << "the operations on single effects send nothing";

    // With effects in the store the counts are the same.
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
    EXPECT_TRUE(pSrv->PauseAllEffects());
    ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
    EXPECT_TRUE(pSrv->StopAllEffects());
    ASSERT_TRUE(sink.WaitForCount(2, c_dwLongMs));
    EXPECT_TRUE(pSrv->ResetEffects());
    ASSERT_TRUE(sink.WaitForCount(4, c_dwLongMs));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(4u, sink.Count());
    ExpectMotorsOff(sink.Reports());
}

// A server that runs a chosen step right after it releases its lock for the
// n-th time (outermost lock only): the earliest moment at which a host thread
// and the worker can come in after an operation.
class CQvInterleavedServer : public FFServer {
public:
    CQvInterleavedServer() : FFServer(0) {}
    void Lock() override
    {
        FFServer::Lock();
        ++m_nDepth;
    }
    void Unlock() override
    {
        const bool fOutermost = --m_nDepth == 0;
        FFServer::Unlock();
        if (fOutermost && m_fnStep && --m_nUnlocksToGo == 0) {
            std::function<void()> fn;
            fn.swap(m_fnStep);
            fn();
        }
    }
    // Runs fn after the n-th outermost Unlock from now.
    void After(int n, std::function<void()> fn)
    {
        m_nUnlocksToGo = n;
        m_fnStep = std::move(fn);
    }
    bool Pending() const { return static_cast<bool>(m_fnStep); }

private:
    int m_nDepth = 0;  // only the test's thread takes the lock
    int m_nUnlocksToGo = 0;
    std::function<void()> m_fnStep;
};

// Whatever switches the motors off outside the pass leaves the next pass
// with any force to report it, and no motors-off report of its own comes
// after that pass's report: a start (or a continue) and a pass right after
// the command's lock is released end with the force on the pad, also when
// the sums are the same as before the command.
TEST(FFStore, ForceRightAfterADeviceCommandReachesThePad)
{
    struct Row {
        const char* pszWhat;
        int nUnlocks;  // the command's last release of its lock
        std::function<void(FFServer*)> fnCommand;
        std::function<void(FFServer*, DWORD*)> fnThen;
    };
    auto fnDownload = [](FFServer* pSrv, DWORD* pdwHandle) {
        CQV_DiEffect desc;
        FillPlain(&desc);
        desc.cf.lMagnitude = 5000;
        desc.eff.cbTypeSpecificParams = sizeof(DICONSTANTFORCE);
        desc.eff.lpvTypeSpecificParams = &desc.cf;
        *pdwHandle = 0;
        EXPECT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, pdwHandle, &desc.eff, 0));
        EXPECT_TRUE(pSrv->PlayEffect(*pdwHandle));
    };
    const Row rgRows[] = {
        {"stop-all, then start", 1, [](FFServer* pSrv) { EXPECT_TRUE(pSrv->StopAllEffects()); },
         [](FFServer* pSrv, DWORD* pdwHandle) { EXPECT_TRUE(pSrv->PlayEffect(*pdwHandle)); }},
        {"pause, then continue", 1, [](FFServer* pSrv) { EXPECT_TRUE(pSrv->PauseAllEffects()); },
         [](FFServer* pSrv, DWORD*) { EXPECT_TRUE(pSrv->ResumeAllEffects()); }},
        {"reset, then the same effect again", 2, [](FFServer* pSrv) { EXPECT_TRUE(pSrv->ResetEffects()); },
         fnDownload},
        {"the stop hook; the effect plays on", 1, [](FFServer* pSrv) { EXPECT_TRUE(pSrv->OnStop()); },
         [](FFServer*, DWORD*) {}},
    };
    for (const Row& row : rgRows) {
        SCOPED_TRACE(row.pszWhat);
        CQvGamepadSink sink;
        ASSERT_TRUE(sink.Open());
        CQV_TestClock clock(1000);
        g_nZeroReports.store(0);
        CQvInterleavedServer srv;
        srv.SetDevicePath(sink.WidePath());
        srv.m_bActive = 1;
        srv.m_dwDeviceGain = 10000;
        DWORD dwHandle = 0;
        fnDownload(&srv, &dwHandle);
        srv.EvaluatePass();
        ASSERT_TRUE(sink.WaitForCount(1, c_dwLongMs));
        const QvReport repForce = sink.Reports()[0];
        ASSERT_NE(0, repForce.ab[3]);

        srv.After(row.nUnlocks, [&] {
            row.fnThen(&srv, &dwHandle);
            clock.Set(1010);
            srv.EvaluatePass();
        });
        row.fnCommand(&srv);
        EXPECT_FALSE(srv.Pending()) << "the step ran";
        ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
        std::vector<QvReport> v = sink.Reports();
        ASSERT_GE(v.size(), 2u);
        EXPECT_EQ(0, v[1].ab[3]) << "the command switched the motors off";
        EXPECT_EQ(0, std::memcmp(repForce.ab, v.back().ab, sizeof(repForce.ab))) << "the last report carries the force";
        EXPECT_EQ(EFFECT_PLAYING, srv.GetEffectState(dwHandle));
    }
}

// The motors-off report of a command that changes the strengths counts as a
// change, as the pass's would: five more repeats are allowed. One that finds
// them off already leaves the count alone.
TEST(FFStore, DeviceCommandThatChangesTheStrengthsRestartsTheRepeats)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    CQV_TestClock clock(1000);
    std::unique_ptr<FFServer> pSrv = ActiveServer(sink.WidePath());
    pSrv->m_dwDeviceGain = 10000;
    const struct {
        const char* pszWhat;
        bool (FFServer::*pfnCommand)();
    } rgRows[] = {{"stop-all", &FFServer::StopAllEffects},
                  {"pause", &FFServer::PauseAllEffects},
                  {"reset", &FFServer::ResetEffects}};
    for (const auto& row : rgRows) {
        SCOPED_TRACE(row.pszWhat);
        DWORD dwHandle = Add(pSrv.get());
        CQV_DiEffect desc;
        desc.cf.lMagnitude = 4000;
        desc.eff.cbTypeSpecificParams = sizeof(DICONSTANTFORCE);
        desc.eff.lpvTypeSpecificParams = &desc.cf;
        ASSERT_TRUE(pSrv->ModifyEffect(EFFTYPE_CONSTANT, dwHandle, &desc.eff, DIEP_TYPESPECIFICPARAMS));
        ASSERT_TRUE(pSrv->PlayEffect(dwHandle));
        pSrv->EvaluatePass();
        ASSERT_NE(0, pSrv->m_lLastLeft);
        g_nZeroReports.store(FF_MAX_ZERO_REPORTS);  // idle devices used the repeats up
        EXPECT_TRUE((pSrv.get()->*row.pfnCommand)());
        EXPECT_EQ(0u, g_nZeroReports.load()) << "the motors went off";
        g_nZeroReports.store(FF_MAX_ZERO_REPORTS);
        EXPECT_TRUE((pSrv.get()->*row.pfnCommand)());
        EXPECT_EQ(FF_MAX_ZERO_REPORTS, g_nZeroReports.load()) << "they were off already";
        EXPECT_TRUE(pSrv->ResetEffects());
    }
    g_nZeroReports.store(0);
}

// Until it is active a server answers false to everything, changes nothing
// and sends nothing.
TEST(FFStore, InactiveServerDoesNothing)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    CQV_TestClock clock(500);
    std::unique_ptr<FFServer> pSrv = ActiveServer(sink.WidePath());
    CQV_DiEffect desc;
    FillA(&desc);
    DWORD dwKept = 0;
    ASSERT_TRUE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwKept, &desc.eff, 0));
    ASSERT_TRUE(pSrv->PlayEffect(dwKept));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    ASSERT_EQ(0u, sink.Count());
    pSrv->m_bActive = 0;  // as freshly constructed, with a record already inside
    EFFECT_RECORD recBefore = Record(pSrv.get(), dwKept);
    clock.Set(900);

    DWORD dwHandle = 77;
    EXPECT_FALSE(pSrv->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EXPECT_EQ(77u, dwHandle);
    EXPECT_FALSE(pSrv->ModifyEffect(EFFTYPE_SINE, dwKept, &desc.eff, DIEP_ALLPARAMS | DIEP_START));
    EXPECT_FALSE(pSrv->PauseEffect(dwKept));
    EXPECT_FALSE(pSrv->PauseAllEffects());
    EXPECT_FALSE(pSrv->ResumeEffect(dwKept));
    EXPECT_FALSE(pSrv->ResumeAllEffects());
    EXPECT_FALSE(pSrv->RestartEffect(dwKept));
    EXPECT_FALSE(pSrv->PlayEffect(dwKept));
    EXPECT_FALSE(pSrv->HaltEffect(dwKept));
    EXPECT_FALSE(pSrv->StopAllEffects());
    EXPECT_EQ(EFFECT_STOPPED, pSrv->GetEffectState(dwKept)) << "the record plays, but the server is inactive";
    EXPECT_FALSE(pSrv->RemoveEffect(dwKept));
    EXPECT_FALSE(pSrv->ResetEffects());

    EXPECT_EQ(1u, RecordCount(pSrv.get()));
    EFFECT_RECORD recAfter = Record(pSrv.get(), dwKept);
    EXPECT_EQ(0, std::memcmp(&recBefore, &recAfter, sizeof(recBefore)));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count());

    // A fresh server is inactive in the same way.
    std::unique_ptr<FFServer> pFresh(new FFServer(1));
    pFresh->SetDevicePath(sink.WidePath());
    EXPECT_FALSE(pFresh->AddEffect(EFFTYPE_CONSTANT, &dwHandle, &desc.eff, 0));
    EXPECT_FALSE(pFresh->StopAllEffects());
    EXPECT_FALSE(pFresh->PauseAllEffects());
    EXPECT_FALSE(pFresh->ResetEffects());
    EXPECT_EQ(EFFECT_STOPPED, pFresh->GetEffectState(1));
    EXPECT_EQ(0u, RecordCount(pFresh.get()));
    ASSERT_TRUE(sink.WaitQuiet(c_dwQuietMs, c_dwLongMs));
    EXPECT_EQ(0u, sink.Count());

    pSrv->m_bActive = 1;
    EXPECT_EQ(EFFECT_PLAYING, pSrv->GetEffectState(dwKept)) << "active again, the record is as it was";
}

// Host threads work on the store while the worker runs its passes; the
// sanitizers watch the lock.
TEST(FFStore, OperationsWhileTheWorkerRuns)
{
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    std::unique_ptr<FFServer> pSrv = ActiveServer(sink.WidePath());
    pSrv->m_dwDeviceGain = 10000;
    ASSERT_TRUE(pSrv->Start());
    const int cThreads = 3;
    std::vector<std::thread> vThreads;
    for (int t = 0; t < cThreads; ++t) {
        vThreads.emplace_back([&pSrv, t] {
            for (int i = 0; i < 60; ++i) {
                CQV_DiEffect desc;
                FillA(&desc);
                desc.eff.dwDuration = 20000 + 1000 * static_cast<DWORD>(i);
                DWORD dwHandle = 0;
                if (!pSrv->AddEffect(t == 0 ? EFFTYPE_CONSTANT : EFFTYPE_SINE, &dwHandle, &desc.eff, 0))
                    continue;
                pSrv->PlayEffect(dwHandle);
                FillB(&desc);
                pSrv->ModifyEffect(EFFTYPE_SQUARE, dwHandle, &desc.eff, DIEP_ALLPARAMS | DIEP_START);
                pSrv->PauseEffect(dwHandle);
                pSrv->ResumeEffect(dwHandle);
                pSrv->GetEffectState(dwHandle);
                if (i % 3 == 0)
                    pSrv->RemoveEffect(dwHandle);
                if (i % 20 == 19) {
                    pSrv->PauseAllEffects();
                    pSrv->ResumeAllEffects();
                }
                Sleep(1);
            }
        });
    }
    for (std::thread& th : vThreads)
        th.join();
    EXPECT_EQ(static_cast<UINT32>(cThreads * 40), RecordCount(pSrv.get()));
    EXPECT_TRUE(pSrv->ResetEffects());
    EXPECT_EQ(0u, RecordCount(pSrv.get()));
    pSrv.reset();
    EXPECT_GE(sink.Count(), 3u) << "the reset's two reports and the destructor's";
}
