// The evaluation pass: time lines, waveforms, gains and the direction split of
// single records at chosen ticks; the sums, the play-state summary and the
// report decision of whole passes.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "gamepad_sink.h"
#include "di_host.h"
#include "ff_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// ---- records ----
// A playing record started at tick 0 with full gain, no delay, no envelope,
// no direction flags (so both shares are the force itself).
EFFECT_RECORD PlayingRecord(DWORD dwType, DWORD dwDurationMs, void* pvBlock, DWORD cbBlock)
{
    // The record keeps pvBlock itself, not a copy. A test that changes its local block between two
    // evaluations changes what the next one reads, and the block has to outlive the record. The
    // zero fill gives the start tick, delay, flags and envelope their neutral values.
    EFFECT_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    rec.dwEffectID = dwType;
    rec.dwDurationMs = dwDurationMs;
    rec.dwGain = 10000;
    rec.cAxes = 1;
    rec.cbTypeSpecificParams = cbBlock;
    rec.lpvTypeSpecificParams = pvBlock;
    rec.dwHandle = 1;
    rec.nState = EFFECT_PLAYING;
    return rec;
}

// The angle is in hundredths of a degree. In the tests below 0 puts the whole force on the left
// motor and 9000 puts it on the right one with a negative sign. 4500 turns a force of 800 into 565
// on each, since 800 * 0.7071 = 565.7 is cut to a whole number.
void SetPolar(EFFECT_RECORD* pRec, INT32 lAngle)
{
    pRec->dwFlags = DIEFF_POLAR;
    pRec->cAxes = 2;
    pRec->rglDirection[0] = lAngle;
}

// DIENVELOPE holds its times in microseconds while the record's duration and delay are in
// milliseconds, hence the factor of 1000. The product fits 32 bits up to 4294967 ms;
// LongAttackAndFade writes the microsecond fields directly to reach that limit.
void SetEnvelope(EFFECT_RECORD* pRec, DWORD dwAttackLevel, DWORD dwAttackMs, DWORD dwFadeLevel, DWORD dwFadeMs)
{
    pRec->envelope.dwSize = sizeof(DIENVELOPE);
    pRec->envelope.dwAttackLevel = dwAttackLevel;
    pRec->envelope.dwAttackTime = dwAttackMs * 1000u;
    pRec->envelope.dwFadeLevel = dwFadeLevel;
    pRec->envelope.dwFadeTime = dwFadeMs * 1000u;
}

// The period is in microseconds and the phase in hundredths of a degree, so 200000 is a wave of
// 200 ms and a phase of 9000 moves it on by a quarter of its period.
DIPERIODIC Periodic(DWORD dwMagnitude, LONG lOffset, DWORD dwPhase, DWORD dwPeriodUs)
{
    DIPERIODIC per;
    per.dwMagnitude = dwMagnitude;
    per.lOffset = lOffset;
    per.dwPhase = dwPhase;
    per.dwPeriod = dwPeriodUs;
    return per;
}

// A server ready for passes: active, full device gain, level 80 (shares x 1).
class FFPassTest : public ::testing::Test {
protected:
    FFPassTest() : m_srv(0)
    {
        m_srv.m_bActive = 1;
        m_srv.m_dwDeviceGain = 10000;
        m_srv.m_dwStrengthLevel = 80;
        // The repeat counter is a process-wide global, not a member of the server, so a count left
        // by an earlier test would otherwise change how many motors-off repeats this one sees.
        g_nZeroReports.store(0);
    }

    struct SHARES {
        INT32 lLeft, lRight;
    };

    // Evaluates the caller's own record at a given tick without the queue or the clock. The shares
    // come back signed and before the strength level and the clamp, which Pass adds. The call can
    // change the record: it may stop it, and it rewrites a ramp block.
    SHARES Eval(EFFECT_RECORD* pRec, DWORD dwNow)
    {
        // Both outputs start with a pattern that no test expects, so an evaluation that returns
        // without writing them fails even where the expected force is 0.
        SHARES s = {c_lUntouched, c_lUntouched};
        m_srv.EvaluateRecord(pRec, dwNow, &s.lLeft, &s.lRight);
        return s;
    }

    // The force of a record without direction flags: both shares carry it.
    INT32 Force(EFFECT_RECORD* pRec, DWORD dwNow)
    {
        SHARES s = Eval(pRec, dwNow);
        EXPECT_EQ(s.lLeft, s.lRight) << "at " << dwNow;
        return s.lLeft;
    }

    // The stored record and its block are separate copies. Later changes to the local rec or its
    // block do not reach the queue, which lets a test reuse one record for several Add calls.
    EFFECT_RECORD* Add(const EFFECT_RECORD& rec) { return AddRecord(&m_srv, rec); }

    // One pass at the tick; answers the clamped sums, which the pass keeps
    // as its last strengths whether or not it wrote them.
    SHARES Pass(DWORD dwNow)
    {
        // EvaluatePass takes no tick as an argument, so the test clock has to be set before the
        // call.
        m_clock.Set(dwNow);
        m_srv.EvaluatePass();
        SHARES s = {m_srv.m_lLastLeft, m_srv.m_lLastRight};
        return s;
    }

    static const INT32 c_lUntouched = 0x5A5A5A5A;
    // Declared before m_srv on purpose or not, the order counts: members are built in declaration
    // order and destroyed in reverse, so the test clock is there for the whole life of the server.
    CQV_TestClock m_clock{0};
    FFServer m_srv;
};

// ---- time line ----

TEST_F(FFPassTest, ConstantWithEnvelopeWorkedExample)
{
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 1000, &cf, sizeof(cf));
    // The duration of 1000 ms starts after the attack and leaves out the fade, so the effect lasts
    // 100 + 1000 + 200 ms. At t = 99 the attack gives 8000 * 99 / 100 = 7920; at 1101 the fade has
    // taken off 8000 / 200 = 40, and at 1300 the record stops.
    SetEnvelope(&rec, 0, 100, 0, 200);
    SetPolar(&rec, 0);
    const struct {
        DWORD t;
        INT32 lLeft;
    } rg[] = {{0, 0},     {50, 4000},   {99, 7920},   {100, 8000},  {600, 8000},
              {1100, 8000}, {1101, 7960}, {1200, 4000}, {1299, 40}};
    for (const auto& c : rg) {
        SHARES s = Eval(&rec, c.t);
        EXPECT_EQ(c.lLeft, s.lLeft) << "t " << c.t;
        EXPECT_EQ(0, s.lRight) << "t " << c.t;
        EXPECT_EQ(EFFECT_PLAYING, rec.nState) << "t " << c.t;
    }
    SHARES s = Eval(&rec, 1300);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(0, s.lRight);
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
    // Stopping by the pass leaves the ticks as they were.
    EXPECT_EQ(0u, rec.dwStartTick);
}

TEST_F(FFPassTest, ConstantWithEnvelopeThroughThePass)
{
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 1000, &cf, sizeof(cf));
    SetEnvelope(&rec, 0, 100, 0, 200);
    SetPolar(&rec, 0);
    rec.dwStartTick = 5000;
    rec.dwPauseTick = 5000;
    EFFECT_RECORD* pRec = Add(rec);
    const struct {
        DWORD t;
        INT32 lLeft;
    } rg[] = {{0, 0}, {50, 4000}, {99, 7920}, {100, 8000}, {1100, 8000}, {1101, 7960}, {1200, 4000}, {1299, 40}};
    for (const auto& c : rg) {
        SHARES s = Pass(5000 + c.t);
        EXPECT_EQ(c.lLeft, s.lLeft) << "t " << c.t;
        EXPECT_EQ(0, s.lRight) << "t " << c.t;
        EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    }
    SHARES s = Pass(5000 + 1300);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(EFFECT_STOPPED, pRec->nState);
    // The end by the pass leaves the ticks as they were.
    EXPECT_EQ(5000u, pRec->dwStartTick);
    EXPECT_EQ(5000u, pRec->dwPauseTick);
    // It was playing when the pass reached it.
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    Pass(5000 + 1310);
    EXPECT_EQ(EFFECT_STOPPED, m_srv.m_nFFState.load());
}

