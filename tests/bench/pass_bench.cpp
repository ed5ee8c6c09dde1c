// Cost of the evaluation pass per device and per playing effect, for each
// played type with a polar direction, on the real clock.
//
// The effects are set up so that both clamped sums stay at 10000 whatever the
// time: only the first measured pass writes a report, so the device write
// (registry read, open, write, close) is not part of the figures. The
// "reports" counter shows how many reports the sink saw.
#include "QV_FF.h"
#include "QV_Alloc.h"
#include "gamepad_sink.h"
#include "ff_records.h"
#include "seam.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// The played types in number order; a benchmark's "type" argument indexes it.
const std::vector<DWORD>& PlayedTypes()
{
    static const std::vector<DWORD> s_rgdwType = [] {
        std::vector<DWORD> rgdw;
        for (DWORD dwType = FF_FIRST_EFFTYPE; dwType <= FF_LAST_EFFTYPE; ++dwType) {
            if (IsPlayedType(dwType))
                rgdw.push_back(dwType);
        }
        return rgdw;
    }();
    return s_rgdwType;
}

const char* TypeName(DWORD dwType)
{
    switch (dwType) {
    case EFFTYPE_CONSTANT:
        return "constant";
    case EFFTYPE_RAMP:
        return "ramp";
    case EFFTYPE_SQUARE:
        return "square";
    case EFFTYPE_SINE:
        return "sine";
    case EFFTYPE_TRIANGLE:
        return "triangle";
    case EFFTYPE_SAWTOOTHUP:
        return "sawtooth_up";
    case EFFTYPE_SAWTOOTHDOWN:
        return "sawtooth_down";
    default:
        return "unnamed";
    }
}

std::vector<int64_t> PlayedTypeArgs()
{
    return benchmark::CreateDenseRange(0, static_cast<int64_t>(PlayedTypes().size()) - 1, 1);
}

union FFBLOCK {
    DICONSTANTFORCE cf;
    DIRAMPFORCE rf;
    DIPERIODIC per;
};

// A playing record whose force never falls below 2000 in magnitude; at 45
// degrees and strength level 1000 (shares x 51/5) every share saturates.
EFFECT_RECORD BenchRecord(DWORD dwType, DWORD dwNow, FFBLOCK* pBlock, DWORD dwHandle)
{
    EFFECT_RECORD rec;
    std::memset(&rec, 0, sizeof(rec));
    std::memset(pBlock, 0, sizeof(*pBlock));
    rec.dwEffectID = dwType;
    rec.dwDurationMs = INFINITE;
    rec.dwGain = 10000;
    rec.dwFlags = DIEFF_POLAR | DIEFF_OBJECTOFFSETS;
    rec.cAxes = 2;
    rec.rglDirection[0] = 4500;
    rec.dwHandle = dwHandle;
    rec.dwStartTick = dwNow;
    rec.dwPauseTick = dwNow;
    rec.nState = EFFECT_PLAYING;
    switch (dwType) {
    case EFFTYPE_CONSTANT:
        pBlock->cf.lMagnitude = 20000;
        rec.cbTypeSpecificParams = sizeof(DICONSTANTFORCE);
        break;
    case EFFTYPE_RAMP:
        // 10000 down to 0 over 49 days: an endless ramp would be silent.
        pBlock->rf.lStart = 10000;
        pBlock->rf.lEnd = -10000;
        rec.dwDurationMs = 0xFFFFFFFEu;
        rec.cbTypeSpecificParams = sizeof(DIRAMPFORCE);
        break;
    case EFFTYPE_SINE:
        pBlock->per.dwMagnitude = 10000;
        pBlock->per.lOffset = 30000;
        pBlock->per.dwPeriod = 100000;
        rec.cbTypeSpecificParams = sizeof(DIPERIODIC);
        break;
    case EFFTYPE_SQUARE:
        pBlock->per.dwMagnitude = 10000;
        pBlock->per.lOffset = 20000;
        pBlock->per.dwPeriod = 100000;
        rec.cbTypeSpecificParams = sizeof(DIPERIODIC);
        break;
    default:  // the other waveforms
        pBlock->per.dwMagnitude = 30000;
        pBlock->per.lOffset = 20000;
        pBlock->per.dwPhase = 4500;
        pBlock->per.dwPeriod = 100000;
        rec.cbTypeSpecificParams = sizeof(DIPERIODIC);
        break;
    }
    rec.lpvTypeSpecificParams = pBlock;
    return rec;
}

