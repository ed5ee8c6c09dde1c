#!/usr/bin/env bash
# A bounded libFuzzer run of the driver target (about 60 s), on a copy of the
# committed corpus in a temporary folder. Usage:
#   tools/fuzz-run.sh [path/to/driver_fuzz]     (default build/native-asan/tests/fuzz/driver_fuzz)
# QV_FUZZ_SECONDS changes the time. Exits non-zero when the target crashes,
# leaks or hangs; the input that did it is kept in build/fuzz-artifacts/.
set -u -o pipefail

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
FUZZER=${1:-$ROOT/build/native-asan/tests/fuzz/driver_fuzz}
BUDGET=${QV_FUZZ_SECONDS:-60}

if [[ ! -x "$FUZZER" ]]; then
  echo "fuzz-run: $FUZZER is not built (cmake --preset native-asan && cmake --build build/native-asan)" >&2
  exit 1
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/rumblefx-fuzz.XXXXXX") || exit 1
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/corpus" "$WORK/artifacts" "$WORK/drive_c"
cp "$ROOT"/tests/fuzz/corpus/* "$WORK/corpus/" || exit 1
SEEDS=$(ls "$WORK/corpus" | wc -l)

# The driver's log folders go to a drive of the run's own.
QV_DRIVE_ROOT="$WORK/drive_c" "$FUZZER" \
  -max_total_time="$BUDGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$WORK/artifacts/" "$WORK/corpus" >"$WORK/fuzz.log" 2>&1
rc=$?

EXECS=$(sed -n 's/^stat::number_of_executed_units: *//p' "$WORK/fuzz.log" | tail -1)
COV=$(grep -oE 'cov: [0-9]+' "$WORK/fuzz.log" | tail -1)
UNITS=$(ls "$WORK/corpus" | wc -l)
if [[ $rc -ne 0 ]]; then
  tail -n 60 "$WORK/fuzz.log"
  KEEP="$ROOT/build/fuzz-artifacts"
  mkdir -p "$KEEP"
  cp "$WORK"/artifacts/* "$KEEP/" 2>/dev/null
  echo "fuzz: FAILED (exit $rc) after ${EXECS:-?} executions; inputs kept in $KEEP"
  exit "$rc"
fi
echo "fuzz: ${EXECS:-0} executions in ${BUDGET} s, ${COV:-cov: ?}, corpus ${SEEDS} -> ${UNITS} units, no crash"