TEST_F(FFPassTest, PhaseBoundaries)
{
    DICONSTANTFORCE cf = {5000};
    // Delay 100, attack 10 from 1000, duration 20, fade 30 to 2000.
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 20, &cf, sizeof(cf));
    // The attack climbs 4000 in 10 ms, so u = 9 gives 1000 + 3600 = 4600. The fade drops 3000 in
    // 30 ms, so q = 1 gives 4900 and q = 29 gives 2100. The phases end at 100 + 10 + 20 + 30 =
    // 160.
    SetEnvelope(&rec, 1000, 10, 2000, 30);
    rec.dwStartDelayMs = 100;
    EXPECT_EQ(0, Force(&rec, 99));      // t < S: waiting
    EXPECT_EQ(1000, Force(&rec, 100));  // t = S: attack at u = 0
    EXPECT_EQ(4600, Force(&rec, 109));  // u = 9
    EXPECT_EQ(5000, Force(&rec, 110));  // u = A: sustain p = 0
    EXPECT_EQ(5000, Force(&rec, 130));  // p = D: still the sustain
    EXPECT_EQ(4900, Force(&rec, 131));  // p = D + 1: fade at q = 1
    EXPECT_EQ(2100, Force(&rec, 159));  // q = F - 1
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(0, Force(&rec, 160));  // q = F: the end
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
}

TEST_F(FFPassTest, NoEnvelopeEndsAfterTheDuration)
{
    DICONSTANTFORCE cf = {3000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 1000, &cf, sizeof(cf));
    EXPECT_EQ(3000, Force(&rec, 0));
    // The last tick of the duration still belongs to the sustain, so the effect gives force at
    // 1001 ticks, 0 to 1000. With no fade the tick after that is the end.
    EXPECT_EQ(3000, Force(&rec, 1000));
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(0, Force(&rec, 1001));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
}

TEST_F(FFPassTest, TimesWrapModulo32Bits)
{
    DICONSTANTFORCE cf = {3000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 1000, &cf, sizeof(cf));
    rec.dwStartTick = 0xFFFFFF00u;
    EXPECT_EQ(3000, Force(&rec, 0xFFFFFF00u));
    EXPECT_EQ(3000, Force(&rec, 500));  // 756 ms after the start, across the wrap
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    // This tick wraps to 745. A plain comparison of the tick with start + duration would go wrong
    // here; the unsigned difference from the start is still 1001, one past the duration.
    EXPECT_EQ(0, Force(&rec, 0xFFFFFF00u + 1001u));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
}

TEST_F(FFPassTest, InfiniteDurationNeverEnds)
{
    DICONSTANTFORCE cf = {-4000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    SetEnvelope(&rec, 0, 100, 0, 100);
    EXPECT_EQ(-2000, Force(&rec, 50));
    // INFINITE is 0xFFFFFFFF, the same as the largest elapsed time, and adding the attack to it
    // would wrap. These ticks check that the sustain holds up to that last value and that the fade
    // in the envelope never begins.
    const DWORD rgt[] = {100, 1101, 100000000u, 0xFFFFFFF0u, 0xFFFFFFFFu};
    for (DWORD t : rgt) {
        EXPECT_EQ(-4000, Force(&rec, t)) << t;
        EXPECT_EQ(EFFECT_PLAYING, rec.nState) << t;
    }
}

TEST_F(FFPassTest, InfiniteRampIsSilentButPlays)
{
    DIRAMPFORCE rf = {-5000, 5000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_RAMP, INFINITE, &rf, sizeof(rf));
    // With levels of 10000 the attack would give a clear force at t = 0 if it were worked out, so
    // the zeros below show that the envelope is skipped along with the ramp itself.
    SetEnvelope(&rec, 10000, 100, 10000, 100);
    const DWORD rgt[] = {0, 50, 100, 5000, 0xFFFFFFFFu};
    for (DWORD t : rgt) {
        SHARES s = Eval(&rec, t);
        EXPECT_EQ(0, s.lLeft) << t;
        EXPECT_EQ(0, s.lRight) << t;
        EXPECT_EQ(EFFECT_PLAYING, rec.nState) << t;
    }
    // Not evaluated at all: the block keeps its downloaded values.
    EXPECT_EQ(-5000, rf.lStart);
    EXPECT_EQ(5000, rf.lEnd);

    EFFECT_RECORD* pRec = Add(rec);
    EXPECT_EQ(0, Pass(10).lLeft);
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    EXPECT_EQ(EFFECT_PLAYING, pRec->nState);
}

TEST_F(FFPassTest, PausedAndStoppedGiveNoForce)
{
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    rec.nState = EFFECT_PAUSED;
    EXPECT_EQ(0, Force(&rec, 10));
    EXPECT_EQ(EFFECT_PAUSED, rec.nState);
    rec.nState = EFFECT_STOPPED;
    EXPECT_EQ(0, Force(&rec, 10));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
}

// ---- play-state summary ----

TEST_F(FFPassTest, SummaryOfEmptyPausedAndPlaying)
{
    EXPECT_EQ(0, Pass(10).lLeft);
    EXPECT_EQ(EFFECT_STOPPED, m_srv.m_nFFState.load());

    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    rec.nState = EFFECT_STOPPED;
    Add(rec);
    Pass(20);
    EXPECT_EQ(EFFECT_STOPPED, m_srv.m_nFFState.load());

    rec.nState = EFFECT_PAUSED;
    EFFECT_RECORD* pPaused = Add(rec);
    SHARES s = Pass(30);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(0, s.lRight);
    EXPECT_EQ(EFFECT_PAUSED, m_srv.m_nFFState.load());
    EXPECT_EQ(EFFECT_PAUSED, pPaused->nState);

    // Playing but inside its start delay: the summary says playing, no force.
    rec.nState = EFFECT_PLAYING;
    rec.dwStartTick = 40;
    rec.dwStartDelayMs = 1000;
    EFFECT_RECORD* pDelayed = Add(rec);
    s = Pass(1039);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    EXPECT_EQ(EFFECT_PLAYING, pDelayed->nState);
    EXPECT_EQ(8000, Pass(1040).lLeft);
    EXPECT_EQ(3u, RecordCount(&m_srv));
}

// Playing wins over paused, and paused over stopped, whatever the order the
// records stand in.
TEST_F(FFPassTest, SummaryPrecedenceInAnyOrder)
{
    const struct {
        std::vector<INT32> vStates;
        INT32 nSummary;
    } rg[] = {
        {{EFFECT_PLAYING, EFFECT_PAUSED}, EFFECT_PLAYING},
        {{EFFECT_PAUSED, EFFECT_PLAYING}, EFFECT_PLAYING},
        {{EFFECT_PLAYING, EFFECT_STOPPED}, EFFECT_PLAYING},
        {{EFFECT_PAUSED, EFFECT_STOPPED}, EFFECT_PAUSED},
        {{EFFECT_PLAYING, EFFECT_PAUSED, EFFECT_STOPPED, EFFECT_PAUSED}, EFFECT_PLAYING},
    };
    DICONSTANTFORCE cf = {8000};
    for (const auto& c : rg) {
        FFServer srv(0);
        srv.m_bActive = 1;
        srv.m_dwDeviceGain = 10000;
        for (INT32 nState : c.vStates) {
            EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
            rec.nState = nState;
            ASSERT_NE(nullptr, AddRecord(&srv, rec));
        }
        srv.EvaluatePass();
        EXPECT_EQ(c.nSummary, srv.m_nFFState.load()) << ::testing::PrintToString(c.vStates);
    }
}

TEST_F(FFPassTest, PassKeepsTheQueueOrder)
{
    DICONSTANTFORCE cf = {100};
    std::vector<EFFECT_RECORD*> v;
    for (DWORD i = 0; i < 5; ++i) {
        // The third record has a type that is not played, so it stops at the first pass while the
        // others run to the end of their 10 ms. Records thus end for different reasons at
        // different passes, and none may be moved or dropped.
        EFFECT_RECORD rec = PlayingRecord(i == 2 ? 999u : static_cast<DWORD>(EFFTYPE_CONSTANT), 10, &cf, sizeof(cf));
        rec.dwHandle = i + 1;
        v.push_back(Add(rec));
    }
    Pass(5);
    Pass(50);  // all end, one by its type
    QUEUE_NODE* pNode = m_srv.m_effectQueue.pHead;
    for (DWORD i = 0; i < 5; ++i) {
        // The cast from the queue link to the node depends on links lying at the very start of
        // EFFECT_NODE.
        EXPECT_EQ(i + 1, reinterpret_cast<EFFECT_NODE*>(pNode)->rec.dwHandle);
        pNode = pNode->pNext;
    }
    // The queue is a ring: five steps from the head lead back to the head, which also shows that
    // no node was added or lost.
    EXPECT_EQ(m_srv.m_effectQueue.pHead, pNode);
}

// ---- types that are not played ----

TEST_F(FFPassTest, ConditionAndUnknownTypesStopAfterTheirDelay)
{
    DICONDITION cond;
    std::memset(&cond, 0, sizeof(cond));
    cond.lPositiveCoefficient = 10000;
    const DWORD rgType[] = {EFFTYPE_CONDITION1, EFFTYPE_CONDITION4, 0, 256, 268, 0xFFFFFFFFu};
    for (DWORD dwType : rgType) {
        // The duration is infinite, so the time line could never end these records; the stop at
        // 1000 + 5000 = 6000 can come only from the type. One tick earlier the record still counts
        // as playing.
        EFFECT_RECORD rec = PlayingRecord(dwType, INFINITE, &cond, sizeof(cond));
        rec.dwStartTick = 1000;
        rec.dwStartDelayMs = 5000;
        EXPECT_EQ(0, Force(&rec, 5999)) << dwType;
        EXPECT_EQ(EFFECT_PLAYING, rec.nState) << dwType;
        EXPECT_EQ(0, Force(&rec, 6000)) << dwType;
        EXPECT_EQ(EFFECT_STOPPED, rec.nState) << dwType;
    }

    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONDITION2, INFINITE, &cond, sizeof(cond));
    rec.dwStartDelayMs = 5000;
    EFFECT_RECORD* pRec = Add(rec);
    Pass(4999);
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    Pass(5000);
    EXPECT_EQ(EFFECT_STOPPED, pRec->nState);
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
    Pass(5010);
    EXPECT_EQ(EFFECT_STOPPED, m_srv.m_nFFState.load());
    EXPECT_EQ(0, m_srv.m_lLastLeft);
}