// One EvaluatePass (lock, walk, sums, summary, report decision) over n
// playing effects of one type.
void BM_EvaluatePass(benchmark::State& state)
{
    const DWORD dwType = PlayedTypes()[state.range(0)];
    const DWORD cEffects = static_cast<DWORD>(state.range(1));
    state.SetLabel(TypeName(dwType));

    CQvGamepadSink sink;
    bool fSink = sink.Open();
    FFServer srv(0);
    if (fSink)
        srv.SetDevicePath(sink.WidePath());
    srv.m_bActive = 1;
    srv.m_dwDeviceGain = 10000;
    srv.m_dwStrengthLevel = 1000;
    const DWORD dwNow = GetTickCount();
    for (DWORD i = 0; i < cEffects; ++i) {
        FFBLOCK block;
        if (!AddRecord(&srv, BenchRecord(dwType, dwNow, &block, i + 1))) {
            state.SkipWithError("allocation failed");
            return;
        }
    }

    for (auto _ : state)
        srv.EvaluatePass();

    if (srv.m_lLastLeft != 10000 || srv.m_lLastRight != 10000)
        state.SkipWithError("the sums moved: reports were measured");
    if (fSink) {
        sink.WaitQuiet(50, 2000);
        state.counters["reports"] = static_cast<double>(sink.Count());
    }
    state.counters["per_effect"] =
        benchmark::Counter(static_cast<double>(cEffects),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

DWORD g_dwFixedTick = 0;

DWORD FixedTick()
{
    return g_dwFixedTick;
}

// EvaluateRecord alone over 16 records, each at its own clock reading as in
// the pass: the time line, gains and split without lock, queue or sums.
// clock:0 reads GetTickCount, clock:1 a fixed value (the arithmetic alone).
void BM_EvaluateRecord(benchmark::State& state)
{
    const DWORD dwType = PlayedTypes()[state.range(0)];
    state.SetLabel(TypeName(dwType));
    std::optional<CQvSeam<PFN_FF_TICKCOUNT>> clock;
    if (state.range(1) != 0) {
        g_dwFixedTick = GetTickCount() + 1234;
        clock.emplace(g_pfnFFTickCount, FixedTick);
    }
    const DWORD c_cRecords = 16;

    FFServer srv(0);
    srv.m_bActive = 1;
    srv.m_dwDeviceGain = 10000;
    FFBLOCK rgBlock[c_cRecords];
    EFFECT_RECORD rgRec[c_cRecords];
    const DWORD dwNow = GetTickCount();
    for (DWORD i = 0; i < c_cRecords; ++i)
        rgRec[i] = BenchRecord(dwType, dwNow - i * 7, &rgBlock[i], i + 1);

    for (auto _ : state) {
        for (DWORD i = 0; i < c_cRecords; ++i) {
            INT32 lL = 0, lR = 0;
            srv.EvaluateRecord(&rgRec[i], FFGetTickCount(), &lL, &lR);
            benchmark::DoNotOptimize(lL);
            benchmark::DoNotOptimize(lR);
        }
    }
    state.counters["per_effect"] =
        benchmark::Counter(static_cast<double>(c_cRecords),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_EvaluatePass)
    ->ArgNames({"type", "effects"})
    ->ArgsProduct({PlayedTypeArgs(), {1, 16, 256}});
BENCHMARK(BM_EvaluateRecord)->ArgNames({"type", "clock"})->ArgsProduct({PlayedTypeArgs(), {0, 1}});

BENCHMARK_MAIN();