// ---- waveforms ----

TEST_F(FFPassTest, RampValues)
{
    DIRAMPFORCE rf = {-5000, 5000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_RAMP, 2000, &rf, sizeof(rf));
    const struct {
        DWORD p;
        INT32 lForce;
    } rg[] = {{0, 0}, {500, 2500}, {1000, 5000}, {1999, 9995}, {2000, 10000}};
    for (const auto& c : rg)
        EXPECT_EQ(c.lForce, Force(&rec, c.p)) << "p " << c.p;
    // Normalised in place.
    EXPECT_EQ(0, rf.lStart);
    EXPECT_EQ(10000, rf.lEnd);
    EXPECT_EQ(0, Force(&rec, 2001));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);

    // Normalising moves both ends so that the lower one becomes 0, then limits the upper one to
    // 10000. 8000 to 2000 becomes 6000 to 0, and -10000 to 10000 spans 20000 and is cut to 0 to
    // 10000. The INT32 rows span 2^32 - 1, more than a signed 32-bit difference can hold.
    const struct {
        LONG lStart, lEnd;
        INT32 lAtStart, lAtMiddle, lAtEnd;
        LONG lNormStart, lNormEnd;
    } rgRamp[] = {
        {8000, 2000, 6000, 3000, 0, 6000, 0},
        {-10000, 10000, 0, 5000, 10000, 0, 10000},
        {3000, 3000, 0, 0, 0, 0, 0},
        {-3000, -1000, 0, 1000, 2000, 0, 2000},
        {INT32_MAX, INT32_MIN, 10000, 5000, 0, 10000, 0},
        {INT32_MIN, INT32_MAX, 0, 5000, 10000, 0, 10000},
    };
    for (const auto& c : rgRamp) {
        DIRAMPFORCE r = {c.lStart, c.lEnd};
        EFFECT_RECORD rr = PlayingRecord(EFFTYPE_RAMP, 2000, &r, sizeof(r));
        EXPECT_EQ(c.lAtStart, Force(&rr, 0)) << c.lStart << " -> " << c.lEnd;
        EXPECT_EQ(c.lAtMiddle, Force(&rr, 1000)) << c.lStart << " -> " << c.lEnd;
        EXPECT_EQ(c.lAtEnd, Force(&rr, 2000)) << c.lStart << " -> " << c.lEnd;
        EXPECT_EQ(c.lNormStart, r.lStart);
        EXPECT_EQ(c.lNormEnd, r.lEnd);
    }
}

TEST_F(FFPassTest, RampEnvelopeReadsTheBlockAsItStands)
{
    DIRAMPFORCE rf = {-5000, 5000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_RAMP, 100, &rf, sizeof(rf));
    SetEnvelope(&rec, 0, 100, 0, 100);
    // Before the first sustain pass the attack runs toward the downloaded start.
    EXPECT_EQ(-2500, Force(&rec, 50));
    EXPECT_EQ(0, Force(&rec, 100));  // sustain p = 0, normalised to 0 .. 10000
    EXPECT_EQ(0, rf.lStart);
    EXPECT_EQ(10000, rf.lEnd);
    // The attack now starts from the normalised start; the fade from its end.
    EXPECT_EQ(0, Force(&rec, 50));
    EXPECT_EQ(5000, Force(&rec, 250));
}

TEST_F(FFPassTest, RampOfNoDurationGivesItsStart)
{
    DIRAMPFORCE rf = {8000, 2000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_RAMP, 0, &rf, sizeof(rf));
    // The sustain is the single tick p = 0, and the line has no length to divide by. The answer is
    // the normalised start, 8000 - 2000 = 6000.
    EXPECT_EQ(6000, Force(&rec, 0));
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    EXPECT_EQ(0, Force(&rec, 1));
    EXPECT_EQ(EFFECT_STOPPED, rec.nState);
}

TEST_F(FFPassTest, RampOverALongDuration)
{
    // 2^31 + 10 ms: the line's products need more than 32 bits.
    DIRAMPFORCE rf = {0, 10000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_RAMP, 0x8000000Au, &rf, sizeof(rf));
    EXPECT_EQ(0, Force(&rec, 0));
    EXPECT_EQ(5000, Force(&rec, 0x40000005u));
    // One tick before the end the exact value is just under 10000, and the fraction is cut off,
    // not rounded up.
    EXPECT_EQ(9999, Force(&rec, 0x80000009u));
    EXPECT_EQ(10000, Force(&rec, 0x8000000Au));
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
}

TEST_F(FFPassTest, SquareValues)
{
    // The first half of the period gives magnitude + offset = 7000 and the second half the offset
    // alone, 1000. The wave does not swing to minus the magnitude.
    DIPERIODIC per = Periodic(6000, 1000, 0, 200000);
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SQUARE, INFINITE, &per, sizeof(per));
    const struct {
        DWORD p;
        INT32 lForce;
    } rg[] = {{0, 7000}, {99, 7000}, {100, 1000}, {199, 1000}, {200, 7000}, {299, 7000}, {300, 1000}};
    for (const auto& c : rg)
        EXPECT_EQ(c.lForce, Force(&rec, c.p)) << "p " << c.p;

    // A period of 1 ms has no first half: always the offset.
    per = Periodic(6000, 1000, 0, 1500);
    for (DWORD p = 0; p < 5; ++p)
        EXPECT_EQ(1000, Force(&rec, p));
    // Below 1 ms: the level magnitude + offset.
    per = Periodic(6000, 1000, 0, 999);
    // The period is first cut to whole milliseconds. 1500 us becomes 1 ms with a half of 0, while
    // 999 us becomes 0 ms, by which no position in the period could be worked out, so a fixed
    // level takes its place.
    EXPECT_EQ(7000, Force(&rec, 3));
}

TEST_F(FFPassTest, SineWorkedExample)
{
    DIPERIODIC per = Periodic(5000, 0, 0, 100000);
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SINE, INFINITE, &per, sizeof(per));
    // At p = 10 the wave of 100 ms stands at 36 degrees: 5000 * 0.5878 = 2938. The device gain
    // makes that 2938 * 7500 / 10000 = 2203, and a fifth of it is 440. Each step cuts off its
    // fraction.
    const struct {
        DWORD p;
        INT32 lForce, lAfterGains, lRightShare;
    } rg[] = {{0, 0, 0, 0},         {10, 2938, 2203, 440},    {25, 5000, 3750, 750},
              {40, 2938, 2203, 440}, {60, -2938, -2203, 440}, {75, -5000, -3750, 750}};
    for (const auto& c : rg)
        EXPECT_EQ(c.lForce, Force(&rec, c.p)) << "p " << c.p;

    // Device gain 7500, direction 90 degrees: the right motor takes minus the
    // magnitude; level 0 keeps a fifth of it.
    m_srv.m_dwDeviceGain = 7500;
    m_srv.m_dwStrengthLevel = 0;
    SetPolar(&rec, 9000);
    for (const auto& c : rg) {
        SHARES s = Eval(&rec, c.p);
        EXPECT_EQ(0, s.lLeft) << "p " << c.p;
        // The direction split works with the magnitude of the force, so the right share is
        // negative in both halves of the wave. The level of 0 does not show here, since the
        // strength factor is applied in the pass.
        EXPECT_EQ(c.lAfterGains < 0 ? c.lAfterGains : -c.lAfterGains, s.lRight) << "p " << c.p;
    }
    Add(rec);
    for (const auto& c : rg) {
        SHARES s = Pass(c.p);
        EXPECT_EQ(0, s.lLeft) << "p " << c.p;
        EXPECT_EQ(c.lRightShare, s.lRight) << "p " << c.p;
    }
}

TEST_F(FFPassTest, SinePhaseOffsetAndShortPeriod)
{
    const struct {
        LONG lOffset;
        DWORD dwPhase, dwPeriodUs, p;
        INT32 lForce;
    } rg[] = {
        {0, 9000, 100000, 0, 5000},
        {1000, 0, 100000, 10, 3938},
        {1000, 0, 100000, 50, 1000},
        {1000, 0, 999, 10, 6000},
        // The degree wraps at 360: 270 + 90 is 0 degrees, 288 + 90 is 18.
        {0, 9000, 100000, 75, 0},
        {0, 9000, 100000, 80, 1545},
        {1000, 9000, 100000, 99, 5987},
        // A phase of a whole turn or more wraps as well: 450 degrees is 90.
        {0, 45000, 100000, 0, 5000},
        {0, 36000, 100000, 10, 2938},
    };
    for (const auto& c : rg) {
        DIPERIODIC per = Periodic(5000, c.lOffset, c.dwPhase, c.dwPeriodUs);
        EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SINE, INFINITE, &per, sizeof(per));
        EXPECT_EQ(c.lForce, Force(&rec, c.p))
            << "offset " << c.lOffset << " phase " << c.dwPhase << " period " << c.dwPeriodUs << " p " << c.p;
    }
}

TEST_F(FFPassTest, SinePhaseIsWholeDegreesAddedToTheDegree)
{
    // The phase is cut to whole degrees on its own and added to the whole
    // degree of the position: rounding it (45.50 to 46), cutting the sum of
    // the two (66.86 + 123.45 to 190, not 66 + 123 = 189), turning it into a
    // time shift, or subtracting it, each moves some row.
    const struct {
        DWORD dwPhase, dwPeriodUs, p;
        INT32 lForce;
    } rg[] = {
        {4550, 100000, 0, 3535},     // 45
        {4550, 100000, 13, 4999},    // 46 + 45 = 91
        {12345, 100000, 0, 4193},    // 123
        {12345, 100000, 13, 954},    // 46 + 123 = 169
        {12345, 70000, 13, -782},    // 66 + 123 = 189
        {35999, 100000, 0, -87},     // 359
        {35999, 70000, 29, 2649},    // 149 + 359 = 508, 148
        {27001, 70000, 69, -4972},   // 354 + 270 = 624, 264
    };
    for (const auto& c : rg) {
        DIPERIODIC per = Periodic(5000, 0, c.dwPhase, c.dwPeriodUs);
        EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SINE, INFINITE, &per, sizeof(per));
        EXPECT_EQ(c.lForce, Force(&rec, c.p))
            << "phase " << c.dwPhase << " period " << c.dwPeriodUs << " p " << c.p;
    }
}

TEST_F(FFPassTest, TriangleValues)
{
    DIPERIODIC per;
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_TRIANGLE, INFINITE, &per, sizeof(per));
    // Between the offset and the magnitude itself: the offset moves the low
    // end only.
    const struct {
        LONG lOffset;
        DWORD dwPhase, p;
        INT32 lForce;
    } rg[] = {{0, 9000, 0, 3000},    {0, 9000, 50, 6000},    {0, 9000, 60, 5400},  {0, 9000, 100, 3000},
              {0, 9000, 150, 0},     {0, 9000, 175, 1500},   {1000, 0, 0, 1000},   {1000, 0, 50, 3500},
              {1000, 0, 100, 6000},  {1000, 0, 150, 3500},   {1000, 0, 199, 1050}, {-2000, 9000, 50, 6000},
              {-2000, 9000, 150, -2000}, {-2000, 9000, 185, 800}};
    for (const auto& c : rg) {
        per = Periodic(6000, c.lOffset, c.dwPhase, 200000);
        EXPECT_EQ(c.lForce, Force(&rec, c.p)) << "offset " << c.lOffset << " phase " << c.dwPhase << " p " << c.p;
    }
    // Period 1500 us: half period 0, magnitude + offset.
    per = Periodic(6000, 500, 0, 1500);
    EXPECT_EQ(6500, Force(&rec, 7));
}

TEST_F(FFPassTest, TriangleShiftCutsThePhaseToHundredthsOfACycleFirst)
{
    // shift = ((phase / 360) x P) / 100. The other orders give other shifts
    // here: (phase x P) / 36000 and ((phase / 100) x P) / 360 make 42 and 41
    // of 39 at phase 4550, period 333 ms; 423 and 421 of 419 at 12345, 1234 ms;
    // 1233 and 1230 of 1221 at 35999, 1234 ms; 24 of 23 at 12345, 70 ms.
    const struct {
        DWORD dwPhase, dwPeriodUs, p;
        INT32 lForce;
    } rg[] = {
        {4550, 333000, 0, 1409},      // x 39, rising
        {4550, 333000, 200, 3361},    // x 239, falling
        {12345, 1234000, 100, 5047},  // x 519
        {35999, 1234000, 700, 5319},  // x 687, falling
        {35999, 333000, 1000, 72},    // x 330: the position wraps past P
        {12345, 70000, 100, 2914},    // x 53
        {20007, 333000, 0, 5385},     // x 183
    };
    for (const auto& c : rg) {
        DIPERIODIC per = Periodic(6000, 0, c.dwPhase, c.dwPeriodUs);
        EFFECT_RECORD rec = PlayingRecord(EFFTYPE_TRIANGLE, INFINITE, &per, sizeof(per));
        EXPECT_EQ(c.lForce, Force(&rec, c.p))
            << "phase " << c.dwPhase << " period " << c.dwPeriodUs << " p " << c.p;
    }
}

TEST_F(FFPassTest, SawtoothValues)
{
    DIPERIODIC per;
    EFFECT_RECORD up = PlayingRecord(EFFTYPE_SAWTOOTHUP, INFINITE, &per, sizeof(per));
    EFFECT_RECORD down = PlayingRecord(EFFTYPE_SAWTOOTHDOWN, INFINITE, &per, sizeof(per));
    // Teeth between the offset and the magnitude itself.
    const struct {
        LONG lOffset;
        DWORD p;
        INT32 lUp, lDown;
    } rg[] = {{0, 0, 0, 6000},       {0, 50, 3000, 3000},    {0, 99, 5940, 60},      {0, 100, 0, 6000},
              {0, 150, 3000, 3000},  {0, 199, 5940, 60},     {0, 200, 0, 6000},      {1000, 0, 1000, 6000},
              {1000, 50, 3500, 3500}, {1000, 99, 5950, 1050}, {1000, 100, 1000, 6000}, {-2000, 50, 2000, 2000},
              {-2000, 99, 5920, -1920}};
    for (const auto& c : rg) {
        per = Periodic(6000, c.lOffset, 0, 200000);
        EXPECT_EQ(c.lUp, Force(&up, c.p)) << "offset " << c.lOffset << " p " << c.p;
        EXPECT_EQ(c.lDown, Force(&down, c.p)) << "offset " << c.lOffset << " p " << c.p;
    }
    // Half period 0: magnitude + offset in both.
    per = Periodic(6000, -500, 0, 1999);
    EXPECT_EQ(5500, Force(&up, 3));
    EXPECT_EQ(5500, Force(&down, 3));
}

TEST_F(FFPassTest, SquareAndSawteethIgnoreThePhase)
{
    // The values of phase 0, at both ends of each half period so that a
    // shift of any size mod P moves at least one of them.
    const struct {
        DWORD dwPeriodUs, p;
        INT32 lSquare, lUp, lDown;
    } rg[] = {
        {200000, 0, 7000, 1000, 6000},  {200000, 37, 7000, 2850, 4150}, {200000, 99, 7000, 5950, 1050},
        {200000, 100, 1000, 1000, 6000}, {200000, 163, 1000, 4150, 2850}, {200000, 199, 1000, 5950, 1050},
        {70000, 0, 7000, 1000, 6000},   {70000, 17, 7000, 3428, 3571},  {70000, 34, 7000, 5857, 1142},
        {70000, 35, 1000, 1000, 6000},  {70000, 52, 1000, 3428, 3571},  {70000, 69, 1000, 5857, 1142},
    };
    const DWORD rgdwPhase[] = {0, 1, 4550, 12345, 27001, 35999};
    DIPERIODIC per;
    EFFECT_RECORD square = PlayingRecord(EFFTYPE_SQUARE, INFINITE, &per, sizeof(per));
    EFFECT_RECORD up = PlayingRecord(EFFTYPE_SAWTOOTHUP, INFINITE, &per, sizeof(per));
    EFFECT_RECORD down = PlayingRecord(EFFTYPE_SAWTOOTHDOWN, INFINITE, &per, sizeof(per));
    for (DWORD dwPhase : rgdwPhase) {
        for (const auto& c : rg) {
            SCOPED_TRACE("phase " + std::to_string(dwPhase) + " period " + std::to_string(c.dwPeriodUs) +
                         " p " + std::to_string(c.p));
            per = Periodic(6000, 1000, dwPhase, c.dwPeriodUs);
            EXPECT_EQ(c.lSquare, Force(&square, c.p));
            EXPECT_EQ(c.lUp, Force(&up, c.p));
            EXPECT_EQ(c.lDown, Force(&down, c.p));
        }
    }
}

TEST_F(FFPassTest, PeriodicEnvelopeIsAStraightLineToTheMagnitude)
{
    DIPERIODIC per = Periodic(6000, 3000, 0, 100000);
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SINE, 1000, &per, sizeof(per));
    // During attack and fade the waveform and the offset play no part. The attack runs from 2000
    // to the bare magnitude 6000, so u = 50 gives 4000; at t = 100 the force jumps to the sine,
    // which is 0 there, plus the offset 3000.
    SetEnvelope(&rec, 2000, 100, 0, 100);
    EXPECT_EQ(2000, Force(&rec, 0));
    EXPECT_EQ(4000, Force(&rec, 50));
    EXPECT_EQ(3000, Force(&rec, 100));  // sustain p = 0: sin 0 + offset
    EXPECT_EQ(3000, Force(&rec, 1150));  // fade q = 50 from 6000 to 0
}

// ---- gains, strength and sums ----

TEST_F(FFPassTest, GainsScaleInOrder)
{
    DICONSTANTFORCE cf = {9999};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    rec.dwGain = 5000;
    m_srv.m_dwDeviceGain = 3333;
    // 9999 * 5000 / 10000 = 4999; 4999 * 3333 / 10000 = 1666.
    EXPECT_EQ(1666, Force(&rec, 0));
    cf.lMagnitude = -9999;
    // Fractions are cut toward zero, so a negative force mirrors the positive one. Rounding down
    // at both steps would give -1667.
    EXPECT_EQ(-1666, Force(&rec, 0));
}

TEST_F(FFPassTest, DeviceGainZeroIsSilence)
{
    m_srv.m_dwDeviceGain = 0;
    DICONSTANTFORCE cf = {10000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    SetPolar(&rec, 4500);
    SHARES s = Eval(&rec, 0);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(0, s.lRight);
    Add(rec);
    s = Pass(5);
    EXPECT_EQ(0, s.lLeft);
    EXPECT_EQ(0, s.lRight);
    EXPECT_EQ(EFFECT_PLAYING, m_srv.m_nFFState.load());
}

TEST_F(FFPassTest, StrengthLevelFactor)
{
    const struct {
        UINT32 dwLevel;
        INT32 lLeft;
    } rg[] = {{0, 1000}, {19, 1000}, {20, 2000}, {59, 3000}, {79, 4000}, {80, 5000},
              {99, 5000}, {100, 6000}, {119, 6000}, {250, 10000},
              // The level read as signed: 0xFFFFFFFF is -1 (k = 1); -20 gives
              // k = 0, no force; below that the magnitude grows again.
              {0xFFFFFFFFu, 1000}, {0xFFFFFFEDu, 1000}, {0xFFFFFFECu, 0}, {0xFFFFFFD8u, 1000},
              {0xFFFFFF9Cu, 4000},
              // Saturated factors on either side.
              {429496729u, 10000}, {0x7FFFFFFFu, 10000}, {0x80000000u, 10000}};
    for (const auto& c : rg) {
        FFServer srv(0);
        srv.m_bActive = 1;
        srv.m_dwDeviceGain = 10000;
        srv.m_dwStrengthLevel = c.dwLevel;
        DICONSTANTFORCE cf = {5000};
        EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
        SetPolar(&rec, 0);
        ASSERT_NE(nullptr, AddRecord(&srv, rec));
        srv.EvaluatePass();
        EXPECT_EQ(c.lLeft, srv.m_lLastLeft) << "level " << c.dwLevel;
        EXPECT_EQ(0, srv.m_lLastRight) << "level " << c.dwLevel;
    }
}

// Each share loses its sign before the sums: a negative force drives as
// hard as a positive one, and shares of opposite sign on one motor add up.
TEST_F(FFPassTest, SharesAddAsMagnitudes)
{
    const INT32 c_lNoDirection = -1;
    const struct {
        std::vector<std::pair<INT32, INT32>> vEffects;  // force, polar angle or c_lNoDirection
        INT32 lLeft, lRight;
    } rg[] = {
        {{{-6000, 0}}, 6000, 0},
        {{{3000, c_lNoDirection}, {-2000, c_lNoDirection}}, 5000, 5000},
        {{{3000, 0}, {3000, 18000}}, 6000, 0},
        {{{-1000, 9000}, {4000, 27000}}, 0, 5000},
    };
    for (const auto& c : rg) {
        FFServer srv(0);
        srv.m_bActive = 1;
        srv.m_dwDeviceGain = 10000;
        srv.m_dwStrengthLevel = 80;
        for (const auto& effect : c.vEffects) {
            DICONSTANTFORCE cf = {effect.first};
            EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
            if (effect.second != c_lNoDirection)
                SetPolar(&rec, effect.second);
            ASSERT_NE(nullptr, AddRecord(&srv, rec));
        }
        srv.EvaluatePass();
        EXPECT_EQ(c.lLeft, srv.m_lLastLeft) << ::testing::PrintToString(c.vEffects);
        EXPECT_EQ(c.lRight, srv.m_lLastRight) << ::testing::PrintToString(c.vEffects);
    }
}

TEST_F(FFPassTest, TwoEffectsAreClamped)
{
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    SetPolar(&rec, 0);
    Add(rec);
    Add(rec);
    SHARES s = Pass(0);
    EXPECT_EQ(10000, s.lLeft);
    EXPECT_EQ(0, s.lRight);
    // Both motors, opposite signs: magnitudes add.
    SetPolar(&rec, 13500);  // 5656 left, -5656 right
    Add(rec);
    s = Pass(1);
    EXPECT_EQ(10000, s.lLeft);
    // The left sum was at its limit already. The right one takes the third record's -5656 as 5656,
    // so a negative share adds to the motor and does not cancel anything.
    EXPECT_EQ(5656, s.lRight);
}

// Operands beyond the nominal range: 64-bit products and sums, saturated, so
// that no share turns negative or wraps.
TEST_F(FFPassTest, OverflowingOperandsSaturate)
{
    DICONSTANTFORCE cf = {INT32_MIN};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    EXPECT_EQ(INT32_MIN, Force(&rec, 0));
    cf.lMagnitude = INT32_MAX;
    EXPECT_EQ(INT32_MAX, Force(&rec, 0));
    // An effect gain far above 10000.
    cf.lMagnitude = 10000;
    rec.dwGain = 0xFFFFFFFFu;
    EXPECT_EQ(INT32_MAX, Force(&rec, 0));
    cf.lMagnitude = -10000;
    EXPECT_EQ(INT32_MIN, Force(&rec, 0));
    rec.dwGain = 10000;
    m_srv.m_dwDeviceGain = 0xFFFFFFFFu;
    EXPECT_EQ(INT32_MIN, Force(&rec, 0));
    m_srv.m_dwDeviceGain = 10000;

    // magnitude + offset beyond INT32.
    DIPERIODIC per = Periodic(0xFFFFFFFFu, 1000, 0, 200000);
    EFFECT_RECORD sq = PlayingRecord(EFFTYPE_SQUARE, INFINITE, &per, sizeof(per));
    EXPECT_EQ(INT32_MAX, Force(&sq, 0));
    EXPECT_EQ(1000, Force(&sq, 100));
    per = Periodic(0x80000000u, -1, 0, 200000);
    EXPECT_EQ(INT32_MAX, Force(&sq, 0));  // in range: exactly 2^31 - 1
    per = Periodic(0, INT32_MIN, 0, 999);
    EXPECT_EQ(INT32_MIN, Force(&sq, 0));
    per = Periodic(4000000000u, 0, 0, 100000);
    EFFECT_RECORD sine = PlayingRecord(EFFTYPE_SINE, INFINITE, &per, sizeof(per));
    EXPECT_EQ(INT32_MAX, Force(&sine, 25));
    EXPECT_EQ(INT32_MIN, Force(&sine, 75));
    // A magnitude above INT32 as an interpolation end saturates, not wraps.
    EFFECT_RECORD tri = PlayingRecord(EFFTYPE_TRIANGLE, INFINITE, &per, sizeof(per));
    per = Periodic(0xFFFFFFFFu, 0, 0, 200000);
    EXPECT_EQ(INT32_MAX, Force(&tri, 100));
    EXPECT_GT(Force(&tri, 50), 0);

    // Through the pass: three shares of 2^31 - 1, the most negative force, the
    // largest strength level. The sums stay 10000.
    m_srv.m_dwStrengthLevel = 0x7FFFFFFFu;
    DICONSTANTFORCE big = {INT32_MAX};
    EFFECT_RECORD r1 = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &big, sizeof(big));
    Add(r1);
    Add(r1);
    Add(r1);
    DICONSTANTFORCE most = {INT32_MIN};
    EFFECT_RECORD r2 = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &most, sizeof(most));
    r2.dwFlags = DIEFF_CARTESIAN;
    r2.cAxes = 2;
    r2.rglDirection[0] = 1;
    r2.rglDirection[1] = 0;
    Add(r2);
    SHARES s = Pass(0);
    EXPECT_EQ(10000, s.lLeft);
    EXPECT_EQ(10000, s.lRight);

    // A force of 1 at the largest level: level * 5 saturates, k = 21474837.
    FFServer srv(0);
    srv.m_bActive = 1;
    srv.m_dwDeviceGain = 10000;
    srv.m_dwStrengthLevel = 0x7FFFFFFFu;
    DICONSTANTFORCE one = {1};
    ASSERT_NE(nullptr, AddRecord(&srv, PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &one, sizeof(one))));
    srv.EvaluatePass();
    EXPECT_EQ(10000, srv.m_lLastLeft);
    EXPECT_EQ(10000, srv.m_lLastRight);
}

TEST_F(FFPassTest, LongAttackAndFade)
{
    DICONSTANTFORCE cf = {10000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 0, &cf, sizeof(cf));
    // The longest envelope times: 4294967 ms each.
    rec.envelope.dwAttackTime = 0xFFFFFFFFu;
    rec.envelope.dwFadeTime = 0xFFFFFFFFu;
    // Halfway up, the exact value is about 4999.999 and is cut to 4999. Halfway down, about
    // 5000.001 is left, which is cut to 5000.
    EXPECT_EQ(4999, Force(&rec, 2147483));
    EXPECT_EQ(9999, Force(&rec, 4294966));
    EXPECT_EQ(10000, Force(&rec, 4294967));  // sustain p = 0 = D
    EXPECT_EQ(5000, Force(&rec, 4294967 + 2147483));
    EXPECT_EQ(EFFECT_PLAYING, rec.nState);
    // A level above INT32 saturates rather than turning negative.
    rec.envelope.dwAttackLevel = 0xFFFFFFFFu;
    EXPECT_EQ(INT32_MAX, Force(&rec, 0));
}

// ---- blocks missing or too short ----

TEST_F(FFPassTest, MissingOrShortBlockGivesNoForce)
{
    // Each size is below what the type needs: 4 bytes for a constant force, 8 for a ramp and 16
    // for a periodic wave. The ticks cover the attack, both ends of the sustain and the fade.
    struct {
        DWORD dwType;
        DWORD cb;
    } rg[] = {{EFFTYPE_CONSTANT, 0},     {EFFTYPE_CONSTANT, 3}, {EFFTYPE_RAMP, 0},
              {EFFTYPE_RAMP, 7},         {EFFTYPE_SQUARE, 15},  {EFFTYPE_SINE, 4},
              {EFFTYPE_TRIANGLE, 12},    {EFFTYPE_SAWTOOTHUP, 0}, {EFFTYPE_SAWTOOTHDOWN, 8}};
    for (const auto& c : rg) {
        // A heap block of exactly cb bytes, filled with large values, so that
        // a read past it is caught by the address checker.
        BYTE* pb = c.cb != 0 ? QvNewBytes(c.cb) : NULL;
        if (pb != NULL)
            std::memset(pb, 0x11, c.cb);
        EFFECT_RECORD rec = PlayingRecord(c.dwType, 100, pb, c.cb);
        // The levels of 5000 would give a force during attack and fade if the envelope were used
        // without the block, so the zeros show that a missing block silences those phases too. The
        // time line ends at 10 + 100 + 10 = 120.
        SetEnvelope(&rec, 5000, 10, 5000, 10);
        const DWORD rgt[] = {0, 5, 10, 60, 110, 115};
        for (DWORD t : rgt) {
            SHARES s = Eval(&rec, t);
            EXPECT_EQ(0, s.lLeft) << c.dwType << " cb " << c.cb << " t " << t;
            EXPECT_EQ(0, s.lRight) << c.dwType << " cb " << c.cb << " t " << t;
            EXPECT_EQ(EFFECT_PLAYING, rec.nState);
        }
        // Its time line still ends it.
        Eval(&rec, 120);
        EXPECT_EQ(EFFECT_STOPPED, rec.nState) << c.dwType << " cb " << c.cb;
        if (c.dwType == EFFTYPE_RAMP && pb != NULL) {
            EXPECT_EQ(0x11u, pb[0]);  // a short ramp block is not normalised
        }
        QvDeleteBytes(pb);
    }
}

TEST_F(FFPassTest, LongerBlockIsRead)
{
    // The size is a minimum, not an exact match. The eight extra bytes are never set, so the
    // expected 7000 must come from the leading structure alone.
    BYTE* pb = QvNewBytes(sizeof(DIPERIODIC) + 8);
    DIPERIODIC per = Periodic(6000, 1000, 0, 200000);
    std::memcpy(pb, &per, sizeof(per));
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_SQUARE, INFINITE, pb, sizeof(DIPERIODIC) + 8);
    EXPECT_EQ(7000, Force(&rec, 0));
    QvDeleteBytes(pb);
}

// ---- the report decision ----

class FFReportDecisionTest : public FFPassTest {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_sink.Open());
        m_srv.SetDevicePath(m_sink.WidePath());
    }
    CQvUserSetting m_percent{FF_MOTOR_PERCENT_KEY, 75};
    CQvGamepadSink m_sink;
};

// A report has five bytes. As the tests below read them, byte 3 carries the left motor and byte 4
// the right one; the other three must be 0 as well for this to hold.
bool IsZeroReport(const QvReport& r)
{
    return r.cb == 5 && r.ab[0] == 0 && r.ab[1] == 0 && r.ab[2] == 0 && r.ab[3] == 0 && r.ab[4] == 0;
}

TEST_F(FFReportDecisionTest, WorkedExampleThree)
{
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 30, &cf, sizeof(cf));
    SetPolar(&rec, 0);
    rec.dwStartTick = 1000;
    Add(rec);

    const struct {
        DWORD dwTick;
        INT32 lLeft;
        UINT32 nZero;
        size_t cReports;
    } rg[] = {
        {1000, 8000, 0, 1}, {1010, 8000, 0, 1}, {1020, 8000, 0, 1},  // first, then nothing
        {1031, 0, 0, 2},                                             // it ends: (0, 0)
        {1041, 0, 1, 3},    {1051, 0, 2, 4},    {1061, 0, 3, 5},    {1071, 0, 4, 6}, {1081, 0, 5, 7},
        {1091, 0, 5, 7},    {1101, 0, 5, 7},
    };
    for (const auto& c : rg) {
        // A change of the sums sends a report and sets the counter to 0; unchanged sums of (0, 0)
        // send a repeat and count up to 5. That makes one report with force, the change at 1031
        // (31 ms is past the duration of 30) and five repeats, seven in total.
        SHARES s = Pass(c.dwTick);
        EXPECT_EQ(c.lLeft, s.lLeft) << "tick " << c.dwTick;
        EXPECT_EQ(0, s.lRight) << "tick " << c.dwTick;
        EXPECT_EQ(c.nZero, g_nZeroReports.load()) << "tick " << c.dwTick;
        ASSERT_TRUE(m_sink.WaitForCount(c.cReports, 5000)) << "tick " << c.dwTick;
    }
    EXPECT_TRUE(m_sink.WaitQuiet(300, 10000));
    std::vector<QvReport> v = m_sink.Reports();
    ASSERT_EQ(7u, v.size());
    EXPECT_EQ(5u, v[0].cb);
    EXPECT_EQ(0, v[0].ab[0]);
    EXPECT_EQ(MotorByte(8000, 75), v[0].ab[3]);
    EXPECT_EQ(0, v[0].ab[4]);
    for (size_t i = 1; i < v.size(); ++i)
        EXPECT_TRUE(IsZeroReport(v[i])) << i;
}

TEST_F(FFReportDecisionTest, ReportBytesFollowTheSums)
{
    DICONSTANTFORCE cf = {800};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    SetPolar(&rec, 4500);  // 565 on each motor
    EFFECT_RECORD* pRec = Add(rec);
    Pass(0);
    ASSERT_TRUE(m_sink.WaitForCount(1, 5000));
    // Halve it: new strengths, a new report.
    cf.lMagnitude = 400;
    // The queued record has its own copy of the block, so the new magnitude must be written there.
    // 400 * 0.7071 gives 282 on each motor, cut from 282.8.
    std::memcpy(pRec->lpvTypeSpecificParams, &cf, sizeof(cf));
    Pass(10);
    ASSERT_TRUE(m_sink.WaitForCount(2, 5000));
    EXPECT_TRUE(m_sink.WaitQuiet(200, 10000));
    std::vector<QvReport> v = m_sink.Reports();
    ASSERT_EQ(2u, v.size());
    EXPECT_EQ(MotorByte(565, 75), v[0].ab[3]);
    EXPECT_EQ(MotorByte(565, 75), v[0].ab[4]);
    EXPECT_EQ(MotorByte(282, 75), v[1].ab[3]);
    EXPECT_EQ(MotorByte(282, 75), v[1].ab[4]);
}

TEST_F(FFReportDecisionTest, ClampedSumsThatStayAreNotSentAgain)
{
    DICONSTANTFORCE cf = {12000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, INFINITE, &cf, sizeof(cf));
    SetPolar(&rec, 0);
    EFFECT_RECORD* pRec = Add(rec);
    EXPECT_EQ(10000, Pass(0).lLeft);
    cf.lMagnitude = 15000;
    std::memcpy(pRec->lpvTypeSpecificParams, &cf, sizeof(cf));
    // The comparison with the last strengths uses the clamped sums. The force grew from 12000 to
    // 15000, but both become 10000, so nothing new is sent.
    EXPECT_EQ(10000, Pass(10).lLeft);
    EXPECT_EQ(10000, Pass(20).lLeft);
    EXPECT_TRUE(m_sink.WaitQuiet(300, 10000));
    EXPECT_EQ(1u, m_sink.Count());
}

TEST_F(FFReportDecisionTest, NewServerRepeatsMotorsOffFiveTimes)
{
    for (UINT32 i = 1; i <= 8; ++i) {
        Pass(i * 10);
        // A new server's first (0, 0) is not a change for it, so it counts as a repeat: the
        // counter stands at 1 after the first pass, not at 0. From the sixth pass on nothing is
        // sent.
        EXPECT_EQ(i < 5 ? i : 5u, g_nZeroReports.load());
    }
    ASSERT_TRUE(m_sink.WaitForCount(5, 5000));
    EXPECT_TRUE(m_sink.WaitQuiet(300, 10000));
    std::vector<QvReport> v = m_sink.Reports();
    ASSERT_EQ(5u, v.size());
    for (const QvReport& r : v)
        EXPECT_TRUE(IsZeroReport(r));
}

// The repeat counter is process-wide: a change on one device allows five more
// motors-off repeats on an idle one.
TEST_F(FFReportDecisionTest, ChangeOnAnotherDeviceRestartsTheRepeats)
{
    FFServer other(1);
    other.m_bActive = 1;
    other.m_dwDeviceGain = 10000;
    other.m_dwStrengthLevel = 80;
    CQvGamepadSink otherSink;
    ASSERT_TRUE(otherSink.Open());
    other.SetDevicePath(otherSink.WidePath());

    for (DWORD i = 0; i < 6; ++i)
        Pass(i);
    EXPECT_EQ(5u, g_nZeroReports.load());
    ASSERT_TRUE(m_sink.WaitForCount(5, 5000));

    // The other device starts an effect: its report resets the counter.
    DICONSTANTFORCE cf = {8000};
    EFFECT_RECORD rec = PlayingRecord(EFFTYPE_CONSTANT, 20, &cf, sizeof(cf));
    SetPolar(&rec, 0);
    rec.dwStartTick = 100;
    ASSERT_NE(nullptr, AddRecord(&other, rec));
    m_clock.Set(100);
    other.EvaluatePass();
    EXPECT_EQ(0u, g_nZeroReports.load());
    ASSERT_TRUE(otherSink.WaitForCount(1, 5000));

    // The idle device repeats motors-off five more times.
    for (UINT32 i = 1; i <= 6; ++i) {
        Pass(100 + i);
        EXPECT_EQ(i < 5 ? i : 5u, g_nZeroReports.load());
    }
    ASSERT_TRUE(m_sink.WaitForCount(10, 5000));

    // The other device's effect ends: its (0, 0) is a change, so the counter
    // restarts and the idle device repeats once more.
    m_clock.Set(121);
    other.EvaluatePass();
    EXPECT_EQ(0u, g_nZeroReports.load());
    Pass(122);
    EXPECT_EQ(1u, g_nZeroReports.load());
    ASSERT_TRUE(m_sink.WaitForCount(11, 5000));
    ASSERT_TRUE(otherSink.WaitForCount(2, 5000));
    EXPECT_TRUE(m_sink.WaitQuiet(300, 10000));
    EXPECT_TRUE(otherSink.WaitQuiet(300, 10000));
    EXPECT_EQ(11u, m_sink.Count());
    std::vector<QvReport> v = otherSink.Reports();
    ASSERT_EQ(2u, v.size());
    EXPECT_NE(0, v[0].ab[3]);
    EXPECT_TRUE(IsZeroReport(v[1]));
}

// ---- the real worker ----

// The worker on the real clock plays a short effect: one report with force,
// one change to zero, five repeats, then silence.
TEST(FFPassWorker, ShortEffectOnTheRealClock)
{
    CQvUserSetting percent(FF_MOTOR_PERCENT_KEY, 75);
    CQvGamepadSink sink;
    ASSERT_TRUE(sink.Open());
    g_nZeroReports.store(0);
    {
        FFServer srv(0);
        srv.SetDevicePath(sink.WidePath());
        srv.m_bActive = 1;
        srv.m_dwDeviceGain = 10000;
        srv.m_dwStrengthLevel = 80;

        CQV_ConstantEffect effect(8000, 400000);  // 400 ms on the left motor
        DWORD dwHandle = 0;
        ASSERT_TRUE(srv.AddEffect(EFFTYPE_CONSTANT, &dwHandle, &effect.eff, 0));
        ASSERT_TRUE(srv.PlayEffect(dwHandle));
        ASSERT_TRUE(srv.Start());

        ASSERT_TRUE(sink.WaitForCount(7, 20000));
        EXPECT_TRUE(sink.WaitQuiet(500, 20000));
        std::vector<QvReport> v = sink.Reports();
        ASSERT_EQ(7u, v.size());
        EXPECT_EQ(MotorByte(8000, 75), v[0].ab[3]);
        EXPECT_EQ(0, v[0].ab[4]);
        for (size_t i = 1; i < v.size(); ++i)
            EXPECT_TRUE(IsZeroReport(v[i])) << i;
        // The effect lasted about its duration (sink clock; generous bounds).
        EXPECT_GE(v[1].dMs - v[0].dMs, 300.0);
        EXPECT_EQ(EFFECT_STOPPED, srv.GetEffectState(dwHandle));
        EXPECT_EQ(EFFECT_STOPPED, srv.m_nFFState.load());
        EXPECT_EQ(5u, g_nZeroReports.load());
    }
    // The server's end switches the motors off once more.
    ASSERT_TRUE(sink.WaitForCount(8, 5000));
    EXPECT_TRUE(IsZeroReport(sink.Reports()[7]));
}

}  // namespace
